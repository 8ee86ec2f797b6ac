/*
 * Turns an audio file or stream into 8 kHz mono 16-bit samples. open() sniffs the first bytes,
 * checks a WAV header, then hands the input to libsndfile, directly for a regular file and through
 * a pipe fed by a thread otherwise. read() takes samples from pending_, which fill() refills by
 * decoding, mixing channels and resampling. finish() then tells a complete input from a failed or
 * cut one. The order is open(), read() until it returns fewer samples than asked, then finish(),
 * because the feeder thread can only end once its pipe is being drained.
 */
#include "speech_input.h"

#include <poll.h>
#include <pthread.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

namespace lark::cli {

namespace {

constexpr int kCodecRate = 8000;
// Input frames read at a time at the most: a header's rate and channel count
// must not decide how much memory one read takes.
constexpr std::int64_t kMaxReadFrames = 4096;

// Starts of files that are not headerless speech.
constexpr Signature kSignatures[] = {
    {"RIFF", 4, "a RIFF (WAV) file", false},
    {"RIFX", 4, "a big-endian RIFF (WAV) file", false},
    {"RF64", 4, "an RF64 (WAV) file", false},
    {"FORM", 4, "an IFF (AIFF) file", false},
    {"fLaC", 4, "a FLAC file", false},
    {"OggS", 4, "an Ogg file", false},
    {"ID3", 3, "a file with an ID3 tag (MP3)", false},
    {"LARK", 4, "a .lark bitstream", true},
    {"\x21\x6B", 2, "a Lark serial bitstream (little-endian records)", true},
    {"\x6B\x21", 2, "a Lark serial bitstream (big-endian records)", true},
};

// Assembles the value byte by byte, so it does not depend on the machine's byte order: 00 7D 00 00
// gives 32000. Widening before the shift keeps a high p[3] out of a signed int's sign bit.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The format value carries container and sample coding in separate bit fields, and each is masked
// out and named on its own. Byte order bits are ignored.
std::string describe(int format) {
  std::string major;
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV: major = "WAV"; break;
    case SF_FORMAT_WAVEX: major = "WAV"; break;
    case SF_FORMAT_RF64: major = "RF64"; break;
    case SF_FORMAT_AIFF: major = "AIFF"; break;
    case SF_FORMAT_FLAC: major = "FLAC"; break;
    case SF_FORMAT_OGG: major = "Ogg"; break;
    case SF_FORMAT_RAW: major = "headerless"; break;
    default: {
      SF_FORMAT_INFO info{};
      // The query takes the container bits alone as its key and needs no open file, hence the null
      // handle. If it fails, the name falls back to "audio".
      info.format = format & SF_FORMAT_TYPEMASK;
      major = sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr
                  ? info.name
                  : "audio";
    }
  }
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return major + " 8-bit";
    case SF_FORMAT_PCM_16: return major + " 16-bit";
    case SF_FORMAT_PCM_24: return major + " 24-bit";
    case SF_FORMAT_PCM_32: return major + " 32-bit";
    case SF_FORMAT_FLOAT: return major + " 32-bit float";
    case SF_FORMAT_DOUBLE: return major + " 64-bit float";
    case SF_FORMAT_ULAW: return major + " mu-law";
    case SF_FORMAT_ALAW: return major + " A-law";
    case SF_FORMAT_VORBIS: return major + " Vorbis";
    case SF_FORMAT_OPUS: return major + " Opus";
    default: return major;
  }
}

// A 4-byte patch over the input as libsndfile sees it.
struct Patch {
  // Offset in the whole input, not in a single buffer, of the first byte to replace.
  std::uint64_t at = 0;
  unsigned char bytes[4] = {};
  bool on = false;

  // offset is the input position of data[0]. Testing each byte separately handles a patch split
  // over two reads: with at = 40, a read of 42 bytes from 0 changes its last two bytes, and the
  // next read, from 42, changes its first two.
  void apply(std::uint64_t offset, unsigned char* data, std::size_t n) const {
    if (!on) return;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t p = at + i;
      if (p >= offset && p < offset + n) data[p - offset] = bytes[i];
    }
  }
};

}  // namespace

// The first match in table order wins. A head shorter than a signature cannot match it, and the
// result points into the static table, so the caller does not free it.
const Signature* signature_of(const unsigned char* head, std::size_t n) {
  for (const Signature& s : kSignatures) {
    if (n >= s.n && std::memcmp(head, s.bytes, s.n) == 0) return &s;
  }
  return nullptr;
}

// libsndfile over the input: virtual I/O on a regular file; through a pipe fed
// by a thread otherwise, since libsndfile reads a stream only from a real pipe.
struct SpeechInput::Sndfile {
  InputFile& in;
  // Must be set before open(), which already reads the header and may start the feeder thread.
  Patch patch;
  SNDFILE* handle = nullptr;
  SF_INFO info{};
  // Feeding a pipe.
  int data[2] = {-1, -1};
  // A second pipe whose only use is to wake feed() out of poll() when the object is destroyed.
  int stop[2] = {-1, -1};
  std::thread feeder;
  // Atomic because the feeder counts here while the reading thread may look.
  std::atomic<std::uint64_t> fed{0};
  std::atomic<bool> feeding_done{false};

  explicit Sndfile(InputFile& input) : in(input) {}
  // Copying is ruled out because libsndfile and the feeder thread both hold this object's address.
  Sndfile(const Sndfile&) = delete;
  Sndfile& operator=(const Sndfile&) = delete;

  ~Sndfile() {
    // Closing the pipe's reading end first stops a feeder blocked in write()
    // (with EPIPE); the stop byte one waiting for more input.
    if (handle != nullptr) sf_close(handle);
    if (data[0] >= 0) ::close(data[0]);
    if (stop[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t w = ::write(stop[1], &byte, 1);
    }
    // The join comes before the remaining closes because the feeder still uses data[1] and
    // stop[0]. After it, data[1] is -1 if the feeder closed it, so it is not closed twice.
    if (feeder.joinable()) feeder.join();
    for (int fd : {data[1], stop[0], stop[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // For headerless input, wanted must already describe the sample layout; for other formats
  // libsndfile fills in info from the header. The result is left in info, not in wanted.
  bool open(SF_INFO& wanted) {
    info = wanted;
    if (in.is_regular()) {
      handle = sf_open_virtual(&virtual_io_, SFM_READ, &info, this);
      return handle != nullptr;
    }
    // If only the second pipe fails, the destructor still closes the first, as -1 marks the
    // descriptors never opened.
    if (::pipe(data) != 0 || ::pipe(stop) != 0) return false;
    // The feeder has to run before sf_open_fd(), which reads the header from the pipe and would
    // otherwise wait for data that nobody writes.
    feeder = std::thread([this] { feed(); });
    // Told not to close the descriptor on failure either: ~Sndfile() does.
    handle = sf_open_fd(data[0], SFM_READ, &info, SF_FALSE);
    return handle != nullptr;
  }

  // Copies the input into the pipe until its end, or until told to stop.
  void feed() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // The mask applies to this thread only, so the rest of the program keeps its SIGPIPE handling.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);  // a closed pipe is an EPIPE here
    unsigned char buf[4096];
    for (;;) {
      // Waits without a timeout on both the input and the stop pipe, so an idle input cannot hold
      // up destruction.
      pollfd fds[2] = {{in.fd(), POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      // Taken before the read, since the patch needs the position of buf[0] and reading moves it
      // on.
      const std::uint64_t at = in.position();
      const std::size_t n = in.read_some(buf, sizeof buf);
      if (n == 0) break;
      patch.apply(at, buf, n);
      std::size_t done = 0;
      // A pipe may accept only part of the buffer, so the rest is offered again. A real error
      // leaves done below n, which ends the outer loop after the accepted bytes have been counted.
      while (done < n) {
        const ssize_t w = ::write(data[1], buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      fed += done;
      if (done < n) break;
    }
    ::close(data[1]);
    // Closing the writing end is what lets libsndfile see the end of the input; the -1 tells the
    // destructor that it is done.
    data[1] = -1;
    // Set last, so that once finish() sees it the feeder no longer touches the input.
    feeding_done = true;
  }

  static sf_count_t vio_length(void* user) {
    return static_cast<sf_count_t>(static_cast<Sndfile*>(user)->in.size());
  }
  // Turns the three whence modes into an absolute offset; SEEK_SET needs no adjustment. A negative
  // target or a failed seek gives -1, otherwise the new position.
  static sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto& in = static_cast<Sndfile*>(user)->in;
    sf_count_t to = offset;
    if (whence == SEEK_CUR) to += static_cast<sf_count_t>(in.position());
    if (whence == SEEK_END) to += static_cast<sf_count_t>(in.size());
    if (to < 0 || !in.seek(static_cast<std::uint64_t>(to))) return -1;
    return to;
  }
  // The patch is applied on each read, so libsndfile sees the same changed bytes again if it seeks
  // back to the header.
  static sf_count_t vio_read(void* dst, sf_count_t n, void* user) {
    auto* self = static_cast<Sndfile*>(user);
    const std::uint64_t at = self->in.position();
    const std::size_t got = self->in.read(dst, static_cast<std::size_t>(n));
    self->patch.apply(at, static_cast<unsigned char*>(dst), got);
    return static_cast<sf_count_t>(got);
  }
  // The file is opened with SFM_READ only; this fills the slot in the callback table.
  static sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t vio_tell(void* user) {
    return static_cast<sf_count_t>(static_cast<Sndfile*>(user)->in.position());
  }
  // Initialised by position, so the order must stay that of SF_VIRTUAL_IO: length, seek, read,
  // write, tell.
  SF_VIRTUAL_IO virtual_io_ = {vio_length, vio_seek, vio_read, vio_write, vio_tell};

  // Bytes of the input libsndfile has been given.
  [[nodiscard]] std::uint64_t bytes_seen() const { return in.is_regular() ? in.position() : fed.load(); }
};

SpeechInput::SpeechInput(InputFile& in, const Options& o, Messages& messages)
    : in_(in), o_(o), messages_(messages) {}

// Defined here because destroying sf_ needs the full Sndfile type, which this source file defines.
SpeechInput::~SpeechInput() = default;

bool SpeechInput::open() {
  // Sniffing may move around in the start of the input and may already create sf_ with a patch, so
  // it comes before the history is dropped and before libsndfile opens anything.
  if (!sniff()) return false;
  // From here on the input is read once, front to back.
  in_.keep_history(false);
  if (!open_sndfile()) return false;
  rate_ = sf_->info.samplerate;
  channels_ = sf_->info.channels;
  // On a stream the frame count is believed only if a WAV header declared a usable size. A length_
  // of 0 stands for unknown.
  const bool length_known = in_.is_regular() || (wav_ && wav_declared_bytes_ > 0);
  length_ = length_known && sf_->info.frames > 0 ? static_cast<std::uint64_t>(sf_->info.frames) : 0;
  description_ = describe(sf_->info.format);
  if (rate_ <= 0 || channels_ <= 0) {
    messages_.say("%s: %s of %d Hz and %d channels: not speech the tool can read", in_.name().c_str(),
                  description_.c_str(), rate_, channels_);
    return false;
  }
  std::string changes;
  if (channels_ > 1) changes = "mixed down to mono";
  // A 44100 Hz stereo file gets both parts: "mixed down to mono and resampled to 8000 Hz". An 8000
  // Hz file needs no resampler, and fill() then copies samples straight through.
  if (rate_ != kCodecRate) {
    changes += changes.empty() ? "" : " and ";
    changes += "resampled to 8000 Hz";
    resampler_ = std::make_unique<Resampler>(rate_, kCodecRate);
    if (!resampler_->error().empty()) {
      messages_.say("%s: cannot resample %d Hz: %s", in_.name().c_str(), rate_, resampler_->error().c_str());
      return false;
    }
  }
  if (!changes.empty() && !o_.quiet) {
    messages_.say("note: %s: %s of %d Hz, %d channel%s: %s", in_.name().c_str(), description_.c_str(), rate_,
                  channels_, channels_ == 1 ? "" : "s", changes.c_str());
  }
  return true;
}

// Tells the input's kind from its first bytes; refuses what is not speech.
bool SpeechInput::sniff() {
  // Twelve bytes cover "RIFF", the 4-byte size and "WAVE".
  unsigned char head[12] = {};
  const std::size_t n = in_.peek_start(head, sizeof head);
  if (n == 0) return false;
  const char* name = in_.name().c_str();
  const Signature* signature = signature_of(head, n);
  const char* looks_like = signature != nullptr ? signature->what : nullptr;
  // With --raw a recognised signature is an error and anything else is accepted, so the WAV checks
  // below never run and wav_ is not set here.
  if (o_.raw) {
    if (looks_like != nullptr) {
      messages_.say("%s: looks like %s, not headerless PCM: leave out --raw to read it as what it is", name,
                    looks_like);
      return false;
    }
    return true;
  }
  // Bytes 4 to 7 hold the size, which may be anything, so they are left out of the comparison.
  const bool riff = n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
  // A .wav name promises one of three RIFF variants. RIFX and RF64 pass here but do not set riff,
  // so they skip the little-endian header check and are spooled.
  if (has_ending(in_.path(), ".wav") && !(n >= 4 && (std::memcmp(head, "RIFF", 4) == 0 ||
                                                std::memcmp(head, "RIFX", 4) == 0 ||
                                                std::memcmp(head, "RF64", 4) == 0))) {
    messages_.say("%s: named .wav but has no RIFF header%s%s", name, looks_like != nullptr ? "; it looks like " : "",
                  looks_like != nullptr ? looks_like : "");
    return false;
  }
  if (signature != nullptr && signature->bitstream) {
    messages_.say("%s: looks like %s, not speech: decode it with 'lark decode'", name, looks_like);
    return false;
  }
  if (riff) {
    wav_ = true;
    return check_wav_header();
  }
  // libsndfile reads WAV, AIFF and headerless data from a pipe as it comes, but
  // other formats (FLAC, Ogg ...) only from a file it can seek in.
  const bool streams = n >= 4 && std::memcmp(head, "FORM", 4) == 0;
  // spool() runs only for formats that do not stream; headerless and RIFF input has already
  // returned above.
  return streams || in_.spool();
}

// Finds a WAV file's data chunk, to catch the sizes writers leave wrong: 0 (a
// recording never closed) or more than the file holds.
bool SpeechInput::check_wav_header() {
  // Limits the walk to chunks that start in the first 1 MiB.
  constexpr std::uint64_t kSearched = 1 << 20;
  // The first chunk follows the 12 bytes of "RIFF", size and "WAVE".
  std::uint64_t at = 12;
  unsigned char chunk[8];
  bool found = false;
  std::uint32_t size = 0;
  while (at < kSearched && in_.seek(at) && in_.read(chunk, 8) == 8) {
    size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      found = true;
      break;
    }
    // Steps over the 8-byte chunk header, the body and the pad byte after an odd size. From 12, a
    // 16-byte chunk leads to 36; if "data" is there, its samples start at 44. The sum is 64-bit,
    // so a huge size cannot wrap round and send the walk backwards.
    at += 8 + std::uint64_t{size} + (size & 1u);
  }
  // Back to the start, as libsndfile has to read the header from its first byte.
  in_.seek(0);
  if (!found) return true;  // libsndfile says what is wrong
  wav_data_offset_ = at + 8;
  const char* name = in_.name().c_str();
  if (size == 0) {
    if (in_.is_regular() && in_.size() <= wav_data_offset_) return true;  // truly empty: said later
    messages_.warn("%s: the WAV header gives a data size of 0; reading the data to the end of the file", name);
    // The size field lies 4 bytes into the chunk header. It is replaced with 0xFFFFFFFF only in
    // what libsndfile reads, so the zero no longer hides the samples and the input stays
    // unchanged. open_sndfile() reuses this object.
    sf_ = std::make_unique<Sndfile>(in_);
    sf_->patch.at = at + 4;
    std::memset(sf_->patch.bytes, 0xFF, 4);
    sf_->patch.on = true;
  } else if (size != 0xFFFFFFFFu) {
    // A size of 0xFFFFFFFF is not recorded as declared, so it is not held against the real length
    // later.
    wav_declared_bytes_ = size;
    // With data at 44, a declared 1000 bytes and a file of 544, the warning says the file holds
    // 500. The min() keeps the subtraction from wrapping when the file ends before the data
    // offset.
    if (in_.is_regular() && wav_data_offset_ + size > in_.size()) {
      messages_.warn("%s: the WAV header gives %u bytes of data, the file holds %llu; reading to the end of the file",
                     name, size, static_cast<unsigned long long>(in_.size() - std::min(in_.size(), wav_data_offset_)));
      wav_declared_bytes_ = 0;  // said once
    }
  }
  return true;
}

bool SpeechInput::open_sndfile() {
  // Keeps the object check_wav_header() made, since replacing it would lose the patch.
  if (!sf_) sf_ = std::make_unique<Sndfile>(in_);
  SF_INFO wanted{};
  if (o_.raw) {
    const RawLayout& r = o_.raw_layout;
    // Widths other than 8, 24 and 32 are read as 16-bit, and 8-bit samples count as unsigned.
    const int sub = r.bits == 8 ? SF_FORMAT_PCM_U8 : r.bits == 24 ? SF_FORMAT_PCM_24
                                                 : r.bits == 32 ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16;
    wanted.format = SF_FORMAT_RAW | sub | (r.big_endian ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
    wanted.samplerate = r.rate;
    wanted.channels = r.channels;
  }
  if (sf_->open(wanted)) return true;
  // A failed open leaves no handle to ask, and a null handle gives the error of that last attempt.
  const char* why = sf_strerror(nullptr);
  const char* name = in_.name().c_str();
  // A read error is reported first, because libsndfile would describe it as a bad format.
  if (in_.error()) {
    messages_.say("cannot read %s: %s", name, std::strerror(in_.errno_value()));
  } else if (wav_) {
    messages_.say("%s: not a WAV file the tool can read: %s", name, why);
  } else {
    messages_.say("%s: not a recognised audio file (%s); headerless PCM needs --raw "
                  "(with --raw-rate, --raw-channels, --raw-bits, --raw-endianness)",
                  name, why);
  }
  return false;
}

// Reads input frames and turns them into 8 kHz mono samples in pending_.
bool SpeechInput::fill() {
  if (ended_) return false;
  // Drops the samples already handed out, so pending_ does not grow with the length of the input.
  if (pending_at_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
    pending_at_ = 0;
  }
  // About one codec frame's worth of input.
  const std::int64_t frame_worth = (std::int64_t{80} * rate_ + kCodecRate - 1) / kCodecRate;
  // The rounded-up input for 80 output samples: 80 frames at 8000 Hz, 441 at 44100 Hz, 111 at
  // 11025 Hz (110.25 rounded up). Above 409600 Hz the 4096-frame limit takes over.
  const auto want = static_cast<std::size_t>(std::min(frame_worth, kMaxReadFrames));
  frames_.resize(want * static_cast<std::size_t>(channels_));
  const sf_count_t got = sf_readf_float(sf_->handle, frames_.data(), static_cast<sf_count_t>(want));
  const auto n = got > 0 ? static_cast<std::size_t>(got) : 0;
  // Counts frames at the input's own rate, the unit of length_, so finish() can compare the two.
  position_ += n;
  mono_.resize(n);
  const auto ch = static_cast<std::size_t>(channels_);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += frames_[i * ch + c];
    // Averaging keeps the mix within full scale: 0.6 and 0.2 give 0.4, where two loud channels
    // added up could clip.
    mono_[i] = ch == 1 ? sum : sum / static_cast<float>(ch);
  }
  if (resampler_) {
    resampler_->process(std::span<const float>(mono_), pending_);
  } else {
    pending_.insert(pending_.end(), mono_.begin(), mono_.end());
  }
  // A short read counts as the end, whether the input ran out or failed; finish() tells the two
  // apart. Setting ended_ ensures the resampler is finished only once.
  if (n < want) {
    ended_ = true;
    if (resampler_) resampler_->finish(pending_);
  }
  // True even if no sample was added, as the resampler may hold its output back. read() then
  // simply calls again, until ended_ stops it.
  return true;
}

// Returns fewer than n samples only when the input has ended, so a short count is the caller's end
// signal.
std::size_t SpeechInput::read(std::int16_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (pending_at_ == pending_.size() && !fill()) break;
    while (done < n && pending_at_ < pending_.size()) out[done++] = to_pcm16(pending_[pending_at_++]);
  }
  return done;
}

bool SpeechInput::finish() {
  const char* name = in_.name().c_str();
  // The feeder of a pipe ends right after the input: wait for it before
  // looking at the input's state.
  if (!in_.is_regular()) {
    while (!sf_->feeding_done.load()) std::this_thread::yield();
  }
  // The input's own error is preferred because its errno names the cause; libsndfile's error
  // covers data it could not decode.
  if (in_.error() || sf_error(sf_->handle) != SF_ERR_NO_ERROR) {
    messages_.say("cannot read %s: %s", name,
                  in_.error() ? std::strerror(in_.errno_value()) : sf_strerror(sf_->handle));
    return false;
  }
  if (wav_ && wav_declared_bytes_ > 0) {
    // Reached only for a declared size not already found too large on opening, so the same
    // mismatch is not reported twice. It is a warning and does not make finish() fail.
    if (length_ > 0 && position_ < length_) {
      messages_.warn("%s: the WAV header gives %llu frames, the file holds %llu; read to the end", name,
                     static_cast<unsigned long long>(length_), static_cast<unsigned long long>(position_));
    }
  }
  if (o_.raw) {
    const RawLayout& r = o_.raw_layout;
    // Bytes of one sample across all channels: 16-bit stereo gives 4, so an input of 1003 bytes
    // leaves 3 over.
    const auto block = static_cast<std::uint64_t>(r.channels) * static_cast<std::uint64_t>(r.bits / 8);
    // On a pipe the total is what the feeder passed on, since a stream has no size to ask for.
    const std::uint64_t bytes = in_.is_regular() ? in_.size() : sf_->fed.load();
    if (bytes % block != 0) {
      messages_.say("%s: input ends inside a sample (%llu bytes are not a whole number of %llu-byte frames); "
                    "the last %llu bytes were dropped",
                    name, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(block),
                    static_cast<unsigned long long>(bytes % block));
      // The whole frames have already been delivered by read(); the false result still marks the
      // input as incomplete.
      return false;
    }
  }
  return true;
}

}  // namespace lark::cli
