// What the page measures and draws: segmental SNR, waveforms, spectrograms, WAV files.

// Segmental SNR in dB of `decoded` against `reference` (both 8 kHz PCM, lined up):
// 20 ms segments; segments more than 40 dB below the loudest count as silence and
// are left out; each segment's SNR is limited to -10..60 dB so that a few perfect or
// hopeless segments do not dominate. NaN when no segment carries signal.
export function segmentalSnr(reference, decoded) {
  const segment = 160;
  const n = Math.min(reference.length, decoded.length);
  const signal = [];
  const error = [];
  let loudest = 0;
  for (let s = 0; s + segment <= n; s += segment) {
    let es = 0;
    let ee = 0;
    for (let k = s; k < s + segment; ++k) {
      const d = reference[k] - decoded[k];
      es += reference[k] * reference[k];
      ee += d * d;
    }
    signal.push(es);
    error.push(ee);
    loudest = Math.max(loudest, es);
  }
  let sum = 0;
  let used = 0;
  for (let i = 0; i < signal.length; ++i) {
    if (signal[i] <= 0 || signal[i] < loudest * 1e-4) continue;
    const snr = 10 * Math.log10(signal[i] / Math.max(error[i], 1e-9));
    sum += Math.min(60, Math.max(-10, snr));
    ++used;
  }
  return used > 0 ? sum / used : NaN;
}

// FNV-1a (64 bits) over the little-endian bytes of 16-bit samples, as hex: the
// hash the codec's golden vectors use.
export function fnv1a(pcm) {
  let h = 0xcbf29ce484222325n;
  const prime = 0x100000001b3n;
  const mask = 0xffffffffffffffffn;
  for (let i = 0; i < pcm.length; ++i) {
    const u = pcm[i] & 0xffff;
    h = ((h ^ BigInt(u & 0xff)) * prime) & mask;
    h = ((h ^ BigInt(u >> 8)) * prime) & mask;
  }
  return h.toString(16).padStart(16, '0');
}

// A mono 16-bit PCM WAV file.
export function wavFile(pcm, sampleRate) {
  const bytes = new ArrayBuffer(44 + 2 * pcm.length);
  const v = new DataView(bytes);
  const text = (at, s) => { for (let i = 0; i < s.length; ++i) v.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF');
  v.setUint32(4, 36 + 2 * pcm.length, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);            // PCM
  v.setUint16(22, 1, true);            // mono
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, 2 * sampleRate, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, 2 * pcm.length, true);
  for (let i = 0; i < pcm.length; ++i) v.setInt16(44 + 2 * i, pcm[i], true);
  return new Uint8Array(bytes);
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    const wr = Math.cos(angle);
    const wi = Math.sin(angle);
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < len / 2; ++k) {
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

// Power spectra in dB (full scale) of 32 ms Hann windows at 8 kHz, one column per
// canvas pixel: {columns, bins, db: Float32Array(columns * bins)}.
export function spectrogram(pcm, columns) {
  const size = 256;
  const bins = size / 2;
  const window = new Float32Array(size).map((_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / size));
  const db = new Float32Array(columns * bins);
  const re = new Float32Array(size);
  const im = new Float32Array(size);
  const scale = 1 / (32768 * size * 0.25);
  for (let c = 0; c < columns; ++c) {
    const centre = Math.floor(((c + 0.5) * pcm.length) / columns);
    for (let i = 0; i < size; ++i) {
      const k = centre - size / 2 + i;
      re[i] = k >= 0 && k < pcm.length ? pcm[k] * window[i] * scale : 0;
      im[i] = 0;
    }
    fft(re, im);
    for (let b = 0; b < bins; ++b) {
      db[c * bins + b] = 10 * Math.log10(re[b] * re[b] + im[b] * im[b] + 1e-12);
    }
  }
  return { columns, bins, db };
}

// The loudest level in a spectrogram, the top of its colour scale.
export function peakLevel(spectra) {
  let peak = -120;
  for (const level of spectra.db) peak = Math.max(peak, level);
  return peak;
}

// A dark-to-bright colour scale over the 70 dB below `top`.
function colour(level, top) {
  const t = Math.min(1, Math.max(0, (level - top + 70) / 70));
  return [Math.round(255 * Math.min(1, 1.6 * t)), Math.round(255 * t * t), Math.round(255 * (0.35 + 0.5 * Math.sin(Math.PI * t)) * (1 - t) + 40 * t)];
}

// Draws a spectrogram into a canvas at the canvas's pixel size (0..4 kHz upwards),
// its colours spanning the 70 dB below `top` (dB; default: its own loudest level).
export function drawSpectrogram(canvas, pcm, top = undefined) {
  const { width, height } = canvas;
  const ctx = canvas.getContext('2d');
  const spectra = spectrogram(pcm, width);
  const scaleTop = top ?? peakLevel(spectra);
  const image = ctx.createImageData(width, height);
  for (let y = 0; y < height; ++y) {
    const bin = Math.min(spectra.bins - 1, Math.floor(((height - 1 - y) * spectra.bins) / height));
    for (let x = 0; x < width; ++x) {
      const [r, g, b] = colour(spectra.db[x * spectra.bins + bin], scaleTop);
      const at = 4 * (y * width + x);
      image.data[at] = r;
      image.data[at + 1] = g;
      image.data[at + 2] = b;
      image.data[at + 3] = 255;
    }
  }
  ctx.putImageData(image, 0, 0);
}

// Draws the waveform's extent per pixel column.
export function drawWaveform(canvas, pcm, stroke) {
  const { width, height } = canvas;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = stroke;
  const mid = height / 2;
  for (let x = 0; x < width; ++x) {
    const from = Math.floor((x * pcm.length) / width);
    const to = Math.max(from + 1, Math.floor(((x + 1) * pcm.length) / width));
    let lo = 0;
    let hi = 0;
    for (let i = from; i < to && i < pcm.length; ++i) {
      lo = Math.min(lo, pcm[i]);
      hi = Math.max(hi, pcm[i]);
    }
    const top = mid - (hi / 32768) * mid;
    const bottom = mid - (lo / 32768) * mid;
    ctx.fillRect(x, top, 1, Math.max(1, bottom - top));
  }
}

// Colours of the frame strip, by what each frame was on the channel.
export const FRAME_COLOURS = {
  speech8000: '#0b5cad',
  speech11800: '#4aa3df',
  sid: '#e08a00',
  untransmitted: '#d5d8dc',
  lost: '#c8102e',
};

// What frame f was: its payload's length says, unless the channel lost it.
export function frameClass(payload, lost) {
  if (lost) return 'lost';
  switch (payload.length) {
    case 0: return 'untransmitted';
    case 2: return 'sid';
    case 10: return 'speech8000';
    default: return 'speech11800';
  }
}

// Draws one column per frame (stretched to the canvas) in its frame's colour.
export function drawFrames(canvas, payloads, lost) {
  const { width, height } = canvas;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, width, height);
  const n = payloads.length;
  for (let f = 0; f < n; ++f) {
    ctx.fillStyle = FRAME_COLOURS[frameClass(payloads[f], lost[f])];
    const x0 = Math.floor((f * width) / n);
    const x1 = Math.max(x0 + 1, Math.floor(((f + 1) * width) / n));
    ctx.fillRect(x0, 0, x1 - x0, height);
  }
}
