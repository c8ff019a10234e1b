// WAV files in and out. Reading takes integer PCM of 8 to 32 bits and float
// of 32 or 64 bits to float samples as the tool takes them: 8-, 16- and
// 24-bit values scaled by a power of two (exact), 32-bit and 64-bit ones
// rounded once to float. Writing lays a file out byte for byte as the tool
// writes one of one or two channels: a 16-byte fmt chunk, and for float the
// fact and PEAK chunks before the data.

const formatPcm = 1, formatFloat = 3, formatExtensible = 0xfffe;

function tag(view, at) {
  return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
}

/**
 * The samples of a WAV file: { sampleRate, channels, frames, data } with
 * data interleaved Float32Array, or null when bytes are not a WAV file this
 * reads (the page then hands them to the browser's decoder).
 */
export function readWav(bytes) {
  const view = new DataView(bytes instanceof ArrayBuffer ? bytes : bytes.buffer, bytes.byteOffset ?? 0, bytes.byteLength);
  if (view.byteLength < 12 || tag(view, 0) !== 'RIFF' || tag(view, 8) !== 'WAVE') return null;
  let format = null, dataAt = -1, dataBytes = 0;
  for (let at = 12; at + 8 <= view.byteLength;) {
    const id = tag(view, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16) {
      let code = view.getUint16(body, true);
      if (code === formatExtensible && size >= 40) code = view.getUint16(body + 24, true);
      format = {
        code, channels: view.getUint16(body + 2, true), sampleRate: view.getUint32(body + 4, true),
        bits: view.getUint16(body + 14, true),
      };
    } else if (id === 'data') {
      dataAt = body;
      dataBytes = Math.min(size, view.byteLength - body);
      break;
    }
    at = body + size + (size & 1);
  }
  if (format === null || dataAt < 0 || format.channels === 0 || format.sampleRate === 0) return null;
  const { code, channels, sampleRate, bits } = format;
  const width = bits / 8;
  const isFloat = code === formatFloat && (bits === 32 || bits === 64);
  const isInt = code === formatPcm && [8, 16, 24, 32].includes(bits);
  if (!isFloat && !isInt) return null;
  const frames = Math.floor(dataBytes / (width * channels));
  const data = new Float32Array(frames * channels);
  for (let i = 0, p = dataAt; i < data.length; ++i, p += width) {
    if (isFloat) data[i] = bits === 32 ? view.getFloat32(p, true) : view.getFloat64(p, true);
    else if (bits === 8) data[i] = (view.getUint8(p) - 128) / 128;
    else if (bits === 16) data[i] = view.getInt16(p, true) / 32768;
    else if (bits === 24) data[i] = ((view.getInt8(p + 2) << 16) | (view.getUint8(p + 1) << 8) | view.getUint8(p)) / 8388608;
    else data[i] = view.getInt32(p, true) / 2147483648;
  }
  return { sampleRate, channels, frames, data };
}

/** The output layouts the page offers. */
export const wavLayouts = Object.freeze({
  s16: { bits: 16, isFloat: false, label: '16-bit, dithered' },
  s24: { bits: 24, isFloat: false, label: '24-bit, dithered' },
  f32: { bits: 32, isFloat: true, label: '32-bit float' },
});

/**
 * A WAV file's bytes around encoded samples (encoded: Uint8Array, as
 * encodeSamples makes them). timestampSeconds goes in the float file's PEAK
 * chunk, as the time the file was written.
 */
export function writeWav(encoded, layoutName, sampleRate, channels, timestampSeconds) {
  const layout = wavLayouts[layoutName];
  const width = layout.bits / 8;
  const frames = encoded.byteLength / (width * channels);
  const header = layout.isFloat ? 12 + 24 + 12 + 16 + 8 * channels + 8 : 12 + 24 + 8;
  const bytes = new Uint8Array(header + encoded.byteLength);
  const view = new DataView(bytes.buffer);
  const ascii = (at, text) => { for (let i = 0; i < 4; ++i) bytes[at + i] = text.charCodeAt(i); };
  ascii(0, 'RIFF');
  view.setUint32(4, bytes.byteLength - 8, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, layout.isFloat ? formatFloat : formatPcm, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * width * channels, true);
  view.setUint16(32, width * channels, true);
  view.setUint16(34, layout.bits, true);
  let at = 36;
  if (layout.isFloat) {
    ascii(at, 'fact');
    view.setUint32(at + 4, 4, true);
    view.setUint32(at + 8, frames, true);
    at += 12;
    // The tool's PEAK chunk: version 1, the time, then per channel the
    // largest magnitude and the first frame that reaches it.
    ascii(at, 'PEAK');
    view.setUint32(at + 4, 8 + 8 * channels, true);
    view.setUint32(at + 8, 1, true);
    view.setUint32(at + 12, timestampSeconds >>> 0, true);
    const samples = new DataView(encoded.buffer, encoded.byteOffset, encoded.byteLength);
    for (let c = 0; c < channels; ++c) {
      let peak = 0;
      let position = 0;
      for (let i = 0; i < frames; ++i) {
        const magnitude = Math.abs(samples.getFloat32((i * channels + c) * 4, true));
        if (magnitude > peak) {
          peak = magnitude;
          position = i;
        }
      }
      view.setFloat32(at + 16 + 8 * c, peak, true);
      view.setUint32(at + 20 + 8 * c, position, true);
    }
    at += 16 + 8 * channels;
  }
  ascii(at, 'data');
  view.setUint32(at + 4, encoded.byteLength, true);
  bytes.set(encoded, at + 8);
  return bytes;
}

/**
 * The tool's dither: triangular, two least significant bits peak to peak,
 * the sum of two uniform values from a xorshift32 generator with its fixed
 * seed, drawn one value a sample, in order, over the whole file.
 * keepExactSamples (the tool's default, --dither auto): a sample on the
 * output's grid to within 2^-10 of a step (silence, or a sample the chain
 * passed through) is rounded undithered; its value is drawn all the same.
 */
export class TpdfDither {
  #state = 0x9e3779b9;

  constructor(keepExactSamples = false) {
    this.keepsExact = keepExactSamples;
  }

  #uniform() {
    let x = this.#state;
    x = (x ^ (x << 13)) >>> 0;
    x = (x ^ (x >>> 17)) >>> 0;
    x = (x ^ (x << 5)) >>> 0;
    this.#state = x;
    return x / 4294967296;
  }

  next() {
    return this.#uniform() + this.#uniform() - 1;
  }
}

// Rounds to the nearest integer, ties to even: adding and taking away
// 1.5 * 2^52 leaves no fraction in between.
const roundingShift = 6755399441055744;
// How near a code a sample is taken as on it, in steps (exact in binary).
const exactWithin = 1 / 1024;

/**
 * Float samples encoded as layoutName's little-endian bytes: integers scaled
 * by 2^(bits-1), the dither added (as the tool does for 24 bits and fewer), rounded to nearest, clipped
 * (NaN to 0); float as it is. Returns { bytes, clipped } with the count of
 * samples written at full scale.
 */
export function encodeSamples(samples, layoutName, dither) {
  const layout = wavLayouts[layoutName];
  if (layout.isFloat) {
    let clipped = 0;
    for (const v of samples) if (Math.abs(v) > 1) ++clipped;
    return { bytes: new Uint8Array(samples.buffer.slice(samples.byteOffset, samples.byteOffset + samples.byteLength)), clipped };
  }
  const width = layout.bits / 8;
  const full = 2 ** (layout.bits - 1);
  const bytes = new Uint8Array(samples.length * width);
  let clipped = 0;
  for (let i = 0, p = 0; i < samples.length; ++i, p += width) {
    let scaled = samples[i] * full;
    if (dither) {
      const noise = dither.next();
      const onTheGrid = dither.keepsExact && Math.abs(((scaled + roundingShift) - roundingShift) - scaled) <= exactWithin;
      scaled += onTheGrid ? 0 : noise;
    }
    const rounded = (scaled + roundingShift) - roundingShift;
    let code = rounded < -full ? -full : rounded;
    code = full - 1 < code ? full - 1 : code;
    if (rounded !== rounded) code = 0;
    if (code === full - 1 || code === -full) ++clipped;
    bytes[p] = code & 0xff;
    bytes[p + 1] = (code >> 8) & 0xff;
    if (width === 3) bytes[p + 2] = (code >> 16) & 0xff;
  }
  return { bytes, clipped };
}
