// The JavaScript API over the sixteen functions, appended to emscripten's
// loader in vorni.mjs (createVorniCore is the loader's factory, defined
// above). One module instance serves every Engine; it is instantiated when
// vorni.mjs is first imported (top-level await), so that `new Engine()`
// needs no promise of its own.

const vorniOnNode = typeof process === 'object' && typeof process.versions === 'object' &&
  typeof process.versions.node === 'string';

// Under node the loader is given the file's bytes: it was built for web
// pages, where it fetches vorni.wasm beside this file itself.
async function vorniInstantiate() {
  if (!vorniOnNode) return createVorniCore();
  const { readFile } = await import('node:fs/promises');
  return createVorniCore({ wasmBinary: await readFile(new URL('vorni.wasm', import.meta.url)) });
}

const vorniCore = await vorniInstantiate();

/** Equaliser bands: peaking filters at these centre frequencies, Q 0.8. */
export const bandFrequenciesHz = Object.freeze([30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000]);
/** Frames the output lags the input while the chain runs. */
export const chainLatencyFrames = 200;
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

// An engine the program dropped without dispose() is destroyed when it is
// collected; the registry holds what the engine owns in the module.
const vorniLeftBehind = new FinalizationRegistry((owned) => {
  vorniCore._VORNI_Destroy(owned.handle);
  if (owned.scratch !== 0) vorniCore._free(owned.scratch);
});

/**
 * One engine: the enhancement chain with its controls and state. Samples
 * pass through the module's memory, in a buffer the engine keeps and grows
 * to the largest block it has seen.
 */
export class Engine {
  #owned;

  constructor() {
    const handle = vorniCore._VORNI_Init(0);
    if (handle === 0) throw new RangeError('vorni: no memory for a new engine');
    this.#owned = { handle, scratch: 0, scratchBytes: 0 };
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
    const byteCount = samples.byteLength;
    if (byteCount >= uint32Limit) throw new RangeError('vorni: more than 4 GiB of samples');
    const at = this.#scratchFor(byteCount);
    const bytes = new Uint8Array(samples.buffer, samples.byteOffset, byteCount);
    // The module's memory may grow inside malloc or the engine, and a view
    // taken before would then be detached: take it afresh each time.
    vorniCore.HEAPU8.set(bytes, at);
    vorniCore._VORNI_Process(handle, at, byteCount, sampleRate, channels, sampleFormat, bitsPerSample);
    bytes.set(vorniCore.HEAPU8.subarray(at, at + byteCount));
    return samples;
  }

  #scratchFor(byteCount) {
    const owned = this.#owned;
    if (byteCount <= owned.scratchBytes) return owned.scratch;
    const grown = vorniCore._malloc(Math.max(byteCount, 1));
    if (grown === 0) throw new RangeError('vorni: no memory for a buffer of that length');
    if (owned.scratch !== 0) vorniCore._free(owned.scratch);
    owned.scratch = grown;
    owned.scratchBytes = byteCount;
    return grown;
  }

  reset() { vorniCore._VORNI_Reset(this.#handle()); }

  dispose() {
    const owned = this.#owned;
    if (owned === undefined) return;
    this.#owned = undefined;
    vorniLeftBehind.unregister(this);
    vorniCore._VORNI_Destroy(owned.handle);
    if (owned.scratch !== 0) vorniCore._free(owned.scratch);
  }
}
