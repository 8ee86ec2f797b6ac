// The WebAssembly package under node: bit-exact against the golden vectors, the
// instances' life cycle, the channel model, and arguments that must throw.
//   LARK_PKG=build-wasm/web/pkg node --test web/test/
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { fnv1a, segmentalSnr } from '../page/analysis.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const pkg = resolve(process.env.LARK_PKG ?? join(root, 'build-wasm/web/pkg'));
const lark = await import(pathToFileURL(join(pkg, 'lark.js')).href);
const { LarkEncoder, LarkDecoder, FRAME_SAMPLES } = lark;

function readPcm(path) {
  const bytes = readFileSync(join(root, path));
  const pcm = new Int16Array(bytes.length >> 1);
  for (let i = 0; i < pcm.length; ++i) pcm[i] = bytes.readInt16LE(2 * i);
  return pcm;
}
const clips = ['samples/speech.raw', 'tests/data/female_en.raw', 'tests/data/male_de.raw'].map(readPcm);
const sample = clips[0];
const wholeFrames = (pcm) => pcm.subarray(0, pcm.length - (pcm.length % FRAME_SAMPLES));

// The golden table of tests/golden_test.cpp, read from there so that it is kept once.
function goldenTable() {
  const text = readFileSync(join(root, 'tests/golden_test.cpp'), 'utf8');
  const row = /\{(\d), Rate::k(8000|11800), (true|false), Loss::(\w+), 0x([0-9a-f]{16})ull, 0x([0-9a-f]{16})ull\}/g;
  return [...text.matchAll(row)].map((m) => ({
    clip: Number(m[1]), bitrate: Number(m[2]), dtx: m[3] === 'true', loss: m[4], bitstream: m[5], speech: m[6],
  }));
}
// The loss patterns the golden vectors name.
const goldenLoss = {
  kNone: () => false,
  kEveryTenth: (f) => f % 10 === 9,
  kBurst: (f) => f >= 100 && f < 106,
};

// The serial record of a payload, as the programs write it: sync word, bit count,
// one word per bit (0x0081 a one, 0x007F a zero).
function serialRecord(payload) {
  const bits = lark.payloadBits(payload.length);
  const words = [0x6b21, bits];
  for (let i = 0; i < bits; ++i) words.push(payload[i >> 3] & (0x80 >> (i & 7)) ? 0x0081 : 0x007f);
  return words;
}

test('bit-exact with the golden vectors: bitstream and decoded speech, every rate, DTX and loss', () => {
  const table = goldenTable();
  assert.ok(table.length >= 10, 'the golden table was not found in tests/golden_test.cpp');
  for (const g of table) {
    const name = `clip ${g.clip} at ${g.bitrate} dtx ${g.dtx} loss ${g.loss}`;
    const encoder = new LarkEncoder({ bitrate: g.bitrate, dtx: g.dtx });
    const payloads = encoder.encode(wholeFrames(clips[g.clip]));
    encoder.free();
    const decoder = new LarkDecoder();
    const pcm = new Int16Array(payloads.length * FRAME_SAMPLES);
    payloads.forEach((p, f) => pcm.set(decoder.decode(goldenLoss[g.loss](f) ? null : p), f * FRAME_SAMPLES));
    decoder.free();
    assert.equal(fnv1a(payloads.flatMap(serialRecord)), g.bitstream, `${name}: bitstream`);
    assert.equal(fnv1a(pcm), g.speech, `${name}: speech`);
  }
});

test('transcode codes, loses and decodes as the separate calls do, and counts the frames', () => {
  for (const options of [{ bitrate: 11800, dtx: true, loss: 0.1, seed: 3 }, { bitrate: 'alternating', loss: 0.2, shape: 'bursty' }]) {
    const r = lark.transcode(sample, options);
    const frames = Math.ceil(sample.length / FRAME_SAMPLES);
    const lost = lark.lossMask(frames, options);
    assert.deepEqual(r.lost, lost);
    const encoder = new LarkEncoder({ bitrate: 8000, dtx: options.dtx ?? false });
    const decoder = new LarkDecoder();
    const pcm = new Int16Array(frames * FRAME_SAMPLES);
    pcm.set(sample);
    let bits = 0;
    for (let f = 0; f < frames; ++f) {
      encoder.bitrate = options.bitrate === 'alternating' ? [8000, 11800][f % 2] : options.bitrate;
      const [payload] = encoder.encode(pcm.subarray(f * FRAME_SAMPLES, (f + 1) * FRAME_SAMPLES));
      assert.deepEqual(r.payloads[f], payload, `frame ${f}`);
      assert.deepEqual(r.pcm.subarray(f * FRAME_SAMPLES, (f + 1) * FRAME_SAMPLES), decoder.decode(lost[f] ? null : payload));
      bits += lark.payloadBits(payload.length);
    }
    const c = r.counts;
    assert.equal(c.speech8000 + c.speech11800 + c.sid + c.untransmitted, frames);
    assert.equal(c.concealed, lost.reduce((a, b) => a + b, 0));
    assert.equal(c.bits, bits);
    if (options.bitrate === 'alternating') assert.equal(c.speech8000, Math.ceil(frames / 2));
    if (options.dtx) assert.ok(c.sid > 0 && c.untransmitted > 0, 'DTX sends SID and untransmitted frames in pauses');
  }
});

test('the encoder takes any chunking: held-back samples, flush, reset', () => {
  const whole = new LarkEncoder({ bitrate: 11800, dtx: true });
  const expected = [...whole.encode(sample), ...whole.flush()];
  const chunked = new LarkEncoder({ bitrate: 11800, dtx: true });
  const got = [];
  for (let at = 0, step = 1; at < sample.length; at += step, step = (step * 7 + 3) % 517) {
    got.push(...chunked.encode(sample.subarray(at, at + step)));
  }
  got.push(...chunked.flush());
  assert.deepEqual(got, expected);
  assert.deepEqual(chunked.flush(), []);
  // After reset the encoder starts again as new, and drops samples it held back.
  chunked.encode(sample.subarray(0, 33));
  chunked.reset();
  assert.deepEqual(chunked.encode(wholeFrames(sample)), expected.slice(0, Math.floor(sample.length / FRAME_SAMPLES)));
  whole.free();
  chunked.free();

  const decoder = new LarkDecoder();
  const first = expected.slice(0, 50).map((p) => decoder.decode(p));
  decoder.reset();
  assert.deepEqual(expected.slice(0, 50).map((p) => decoder.decode(p)), first);
  decoder.free();
});

test('a payload of a wrong length throws and leaves the decoder as it was', () => {
  const encoder = new LarkEncoder({ bitrate: 11800 });
  const payloads = encoder.encode(wholeFrames(sample)).slice(0, 60);
  encoder.free();
  const clean = new LarkDecoder();
  const expected = payloads.map((p) => clean.decode(p));
  const decoder = new LarkDecoder();
  payloads.forEach((p, f) => {
    if (f === 30) {
      for (const n of [1, 3, 9, 11, 14, 16, 100]) {
        assert.throws(() => decoder.decode(new Uint8Array(n)), RangeError, `${n} bytes`);
      }
    }
    assert.deepEqual(decoder.decode(p), expected[f], `frame ${f}`);
  });
  clean.free();
  decoder.free();
});

test('freed instances throw; free is idempotent', () => {
  const encoder = new LarkEncoder();
  encoder.free();
  encoder.free();
  assert.throws(() => encoder.encode(new Int16Array(80)), /used after free/);
  assert.throws(() => encoder.reset(), /used after free/);
  const decoder = new LarkDecoder();
  decoder.free();
  assert.throws(() => decoder.decode(null), /used after free/);
  // Many instances come and go without exhausting the module's memory.
  for (let i = 0; i < 2000; ++i) {
    const e = new LarkEncoder({ dtx: true });
    const d = new LarkDecoder();
    d.decode(e.encode(sample.subarray(0, 80))[0]);
    e.free();
    d.free();
  }
});

test('bad arguments throw', () => {
  const encoder = new LarkEncoder();
  const decoder = new LarkDecoder();
  const cases = [
    [() => new LarkEncoder({ bitrate: 9600 }), RangeError],
    [() => new LarkEncoder({ bitrate: '8000' }), RangeError],
    [() => new LarkEncoder({ dtx: 1 }), TypeError],
    [() => new LarkEncoder({ rate: 8000 }), TypeError],
    [() => new LarkEncoder(null), TypeError],
    [() => { encoder.bitrate = 12200; }, RangeError],
    [() => encoder.encode(new Float32Array(80)), TypeError],
    [() => encoder.encode([0, 0, 0]), TypeError],
    [() => decoder.decode(undefined), TypeError],
    [() => decoder.decode([1, 2]), TypeError],
    [() => decoder.decode(new Uint8Array(16)), RangeError],
    [() => lark.transcode(new Float32Array(80)), TypeError],
    [() => lark.transcode(sample, { bitrate: 'fast' }), RangeError],
    [() => lark.transcode(sample, { los: 0.1 }), TypeError],
    [() => lark.roundtrip(new Int16Array(80), 8000), TypeError],
    [() => lark.roundtrip(new Float32Array(80), 0), RangeError],
    [() => lark.roundtrip(new Float32Array(80), NaN), RangeError],
    [() => lark.resample(new Float32Array(80), 8000, -1), RangeError],
    [() => lark.lossMask(10, { loss: 1 }), RangeError],
    [() => lark.lossMask(10, { loss: -0.1 }), RangeError],
    [() => lark.lossMask(10, { loss: 0.85, shape: 'bursty' }), RangeError],
    [() => lark.lossMask(10, { seed: 1.5 }), RangeError],
    [() => lark.lossMask(10, { shape: 'gilbert' }), RangeError],
    [() => lark.lossMask(-1), RangeError],
    [() => lark.payloadKind(3), RangeError],
  ];
  cases.forEach(([call, type], i) => assert.throws(call, type, `case ${i}: ${call}`));
  assert.equal(encoder.bitrate, 8000, 'a rejected bitrate leaves the encoder as it was');
  encoder.free();
  decoder.free();
});

test('the loss pattern: seeded, the share asked for, bursts as long as promised', () => {
  const frames = 200000;
  const runs = (mask) => {
    let bursts = 0;
    for (let f = 0; f < mask.length; ++f) if (mask[f] && (f === 0 || !mask[f - 1])) ++bursts;
    return bursts;
  };
  for (const [shape, p, meanBurst] of [['random', 0.2, 1 / 0.8], ['bursty', 0.2, 4], ['bursty', 0.05, 4], ['random', 0.3, 1 / 0.7]]) {
    const mask = lark.lossMask(frames, { loss: p, seed: 42, shape });
    const lost = mask.reduce((a, b) => a + b, 0);
    assert.ok(Math.abs(lost / frames - p) < 0.01, `${shape} ${p}: lost share ${lost / frames}`);
    const burst = lost / runs(mask);
    assert.ok(Math.abs(burst - meanBurst) < 0.1 * meanBurst, `${shape} ${p}: mean burst ${burst}`);
    assert.deepEqual(lark.lossMask(1000, { loss: p, seed: 42, shape }), mask.subarray(0, 1000));
    assert.notDeepEqual(lark.lossMask(1000, { loss: p, seed: 43, shape }), mask.subarray(0, 1000));
  }
  assert.ok(lark.lossMask(1000, { loss: 0, seed: 5, shape: 'bursty' }).every((x) => x === 0));
});

test('resample and roundtrip keep length and timing', () => {
  const speech = lark.fromPcm16(sample);
  // At 8 kHz the round trip is the decoder's output moved back by the codec's delay.
  const decoded = lark.transcode(sample, { bitrate: 11800 }).pcm;
  const direct = lark.roundtrip(speech, 8000, { bitrate: 11800 });
  assert.deepEqual(lark.toPcm16(direct), decoded.slice(lark.DELAY_SAMPLES, lark.DELAY_SAMPLES + sample.length));
  for (const rate of [16000, 44100, 48000]) {
    const wide = lark.resample(speech, 8000, rate);
    assert.equal(wide.length, Math.round((speech.length * rate) / 8000));
    const back = lark.toPcm16(lark.resample(wide, rate, 8000));
    assert.ok(segmentalSnr(sample, back) > 30, `${rate}: resampling there and back is transparent in band`);
    const out = lark.roundtrip(wide, rate);
    assert.equal(out.length, wide.length);
    const heard = lark.toPcm16(lark.resample(out, rate, 8000));
    const snr = segmentalSnr(sample, heard);
    assert.ok(Math.abs(snr - segmentalSnr(sample, lark.toPcm16(direct))) < 1.5, `${rate}: ${snr} dB, lined up`);
  }
  assert.equal(lark.roundtrip(new Float32Array(0), 44100).length, 0);
});

test('a .lark file of the stream as received reads back and decodes to the same speech', () => {
  const sent = lark.transcode(sample, { bitrate: 'alternating', dtx: true, loss: 0.1, seed: 4, shape: 'bursty' });
  const file = lark.larkFile(sent.payloads, { dtx: true, lost: sent.lost });
  assert.deepEqual([...file.subarray(0, 16)], [0x4c, 0x41, 0x52, 0x4b, 1, 0, 0, 16, 0x1f, 0x40, 0, 0x50, 1, 1, 0, 0x99]);
  assert.equal(file.length, 16 + sent.payloads.reduce((n, p, f) => n + 1 + (sent.lost[f] ? 0 : p.length), 0));
  const back = lark.readLarkFile(file);
  assert.equal(back.dtx, true);
  assert.deepEqual(back.frames, sent.payloads.map((p, f) => (sent.lost[f] ? null : p)));
  const decoder = new LarkDecoder();
  const pcm = new Int16Array(back.frames.length * FRAME_SAMPLES);
  back.frames.forEach((p, f) => pcm.set(decoder.decode(p), f * FRAME_SAMPLES));
  decoder.free();
  assert.deepEqual(pcm, sent.pcm);
  // Cut inside a record: the frames before the cut stay.
  const second = 16 + 1 + sent.payloads[0].length;
  assert.ok(sent.payloads[1].length > 2);
  const cut = lark.readLarkFile(file.subarray(0, second + 2));
  assert.equal(cut.truncated, true);
  assert.deepEqual(cut.frames, back.frames.slice(0, 1));
  assert.equal(lark.readLarkFile(lark.larkFile([], {})).frames.length, 0);
  for (const [bytes, message] of [[new Uint8Array(0), /lark/], [file.subarray(0, 10), /lark/], [new TextEncoder().encode('RIFF....WAVE'), /lark/]]) {
    assert.throws(() => lark.readLarkFile(bytes), message);
  }
  assert.throws(() => lark.larkFile([new Uint8Array(3)]), RangeError);
  assert.throws(() => lark.larkFile('frames'), TypeError);
  assert.throws(() => lark.readLarkFile([1, 2, 3]), TypeError);
});
