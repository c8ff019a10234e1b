// Soft-saturating exciter for the high band.
//
// Every sample becomes dry·x + wet·drive·x / (1 + drive·|x|): small signals
// are amplified by the drive gain, large ones bend towards ±wet, which adds
// harmonics to the treble. At a drive of exactly 1.0 the saturator is
// skipped and the signal passes unchanged. No signal memory is kept between
// blocks, only two work arrays rebuilt on every call.
//
// Threads: SetAmount, Prepare and Process run under the engine's parameter
// lock; GetAmount may be called from any thread at any time.
// Real time: Process allocates only when a block is longer than any before
// (never after a Prepare covering it).
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/buffers/FloatVector.h"

namespace vorni {

class SparkleProcessor {
 public:
  /// Drive 0 dB (unity, the signal passes unchanged), mix 100 %.
  SparkleProcessor() noexcept;
  SparkleProcessor(const SparkleProcessor&) = delete;
  SparkleProcessor& operator=(const SparkleProcessor&) = delete;

  /// Drive in dB, not limited; the linear drive is 10^(dB · 0.05) rounded
  /// to float. A value equal to the stored one changes nothing (a NaN never
  /// equals; -0 equals +0).
  void SetAmount(float amountDb) noexcept;
  /// The drive in dB exactly as last stored; lock-free.
  [[nodiscard]] float GetAmount() const noexcept;

  /// Grows both work arrays to hold maxFrames samples, so that Process
  /// allocates nothing for blocks up to that length. False when memory is
  /// refused.
  [[nodiscard]] bool Prepare(uint32_t maxFrames) noexcept;

  /// Saturates length samples of each channel in place, first channel first.
  void Process(float* first, float* second, uint32_t length) noexcept;

  /// Capacities and sizes of the two work arrays; for tests.
  [[nodiscard]] uint32_t ShapedCapacity() const noexcept { return shaped.Capacity(); }
  [[nodiscard]] uint32_t ReciprocalCapacity() const noexcept { return reciprocal.Capacity(); }
  [[nodiscard]] uint32_t ShapedSize() const noexcept { return shaped.Size(); }
  [[nodiscard]] uint32_t ReciprocalSize() const noexcept { return reciprocal.Size(); }

 private:
  void SetMix(float percent) noexcept;
  void Saturate(float* x, uint32_t length) noexcept;
  void SaturateWithoutWork(float* x, uint32_t length) const noexcept;

  // Parameters.
  std::atomic<float> amountDb;
  // Coefficients.
  float drive;
  float mix;  // percent; only the constructor sets it
  float dry;
  float wet;
  // Work arrays: magnitude, then shaped signal; the negated reciprocal term.
  FloatVector shaped;
  FloatVector reciprocal;
};

}  // namespace vorni
