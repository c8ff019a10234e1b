// Loudness as a loudness meter reads it: integrated loudness in LUFS (the
// signal K-weighted, its mean square over 400 ms blocks that overlap by
// three quarters, gated at -70 LUFS and then 10 LU below the mean of what
// passed), and the true peak in dBTP (the signal read at four times its
// rate between its samples).

// The K-weighting's two sections as analogue prototypes, turned into
// biquads for any rate by the bilinear transform: a high shelf of about
// +4 dB above 1.5 kHz (the head's effect) and a high-pass at 38 Hz.
const shelf = { f0: 1681.974450955533, gainDb: 3.999843853973347, q: 0.7071752369554196 };
const highPass = { f0: 38.13547087602444, q: 0.5003270373238773 };

function kWeighting(rate) {
  let k = Math.tan(Math.PI * shelf.f0 / rate);
  const vh = 10 ** (shelf.gainDb / 20);
  const vb = vh ** 0.4996667741545416;
  let a0 = 1 + k / shelf.q + k * k;
  const first = {
    b: [(vh + vb * k / shelf.q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / shelf.q + k * k) / a0],
    a: [2 * (k * k - 1) / a0, (1 - k / shelf.q + k * k) / a0],
  };
  k = Math.tan(Math.PI * highPass.f0 / rate);
  a0 = 1 + k / highPass.q + k * k;
  const second = { b: [1, -2, 1], a: [2 * (k * k - 1) / a0, (1 - k / highPass.q + k * k) / a0] };
  return [first, second];
}

/** Integrated loudness of interleaved samples in LUFS; -Infinity when every block is gated out. */
export function integratedLoudness(samples, sampleRate, channels) {
  const frames = Math.floor(samples.length / channels);
  const sections = kWeighting(sampleRate);
  // Sums of squares of the weighted signal per 100 ms step, channels added
  // (the front channels weigh 1).
  const stepFrames = Math.round(sampleRate / 10);
  const steps = Math.floor(frames / stepFrames);
  const energy = new Float64Array(steps);
  const [{ b: [p0, p1, p2], a: [pa1, pa2] }, { b: [q0, q1, q2], a: [qa1, qa2] }] = sections;
  for (let c = 0; c < channels; ++c) {
    // both sections in transposed direct form II
    let s1 = 0, s2 = 0, t1 = 0, t2 = 0;
    for (let step = 0, i = c; step < steps; ++step) {
      let sum = 0;
      for (let n = 0; n < stepFrames; ++n, i += channels) {
        const x = samples[i];
        const y = p0 * x + s1;
        s1 = p1 * x - pa1 * y + s2;
        s2 = p2 * x - pa2 * y;
        const z = q0 * y + t1;
        t1 = q1 * y - qa1 * z + t2;
        t2 = q2 * y - qa2 * z;
        sum += z * z;
      }
      energy[step] += sum;
    }
  }
  const blocks = [];
  for (let i = 0; i + 4 <= steps; ++i)
    blocks.push((energy[i] + energy[i + 1] + energy[i + 2] + energy[i + 3]) / (4 * stepFrames));
  const lufs = (meanSquare) => -0.691 + 10 * Math.log10(meanSquare);
  const mean = (list) => list.reduce((sum, v) => sum + v, 0) / list.length;
  const absolute = blocks.filter((z) => lufs(z) > -70);
  if (absolute.length === 0) return -Infinity;
  const threshold = lufs(mean(absolute)) - 10;
  const relative = absolute.filter((z) => lufs(z) > threshold);
  return relative.length === 0 ? -Infinity : lufs(mean(relative));
}

// The interpolator's three in-between phases: a sinc through the 32 nearest
// samples under a Kaiser window (beta 6), each phase's taps summing to 1.
const tapCount = 32;
function besselI0(x) {
  let sum = 1, term = 1;
  for (let k = 1; k < 50; ++k) {
    term *= (x / (2 * k)) ** 2;
    sum += term;
  }
  return sum;
}
const phases = [1, 2, 3].map((k) => {
  const taps = [];
  for (let m = -15; m <= 16; ++m) {
    const t = m - k / 4;
    const sinc = Math.sin(Math.PI * t) / (Math.PI * t);
    const r = t / 16;
    taps.push(Math.abs(r) >= 1 ? 0 : sinc * besselI0(6 * Math.sqrt(1 - r * r)) / besselI0(6));
  }
  const sum = taps.reduce((s, v) => s + v, 0);
  return taps.map((v) => v / sum);
});

// No point between samples exceeds the largest magnitude near it times this.
const reach = Math.max(...phases.map((taps) => taps.reduce((s, v) => s + Math.abs(v), 0)));
const span = 16;

/** The true peak of interleaved samples in dBTP (-Infinity for silence). */
export function truePeak(samples, channels) {
  const frames = Math.floor(samples.length / channels);
  let peak = 0;
  for (let c = 0; c < channels; ++c) {
    // Each channel padded with silence where the interpolator reaches past its ends.
    const x = new Float64Array(frames + 2 * tapCount);
    for (let n = 0; n < frames; ++n) x[n + tapCount] = samples[n * channels + c];
    const spans = Math.ceil(x.length / span);
    const spanPeak = new Float64Array(spans);
    for (let n = 0; n < x.length; ++n) {
      const v = Math.abs(x[n]);
      if (v > spanPeak[n / span | 0]) spanPeak[n / span | 0] = v;
      if (v > peak) peak = v;
    }
    for (let n = tapCount - 16; n < frames + tapCount; ++n) {
      // Only where the neighbours could lift a point above the peak so far.
      const first = (n - 15) / span | 0, last = (n + 16) / span | 0;
      let near = 0;
      for (let b = first; b <= last; ++b) if (spanPeak[b] > near) near = spanPeak[b];
      if (near * reach <= peak) continue;
      for (const taps of phases) {
        let sum = 0;
        for (let m = 0; m < tapCount; ++m) sum += taps[m] * x[n + m - 15];
        if (Math.abs(sum) > peak) peak = Math.abs(sum);
      }
    }
  }
  return 20 * Math.log10(peak);
}
