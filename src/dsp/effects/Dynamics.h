// Stereo-linked feed-forward peak compressor with look-ahead.
//
// Each incoming sample pair is measured (the larger magnitude of the two
// channels), turned into a target gain from the threshold and ratio, and the
// target is smoothed into an envelope with separate attack and release
// coefficients. The envelope, times the make-up gain, is applied to the
// samples that entered lookAhead samples earlier, so the gain starts to fall
// lookAhead samples before a peak reaches the output. The processed signal
// is delayed by exactly lookAhead samples.
//
// Per sample, in double precision (peak is the float magnitude widened):
//   target   = peak > thresholdLevel ? (peak / thresholdLevel)^(1/ratio - 1) : 1
//   envelope = target < envelope ? a·envelope + (1 - a)·target
//                                : r·envelope + (1 - r)
//   out      = float(delayed · g),  g = envelope · makeupGain (one product for both channels)
// with a = exp(-2000 / (attackMs · rate)) and r likewise for the release.
//
// Threads: every operation but the two getters runs under the engine's
// parameter lock; the getters may be called from any thread at any time.
// Real time: Process allocates nothing; the delay lines are allocated once,
// by the constructor.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/buffers/FloatVector.h"

namespace vorni {

class Dynamics {
 public:
  /// Builds a compressor whose output lags its input by lookAhead samples
  /// (at least 1), with threshold 0 dB, attack 50 ms, ratio 4.5, release
  /// 500 ms and make-up gain 0 dB at 44100 Hz. Its envelope starts at 0, so
  /// a fresh instance fades its output in at the release rate.
  explicit Dynamics(uint32_t lookAhead) noexcept;
  Dynamics(const Dynamics&) = delete;
  Dynamics& operator=(const Dynamics&) = delete;

  /// False when a delay line could not be allocated (or lookAhead is 0);
  /// Process then leaves its arrays untouched.
  [[nodiscard]] bool IsReady() const noexcept;

  /// Each setter stores its argument and recomputes what depends on it,
  /// unless the argument compares equal to the stored value (a NaN never
  /// does; -0 equals +0). No setter limits its argument.
  /// Threshold in dB relative to a linear peak of 1.0.
  void SetThreshold(float dB) noexcept;
  /// Attack time in ms; 0 or below makes the gain fall to the target at once.
  void SetAttack(float ms) noexcept;
  /// Input level change over output level change above the threshold.
  void SetRatio(float ratio) noexcept;
  /// Release time in ms; 0 or below makes the gain recover at once.
  void SetRelease(float ms) noexcept;
  /// Output gain in dB.
  void SetMakeupGain(float dB) noexcept;
  /// Sample rate in Hz; a new rate recomputes both time coefficients.
  void SetSampleRate(uint32_t rate) noexcept;

  /// The threshold in dB exactly as last stored; lock-free.
  [[nodiscard]] float GetThreshold() const noexcept;
  /// The make-up gain in dB exactly as last stored; lock-free.
  [[nodiscard]] float GetMakeupGain() const noexcept;

  /// Clears both delay lines and sets the envelope to 1 (no fade-in after a
  /// reset). The write position, parameters and coefficients stay.
  void Reset() noexcept;

  /// Compresses frameCount frames of both channels in place. Output frame i
  /// is input frame i - lookAhead (from the delay lines, across calls) times
  /// the gain computed from input frame i.
  void Process(float* left, float* right, uint32_t frameCount) noexcept;

  /// Position in both delay lines that the next sample reads; for tests.
  [[nodiscard]] uint32_t WriteIndex() const noexcept { return writeIndex; }

  /// Frames per chunk: Process works out the target gains of a chunk ahead
  /// of the envelope's recursion through it.
  static constexpr uint32_t chunkFrames = 256;

  /// For a chunk whose envelope starts at env, at the current release
  /// time and a given exponent (1/ratio - 1): a ceiling (in bound) that the envelope cannot
  /// pass within the chunk, and a limit such that every base (peak over
  /// threshold) up to it has a target at or above the ceiling, so that its
  /// frame takes the release. 0, with bound untouched, when there is none
  /// (an exponent not negative or not finite, env outside [0, 1], or a
  /// ceiling of 1 or more). Public for tests.
  [[nodiscard]] double ReleaseLimit(double env, double exponent, double& bound) const noexcept;

 private:
  void UpdateAttack() noexcept;
  void UpdateRelease() noexcept;
  [[nodiscard]] double Coefficient(float ms) const noexcept;

  // The look-ahead is fixed for the object's life; both lines have its length.
  uint32_t lookAhead;

  // Parameters as the caller set them.
  uint32_t sampleRate;
  float attackMs;
  float ratio;
  float releaseMs;
  std::atomic<float> thresholdDb;
  std::atomic<float> makeupDb;

  // Coefficients, derived by the setters.
  double inverseRatio;
  double makeupGain;
  double thresholdLevel;
  double attackCoefficient;
  double attackComplement;
  double releaseCoefficient;
  double releaseComplement;
  // At least 1 - releaseCoefficient^256: how far towards 1 the envelope can
  // rise, as a share of its distance from 1, within one chunk of Process.
  double releaseReach;
  // The last ReleaseLimit that Process worked out: the envelope it started
  // from (-1 when there is none for the current ratio and release), its
  // ceiling and its limit.
  double limitEnvelope;
  double limitBound;
  double limitBase;

  // State: the delay lines, where the next sample goes, the smoothed gain.
  FloatVector leftDelay;
  FloatVector rightDelay;
  uint32_t writeIndex;
  double envelope;
};

}  // namespace vorni
