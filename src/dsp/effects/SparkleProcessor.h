// Soft-saturating exciter for the high band.
//
// Every sample becomes dry·x + wet·drive·x / (1 + drive·|x|): small signals
// are amplified by the drive gain, large ones bend towards ±wet, which adds
// harmonics to the treble. At a drive of exactly 1.0 the saturator is
// skipped and the signal passes unchanged. No memory is kept between blocks.
//
// Threads: SetAmount and Process run under the engine's parameter lock;
// GetAmount may be called from any thread at any time.
// Real time: Process allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>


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

  /// Saturates frameCount frames of both channels in place.
  void Process(float* left, float* right, uint32_t frameCount) noexcept;

 private:
  void SetMix(float percent) noexcept;
  void Saturate(float* x, uint32_t sampleCount) const noexcept;

  // Parameters.
  std::atomic<float> amountDb;
  // Coefficients.
  float drive;
  float mix;  // percent; only the constructor sets it
  float dry;
  float wet;
};

}  // namespace vorni
