// Types of lark-codec: the Lark speech codec compiled to WebAssembly.

/** Samples per frame: 10 ms at 8 kHz. */
export const FRAME_SAMPLES: 80;
/** The codec's sample rate in Hz. */
export const SAMPLE_RATE: 8000;
/** Bytes of the longest payload (speech at 11.8 kbit/s). */
export const MAX_FRAME_BYTES: 15;
/** The codec's delay in samples at 8 kHz: decoded sample n + DELAY_SAMPLES answers input sample n. */
export const DELAY_SAMPLES: 40;
export const BITRATES: readonly [8000, 11800];
/** The library's version, "major.minor.patch". */
export const version: string;

export type Bitrate = 8000 | 11800;
export type FrameKind = 'untransmitted' | 'sid' | 'speech';
export type LossShape = 'random' | 'bursty';

export interface EncoderOptions {
  /** Bit rate in bit/s (default 8000). */
  bitrate?: Bitrate;
  /** Discontinuous transmission: silence descriptors and untransmitted frames in pauses (default false). */
  dtx?: boolean;
}

export class LarkEncoder {
  constructor(options?: EncoderOptions);
  readonly dtx: boolean;
  /** The rate of the frames encoded from now on; may change between any two frames. */
  bitrate: Bitrate;
  /** One payload (0, 2, 10 or 15 bytes) per whole frame completed; the rest is kept for the next call. */
  encode(pcm: Int16Array): Uint8Array[];
  /** Encodes the samples held back, completed with silence; [] when none are. */
  flush(): Uint8Array[];
  reset(): void;
  /** Gives the encoder's memory back; any later call throws. */
  free(): void;
}

export class LarkDecoder {
  constructor();
  /** 80 samples from one payload; null conceals a lost frame. Other lengths than 0, 2, 10, 15 throw a RangeError. */
  decode(payload: Uint8Array | null): Int16Array;
  reset(): void;
  free(): void;
}

export interface ChannelOptions {
  /** Share of frames lost: 0 <= loss < 1 random, 0 <= loss <= 0.8 bursty (default 0). */
  loss?: number;
  /** Seed of the loss pattern, an integer 0..2^32-1 (default 1). */
  seed?: number;
  /** 'random' drops frames independently, 'bursty' in bursts of 4 frames on average (default 'random'). */
  shape?: LossShape;
}

export interface TranscodeOptions extends ChannelOptions {
  /** 8000, 11800, or 'alternating' (the rate switches every frame); default 8000. */
  bitrate?: Bitrate | 'alternating';
  dtx?: boolean;
}

export interface FrameCounts {
  speech8000: number;
  speech11800: number;
  sid: number;
  untransmitted: number;
  /** Frames the channel lost and the decoder concealed. */
  concealed: number;
  /** Coded bits sent, all frames together. */
  bits: number;
}

export interface Transcoded {
  /** Decoded 8 kHz PCM, a whole number of frames, delayed by DELAY_SAMPLES. */
  pcm: Int16Array;
  /** What the encoder sent, one payload per frame. */
  payloads: Uint8Array[];
  /** 1 for each frame the channel lost. */
  lost: Uint8Array;
  counts: FrameCounts;
}

/** 8 kHz PCM through encoder, channel and decoder. */
export function transcode(pcm: Int16Array, options?: TranscodeOptions): Transcoded;
/** Audio at any rate through the codec and back, same length and lined up with the input. */
export function roundtrip(samples: Float32Array, sampleRate: number, options?: TranscodeOptions): Float32Array;
/** Band-limited sample-rate conversion; round(length * toRate / fromRate) samples out. */
export function resample(samples: Float32Array, fromRate: number, toRate: number): Float32Array;
/** The seeded loss pattern: 1 for each lost frame. */
export function lossMask(frames: number, options?: ChannelOptions): Uint8Array;
export function toPcm16(samples: Float32Array): Int16Array;
export function fromPcm16(pcm: Int16Array): Float32Array;
export function payloadKind(bytes: number): FrameKind;
export function payloadBits(bytes: number): 0 | 16 | 80 | 118;

/** A `.lark` file of these payloads, one record per frame; frames marked in `lost` get lost-frame records. */
export function larkFile(payloads: Uint8Array[], options?: { dtx?: boolean; lost?: ArrayLike<number> }): Uint8Array;
export interface LarkFileContents {
  /** The encoder ran with discontinuous transmission. */
  dtx: boolean;
  /** One entry per frame: its payload, or null for a lost or damaged frame (decode(null) conceals it). */
  frames: (Uint8Array | null)[];
  /** Records that failed their check (read as lost). */
  damaged: number;
  /** The file ends inside a record; the frames before it are kept. */
  truncated: boolean;
}
/** Reads a `.lark` file; throws on what is not one or is cut inside its header. */
export function readLarkFile(bytes: Uint8Array): LarkFileContents;
