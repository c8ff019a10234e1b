// The whole file through the chain as the tool renders it: the high-pass
// before the engine (unless turned off or the engine is in bypass), the
// engine tuned to the file's rate and reset (so that the first note is not
// faded in), its delay taken out (the first frames it returns dropped, as
// many frames of silence fed after the end), then the output stage at its
// ceiling with its delay taken out the same way. The result lines up with the input
// sample for sample and has its length.

/** The settings' effect on a fresh engine: the five controls and ten gains. */
export function applySettings(engine, settings) {
  for (const name of ['bassBoost', 'sparkle', 'width', 'room', 'limiter']) engine[name] = settings[name];
  settings.eq.forEach((gain, band) => engine.setEqGain(band, gain));
}

/**
 * Whether the tool filters before this engine (set up by applySettings):
 * settings.dcFilter on, a rate the filter is made for, and an engine that is
 * not in bypass (whose input the tool passes untouched).
 */
export function filtersBefore(vorni, engine, settings, sampleRate) {
  return settings.dcFilter && sampleRate >= vorni.DcFilter.minimumRateHz && engine.latencyFrames !== 0;
}

/**
 * Renders interleaved float samples (not changed) and resolves to the
 * rendered Float32Array. vorni: the module's exports; ceilingDbtp: +Infinity
 * for none (the stage then passes every frame as it is); onProgress(fraction) is called between blocks, which yield to the
 * page's event loop.
 */
export async function renderFile(vorni, samples, sampleRate, channels, settings, ceilingDbtp, onProgress) {
  const frames = samples.length / channels;
  const engine = new vorni.Engine();
  const ceiling = new vorni.Ceiling(sampleRate, channels, ceilingDbtp);
  let filter = null;
  try {
    applySettings(engine, settings);
    engine.process(new Float32Array(0), sampleRate, channels);
    engine.reset();
    if (filtersBefore(vorni, engine, settings, sampleRate)) filter = new vorni.DcFilter(sampleRate, channels);
    const delays = [engine.latencyFrames, ceiling.latencyFrames];
    const output = new Float32Array(samples.length);
    let written = 0;
    // Frames each stage has yet to drop.
    const toDrop = delays.slice();
    const stage = (index, block) => {
      if (index === 0) engine.process(block, 0, channels);
      else ceiling.process(block);
      const drop = Math.min(toDrop[index], block.length / channels);
      toDrop[index] -= drop;
      return block.subarray(drop * channels);
    };
    const put = (out) => {
      output.set(out.subarray(0, Math.max(0, Math.min(out.length, output.length - written))), written);
      written += out.length;
    };
    const run = (block) => put(stage(1, stage(0, block)));
    const blockFrames = 65536;
    for (let at = 0; at < frames; at += blockFrames) {
      const block = samples.slice(at * channels, Math.min(frames, at + blockFrames) * channels);
      if (filter) filter.process(block);
      run(block);
      if (onProgress) {
        onProgress(at / frames);
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    }
    // The engine's tail (silence straight into the engine), then the ceiling's.
    run(new Float32Array(delays[0] * channels));
    put(stage(1, new Float32Array(delays[1] * channels)));
    return output;
  } finally {
    engine.dispose();
    ceiling.dispose();
    if (filter) filter.dispose();
  }
}
