// The listening page: speech in (sample, microphone, file), coded with the settings
// on the page, played A/B, drawn and measured.
import {
  DELAY_SAMPLES, SAMPLE_RATE, fromPcm16, larkFile, resample, toPcm16, transcode, version,
} from './lark.js';
import {
  drawFrames, drawSpectrogram, drawWaveform, fnv1a, peakLevel, segmentalSnr, spectrogram, wavFile,
} from './analysis.js';
import { SAMPLE_PCM_BASE64 } from './sample.js';

const $ = (id) => document.getElementById(id);
const MAX_RECORD_SECONDS = 60;
// Longer inputs are cut: the page codes on its one thread and holds every signal
// several times over.
const MAX_INPUT_SECONDS = 120;

const page = {
  input: null,    // {samples: Float32Array, rate, name}
  narrow: null,   // the codec's input: Int16Array at 8 kHz
  result: null,   // the last coding: transcode()'s result plus what the page derived
  runs: 0,        // codings done, for anyone waiting for the next result
};
// For tests and the curious: the page's state.
window.larkPage = page;

function say(text, isError = false) {
  const status = $('status');
  status.textContent = text;
  status.classList.toggle('error', isError);
}

// ---- settings --------------------------------------------------------------

function settings() {
  const form = $('controls');
  const bitrate = form.elements.bitrate.value;
  const seed = Number($('seed').value);
  return {
    bitrate: bitrate === 'alternating' ? 'alternating' : Number(bitrate),
    dtx: $('dtx').checked,
    loss: Number($('loss').value) / 100,
    seed: Number.isInteger(seed) && seed >= 0 && seed <= 0xffffffff ? seed : 1,
    shape: form.elements.shape.value,
  };
}

// ---- coding ------------------------------------------------------------------

function setInput(whole, rate, name) {
  const cut = whole.length > MAX_INPUT_SECONDS * rate;
  const samples = cut ? whole.slice(0, Math.floor(MAX_INPUT_SECONDS * rate)) : whole;
  const pcm = rate === SAMPLE_RATE ? toPcm16(samples) : toPcm16(resample(samples, rate, SAMPLE_RATE));
  if (pcm.length < DELAY_SAMPLES + 160) {
    say(`${name} is too short to code (less than 25 ms).`, true);
    document.body.dataset.state = 'ready';
    return;
  }
  page.input = { samples, rate, name, cut };
  page.narrow = pcm;
  code();
}

// Codes on the next turn of the event loop, so that the page can first say so.
let pending = 0;
function code() {
  if (!page.narrow) return;
  document.body.dataset.state = 'busy';
  say('Coding…');
  clearTimeout(pending);
  pending = setTimeout(() => {
    try {
      codeNow();
    } catch (e) {
      say(`Coding failed: ${e.message || e}`, true);
      document.body.dataset.state = 'ready';
    }
  }, 0);
}

function codeNow() {
  const options = settings();
  const narrow = page.narrow;
  const coded = transcode(narrow, options);
  // Decoded sample n + DELAY_SAMPLES answers input sample n: line them up.
  const aligned = coded.pcm.slice(DELAY_SAMPLES, DELAY_SAMPLES + narrow.length);
  const frames = coded.payloads.length;
  const c = coded.counts;
  page.result = {
    ...coded,
    options,
    aligned,
    // What `lark roundtrip` writes: the decoder's output, cut to the input's length.
    output: coded.pcm.slice(0, narrow.length),
    bitrateKbps: c.bits / (frames * 10),
    dtxShare: (c.sid + c.untransmitted) / frames,
    segmentalSnrDb: segmentalSnr(narrow, aligned),
    hash: fnv1a(coded.pcm),
  };
  page.runs += 1;
  showFigures(page.result, frames);
  drawViews(narrow, aligned);
  drawFrames($('frames'), coded.payloads, coded.lost);
  $('frames').setAttribute('aria-label', `Frames: ${c.speech8000} speech at 8.0 kbit/s, ${c.speech11800} at 11.8, `
    + `${c.sid} SID, ${c.untransmitted} untransmitted, ${c.concealed} lost and concealed`);
  offerDownloads(page.result);
  player.replace(page.input, aligned);
  const seconds = (narrow.length / SAMPLE_RATE).toFixed(2);
  const note = page.input.cut ? ` (its first ${MAX_INPUT_SECONDS / 60} minutes)` : '';
  say(`${page.input.name}${note}: ${seconds} s, ${frames} frames coded.`);
  document.body.dataset.state = 'ready';
  document.body.dataset.runs = String(page.runs);
}

function percent(x) { return `${(100 * x).toFixed(1)} %`; }

function showFigures(r, frames) {
  $('fig-bitrate').textContent = `${r.bitrateKbps.toFixed(2)} kbit/s`;
  $('fig-dtx').textContent = percent(r.dtxShare);
  $('fig-concealed').textContent = `${percent(r.counts.concealed / frames)} (${r.counts.concealed} of ${frames})`;
  $('fig-snr').textContent = Number.isFinite(r.segmentalSnrDb) ? `${r.segmentalSnrDb.toFixed(2)} dB` : '–';
}

function drawViews(original, decoded) {
  drawWaveform($('wave-original'), original, getComputedStyle(document.documentElement).getPropertyValue('--original'));
  drawWaveform($('wave-decoded'), decoded, getComputedStyle(document.documentElement).getPropertyValue('--decoded'));
  // One colour scale for both, set by the original, so that levels compare.
  const top = peakLevel(spectrogram(original, $('spectrogram-original').width));
  drawSpectrogram($('spectrogram-original'), original, top);
  drawSpectrogram($('spectrogram-decoded'), decoded, top);
}

function baseName() {
  return (page.input?.name ?? 'speech').replace(/\.[^.]*$/, '').replace(/[^\w.-]+/g, '_') || 'speech';
}

function offer(link, bytes, type, name) {
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([bytes], { type }));
  link.download = name;
  link.classList.remove('disabled');
  link.removeAttribute('aria-disabled');
}

function offerDownloads(r) {
  const rate = r.options.bitrate === 'alternating' ? 'alt' : String(r.options.bitrate);
  const stem = `${baseName()}-${rate}${r.options.dtx ? '-dtx' : ''}`;
  offer($('download-wav'), wavFile(r.output, SAMPLE_RATE), 'audio/wav', `${stem}-decoded.wav`);
  // The stream as received: lost frames are marked lost, so the file decodes to the WAV.
  const file = larkFile(r.payloads, { dtx: r.options.dtx, lost: r.lost });
  offer($('download-lark'), file, 'audio/x-lark', `${stem}.lark`);
}

// ---- playback: A and B play together, the switch only changes which is heard ----

const player = {
  ctx: null,
  buffers: null,   // {original: AudioBuffer, decoded: AudioBuffer}
  nodes: null,     // playing sources and gains
  startedAt: 0,    // ctx time at which position 0 would have played
  offset: 0,       // position (s) while paused
  duration: 0,
  frame: 0,

  context() {
    if (!this.ctx) this.ctx = new AudioContext();
    return this.ctx;
  },

  get listening() { return $('listen-original').checked ? 'original' : 'decoded'; },
  get playing() { return this.nodes !== null; },
  position() {
    return this.playing ? Math.min(this.duration, this.ctx.currentTime - this.startedAt) : this.offset;
  },

  replace(input, decoded) {
    const wasPlaying = this.playing;
    const at = this.position();
    this.stop();
    const ctx = this.context();
    const original = ctx.createBuffer(1, input.samples.length, input.rate);
    original.copyToChannel(input.samples, 0);
    const coded = ctx.createBuffer(1, decoded.length, SAMPLE_RATE);
    coded.copyToChannel(fromPcm16(decoded), 0);
    this.buffers = { original, decoded: coded };
    this.duration = Math.min(original.duration, coded.duration);
    this.offset = Math.min(at, this.duration);
    $('play').disabled = false;
    if (wasPlaying) this.play();
    this.show();
  },

  play() {
    if (!this.buffers) return;
    const ctx = this.context();
    ctx.resume();
    if (this.offset >= this.duration - 0.01) this.offset = 0;
    const nodes = {};
    for (const which of ['original', 'decoded']) {
      const source = ctx.createBufferSource();
      source.buffer = this.buffers[which];
      const gain = ctx.createGain();
      gain.gain.value = which === this.listening ? 1 : 0;
      source.connect(gain).connect(ctx.destination);
      nodes[which] = { source, gain };
    }
    const when = ctx.currentTime + 0.05;
    for (const { source } of Object.values(nodes)) source.start(when, this.offset);
    nodes.decoded.source.onended = () => { if (this.nodes === nodes) this.stop(this.duration); };
    this.nodes = nodes;
    this.startedAt = when - this.offset;
    $('play').textContent = 'Pause';
    this.tick();
  },

  stop(at = this.position()) {
    if (this.nodes) {
      for (const { source } of Object.values(this.nodes)) {
        source.onended = null;
        source.stop();
      }
      this.nodes = null;
    }
    this.offset = at;
    $('play').textContent = 'Play';
    cancelAnimationFrame(this.frame);
    this.show();
  },

  toggle() { if (this.playing) this.stop(); else this.play(); },

  seek(fraction) {
    const wasPlaying = this.playing;
    this.stop(Math.max(0, Math.min(1, fraction)) * this.duration);
    if (wasPlaying) this.play();
  },

  // Switches what is heard without moving the position.
  listen(which) {
    $(which === 'original' ? 'listen-original' : 'listen-decoded').checked = true;
    if (!this.nodes) return;
    const t = this.ctx.currentTime;
    for (const [name, { gain }] of Object.entries(this.nodes)) gain.gain.setValueAtTime(name === which ? 1 : 0, t);
  },

  show() {
    const p = this.position();
    $('position').textContent = `${p.toFixed(2)} s of ${this.duration.toFixed(2)} s`;
    const left = this.duration > 0 ? `${(100 * p) / this.duration}%` : '0%';
    for (const mark of document.querySelectorAll('.playhead')) mark.style.left = left;
  },

  tick() {
    this.show();
    if (this.playing) this.frame = requestAnimationFrame(() => this.tick());
  },
};

// ---- inputs ----------------------------------------------------------------

function loadSample() {
  const bytes = Uint8Array.from(atob(SAMPLE_PCM_BASE64), (ch) => ch.charCodeAt(0));
  const pcm = new Int16Array(bytes.length >> 1);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < pcm.length; ++i) pcm[i] = view.getInt16(2 * i, true);
  setInput(fromPcm16(pcm), SAMPLE_RATE, 'sample');
}

function tag(bytes, at, text) {
  return at + text.length <= bytes.length && [...text].every((ch, i) => bytes[at + i] === ch.charCodeAt(0));
}

// A 16-bit PCM WAV file's samples (channels mixed down) and rate, read exactly;
// null for any other file. The browser's decoder scales such samples by another
// factor than 1/32768, and the codec's input would then differ from the file's.
function pcmWav(bytes) {
  if (!tag(bytes, 0, 'RIFF') || !tag(bytes, 8, 'WAVE')) return null;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = v.getUint32(at + 4, true);
    const body = at + 8;
    if (tag(bytes, at, 'fmt ') && size >= 16 && body + 16 <= bytes.length) {
      format = { code: v.getUint16(body, true), channels: v.getUint16(body + 2, true), rate: v.getUint32(body + 4, true), bits: v.getUint16(body + 14, true) };
    } else if (tag(bytes, at, 'data') && format) {
      if (format.code !== 1 || format.bits !== 16 || format.channels < 1 || !(format.rate >= 1000)) return null;
      const frames = Math.floor(Math.min(size, bytes.length - body) / (2 * format.channels));
      const samples = new Float32Array(frames);
      for (let i = 0; i < frames; ++i) {
        let sum = 0;
        for (let c = 0; c < format.channels; ++c) sum += v.getInt16(body + 2 * (i * format.channels + c), true);
        samples[i] = sum / format.channels / 32768;
      }
      return { samples, rate: format.rate };
    }
    at = body + size + (size & 1);
  }
  return null;
}

// The rate a compressed file was made at, from its header (FLAC, Ogg Vorbis or
// Opus), so that the browser decodes it without converting the rate first.
function fileRate(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (tag(bytes, 0, 'fLaC') && bytes.length >= 21) return (v.getUint32(18) >>> 12) & 0xfffff;
  if (tag(bytes, 0, 'OggS')) {
    if (tag(bytes, 28, '\x01vorbis') && bytes.length >= 44) return v.getUint32(40, true);
    if (tag(bytes, 28, 'OpusHead')) return 48000;
  }
  if (tag(bytes, 0, 'RIFF') && tag(bytes, 8, 'WAVE') && bytes.length >= 28) return v.getUint32(24, true);
  return 48000;
}

async function loadFile(file) {
  say(`Reading ${file.name}…`);
  document.body.dataset.state = 'busy';
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const wav = pcmWav(bytes);
    if (wav) {
      setInput(wav.samples, wav.rate, file.name);
      return;
    }
    let rate = fileRate(bytes);
    if (!(rate >= 3000 && rate <= 384000)) rate = 48000;
    const audio = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.buffer);
    setInput(mono(audio), audio.sampleRate, file.name);
  } catch (e) {
    document.body.dataset.state = 'ready';
    say(`Cannot read ${file.name} as audio: ${e.message || e}. WAV, FLAC and Ogg files work.`, true);
  }
}

function mono(audio) {
  if (audio.numberOfChannels === 1) return audio.getChannelData(0).slice();
  const out = new Float32Array(audio.length);
  for (let c = 0; c < audio.numberOfChannels; ++c) {
    const ch = audio.getChannelData(c);
    for (let i = 0; i < out.length; ++i) out[i] += ch[i] / audio.numberOfChannels;
  }
  return out;
}

// Takes the microphone's samples unprocessed: no echo cancellation, noise
// suppression or gain control, and no lossy coding before Lark's.
const recorder = {
  session: null,

  async start() {
    if (!navigator.mediaDevices?.getUserMedia) {
      throw new Error('this browser offers it only to secure pages (https, localhost or a file)');
    }
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    const ctx = new AudioContext();
    const worklet = `registerProcessor('lark-capture', class extends AudioWorkletProcessor {
      process(inputs) { const ch = inputs[0][0]; if (ch) this.port.postMessage(ch.slice(0)); return true; }
    });`;
    const url = URL.createObjectURL(new Blob([worklet], { type: 'application/javascript' }));
    await ctx.audioWorklet.addModule(url);
    URL.revokeObjectURL(url);
    const node = new AudioWorkletNode(ctx, 'lark-capture');
    const chunks = [];
    node.port.onmessage = (e) => chunks.push(e.data);
    ctx.createMediaStreamSource(stream).connect(node);
    const timer = setTimeout(() => this.stop(), MAX_RECORD_SECONDS * 1000);
    this.session = { stream, ctx, node, chunks, timer };
    $('record').setAttribute('aria-pressed', 'true');
    $('record').textContent = 'Stop recording';
    say(`Recording… (at most ${MAX_RECORD_SECONDS} s)`);
  },

  stop() {
    const s = this.session;
    if (!s) return;
    this.session = null;
    clearTimeout(s.timer);
    s.node.port.onmessage = null;
    for (const track of s.stream.getTracks()) track.stop();
    const rate = s.ctx.sampleRate;
    s.ctx.close();
    $('record').setAttribute('aria-pressed', 'false');
    $('record').textContent = 'Record';
    const total = s.chunks.reduce((n, c) => n + c.length, 0);
    const samples = new Float32Array(total);
    let at = 0;
    for (const c of s.chunks) { samples.set(c, at); at += c.length; }
    setInput(samples, rate, 'recording');
  },

  async toggle() {
    if (this.session) { this.stop(); return; }
    try {
      await this.start();
    } catch (e) {
      say(`The microphone is not available: ${e.message || e}`, true);
    }
  },
};

// ---- wiring ------------------------------------------------------------------

function debounce(fn, ms) {
  let timer = 0;
  return () => { clearTimeout(timer); timer = setTimeout(fn, ms); };
}

function wire() {
  $('use-sample').addEventListener('click', loadSample);
  $('record').addEventListener('click', () => recorder.toggle());
  $('file').addEventListener('change', (e) => { if (e.target.files[0]) loadFile(e.target.files[0]); });
  document.addEventListener('dragover', (e) => { e.preventDefault(); document.body.classList.add('dragging'); });
  document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    document.body.classList.remove('dragging');
    const file = e.dataTransfer?.files?.[0];
    if (file) loadFile(file);
  });

  const recode = debounce(code, 120);
  const showLoss = () => { $('loss-value').textContent = `${$('loss').value} %`; };
  $('controls').addEventListener('input', (e) => { if (e.target.id === 'loss') showLoss(); recode(); });
  $('controls').addEventListener('change', recode);
  $('controls').addEventListener('submit', (e) => e.preventDefault());

  $('play').addEventListener('click', () => player.toggle());
  for (const id of ['listen-original', 'listen-decoded']) {
    $(id).addEventListener('change', () => player.listen(player.listening));
  }
  for (const canvas of document.querySelectorAll('canvas')) {
    canvas.addEventListener('click', (e) => {
      const box = canvas.getBoundingClientRect();
      player.seek((e.clientX - box.left) / box.width);
    });
  }
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const field = e.target.closest?.('input, button, select, textarea, a');
    if (e.key === ' ' && !field) { e.preventDefault(); player.toggle(); }
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !field && player.duration > 0) {
      e.preventDefault();
      player.seek((player.position() + (e.key === 'ArrowLeft' ? -1 : 1)) / player.duration);
    }
    if ((e.key === 'a' || e.key === 'A') && e.target.type !== 'number') player.listen('original');
    if ((e.key === 'b' || e.key === 'B') && e.target.type !== 'number') player.listen('decoded');
  });
  for (const track of document.querySelectorAll('.views .track')) {
    const mark = document.createElement('div');
    mark.className = 'playhead';
    mark.setAttribute('aria-hidden', 'true');
    track.append(mark);
  }
}

page.player = player;
$('version').textContent = version;
wire();
loadSample();
