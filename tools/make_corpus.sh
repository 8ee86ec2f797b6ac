#!/usr/bin/env bash
# Builds the speech corpus that tools/design_lsf_tables trains and evaluates on.
#
#   tools/make_corpus.sh [OUT_DIR]      (default: corpus/ at the top of the tree, git-ignored)
#
# Everything comes from Debian packages and is recreated from scratch by this script:
#   - synthesized speech: espeak-ng (many languages, voice variants, pitches and rates), flite's
#     voices and festival's voices, reading texts from Debian's fortune packages;
#   - real recordings: the 8 kHz speech files of codec2-examples; for training only, the 8 kHz
#     telephone voice prompts of six speakers in five languages and the spoken letters and
#     syllables of a language tutor in twenty languages.
# Output: 8 kHz, 16-bit, mono, headerless little-endian files under OUT_DIR/{tts,real}, and
# OUT_DIR/manifest.txt with one "train|heldout PATH" line per file (paths relative to OUT_DIR).
# Held-out recordings are for evaluation only and never enter training.
# No audio from these packages is committed; only this script is.
set -euo pipefail

OUT=${1:-"$(cd "$(dirname "$0")/.." && pwd)/corpus"}
PACKAGES=(espeak-ng flite festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts
  festvox-ca-ona-hts festvox-czech-dita festvox-czech-krb festvox-czech-machac festvox-ru
  festvox-suopuhe-lj festvox-suopuhe-mv festvox-italp16k festvox-itapc16k codec2-examples sox
  fortunes fortunes-de fortunes-es fortunes-it fortunes-pl fortunes-ru fortunes-cs fortunes-br
  asterisk-core-sounds-en-wav asterisk-core-sounds-es-wav asterisk-core-sounds-fr-wav
  asterisk-core-sounds-it-wav asterisk-core-sounds-ru-wav asterisk-prompt-it-menardi-wav klettres-data)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p "$OUT/tts" "$OUT/real" "$OUT/text"
rm -f "$OUT"/tts/*.raw "$OUT"/real/*.raw
MANIFEST="$OUT/manifest.txt"
: >"$MANIFEST"
FORT=/usr/share/games/fortunes
C2=/usr/share/codec2
export LC_ALL=C.UTF-8

# --- texts --------------------------------------------------------------------------------
# One long line of running text per language: fortune cookies without separators, without
# lines that are mostly symbols (ASCII art, code), with whitespace collapsed.
make_text() {  # make_text NAME FILE...
  local name=$1
  shift
  cat "$@" | { iconv -c -f UTF-8 -t UTF-8 2>/dev/null || true; } | grep -v '^%' | grep -v '[|_<>{}#=~^\\]' | grep -v '^[[:space:]]*--' |
    tr -s '[:space:]' ' ' | sed 's/  */ /g' >"$OUT/text/$name.txt"
}
make_text en "$FORT"/{fortunes,literature,wisdom,people,platitudes,humorists,love,men-women,education,food,work,pets,science,politics,songs-poems,kids,riddles,miscellaneous,news,law,medicine,sports,ethnic,magic}
make_text de "$FORT"/de/{anekdoten,sprichworte,zitate,stilblueten,wusstensie,unfug,witze,murphy,letzteworte,kinderzitate,sprueche,regeln}
fortune_files() { find "$FORT/$1" -maxdepth 1 -type f ! -name '*.dat' | sort; }
for lang in es it pl ru cs; do
  mapfile -t files < <(fortune_files "$lang")
  make_text "$lang" "${files[@]}"
done
make_text pt "$FORT"/brasil

# text_chunk LANG INDEX CHARS: a deterministic slice of a language's text, cut at spaces.
text_chunk() {
  local file="$OUT/text/$1.txt" index=$2 chars=$3 size offset
  size=$(stat -c %s "$file")
  offset=$(((index * 7919 * chars) % (size - chars - 1)))
  head -c "$((offset + chars))" "$file" | tail -c "$chars" | { iconv -c -f UTF-8 -t UTF-8 2>/dev/null || true; } |
    sed 's/^[^ ]* //; s/ [^ ]*$//'
}

# to_raw IN OUT GAIN_DB: resample to 8 kHz mono 16-bit raw, normalised to a peak of GAIN_DB dBFS.
to_raw() {
  sox -D -q "$1" -t raw -r 8000 -e signed -b 16 -c 1 -L "$2" gain -n "$3" 2>/dev/null
}

LEVELS=(-1 -4 -8 -12 -16 -20)
# Band limits that narrowband input often comes with (anti-aliasing and telephone-band
# filters of various steepness), as sox effects; each synthesized clip is stored once as
# synthesized and once through one of these.
CHANNELS=("sinc -3400" "sinc 300-3400" "sinc -t 500 -3300" "sinc 200-3600" "sinc -3000"
  "sinc -t 300 120-3500" "sinc -t 700 -3600" "sinc 250-3100" "lowpass 3300 lowpass 3300"
  "sinc -t 400 150-3300" "sinc -3700" "lowpass 3000 highpass 200")
clip=0
add_tts() {  # add_tts NAME WAV
  local gain=${LEVELS[$((clip % ${#LEVELS[@]}))]}
  local channel=${CHANNELS[$((clip % ${#CHANNELS[@]}))]}
  if to_raw "$2" "$OUT/tts/$1.raw" "$gain" && [[ -s "$OUT/tts/$1.raw" ]]; then
    echo "train tts/$1.raw" >>"$MANIFEST"
    add_channel "tts/$1"
  else
    echo "skipped $1 (no audio)" >&2
    rm -f "$OUT/tts/$1.raw"
  fi
  clip=$((clip + 1))
}
# add_channel PATH_WITHOUT_EXTENSION: PATH_band.raw, the file through the clip's channel.
add_channel() {
  # shellcheck disable=SC2086  # the channel is a list of words
  sox -D -V1 -t raw -r 8000 -e signed -b 16 -c 1 -L "$OUT/$1.raw" \
    -t raw -r 8000 -e signed -b 16 -c 1 -L "$OUT/$1_band.raw" $channel
  echo "train $1_band.raw" >>"$MANIFEST"
}

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# --- espeak-ng: language, text language, variants (pitch and rate vary per clip) ------------
ESPEAK=(
  "en-us en" "en-gb en" "en-gb-scotland en" "en-gb-x-rp en" "en-029 en" "en-us-nyc en"
  "en-gb-x-gbclan en" "en-gb-x-gbcwmd en" "de de" "es es" "es-419 es" "it it" "pl pl" "ru ru"
  "cs cs" "sk cs" "pt-br pt" "pt pt" "fr-fr en" "nl en" "sv en" "da en" "fi en" "hu en"
  "ro es" "hr cs" "uk ru" "bg ru" "el en" "tr en" "id en" "hi en" "vi en" "cmn en" "sw en"
  "af en")
VARIANTS=(m1 f1 m2 f2 m3 f3 m4 f4 m5 f5 m6 m7 m8 klatt klatt2 klatt3 klatt4 adam anika annie
  aunty belinda benjamin boris caleb david ed edward grandma grandpa gustave iven john linda
  max michel norbert paul pedro)
n=0
for entry in "${ESPEAK[@]}"; do
  read -r voice lang <<<"$entry"
  for k in 0 1; do
    variant=${VARIANTS[$(((n * 7 + k * 3) % ${#VARIANTS[@]}))]}
    pitch=$((20 + (n * 37 + k * 53) % 60))
    rate=$((130 + (n * 29 + k * 41) % 70))
    text_chunk "$lang" "$((n * 2 + k))" 480 >"$TMP/t.txt"
    espeak-ng -v "$voice+$variant" -p "$pitch" -s "$rate" -f "$TMP/t.txt" -w "$TMP/e.wav" 2>/dev/null
    add_tts "espeak_${voice}_${variant}_$k" "$TMP/e.wav"
  done
  n=$((n + 1))
done

# --- flite ------------------------------------------------------------------------------------
n=0
for voice in kal kal16 awb rms slt; do
  for k in 0 1 2; do
    text_chunk en "$((100 + n * 3 + k))" 700 >"$TMP/t.txt"
    flite -voice "$voice" -f "$TMP/t.txt" -o "$TMP/f.wav"
    add_tts "flite_${voice}_$k" "$TMP/f.wav"
  done
  n=$((n + 1))
done

# --- festival: voice, text language, encoding the voice reads ---------------------------------
FESTIVAL=(
  "kal_diphone en ISO-8859-1" "ked_diphone en ISO-8859-1" "cmu_us_slt_arctic_hts en ISO-8859-1"
  "upc_ca_ona_hts es ISO-8859-1" "czech_dita cs ISO-8859-2" "czech_krb cs ISO-8859-2"
  "czech_machac cs ISO-8859-2" "msu_ru_nsh_clunits ru UTF-8" "suo_fi_lj_diphone en ISO-8859-1"
  "hy_fi_mv_diphone en ISO-8859-1" "lp_diphone it ISO-8859-1" "pc_diphone it ISO-8859-1")
n=0
for entry in "${FESTIVAL[@]}"; do
  read -r voice lang enc <<<"$entry"
  for k in 0 1 2; do
    text_chunk "$lang" "$((200 + n * 3 + k))" 500 | { iconv -c -f UTF-8 -t "$enc" 2>/dev/null || true; } >"$TMP/t.txt"
    if timeout 600 text2wave -eval "(voice_$voice)" "$TMP/t.txt" -o "$TMP/s.wav" >/dev/null 2>&1; then
      add_tts "festival_${voice}_$k" "$TMP/s.wav"
    else
      echo "skipped festival $voice $k" >&2
    fi
  done
  n=$((n + 1))
done

# --- fixture: a few seconds of synthesized speech kept out of training, whose LSPs the unit
# tests hold (tests/data/lsp_fixture.txt, written by design_lsf_tables fixture).
text_chunk en 900 110 >"$TMP/t.txt"
flite -voice slt -f "$TMP/t.txt" -o "$TMP/f.wav"
to_raw "$TMP/f.wav" "$OUT/tts/fixture_flite_slt.raw" -3
echo "fixture tts/fixture_flite_slt.raw" >>"$MANIFEST"
text_chunk de 901 110 >"$TMP/t.txt"
espeak-ng -v de+m3 -p 45 -s 150 -f "$TMP/t.txt" -w "$TMP/e.wav" 2>/dev/null
to_raw "$TMP/e.wav" "$OUT/tts/fixture_espeak_de.raw" -6
echo "fixture tts/fixture_espeak_de.raw" >>"$MANIFEST"

# --- real recordings ------------------------------------------------------------------------
# Only distinct speech: hts.raw already contains hts1/hts2 (and their 3 s cuts), ve9qrp.raw
# contains ve9qrp_10s; the 2400 files are coded outputs, all.wav a concatenation, and the
# modem, sine and test-frame files are not speech.
REAL_TRAIN=(raw/ve9qrp.raw raw/g3plx.raw raw/kristoff.raw raw/mmt1.raw raw/cross.raw
  raw/big_dog.raw raw/speech_orig_16k.wav wav/wia_16kHz.wav)
REAL_HELDOUT=(raw/hts.raw raw/vk5qi.raw raw/cq_ref.raw raw/morig.raw raw/forig.raw)
add_real() {  # add_real SET FILE
  local name
  name=$(basename "${2%.*}")
  case $2 in
    *.raw) cp "$C2/$2" "$OUT/real/$name.raw" ;;
    *.wav) sox -D -q "$C2/$2" -t raw -r 8000 -e signed -b 16 -c 1 -L "$OUT/real/$name.raw" ;;
  esac
  echo "$1 real/$name.raw" >>"$MANIFEST"
}
for f in "${REAL_TRAIN[@]}"; do
  add_real train "$f"
  channel=${CHANNELS[$((clip % ${#CHANNELS[@]}))]}
  add_channel "real/$(basename "${f%.*}")"
  clip=$((clip + 1))
done
# Recorded training speech once more at +-6 % speed (formants and pitch shifted as by a
# shorter or longer vocal tract).
add_speeds() {  # add_speeds NAME: real/NAME_speed094.raw and real/NAME_speed106.raw
  for speed in 0.94 1.06; do
    sox -D -V1 -t raw -r 8000 -e signed -b 16 -c 1 -L "$OUT/real/$1.raw" \
      -t raw -r 8000 -e signed -b 16 -c 1 -L "$OUT/real/$1_speed${speed/./}.raw" speed "$speed" rate 8000
    echo "train real/$1_speed${speed/./}.raw" >>"$MANIFEST"
  done
}
for f in "${REAL_TRAIN[@]}"; do add_speeds "$(basename "${f%.*}")"; done
for f in "${REAL_HELDOUT[@]}"; do add_real heldout "$f"; done

# Recorded voice prompts (studio speech at 8 kHz, 16-bit PCM; the packages that hold only
# GSM-coded prompts are left out as already coded): each speaker's prompts in name order,
# joined into pieces of 60 prompts (about 2.5 minutes).
PROMPTS=/usr/share/asterisk/sounds
for dir in "$PROMPTS"/*_*_[fm]_*/; do
  speaker=$(basename "$dir")
  mapfile -t files < <(find "$dir" -name '*.wav' | sort)
  for ((k = 0; k * 60 < ${#files[@]}; k++)); do
    sox -D -q "${files[@]:k*60:60}" -t raw -r 8000 -e signed -b 16 -c 1 -L "$OUT/real/prompt_${speaker}_$k.raw"
    echo "train real/prompt_${speaker}_$k.raw" >>"$MANIFEST"
  done
done
# Spoken letters and syllables, one file per language (Ogg of mixed rates and channel counts,
# each resampled to 8 kHz mono, then the language's file normalised).
for dir in /usr/share/klettres/*/; do
  lang=$(basename "$dir")
  mapfile -t files < <(find "$dir" -name '*.ogg' | sort)
  ((${#files[@]})) || continue
  for f in "${files[@]}"; do sox -D -V1 "$f" -t raw -r 8000 -e signed -b 16 -c 1 -L - gain -6 rate 8000; done >"$TMP/letters.raw"
  sox -D -q -t raw -r 8000 -e signed -b 16 -c 1 -L "$TMP/letters.raw" \
    -t raw -r 8000 -e signed -b 16 -c 1 -L "$OUT/real/prompt_letters_$lang.raw" gain -n -3
  echo "train real/prompt_letters_$lang.raw" >>"$MANIFEST"
done

total() {  # seconds of audio in the manifest lines matching a pattern
  grep "$1" "$MANIFEST" | awk '{print $2}' | (cd "$OUT" && xargs stat -c %s) |
    awk '{s += $1} END {printf "%.1f", s / 16000}'
}
echo "corpus in $OUT: tts $(total '^train tts/') s, fixture $(total '^fixture') s, real train $(total '^train real/[^p]') s," \
  "prompts $(total '^train real/prompt_') s, held-out $(total '^heldout') s"
