// Types of vorni.mjs, the engine compiled to WebAssembly.

/** Equaliser bands' centre frequencies in Hz: bands 0 to 9, Q 0.8. */
export declare const bandFrequenciesHz: readonly number[];
/** Frames the output lags the input while the chain runs (200). */
export declare const chainLatencyFrames: number;

/**
 * One engine: the enhancement chain with its controls and state. The
 * module is loaded when vorni.mjs is imported, so construction is
 * synchronous. Call dispose() when done; an engine dropped without it is
 * freed when collected.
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
   * count that is not an integer in range (channels at least 1).
   */
  process<T extends Float32Array | Int16Array>(samples: T, sampleRate: number, channels: number): T;
  /** Clears the processing state; controls, gains and rate stay. */
  reset(): void;
  /** Frees the engine; a second call does nothing. */
  dispose(): void;
}
