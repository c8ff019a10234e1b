// The chain's response picture, as the tool's response command draws it:
// the equaliser alone (an impulse through an engine with the five controls
// at 0, its spectrum), and the whole chain at the controls (the steady-state
// gain of a -20 dBFS sine at sixth-octave steps, on a fresh engine each),
// measured at 44.1 kHz.
import { applySettings } from './render.mjs';

const rate = 44100;
const fftSize = 65536;
const sweepDbfs = -20;

// In-place iterative radix-2 FFT of re and im (decimation in time).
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
  for (let length = 2; length <= n; length <<= 1) {
    const angle = -2 * Math.PI / length;
    for (let start = 0; start < n; start += length) {
      for (let k = 0; k < length / 2; ++k) {
        const wr = Math.cos(angle * k), wi = Math.sin(angle * k);
        const a = start + k, b = a + length / 2;
        const br = re[b] * wr - im[b] * wi, bi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - br;
        im[b] = im[a] - bi;
        re[a] += br;
        im[a] += bi;
      }
    }
  }
}

/** [{ frequencyHz, gainDb }] of the equaliser alone. */
export function equaliserResponse(vorni, settings) {
  const engine = new vorni.Engine();
  applySettings(engine, { ...settings, bassBoost: 0, sparkle: 0, width: 0, room: 0, limiter: 0 });
  const buffer = new Float32Array(2 * fftSize);
  buffer[0] = buffer[1] = 1;
  engine.process(buffer, rate, 2);
  engine.dispose();
  const re = new Float64Array(fftSize), im = new Float64Array(fftSize);
  for (let i = 0; i < fftSize; ++i) re[i] = buffer[2 * i];
  fft(re, im);
  const points = [];
  const binHz = rate / fftSize;
  let lastBin = 0;
  for (let i = 0; i <= 800; ++i) {
    const f = 20 * 1000 ** (i / 800);
    const bin = Math.round(f / binHz);
    if (bin === lastBin || bin >= fftSize / 2) continue;
    lastBin = bin;
    const frequencyHz = bin * binHz;
    if (frequencyHz < 20 || frequencyHz > 20000) continue;
    points.push({ frequencyHz, gainDb: 20 * Math.log10(Math.hypot(re[bin], im[bin])) });
  }
  return points;
}

/** [{ frequencyHz, gainDb }] of the whole chain at the settings. */
export function chainResponse(vorni, settings) {
  const amplitude = 10 ** (sweepDbfs / 20);
  const settleFrames = rate, measureFrames = rate / 2;
  const frames = settleFrames + measureFrames;
  const buffer = new Float32Array(2 * frames);
  const points = [];
  for (let f = 20; f <= 20000 * 1.0001; f *= 2 ** (1 / 6)) {
    const engine = new vorni.Engine();
    applySettings(engine, settings);
    const step = 2 * Math.PI * f / rate;
    for (let i = 0; i < frames; ++i) buffer[2 * i] = buffer[2 * i + 1] = amplitude * Math.sin(step * i);
    engine.process(buffer, rate, 2);
    engine.dispose();
    let gainSum = 0;
    for (let channel = 0; channel < 2; ++channel) {
      let sumRe = 0, sumIm = 0, windowSum = 0;
      for (let i = 0; i < measureFrames; ++i) {
        const window = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / measureFrames);
        const n = settleFrames + i;
        const v = window * buffer[2 * n + channel];
        sumRe += v * Math.cos(-step * n);
        sumIm += v * Math.sin(-step * n);
        windowSum += window;
      }
      gainSum += 2 * Math.hypot(sumRe, sumIm) / windowSum / amplitude;
    }
    points.push({ frequencyHz: f, gainDb: 20 * Math.log10(gainSum / 2) });
  }
  return points;
}

const bandsHz = [30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000];
const label = (f) => (f >= 1000 ? `${f / 1000}k` : `${f}`);

/** The picture as SVG text: both curves, the bands' gains, a grid. */
export function responseSvg(eq, chain, settings) {
  const maxAbs = Math.max(0, ...eq.map((p) => Math.abs(p.gainDb)), ...chain.map((p) => Math.abs(p.gainDb)));
  const step = maxAbs <= 9 ? 3 : maxAbs <= 21 ? 6 : 10;
  const span = Math.max(6, Math.ceil((maxAbs + 1) / step) * step);
  const left = 60, top = 30, width = 640, height = 260;
  const x = (f) => (left + width * Math.log10(f / 20) / 3).toFixed(2);
  const y = (db) => (top + height * (span - db) / (2 * span)).toFixed(2);
  const parts = [`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${left + width + 20} ${top + height + 50}" ` +
    `role="img" aria-labelledby="response-title" font-family="sans-serif" font-size="11" ` +
    // The plot's mapping, so that a reader (or a test) can turn points
    // back into hertz and decibels.
    `data-plot-left="${left}" data-plot-top="${top}" data-plot-width="${width}" data-plot-height="${height}" ` +
    `data-min-hz="20" data-max-hz="20000" data-top-db="${span}" data-bottom-db="${-span}">`,
  '<title id="response-title">Response of the equaliser and of the whole chain</title>',
  `<rect x="0" y="0" width="100%" height="100%" fill="white"/>`, '<g stroke="#ddd">'];
  const gridHz = [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000];
  for (const f of gridHz) parts.push(`<line x1="${x(f)}" y1="${top}" x2="${x(f)}" y2="${top + height}"/>`);
  for (let db = -span; db <= span + 1e-9; db += step)
    parts.push(`<line x1="${left}" y1="${y(db)}" x2="${left + width}" y2="${y(db)}"${db === 0 ? ' stroke="#999"' : ''}/>`);
  parts.push('</g><g fill="#333">');
  for (const f of gridHz) parts.push(`<text x="${x(f)}" y="${top + height + 16}" text-anchor="middle">${label(f)}</text>`);
  for (let db = -span; db <= span + 1e-9; db += step)
    parts.push(`<text x="${left - 6}" y="${(+y(db) + 4).toFixed(2)}" text-anchor="end">${db > 0 ? '+' : ''}${db}</text>`);
  parts.push(`<text x="${left + width / 2}" y="${top + height + 36}" text-anchor="middle">frequency (Hz); gain (dB)</text></g>`);
  parts.push('<g fill="#e07b00" text-anchor="middle" font-size="10">');
  bandsHz.forEach((f, i) => parts.push(`<text x="${x(f)}" y="${top - 8}">${label(f)} ${settings.eq[i] >= 0 ? '+' : ''}${settings.eq[i].toFixed(1)}</text>`));
  parts.push('</g>');
  const line = (points, id, colour) => `<polyline id="${id}" fill="none" stroke="${colour}" stroke-width="2" points="` +
    points.map((p) => `${x(p.frequencyHz)},${y(p.gainDb)}`).join(' ') + '"/>';
  parts.push(line(eq, 'response-eq', '#1f5fbf'), line(chain, 'response-chain', '#c0392b'));
  parts.push(`<g font-size="11"><line x1="${left + 10}" y1="${top + height - 30}" x2="${left + 36}" y2="${top + height - 30}" stroke="#1f5fbf" stroke-width="2"/>`,
    `<text x="${left + 42}" y="${top + height - 26}">equaliser alone (impulse)</text>`,
    `<line x1="${left + 10}" y1="${top + height - 14}" x2="${left + 36}" y2="${top + height - 14}" stroke="#c0392b" stroke-width="2"/>`,
    `<text x="${left + 42}" y="${top + height - 10}">whole chain at these controls, steady state, ${sweepDbfs} dBFS sine</text></g>`,
    `<rect x="${left}" y="${top}" width="${width}" height="${height}" fill="none" stroke="#333"/></svg>`);
  return parts.join('\n');
}
