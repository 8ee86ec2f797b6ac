// A TypeScript program against the installed package: the declarations must
// describe the API as it is used here (checked with tsc --noEmit --strict).
import {
  FRAME_SAMPLES, LarkDecoder, LarkEncoder, lossMask, readLarkFile, larkFile, roundtrip, transcode, version,
  type Bitrate, type FrameCounts, type TranscodeOptions,
} from 'lark-codec';

const rate: Bitrate = 11800;
const encoder = new LarkEncoder({ bitrate: rate, dtx: true });
const payloads: Uint8Array[] = encoder.encode(new Int16Array(FRAME_SAMPLES * 3));
encoder.bitrate = 8000;
payloads.push(...encoder.flush());
encoder.free();
const decoder = new LarkDecoder();
const speech: Int16Array = decoder.decode(payloads[0] ?? null);
const concealed: Int16Array = decoder.decode(null);
decoder.free();
const options: TranscodeOptions = { bitrate: 'alternating', loss: 0.1, seed: 3, shape: 'bursty' };
const counts: FrameCounts = transcode(new Int16Array(800), options).counts;
const heard: Float32Array = roundtrip(new Float32Array(4800), 48000, { dtx: false });
const mask: Uint8Array = lossMask(10, { loss: 0.2 });
const back = readLarkFile(larkFile(payloads, { dtx: true }));
const frames: (Uint8Array | null)[] = back.frames;
console.log(version, speech.length, concealed.length, counts.bits, heard.length, mask.length, frames.length);
