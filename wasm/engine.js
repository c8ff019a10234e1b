// The JavaScript API over the engine's sixteen functions, the output
// stage's eight and the tool's high-pass before the engine, appended to
// emscripten's loader (createVorniCore is the loader's factory, defined
// above) in both builds of it: vorni-core.mjs, an
// ES module, and vorni.cjs, a CommonJS one. Each ends with a short tail of
// its own (exports-esm.js, exports-cjs.js) that exports what is defined here.
//
// One module instance serves every Engine and Ceiling. It is made by
// initialise() (asynchronous) or initialiseSync(); the loader is always
// handed the compiled module or its bytes through instantiateWasm, so it
// never builds a URL or fetches anything itself: that is what lets the
// module run in an AudioWorkletGlobalScope, which has neither.

const vorniOnNode = typeof process === 'object' && typeof process.versions === 'object' &&
  typeof process.versions.node === 'string';

let vorniCore;

function vorniLoaderOptions(instantiate) {
  return { locateFile: (path) => path, instantiateWasm: instantiate };
}

function vorniStart(compiled) {
  if (vorniCore !== undefined) return vorniCore;
  const core = vorniLoaderOptions((imports, receive) => {
    receive(new WebAssembly.Instance(compiled, imports), compiled);
    return {};
  });
  // The instance is made synchronously above, so the loader has finished
  // by the time its factory returns (its promise resolves later).
  createVorniCore(core);
  if (typeof core._VORNI_Init !== 'function' || !core.calledRun) throw new Error('vorni: the module did not start');
  vorniCore = core;
  return core;
}

// The instance made asynchronously, which a page's main thread needs: it
// may not instantiate a large module synchronously.
async function vorniStartAsync(compiled) {
  let failed;
  const instantiated = new Promise((resolve, reject) => { failed = reject; });
  const core = vorniLoaderOptions((imports, receive) => {
    WebAssembly.instantiate(compiled, imports).then((instance) => receive(instance, compiled), failed);
    return {};
  });
  await Promise.race([createVorniCore(core), instantiated]);
  if (vorniCore === undefined) vorniCore = core;
}

function vorniCompiled(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return new WebAssembly.Module(source);
  throw new TypeError('vorni: the module source must be a WebAssembly.Module, an ArrayBuffer or a typed array');
}

/**
 * Instantiates the module from a compiled WebAssembly.Module or the bytes of
 * vorni.wasm, at once. Browsers compile bytes synchronously only off the
 * main thread (a worker or worklet) and for small modules; there, or on the
 * main thread, hand over a Module compiled with WebAssembly.compile.
 * A second call does nothing.
 */
function initialiseSync(source) {
  if (vorniCore === undefined) vorniStart(vorniCompiled(source));
}

/**
 * Instantiates the module: from the source given (as initialiseSync), or,
 * without one, from vorni.wasm beside this file (read under node, fetched
 * in a page or worker). Resolves when the classes can be used.
 */
let vorniStarting;
async function initialise(source) {
  if (vorniCore !== undefined) return;
  let compiled;
  if (source instanceof WebAssembly.Module) {
    compiled = source;
  } else if (source !== undefined) {
    if (!(source instanceof ArrayBuffer || ArrayBuffer.isView(source)))
      throw new TypeError('vorni: the module source must be a WebAssembly.Module, an ArrayBuffer or a typed array');
    compiled = await WebAssembly.compile(source);
  } else {
    compiled = await WebAssembly.compile(await vorniReadOwnBinary());
  }
  vorniStarting ??= vorniStartAsync(compiled);
  await vorniStarting;
}

function vorniCheckCore() {
  if (vorniCore === undefined)
    throw new Error('vorni: the module is not initialised (await initialise() first, or import vorni.mjs)');
  return vorniCore;
}

/** Equaliser bands: peaking filters at these centre frequencies, Q 0.8. */
const bandFrequenciesHz = Object.freeze([30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000]);
/** Frames the output lags the input while the chain runs. */
const chainLatencyFrames = 200;
/**
 * The frames of each call into the engine: process() feeds longer arrays a
 * block at a time, so the engine's own buffers and the copy in the module's
 * memory stay this size whatever the array's length. Any split gives the
 * engine's same bytes.
 */
const processBlockFrames = 4096;
// The header's VORNI_BYPASS_LEVEL, a float: the getters' results are
// floats too, so the comparison is the one the C inline makes.
const bypassLevel = Math.fround(0.01);
const uint32Limit = 2 ** 32;

function checkNumber(value, what) {
  if (typeof value !== 'number') throw new TypeError(`vorni: ${what} must be a number`);
  return value;
}

function checkUint32(value, what, lowest) {
  checkNumber(value, what);
  if (!Number.isInteger(value) || value < lowest || value >= uint32Limit)
    throw new RangeError(`vorni: ${what} must be an integer from ${lowest} to ${uint32Limit - 1}`);
  return value;
}

function checkBand(band) {
  checkNumber(band, 'band');
  if (!Number.isInteger(band) || band < 0 || band >= bandFrequenciesHz.length)
    throw new RangeError(`vorni: band must be an integer from 0 to ${bandFrequenciesHz.length - 1}`);
  return band;
}

// An object the program dropped without dispose() is destroyed when it is
// collected; the registry holds what it owns in the module and how to free
// it.
const vorniLeftBehind = new FinalizationRegistry((owned) => owned.free(owned));

function vorniFreeEngine(owned) {
  vorniCore._VORNI_Destroy(owned.handle);
  if (owned.scratch !== 0) vorniCore._free(owned.scratch);
}

/** A buffer in the module's memory, owned by owned, of at least byteCount bytes. */
function vorniScratch(owned, byteCount) {
  if (byteCount <= owned.scratchBytes) return owned.scratch;
  const grown = vorniCore._malloc(Math.max(byteCount, 1));
  if (grown === 0) throw new RangeError('vorni: no memory for a buffer of that length');
  if (owned.scratch !== 0) vorniCore._free(owned.scratch);
  owned.scratch = grown;
  owned.scratchBytes = byteCount;
  return grown;
}

// Bytes an engine may allocate for blocks of this many samples at this
// rate, with room to spare: its block buffers (a few doubles a sample) and
// its rate-dependent delay lines (under a second of stereo doubles).
function vorniEngineHeadroom(samples, rate) {
  return (1 << 22) + 64 * samples + 64 * rate;
}

function vorniCheckHeadroom(bytes) {
  const probe = vorniCore._malloc(bytes);
  if (probe === 0)
    throw new RangeError('vorni: no memory for the engine to process the block: the samples are left as they were');
  vorniCore._free(probe);
}

/**
 * One engine: the enhancement chain with its controls and state. Samples
 * pass through the module's memory a block of processBlockFrames frames at
 * a time.
 */
class Engine {
  #owned;

  constructor() {
    const core = vorniCheckCore();
    const handle = core._VORNI_Init(0);
    if (handle === 0) throw new RangeError('vorni: no memory for a new engine');
    this.#owned = { handle, scratch: 0, scratchBytes: 0, grownFrames: 0, rate: 0, free: vorniFreeEngine };
    vorniLeftBehind.register(this, this.#owned, this);
  }

  #handle() {
    if (this.#owned === undefined) throw new Error('vorni: the engine has been disposed');
    return this.#owned.handle;
  }

  get bassBoost() { return vorniCore._VORNI_GetBassBoost(this.#handle()); }
  set bassBoost(value) { vorniCore._VORNI_SetBassBoost(this.#handle(), checkNumber(value, 'bassBoost')); }
  get sparkle() { return vorniCore._VORNI_GetSparkle(this.#handle()); }
  set sparkle(value) { vorniCore._VORNI_SetSparkle(this.#handle(), checkNumber(value, 'sparkle')); }
  get width() { return vorniCore._VORNI_GetWidth(this.#handle()); }
  set width(value) { vorniCore._VORNI_SetWidth(this.#handle(), checkNumber(value, 'width')); }
  get room() { return vorniCore._VORNI_GetRoom(this.#handle()); }
  set room(value) { vorniCore._VORNI_SetRoom(this.#handle(), checkNumber(value, 'room')); }
  get limiter() { return vorniCore._VORNI_GetLimiter(this.#handle()); }
  set limiter(value) { vorniCore._VORNI_SetLimiter(this.#handle(), checkNumber(value, 'limiter')); }

  getEqGain(band) {
    const handle = this.#handle();
    return vorniCore._VORNI_GetEQGain(handle, checkBand(band));
  }

  setEqGain(band, gainDb) {
    const handle = this.#handle();
    vorniCore._VORNI_SetEQGain(handle, checkBand(band), checkNumber(gainDb, 'gainDb'));
  }

  get latencyFrames() {
    const handle = this.#handle();
    const core = vorniCore;
    if (core._VORNI_GetBassBoost(handle) <= bypassLevel && core._VORNI_GetSparkle(handle) <= bypassLevel &&
        core._VORNI_GetWidth(handle) <= bypassLevel && core._VORNI_GetRoom(handle) <= bypassLevel &&
        core._VORNI_GetLimiter(handle) <= bypassLevel)
      return 0;
    return chainLatencyFrames;
  }

  get disposed() { return this.#owned === undefined; }

  process(samples, sampleRate, channels) {
    const handle = this.#handle();
    let sampleFormat, bitsPerSample;
    if (samples instanceof Float32Array) {
      sampleFormat = 1;
      bitsPerSample = 32;
    } else if (samples instanceof Int16Array) {
      sampleFormat = 0;
      bitsPerSample = 16;
    } else {
      throw new TypeError('vorni: samples must be a Float32Array or an Int16Array');
    }
    checkUint32(sampleRate, 'sampleRate', 0);
    checkUint32(channels, 'channels', 1);
    const owned = this.#owned;
    const frameBytes = channels * samples.BYTES_PER_ELEMENT;
    const frames = Math.floor(samples.length / channels);
    const blockFrames = Math.max(1, Math.min(frames, processBlockFrames));
    if (blockFrames * frameBytes >= uint32Limit) throw new RangeError('vorni: frames of more than 1 MiB');
    const at = vorniScratch(owned, blockFrames * frameBytes);
    const bytes = new Uint8Array(samples.buffer, samples.byteOffset, frames * frameBytes);
    if (frames === 0) {
      // The rate is still taken, as the C call takes it.
      vorniCore._VORNI_Process(handle, at, 0, sampleRate, channels, sampleFormat, bitsPerSample);
      return samples;
    }
    // The engine leaves a block untouched when it cannot get memory for
    // more frames than it has seen or for a new rate: before such a block,
    // what it will take (and more) must be there to be had.
    if (blockFrames > owned.grownFrames || (sampleRate !== 0 && sampleRate !== owned.rate)) {
      vorniCheckHeadroom(vorniEngineHeadroom(blockFrames * channels, sampleRate || owned.rate));
      owned.grownFrames = Math.max(owned.grownFrames, blockFrames);
      if (sampleRate !== 0) owned.rate = sampleRate;
    }
    for (let done = 0; done < frames; done += blockFrames) {
      const count = Math.min(blockFrames, frames - done);
      const block = bytes.subarray(done * frameBytes, (done + count) * frameBytes);
      // The module's memory may grow inside the engine, and a view taken
      // before would then be detached: take it afresh each time.
      vorniCore.HEAPU8.set(block, at);
      vorniCore._VORNI_Process(handle, at, count * frameBytes, done === 0 ? sampleRate : 0, channels, sampleFormat,
        bitsPerSample);
      block.set(vorniCore.HEAPU8.subarray(at, at + count * frameBytes));
    }
    return samples;
  }

  reset() { vorniCore._VORNI_Reset(this.#handle()); }

  dispose() {
    const owned = this.#owned;
    if (owned === undefined) return;
    this.#owned = undefined;
    vorniLeftBehind.unregister(this);
    vorniFreeEngine(owned);
  }
}

/**
 * Interleaved float frames through a stage in the module's memory, a block
 * of processBlockFrames frames at a time, in place: call(at, frameCount)
 * processes the frames the scratch buffer of owned holds. Returns frames.
 */
function vorniFloatBlocks(owned, frames, channels, call) {
  if (!(frames instanceof Float32Array)) throw new TypeError('vorni: frames must be a Float32Array');
  const count = Math.floor(frames.length / channels);
  const blockFrames = Math.max(1, Math.min(count, processBlockFrames));
  const frameBytes = channels * 4;
  const at = vorniScratch(owned, blockFrames * frameBytes);
  const bytes = new Uint8Array(frames.buffer, frames.byteOffset, count * frameBytes);
  for (let done = 0; done < count; done += blockFrames) {
    const n = Math.min(blockFrames, count - done);
    const block = bytes.subarray(done * frameBytes, (done + n) * frameBytes);
    vorniCore.HEAPU8.set(block, at);
    call(at, n);
    block.set(vorniCore.HEAPU8.subarray(at, at + n * frameBytes));
  }
  return frames;
}

function vorniFreeCeiling(owned) {
  vorniCore._VORNI_CeilingDestroy(owned.handle);
  if (owned.scratch !== 0) vorniCore._free(owned.scratch);
}

/**
 * The output stage: a true-peak ceiling for interleaved float frames, over
 * the vorni_ceiling C interface. Its output is its input delayed by
 * latencyFrames frames, its true peak at or below the ceiling.
 */
class Ceiling {
  #owned;
  #channels;

  constructor(sampleRate, channels, ceilingDbtp = -1) {
    const core = vorniCheckCore();
    checkUint32(sampleRate, 'sampleRate', 1);
    checkUint32(channels, 'channels', 1);
    checkNumber(ceilingDbtp, 'ceilingDbtp');
    const handle = core._VORNI_CeilingCreate(sampleRate, channels, ceilingDbtp);
    if (handle === 0)
      throw new RangeError('vorni: a ceiling needs a rate of 1 to 1000000 Hz, 1 to 64 channels and a dBTP figure or +Infinity');
    this.#owned = { handle, scratch: 0, scratchBytes: 0, free: vorniFreeCeiling };
    this.#channels = channels;
    vorniLeftBehind.register(this, this.#owned, this);
  }

  #handle() {
    if (this.#owned === undefined) throw new Error('vorni: the ceiling has been disposed');
    return this.#owned.handle;
  }

  get ceilingDbtp() { return vorniCore._VORNI_CeilingGetCeiling(this.#handle()); }
  set ceilingDbtp(value) { vorniCore._VORNI_CeilingSetCeiling(this.#handle(), checkNumber(value, 'ceilingDbtp')); }
  get latencyFrames() { return vorniCore._VORNI_CeilingLatencyFrames(this.#handle()); }
  get reducedFrames() { return Number(BigInt.asUintN(64, BigInt(vorniCore._VORNI_CeilingReducedFrames(this.#handle())))); }
  get channels() { this.#handle(); return this.#channels; }
  get disposed() { return this.#owned === undefined; }

  /** Limits interleaved frames in place, a block at a time; returns the same array. */
  process(frames) {
    const handle = this.#handle();
    return vorniFloatBlocks(this.#owned, frames, this.#channels, (at, n) => vorniCore._VORNI_CeilingProcess(handle, at, n));
  }

  reset() { vorniCore._VORNI_CeilingReset(this.#handle()); }

  dispose() {
    const owned = this.#owned;
    if (owned === undefined) return;
    this.#owned = undefined;
    vorniLeftBehind.unregister(this);
    vorniFreeCeiling(owned);
  }
}

function vorniFreeDcFilter(owned) {
  vorniCore._vorni_dc_filter_destroy(owned.handle);
  if (owned.scratch !== 0) vorniCore._free(owned.scratch);
}

/**
 * The high-pass the tool runs before the engine (DC and sub-audio content
 * out: a fourth-order Butterworth at cornerHz), on the first two channels of
 * interleaved float frames; the bytes the tool's filter gives.
 */
class DcFilter {
  #owned;
  #channels;

  /** The corner, in Hz. */
  static get cornerHz() { return vorniCheckCore()._vorni_dc_filter_corner_hz(); }
  /** The tool leaves a file of a lower rate unfiltered. */
  static get minimumRateHz() { return vorniCheckCore()._vorni_dc_filter_minimum_rate_hz() >>> 0; }

  constructor(sampleRate, channels) {
    const core = vorniCheckCore();
    checkUint32(sampleRate, 'sampleRate', 1);
    checkUint32(channels, 'channels', 1);
    const handle = core._vorni_dc_filter_create(sampleRate, channels);
    if (handle === 0) throw new RangeError('vorni: no memory for a new filter');
    this.#owned = { handle, scratch: 0, scratchBytes: 0, free: vorniFreeDcFilter };
    this.#channels = channels;
    vorniLeftBehind.register(this, this.#owned, this);
  }

  #handle() {
    if (this.#owned === undefined) throw new Error('vorni: the filter has been disposed');
    return this.#owned.handle;
  }

  get channels() { this.#handle(); return this.#channels; }
  get disposed() { return this.#owned === undefined; }

  /** Filters interleaved frames in place, a block at a time; returns the same array. */
  process(frames) {
    const handle = this.#handle();
    return vorniFloatBlocks(this.#owned, frames, this.#channels,
      (at, n) => vorniCore._vorni_dc_filter_process(handle, at, n));
  }

  reset() { vorniCore._vorni_dc_filter_reset(this.#handle()); }

  dispose() {
    const owned = this.#owned;
    if (owned === undefined) return;
    this.#owned = undefined;
    vorniLeftBehind.unregister(this);
    vorniFreeDcFilter(owned);
  }
}
