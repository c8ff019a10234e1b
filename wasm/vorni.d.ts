// Types of the engine compiled to WebAssembly: vorni.mjs (the ES entry,
// initialised on import), vorni-core.mjs (the same, initialised by a call:
// the AudioWorklet's way in) and vorni.cjs (require('vorni') under node,
// initialised on require()). All three export the same names.

/**
 * Instantiates the module: from a compiled WebAssembly.Module or the bytes
 * of vorni.wasm, or, given nothing, from vorni.wasm beside the module file
 * (read under node, fetched in a page or worker). Needed before anything
 * else only for vorni-core.mjs; a second call does nothing. A page hands an
 * AudioWorklet the result of WebAssembly.compile (processorOptions carry it)
 * and the worklet calls initialiseSync with it: a worklet has no fetch, no
 * URL and no dynamic import.
 */
export declare function initialise(source?: WebAssembly.Module | BufferSource): Promise<void>;
/** As initialise, at once. Bytes are compiled synchronously, which browsers allow only off the main thread. */
export declare function initialiseSync(source: WebAssembly.Module | BufferSource): void;
/**
 * Frames of each call process() makes into the engine or the ceiling (4096):
 * longer arrays are fed a block at a time, so memory stays bounded whatever
 * their length; the bytes are those of one call.
 */
export declare const processBlockFrames: number;

/** Equaliser bands' centre frequencies in Hz: bands 0 to 9, Q 0.8. */
export declare const bandFrequenciesHz: readonly number[];
/** Frames the output lags the input while the chain runs (200). */
export declare const chainLatencyFrames: number;

/**
 * One engine: the enhancement chain with its controls and state. The
 * module is loaded when vorni.mjs is imported, so construction is
 * synchronous. Call dispose() when done; an engine dropped without it is
 * freed when collected (a FinalizationRegistry: the module's memory is given
 * back once the collector has run, so a program that makes engines in a
 * tight loop without dispose() can still run out before it does).
 *
 * The five controls are normalised to 0..1; values outside are clamped
 * (±Infinity too), a NaN is ignored. They read back as set, up to 32-bit
 * float rounding. Setting a value that is not a number throws a TypeError.
 * Every member throws an Error once the engine is disposed.
 */
export declare class Engine {
  constructor();
  /** 0..22 dB of compressed low-band boost. Default 0.5. */
  bassBoost: number;
  /** 0..10 dB of treble-exciter drive. Default 0.3. */
  sparkle: number;
  /** Stereo width of the mid and high bands and of the room. Default 0.75. */
  width: number;
  /** Room size and 0..20 % of reverberation. Default 0.4. */
  room: number;
  /** Output-limiter threshold 0..-10 dB with matching output gain. Default 0.2. */
  limiter: number;
  /** Gain of band 0..9 in dB, as last set (0 if never set). RangeError for another band. */
  getEqGain(band: number): number;
  /**
   * Sets band 0..9's gain in dB (0 turns it off). A NaN or infinite gain,
   * or one too large for the band's filter, is ignored. RangeError for
   * another band, TypeError for a gain that is not a number.
   */
  setEqGain(band: number, gainDb: number): void;
  /** Frames of delay at the current controls: chainLatencyFrames, or 0 when every control is at or below 0.01 (only the equaliser runs). */
  readonly latencyFrames: number;
  /** True once dispose() has run. */
  readonly disposed: boolean;
  /**
   * Enhances interleaved samples in place and returns the same array.
   * Float32Array: full scale ±1, never clipped; Int16Array: clipped.
   * sampleRate in Hz (an integer; 0 keeps the current rate, a new rate
   * re-tunes and clears the rate-dependent stages). channels: 1 or 2; above
   * 2, channels 0 and 1 of each frame are processed and the others left as
   * they are. Samples after the last whole frame are left as they are.
   * TypeError for another array type; RangeError for a rate or channel
   * count that is not an integer in range (channels at least 1), or when
   * the engine had no memory for a block (it then leaves it as it was).
   * Any length: the samples go through the engine processBlockFrames frames
   * at a time.
   */
  process<T extends Float32Array | Int16Array>(samples: T, sampleRate: number, channels: number): T;
  /** Clears the processing state; controls, gains and rate stay. */
  reset(): void;
  /** Frees the engine; a second call does nothing. */
  dispose(): void;
}

/**
 * The output stage: a true-peak ceiling for interleaved float frames,
 * as the tool puts after the engine. The output is the input delayed by
 * latencyFrames frames, its true peak at or below the ceiling, no NaN; frames
 * that need no reduction pass bit for bit; any split of a stream into calls
 * gives the same bytes. To keep a file aligned, drop the first latencyFrames
 * frames of output and push that many frames of silence after the end; a
 * live host reports the engine's latency plus this one.
 */
export declare class Ceiling {
  /**
   * sampleRate 1..1000000 Hz, channels 1..64, ceilingDbtp a finite dBTP
   * figure (default -1) or +Infinity (off: frames pass delayed, bit for bit).
   * RangeError otherwise, TypeError for arguments that are not numbers.
   */
  constructor(sampleRate: number, channels: number, ceilingDbtp?: number);
  /** The ceiling in dBTP; +Infinity turns it off, a NaN is ignored. */
  ceilingDbtp: number;
  /** Frames of delay, fixed for the object's life. */
  readonly latencyFrames: number;
  /** Frames output so far with a gain below 1. */
  readonly reducedFrames: number;
  /** The channel count it was made with. */
  readonly channels: number;
  /** True once dispose() has run. */
  readonly disposed: boolean;
  /** Limits interleaved frames in place and returns the same array; a partial frame at the end is left as it is. */
  process(frames: Float32Array): Float32Array;
  /** Clears the state; the settings stay. */
  reset(): void;
  /** Frees it; a second call does nothing. */
  dispose(): void;
}

/**
 * The high-pass `vorni enhance` runs before the engine by default: DC and
 * sub-audio content out, a fourth-order Butterworth at cornerHz, on the
 * first two channels of interleaved float frames (the others pass as they
 * are); the tool's bytes, whatever the split into calls. The tool uses it
 * at minimumRateHz and up, and not when the engine is in bypass
 * (latencyFrames 0).
 */
export declare class DcFilter {
  /** The corner, in Hz (-3 dB there). */
  static readonly cornerHz: number;
  /** The lowest rate the tool filters at. */
  static readonly minimumRateHz: number;
  /** sampleRate and channels from 1 to 2^32 - 1; RangeError otherwise. */
  constructor(sampleRate: number, channels: number);
  /** The channel count it was made with. */
  readonly channels: number;
  /** True once dispose() has run. */
  readonly disposed: boolean;
  /** Filters interleaved frames in place and returns the same array; a partial frame at the end is left as it is. */
  process(frames: Float32Array): Float32Array;
  /** Clears the state. */
  reset(): void;
  /** Frees it; a second call does nothing. */
  dispose(): void;
}
