// lark-codec: the Lark speech codec compiled to WebAssembly, bit-identical to the
// native library. 16-bit PCM at 8 kHz in 10 ms frames of 80 samples; one payload
// (a Uint8Array of 0, 2, 10 or 15 bytes) per frame; a lost frame is `null`.
import createLarkModule from './lark_wasm.mjs';

const wasm = await createLarkModule();

export const FRAME_SAMPLES = 80;
export const SAMPLE_RATE = 8000;
export const MAX_FRAME_BYTES = 15;
export const BITRATES = Object.freeze([8000, 11800]);
export const version = wasm.UTF8ToString(wasm._lark_version_string());

// Coded bits of a payload by its length in bytes: untransmitted, SID, 8.0, 11.8.
const PAYLOAD_BITS = new Map([[0, 0], [2, 16], [10, 80], [15, 118]]);
const LOSS_SHAPES = new Map([['random', 0], ['bursty', 1]]);

/** The frame a payload of this many bytes carries: 'untransmitted', 'sid' or 'speech'. */
export function payloadKind(bytes) {
  if (bytes === 0) return 'untransmitted';
  if (bytes === 2) return 'sid';
  if (bytes === 10 || bytes === 15) return 'speech';
  throw new RangeError(`lark: no frame is ${bytes} bytes long`);
}

/** Coded bits in a payload of this many bytes (0, 16, 80 or 118). */
export function payloadBits(bytes) {
  payloadKind(bytes);
  return PAYLOAD_BITS.get(bytes);
}

function checkStatus(status, what, strerror = wasm._lark_strerror) {
  if (status < 0) throw new Error(`lark: ${what}: ${wasm.UTF8ToString(strerror(status))}`);
  return status;
}

const checkFileStatus = (status, what) => checkStatus(status, what, wasm._lark_file_strerror);

function checkBitrate(bitrate) {
  if (!BITRATES.includes(bitrate)) throw new RangeError(`lark: bitrate must be 8000 or 11800, not ${bitrate}`);
  return bitrate;
}

function checkOptions(options, allowed, who) {
  if (options === null || typeof options !== 'object') throw new TypeError(`${who}: options must be an object`);
  for (const key of Object.keys(options)) {
    if (!allowed.includes(key)) throw new TypeError(`${who}: unknown option '${key}'`);
  }
}

// Scratch memory inside the module, taken once per instance and given back by free().
function allocate(bytes) {
  const ptr = wasm._malloc(bytes);
  if (ptr === 0) throw new Error('lark: out of memory');
  return ptr;
}

// Instances the program forgets without free() still give their memory back.
const finalizer = new FinalizationRegistry((release) => release());

class Handle {
  #ptr;
  #scratch;
  #name;

  constructor(name, create, destroy, scratchBytes) {
    this.#name = name;
    const errPtr = allocate(4 + scratchBytes);
    const ptr = create(errPtr);
    const error = wasm.HEAP32[errPtr >> 2];
    if (ptr === 0) {
      wasm._free(errPtr);
      checkStatus(error < 0 ? error : -1, `${name}: cannot create`);
    }
    this.#ptr = ptr;
    this.#scratch = errPtr + 4;
    const release = () => { destroy(ptr); wasm._free(errPtr); };
    this.release = release;
    finalizer.register(this, release, this);
  }

  get ptr() {
    if (this.#ptr === 0) throw new Error(`${this.#name}: used after free()`);
    return this.#ptr;
  }

  get scratch() { return this.#scratch; }

  free() {
    if (this.#ptr === 0) return;
    finalizer.unregister(this);
    this.release();
    this.#ptr = 0;
  }
}

export class LarkEncoder {
  #handle;
  #bitrate;
  #dtx;
  #pending = new Int16Array(FRAME_SAMPLES);
  #pendingCount = 0;

  /** @param {{bitrate?: 8000|11800, dtx?: boolean}} options */
  constructor(options = {}) {
    checkOptions(options, ['bitrate', 'dtx'], 'LarkEncoder');
    const { bitrate = 8000, dtx = false } = options;
    if (typeof dtx !== 'boolean') throw new TypeError('LarkEncoder: dtx must be true or false');
    this.#bitrate = checkBitrate(bitrate);
    this.#dtx = dtx;
    this.#handle = new Handle('LarkEncoder', (err) => wasm._lark_encoder_create(dtx ? 1 : 0, err),
      (p) => wasm._lark_encoder_destroy(p), 2 * FRAME_SAMPLES + MAX_FRAME_BYTES + 1);
  }

  get dtx() { return this.#dtx; }
  /** The rate of the frames encoded from now on; may change between any two frames. */
  get bitrate() { return this.#bitrate; }
  set bitrate(value) { this.#bitrate = checkBitrate(value); }

  /**
   * Encodes every whole frame that `pcm`, after the samples left over from the
   * last call, completes; keeps the rest for the next call or flush().
   * @param {Int16Array} pcm
   * @returns {Uint8Array[]} one payload per frame
   */
  encode(pcm) {
    if (!(pcm instanceof Int16Array)) throw new TypeError('LarkEncoder.encode: pcm must be an Int16Array');
    const ptr = this.#handle.ptr;
    const payloads = [];
    let at = 0;
    if (this.#pendingCount > 0) {
      const take = Math.min(FRAME_SAMPLES - this.#pendingCount, pcm.length);
      this.#pending.set(pcm.subarray(0, take), this.#pendingCount);
      this.#pendingCount += take;
      at = take;
      if (this.#pendingCount < FRAME_SAMPLES) return payloads;
      payloads.push(this.#encodeFrame(ptr, this.#pending));
      this.#pendingCount = 0;
    }
    for (; at + FRAME_SAMPLES <= pcm.length; at += FRAME_SAMPLES) {
      payloads.push(this.#encodeFrame(ptr, pcm.subarray(at, at + FRAME_SAMPLES)));
    }
    this.#pending.set(pcm.subarray(at));
    this.#pendingCount = pcm.length - at;
    return payloads;
  }

  /** Encodes the samples held back, completed with silence; [] when none are. */
  flush() {
    if (this.#pendingCount === 0) return [];
    this.#pending.fill(0, this.#pendingCount);
    this.#pendingCount = 0;
    return [this.#encodeFrame(this.#handle.ptr, this.#pending)];
  }

  /** Returns to the freshly created state; held-back samples are dropped. */
  reset() {
    checkStatus(wasm._lark_encoder_reset(this.#handle.ptr), 'LarkEncoder.reset');
    this.#pendingCount = 0;
  }

  /** Gives the encoder's memory back; any later call throws. */
  free() { this.#handle.free(); }

  #encodeFrame(ptr, frame) {
    const pcmPtr = this.#handle.scratch;
    const outPtr = pcmPtr + 2 * FRAME_SAMPLES;
    wasm.HEAP16.set(frame, pcmPtr >> 1);
    const n = checkStatus(wasm._lark_encode(ptr, pcmPtr, this.#bitrate, outPtr, MAX_FRAME_BYTES), 'encode');
    return wasm.HEAPU8.slice(outPtr, outPtr + n);
  }
}

export class LarkDecoder {
  #handle;

  constructor() {
    this.#handle = new Handle('LarkDecoder', (err) => wasm._lark_decoder_create(err),
      (p) => wasm._lark_decoder_destroy(p), 2 * FRAME_SAMPLES + MAX_FRAME_BYTES + 1);
  }

  /**
   * Decodes one payload into 80 samples; `null` says the frame was lost and
   * conceals it. A payload of another length than 0, 2, 10 or 15 bytes throws a
   * RangeError and leaves the decoder as it was.
   * @param {Uint8Array | null} payload
   * @returns {Int16Array}
   */
  decode(payload) {
    const ptr = this.#handle.ptr;
    if (payload !== null && !(payload instanceof Uint8Array)) {
      throw new TypeError('LarkDecoder.decode: payload must be a Uint8Array or null');
    }
    if (payload !== null && !PAYLOAD_BITS.has(payload.length)) {
      throw new RangeError(`LarkDecoder.decode: a payload is 0, 2, 10 or 15 bytes, not ${payload.length}`);
    }
    const pcmPtr = this.#handle.scratch;
    const inPtr = pcmPtr + 2 * FRAME_SAMPLES;
    let status;
    if (payload === null) {
      status = wasm._lark_decode(ptr, 0, 0, pcmPtr);
    } else {
      wasm.HEAPU8.set(payload, inPtr);
      status = wasm._lark_decode(ptr, inPtr, payload.length, pcmPtr);
    }
    checkStatus(status, 'decode');
    return wasm.HEAP16.slice(pcmPtr >> 1, (pcmPtr >> 1) + FRAME_SAMPLES);
  }

  reset() { checkStatus(wasm._lark_decoder_reset(this.#handle.ptr), 'LarkDecoder.reset'); }

  free() { this.#handle.free(); }
}

// Copies `data` into fresh module memory, runs `body(ptr)`, frees it again.
function withHeap(bytes, body) {
  const ptr = allocate(Math.max(bytes, 1));
  try {
    return body(ptr);
  } finally {
    wasm._free(ptr);
  }
}

function checkRate(rate, who) {
  if (typeof rate !== 'number' || !(rate > 0) || !Number.isFinite(rate)) {
    throw new RangeError(`${who}: sample rate must be a positive number, not ${rate}`);
  }
}

/**
 * Converts mono audio between sample rates with the band-limited resampler the
 * native tool uses; the output lines up with the input and has
 * round(length * toRate / fromRate) samples.
 * @param {Float32Array} samples full scale +-1
 */
export function resample(samples, fromRate, toRate) {
  if (!(samples instanceof Float32Array)) throw new TypeError('resample: samples must be a Float32Array');
  checkRate(fromRate, 'resample');
  checkRate(toRate, 'resample');
  if (fromRate === toRate) return samples.slice();
  const n = checkStatus(wasm._lark_web_resampled_length(samples.length, fromRate, toRate), 'resample');
  return withHeap(4 * (samples.length + n), (inPtr) => {
    wasm.HEAPF32.set(samples, inPtr >> 2);
    const outPtr = inPtr + 4 * samples.length;
    checkStatus(wasm._lark_web_resample(inPtr, samples.length, fromRate, toRate, outPtr, n), 'resample');
    return wasm.HEAPF32.slice(outPtr >> 2, (outPtr >> 2) + n);
  });
}

/** Float samples (+-1 full scale) as 16-bit PCM: rounded to nearest, clipped. */
export function toPcm16(samples) {
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; ++i) {
    const s = Math.round(samples[i] * 32768);
    out[i] = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
  }
  return out;
}

/** 16-bit PCM as float samples: s / 32768. */
export function fromPcm16(pcm) {
  const out = new Float32Array(pcm.length);
  for (let i = 0; i < pcm.length; ++i) out[i] = pcm[i] / 32768;
  return out;
}

/**
 * Which of `frames` frames a seeded channel loses (1) or delivers (0): `loss`
 * is the share lost, `shape` 'random' (independent drops, as `lark --loss`;
 * 0 <= loss < 1) or 'bursty' (bursts of 4 frames on average; 0 <= loss <= 0.8).
 * Equal arguments give equal masks everywhere.
 */
export function lossMask(frames, { loss = 0, seed = 1, shape = 'random' } = {}) {
  if (!Number.isInteger(frames) || frames < 0) throw new RangeError(`lossMask: frames must be a count, not ${frames}`);
  if (typeof loss !== 'number' || !(loss >= 0 && loss < 1)) throw new RangeError(`lossMask: loss must be in [0, 1), not ${loss}`);
  if (!Number.isInteger(seed) || seed < 0 || seed > 0xffffffff) throw new RangeError(`lossMask: seed must be an integer 0..2^32-1, not ${seed}`);
  if (!LOSS_SHAPES.has(shape)) throw new RangeError(`lossMask: shape must be 'random' or 'bursty', not '${shape}'`);
  if (shape === 'bursty' && loss > 0.8) throw new RangeError(`lossMask: bursts of 4 frames lose at most 0.8, not ${loss}`);
  return withHeap(frames, (ptr) => {
    checkStatus(wasm._lark_web_loss_mask(loss, seed, LOSS_SHAPES.get(shape), ptr, frames), 'lossMask');
    return wasm.HEAPU8.slice(ptr, ptr + frames);
  });
}

/**
 * Codes 8 kHz PCM through encoder, channel and decoder, frame by frame.
 * `bitrate` 8000, 11800 or 'alternating' (the rate switches every frame).
 * The last partial frame is completed with silence. Returns the decoded PCM
 * (a whole number of frames, the codec's 40-sample delay included), the
 * payloads sent, the loss mask and counts of what the frames were.
 */
export function transcode(pcm, options = {}) {
  if (!(pcm instanceof Int16Array)) throw new TypeError('transcode: pcm must be an Int16Array');
  checkOptions(options, ['bitrate', 'dtx', 'loss', 'seed', 'shape'], 'transcode');
  const { bitrate = 8000, dtx = false, loss = 0, seed = 1, shape = 'random' } = options;
  const alternating = bitrate === 'alternating';
  const encoder = new LarkEncoder({ bitrate: alternating ? 8000 : bitrate, dtx });
  const decoder = new LarkDecoder();
  try {
    const frames = Math.ceil(pcm.length / FRAME_SAMPLES);
    const lost = lossMask(frames, { loss, seed, shape });
    const decoded = new Int16Array(frames * FRAME_SAMPLES);
    const payloads = [];
    const counts = { speech8000: 0, speech11800: 0, sid: 0, untransmitted: 0, concealed: 0, bits: 0 };
    for (let f = 0; f < frames; ++f) {
      if (alternating) encoder.bitrate = BITRATES[f % 2];
      const frame = new Int16Array(FRAME_SAMPLES);
      frame.set(pcm.subarray(f * FRAME_SAMPLES, (f + 1) * FRAME_SAMPLES));
      const [payload] = encoder.encode(frame);
      payloads.push(payload);
      count(counts, payload.length);
      if (lost[f]) ++counts.concealed;
      decoded.set(decoder.decode(lost[f] ? null : payload), f * FRAME_SAMPLES);
    }
    return { pcm: decoded, payloads, lost, counts };
  } finally {
    encoder.free();
    decoder.free();
  }
}

function count(counts, bytes) {
  const kind = payloadKind(bytes);
  if (kind === 'speech') ++counts[bytes === 10 ? 'speech8000' : 'speech11800'];
  else ++counts[kind];
  counts.bits += PAYLOAD_BITS.get(bytes);
}

/** The codec's delay: decoded sample n + DELAY_SAMPLES answers input sample n. */
export const DELAY_SAMPLES = 40;

/**
 * Speech at any sample rate through the codec and back: resampled to 8 kHz,
 * coded with `options` as transcode() takes them, decoded and resampled to the
 * input rate. The result has the input's length and lines up with it.
 * @param {Float32Array} samples mono, full scale +-1
 */
export function roundtrip(samples, sampleRate, options = {}) {
  if (!(samples instanceof Float32Array)) throw new TypeError('roundtrip: samples must be a Float32Array');
  checkRate(sampleRate, 'roundtrip');
  const narrow = toPcm16(resample(samples, sampleRate, SAMPLE_RATE));
  // One more frame of silence carries the last input samples out through the delay.
  const padded = new Int16Array(narrow.length + FRAME_SAMPLES);
  padded.set(narrow);
  const { pcm } = transcode(padded, options);
  const aligned = fromPcm16(pcm.subarray(DELAY_SAMPLES, DELAY_SAMPLES + narrow.length));
  const out = resample(aligned, SAMPLE_RATE, sampleRate);
  if (out.length === samples.length) return out;
  const exact = new Float32Array(samples.length);
  exact.set(out.subarray(0, samples.length));
  return exact;
}

/**
 * A `.lark` file of these payloads, one record per frame in order; a frame whose
 * `lost` entry is set gets a lost-frame record (a reader conceals it). `dtx` says
 * whether the encoder ran with discontinuous transmission (a header flag).
 * @param {Uint8Array[]} payloads
 * @param {{dtx?: boolean, lost?: ArrayLike<number>}} options
 */
export function larkFile(payloads, options = {}) {
  if (!Array.isArray(payloads)) throw new TypeError('larkFile: payloads must be an array of Uint8Array');
  checkOptions(options, ['dtx', 'lost'], 'larkFile');
  const { dtx = false, lost = null } = options;
  const headerBytes = 16;
  const recordBytes = 1 + MAX_FRAME_BYTES;
  const capacity = headerBytes + recordBytes * payloads.length;
  return withHeap(capacity + MAX_FRAME_BYTES, (base) => {
    const scratch = base + capacity;
    let at = checkFileStatus(wasm._lark_file_write_header(dtx ? 1 : 0, base, headerBytes), 'larkFile');
    payloads.forEach((payload, f) => {
      if (!(payload instanceof Uint8Array)) throw new TypeError(`larkFile: payload ${f} is not a Uint8Array`);
      const isLost = lost !== null && lost[f];
      if (!isLost && !PAYLOAD_BITS.has(payload.length)) {
        throw new RangeError(`larkFile: payload ${f} is ${payload.length} bytes; a payload is 0, 2, 10 or 15`);
      }
      wasm.HEAPU8.set(payload.subarray(0, MAX_FRAME_BYTES), scratch);
      const n = isLost
        ? wasm._lark_file_write_frame(0, 0, base + at, recordBytes)
        : wasm._lark_file_write_frame(scratch, payload.length, base + at, recordBytes);
      at += checkFileStatus(n, 'larkFile');
    });
    return wasm.HEAPU8.slice(base, base + at);
  });
}

/**
 * Reads a `.lark` file: whether its encoder ran with DTX and one entry per
 * frame, the payload or `null` for a frame that was lost (or whose record is
 * damaged), ready for LarkDecoder.decode(). A file that is not a `.lark` file,
 * or is cut inside its header, throws; a file cut inside a record keeps the
 * frames before the cut and says `truncated`.
 * @param {Uint8Array} bytes
 * @returns {{dtx: boolean, frames: (Uint8Array | null)[], damaged: number, truncated: boolean}}
 */
export function readLarkFile(bytes) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError('readLarkFile: bytes must be a Uint8Array');
  const infoBytes = 28;
  const frameBytes = 28;
  // The structs first, where malloc's alignment holds for them; the file after them.
  return withHeap(infoBytes + frameBytes + bytes.length, (info) => {
    const frame = info + infoBytes;
    const base = frame + frameBytes;
    wasm.HEAPU8.set(bytes, base);
    let at = checkFileStatus(wasm._lark_file_read_header(base, bytes.length, info), 'readLarkFile');
    const dtx = (wasm.HEAP32[(info + 24) >> 2] & 1) !== 0;
    const frames = [];
    let damaged = 0;
    let truncated = false;
    for (;;) {
      // A window of READ_AHEAD bytes is all a record needs to be read; `final` at the end.
      const left = bytes.length - at;
      const window = Math.min(left, LARK_FILE_READ_AHEAD);
      const n = wasm._lark_file_read_frame(base + at, window, window === left ? 1 : 0, frame);
      if (n === 0) break;
      if (n === LARK_FILE_ERR_TRUNCATED) { truncated = true; break; }
      checkFileStatus(n, `readLarkFile: record at byte ${at}`);
      const lost = wasm.HEAP32[frame >> 2] !== 0;
      damaged += wasm.HEAP32[(frame + 4) >> 2] !== 0 ? 1 : 0;
      const len = wasm.HEAP32[(frame + 8) >> 2];
      frames.push(lost ? null : wasm.HEAPU8.slice(frame + 12, frame + 12 + len));
      at += n;
    }
    return { dtx, frames, damaged, truncated };
  });
}
// From lark/file_format.h: the answer for data that ends inside a record, and
// the bytes a reader passes when it is not at the end.
const LARK_FILE_ERR_TRUNCATED = -107;
const LARK_FILE_READ_AHEAD = 32;
