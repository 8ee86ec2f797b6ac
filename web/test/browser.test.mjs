// The listening page in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core, loads the built page from a static server on 127.0.0.1 (and from
// file://), codes the bundled sample, works every control, a dropped file and the
// microphone, and compares the decoded audio with the native codec's hashes.
//   LARK_PAGE=build-wasm/web node --test web/test/browser.test.mjs
// Chromium: $LARK_CHROMIUM, else chromium or chromium-browser on PATH.
// $LARK_NATIVE_TOOL, the native `lark` program, when set: the page's decoded
// speech must also equal what `lark roundtrip` writes for the same settings.
// Screenshots: $LARK_SCREENSHOTS (default ci-logs/).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import puppeteer from 'puppeteer-core';

import { fnv1a, wavFile } from '../page/analysis.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const pageDir = resolve(process.env.LARK_PAGE ?? join(root, 'build-wasm/web'));
const shots = resolve(process.env.LARK_SCREENSHOTS ?? join(root, 'ci-logs'));
const lark = await import(pathToFileURL(join(pageDir, 'pkg/lark.js')).href);

const samplePcm = (() => {
  const bytes = readFileSync(join(root, 'samples/speech.raw'));
  const pcm = new Int16Array(bytes.length >> 1);
  for (let i = 0; i < pcm.length; ++i) pcm[i] = bytes.readInt16LE(2 * i);
  return pcm;
})();
const wholeSamples = samplePcm.length - (samplePcm.length % 80);

// The native codec's hashes of the sample's decoded speech (tests/golden_test.cpp).
function golden(bitrate, dtx) {
  const text = readFileSync(join(root, 'tests/golden_test.cpp'), 'utf8');
  const m = text.match(new RegExp(`\\{0, Rate::k${bitrate}, ${dtx}, Loss::kNone, 0x[0-9a-f]{16}ull, 0x([0-9a-f]{16})ull\\}`));
  assert.ok(m, `no golden vector for the sample at ${bitrate} dtx ${dtx}`);
  return m[1];
}

function findChromium() {
  if (process.env.LARK_CHROMIUM) return process.env.LARK_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  throw new Error('no Chromium found: install Debian\'s chromium or set LARK_CHROMIUM');
}

// A static server for the built page, on the loopback address only. Paths that
// leave the page's folder are refused.
const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json' };
function serve(dir) {
  const server = createServer((req, res) => {
    const path = resolve(dir, `.${decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)}`);
    const file = path.endsWith(sep) || path === dir ? join(path, 'index.html') : path;
    if (!(file === dir || file.startsWith(dir + sep))) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// A mono WAV file of 32-bit float samples.
function floatWav(samples, rate) {
  const out = Buffer.alloc(44 + 4 * samples.length);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + 4 * samples.length, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(3, 20);  // IEEE float
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(4 * rate, 28);
  out.writeUInt16LE(4, 32);
  out.writeUInt16LE(32, 34);
  out.write('data', 36);
  out.writeUInt32LE(4 * samples.length, 40);
  samples.forEach((x, i) => out.writeFloatLE(x, 44 + 4 * i));
  return out;
}

// A mono 16-bit FLAC file of verbatim (uncompressed) subframes, 4096 samples a frame.
function flacFile(pcm, rate) {
  const crc = (bytes, poly, bits) => {
    let reg = 0;
    const top = 1 << (bits - 1);
    const mask = (1 << bits) - 1;
    for (const byte of bytes) {
      reg ^= byte << (bits - 8);
      for (let b = 0; b < 8; ++b) reg = reg & top ? ((reg << 1) ^ poly) & mask : (reg << 1) & mask;
    }
    return reg;
  };
  const block = 4096;
  const info = Buffer.alloc(4 + 4 + 34);
  info.write('fLaC', 0);
  info.writeUInt32BE(((0x80 << 24) | 34) >>> 0, 4);  // last metadata block: STREAMINFO, 34 bytes
  info.writeUInt16BE(block, 8);
  info.writeUInt16BE(block, 10);
  // sample rate (20 bits), channels - 1 (3), bits - 1 (5), total samples (36; < 2^32 here)
  info.writeUInt32BE(((rate << 12) | (0 << 9) | (15 << 4)) >>> 0, 18);
  info.writeUInt32BE(pcm.length, 22);
  const frames = [info];
  for (let f = 0, at = 0; at < pcm.length; ++f, at += block) {
    const n = Math.min(block, pcm.length - at);
    assert.ok(f < 128, 'frame numbers are one byte here');
    const header = Buffer.from([0xff, 0xf8, 0x70, 0x08, f, (n - 1) >> 8, (n - 1) & 0xff]);
    const body = Buffer.alloc(1 + 2 * n);
    body[0] = 0x02;  // verbatim subframe
    for (let i = 0; i < n; ++i) body.writeInt16BE(pcm[at + i], 1 + 2 * i);
    const frame = Buffer.concat([header, Buffer.from([crc(header, 0x07, 8)]), body]);
    const footer = Buffer.alloc(2);
    footer.writeUInt16BE(crc(frame, 0x8005, 16));
    frames.push(frame, footer);
  }
  return Buffer.concat(frames);
}

let browser;
let server;
let base;
let profile;
const problems = [];  // console errors, page errors, failed requests

before(async () => {
  server = await serve(pageDir);
  base = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), 'lark-chromium-'));
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
    '--autoplay-policy=no-user-gesture-required',
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({
    executablePath: findChromium(), headless: true, userDataDir: profile, args, protocolTimeout: 120000,
  });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function open(url) {
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  await page.setViewport({ width: 1000, height: 900 });
  await page.goto(url);
  await page.waitForSelector('body[data-state="ready"][data-runs]', { timeout: 60000 });
  return page;
}

const runs = (page) => page.$eval('body', (b) => Number(b.dataset.runs));

// Does `act` and waits until the page has coded again.
async function recoded(page, act) {
  const before = await runs(page);
  await act();
  await page.waitForFunction((n) => Number(document.body.dataset.runs) > n && document.body.dataset.state === 'ready', { timeout: 30000 }, before);
}

// The hash of the decoded speech over the sample's whole frames, as the native
// golden vectors take it, and what the page shows.
async function result(page, samples = wholeSamples) {
  const r = await page.evaluate((n) => {
    const res = window.larkPage.result;
    return {
      pcm: Array.from(res.pcm.subarray(0, n)), counts: res.counts, options: res.options,
      figures: [...document.querySelectorAll('#figures dd')].map((d) => d.textContent),
    };
  }, samples);
  return { ...r, hash: fnv1a(Int16Array.from(r.pcm)) };
}

// The same coding done here, outside the browser, by the same package, and by
// the native program where the test has it and it offers the settings.
function expected(options) {
  const hash = fnv1a(lark.transcode(samplePcm, options).pcm.subarray(0, wholeSamples));
  const tool = process.env.LARK_NATIVE_TOOL;
  if (tool && options.shape === 'random') assert.equal(nativeRoundtrip(tool, options), hash, `native lark roundtrip ${JSON.stringify(options)}`);
  return hash;
}

function nativeRoundtrip(tool, { bitrate, dtx, loss, seed }) {
  const dir = mkdtempSync(join(tmpdir(), 'lark-native-'));
  try {
    const args = ['roundtrip', '-q', '--raw', '--loss', String(100 * loss), '--seed', String(seed)];
    if (dtx) args.push('--dtx');
    if (bitrate === 'alternating') {
      // One rate word a frame: 1 (8.0 kbit/s) and 2 (11.8 kbit/s) by turns.
      const words = Buffer.alloc(2 * Math.ceil(samplePcm.length / 80));
      for (let f = 0; 2 * f < words.length; ++f) words.writeInt16LE(1 + (f % 2), 2 * f);
      writeFileSync(join(dir, 'rates'), words);
      args.push('--bitrate-file', join(dir, 'rates'));
    } else {
      args.push('--bitrate', bitrate === 8000 ? '8.0' : '11.8');
    }
    args.push(join(root, 'samples/speech.raw'), join(dir, 'out.raw'));
    execFileSync(tool, args);
    const out = readFileSync(join(dir, 'out.raw'));
    const pcm = new Int16Array(wholeSamples);
    for (let i = 0; i < pcm.length; ++i) pcm[i] = out.readInt16LE(2 * i);
    return fnv1a(pcm);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the page codes the sample bit-exactly and every control recodes it', async () => {
  const page = await open(`${base}/index.html`);
  // The page's policy lets no request out, not even to where it came from (the
  // one refusal it logs is expected).
  const before = problems.length;
  assert.equal(await page.evaluate(() => fetch('/index.html').then(() => 'sent', () => 'refused')), 'refused');
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 100)));
  problems.splice(before, problems.length - before, ...problems.slice(before).filter((p) => !/Content Security Policy/.test(p)));
  let r = await result(page);
  assert.equal(r.hash, golden(8000, false), 'sample at 8.0 kbit/s');
  assert.match(r.figures[0], /^8\.00 kbit\/s$/);
  assert.match(r.figures[2], /^0\.0 % \(0 of 812\)$/);

  await recoded(page, () => page.click('input[name=bitrate][value="11800"]'));
  r = await result(page);
  assert.equal(r.hash, golden(11800, false), 'sample at 11.8 kbit/s');

  await recoded(page, () => page.click('input[name=bitrate][value="8000"]'));
  await recoded(page, () => page.click('#dtx'));
  r = await result(page);
  assert.equal(r.hash, golden(8000, true), 'sample at 8.0 kbit/s with DTX');
  assert.ok(r.counts.sid > 0 && r.counts.untransmitted > 0);
  assert.notEqual(r.figures[1], '0.0 %');

  await recoded(page, () => page.click('input[name=bitrate][value="alternating"]'));
  r = await result(page);
  assert.deepEqual(r.options, { bitrate: 'alternating', dtx: true, loss: 0, seed: 1, shape: 'random' });
  assert.equal(r.hash, expected(r.options), 'alternating with DTX');

  // The loss slider by keyboard: ten steps of 1 %.
  await recoded(page, async () => {
    await page.focus('#loss');
    for (let i = 0; i < 10; ++i) await page.keyboard.press('ArrowRight');
  });
  r = await result(page);
  assert.deepEqual(r.options, { bitrate: 'alternating', dtx: true, loss: 0.1, seed: 1, shape: 'random' });
  assert.equal(r.hash, expected(r.options), '10 % random loss');
  assert.ok(r.counts.concealed > 40, `${r.counts.concealed} frames concealed`);
  assert.match(r.figures[2], new RegExp(`\\(${r.counts.concealed} of 812\\)$`));

  await recoded(page, () => page.click('input[name=shape][value="bursty"]'));
  await recoded(page, async () => {
    await page.click('#seed', { clickCount: 3 });
    await page.keyboard.type('77');
  });
  r = await result(page);
  assert.equal(r.options.seed, 77);
  assert.equal(r.options.shape, 'bursty');
  assert.equal(r.hash, expected(r.options), 'bursty loss, seed 77');

  // Both spectrograms and waveforms are drawn, and the decoded ones differ.
  const drawn = await page.evaluate(() => Object.fromEntries(['spectrogram-original', 'spectrogram-decoded', 'wave-original', 'wave-decoded'].map((id) => {
    const c = document.getElementById(id);
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const colours = new Set();
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) {
      colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      sum += data[i] + 2 * data[i + 1] + 3 * data[i + 2] + 5 * data[i + 3];
    }
    return [id, { colours: colours.size, sum }];
  })));
  for (const id of ['spectrogram-original', 'spectrogram-decoded']) assert.ok(drawn[id].colours > 100, `${id}: ${drawn[id].colours} colours`);
  for (const id of ['wave-original', 'wave-decoded']) assert.ok(drawn[id].colours >= 1 && drawn[id].sum > 0, `${id} drawn`);
  assert.notEqual(drawn['spectrogram-original'].sum, drawn['spectrogram-decoded'].sum);

  // Downloads: the WAV is the decoder's output at 8 kHz.
  const wav = await page.$eval('#download-wav', async (a) => [a.download, Array.from(new Uint8Array(await (await fetch(a.href)).arrayBuffer()))]);
  assert.match(wav[0], /^sample-alt-dtx-decoded\.wav$/);
  assert.deepEqual(wav[1].slice(0, 4), [...Buffer.from('RIFF')]);
  assert.equal(wav[1].length, 44 + 2 * samplePcm.length);
  const file = await page.$eval('#download-lark', async (a) => [a.download, Array.from(new Uint8Array(await (await fetch(a.href)).arrayBuffer()))]);
  assert.equal(file[0], 'sample-alt-dtx.lark');
  const sent = lark.transcode(samplePcm, r.options);
  assert.deepEqual(Uint8Array.from(file[1]), lark.larkFile(sent.payloads, { dtx: true, lost: sent.lost }));
  await page.screenshot({ path: join(shots, 'web-page.png'), fullPage: true });
  await page.close();
});

test('A/B playback switches at the same position', async () => {
  const page = await open(`${base}/index.html`);
  await page.click('#play');
  await page.waitForFunction(() => window.larkPage.player.position() > 0.3, { timeout: 20000 });
  const before = await page.evaluate(() => window.larkPage.player.position());
  await page.keyboard.press('a');
  const state = await page.evaluate(() => ({
    position: window.larkPage.player.position(),
    playing: window.larkPage.player.playing,
    original: document.getElementById('listen-original').checked,
    gains: Object.fromEntries(Object.entries(window.larkPage.player.nodes).map(([k, v]) => [k, v.gain.gain.value])),
  }));
  assert.ok(state.playing && state.original);
  assert.ok(state.position >= before && state.position < before + 0.5, `${before} -> ${state.position}`);
  await page.waitForFunction(() => window.larkPage.player.nodes.original.gain.gain.value === 1);
  // The arrow keys move the position by a second, outside the controls.
  await page.evaluate(() => document.activeElement?.blur());
  const at = await page.evaluate(() => window.larkPage.player.position());
  await page.keyboard.press('ArrowRight');
  const moved = await page.evaluate(() => window.larkPage.player.position());
  assert.ok(moved > at + 0.9 && moved < at + 1.5, `${at} -> ${moved}`);
  assert.equal(await page.$eval('#play', (b) => b.textContent), 'Pause');
  await page.click('#play');
  assert.equal(await page.evaluate(() => window.larkPage.player.playing), false);
  await page.close();
});

test('dropped and opened files are coded at their own rate', async () => {
  const page = await open(`${base}/index.html`);
  // The sample as an 8 kHz WAV, dropped on the page: decoded exactly as the sample.
  const wav = Array.from(wavFile(samplePcm, 8000));
  await recoded(page, () => page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'dropped.wav', { type: 'audio/wav' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, wav));
  let r = await result(page);
  assert.equal(await page.evaluate(() => window.larkPage.input.name), 'dropped.wav');
  assert.equal(r.hash, golden(8000, false), `dropped 8 kHz WAV ${JSON.stringify(r.options)} ${await page.evaluate(() => [document.body.dataset.runs, window.larkPage.narrow.length])}`);

  // A 16 kHz file through the file picker: resampled to 8 kHz by the same resampler.
  const wide = lark.toPcm16(lark.resample(lark.fromPcm16(samplePcm), 8000, 16000));
  const dir = mkdtempSync(join(tmpdir(), 'lark-wav-'));
  const path = join(dir, 'wide.wav');
  writeFileSync(path, wavFile(wide, 16000));
  const input = await page.$('#file');
  await recoded(page, () => input.uploadFile(path));
  rmSync(dir, { recursive: true, force: true });
  const narrow = lark.toPcm16(lark.resample(lark.fromPcm16(wide), 16000, 8000));
  r = await result(page, narrow.length - (narrow.length % 80));
  assert.equal(await page.evaluate(() => window.larkPage.input.rate), 16000);
  assert.equal(r.hash, fnv1a(lark.transcode(narrow).pcm.subarray(0, narrow.length - (narrow.length % 80))));

  // A 32-bit float WAV at 44.1 kHz goes through the browser's decoder, at its own rate.
  const float = lark.resample(lark.fromPcm16(samplePcm), 8000, 44100);
  await recoded(page, () => page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'float.wav', { type: 'audio/wav' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, Array.from(floatWav(float, 44100))));
  const narrowFloat = lark.toPcm16(lark.resample(float, 44100, 8000));
  const whole = narrowFloat.length - (narrowFloat.length % 80);
  r = await result(page, whole);
  assert.deepEqual(await page.evaluate(() => [window.larkPage.input.name, window.larkPage.input.rate]), ['float.wav', 44100]);
  assert.equal(r.hash, fnv1a(lark.transcode(narrowFloat).pcm.subarray(0, whole)));

  // A 16 kHz FLAC file, decoded by the browser at its own rate (to within the
  // browser's scaling of 16-bit samples).
  await recoded(page, () => page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'wide.flac', { type: 'audio/flac' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, Array.from(flacFile(wide, 16000))));
  const flac = await page.evaluate(() => ({
    name: window.larkPage.input.name, rate: window.larkPage.input.rate, samples: Array.from(window.larkPage.input.samples),
  }));
  assert.deepEqual([flac.name, flac.rate, flac.samples.length], ['wide.flac', 16000, wide.length]);
  const worst = flac.samples.reduce((m, x, i) => Math.max(m, Math.abs(x - wide[i] / 32768)), 0);
  assert.ok(worst < 1e-4, `FLAC samples off by ${worst}`);

  // An Ogg Vorbis file at 16 kHz (made by oggenc), through the browser's decoder at its own rate.
  const oggDir = mkdtempSync(join(tmpdir(), 'lark-ogg-'));
  try {
    writeFileSync(join(oggDir, 'wide.wav'), wavFile(wide, 16000));
    execFileSync('oggenc', ['-Q', '-q', '6', '-o', join(oggDir, 'wide.ogg'), join(oggDir, 'wide.wav')]);
    const ogg = await page.$('#file');
    await recoded(page, () => ogg.uploadFile(join(oggDir, 'wide.ogg')));
  } finally {
    rmSync(oggDir, { recursive: true, force: true });
  }
  const vorbis = await page.evaluate(() => ({
    name: window.larkPage.input.name, rate: window.larkPage.input.rate, length: window.larkPage.input.samples.length,
    snr: window.larkPage.result.segmentalSnrDb,
  }));
  assert.deepEqual([vorbis.name, vorbis.rate], ['wide.ogg', 16000]);
  assert.ok(Math.abs(vorbis.length - wide.length) < 2048, `${vorbis.length} samples decoded of ${wide.length}`);
  assert.ok(vorbis.snr > 1, `segmental SNR ${vorbis.snr} dB`);

  // Something that is not audio is refused with a message, and the last result stays.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(['not audio'], 'notes.txt', { type: 'text/plain' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await page.waitForSelector('#status.error');
  assert.match(await page.$eval('#status', (s) => s.textContent), /Cannot read notes\.txt/);
  await page.close();
});

test('the microphone records into the codec', async () => {
  const page = await open(`${base}/index.html`);
  await page.click('#record');
  await page.waitForFunction(() => document.getElementById('record').getAttribute('aria-pressed') === 'true', { timeout: 20000 });
  await new Promise((ok) => setTimeout(ok, 1500));
  await recoded(page, () => page.click('#record'));
  const input = await page.evaluate(() => ({ name: window.larkPage.input.name, seconds: window.larkPage.input.samples.length / window.larkPage.input.rate }));
  assert.equal(input.name, 'recording');
  assert.ok(input.seconds > 0.5, `${input.seconds} s recorded`);
  await page.close();
});

test('the page works from file:// and fits a phone screen', async () => {
  const page = await open(pathToFileURL(join(pageDir, 'index.html')).href);
  assert.equal((await result(page)).hash, golden(8000, false));
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1, isMobile: true });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone screen`);
  await page.screenshot({ path: join(shots, 'web-page-phone.png'), fullPage: true });
  // Every control has a name a screen reader can say.
  const unnamed = await page.evaluate(() => [...document.querySelectorAll('input, button, a')].filter((el) => {
    const label = el.labels?.[0]?.textContent || el.getAttribute('aria-label') || el.textContent;
    return !label || !label.trim();
  }).map((el) => el.id || el.name));
  assert.deepEqual(unnamed, []);
  await page.close();
});

test('no console error, page error or failed request', () => {
  assert.deepEqual(problems, []);
});
