// Width: the crossover's three bands mixed back into one stereo block, the
// low band as it is and the mid and high bands together as mid ± side,
// with the side scaled by the width factor:
//   M = ((midL + highL) + midR) + highR,   S = ((midL + highL) − midR) − highR,
//   left  = (lowL + M·0.5) + S·(factor·0.5),
//   right = (lowR + M·0.5) − S·(factor·0.5),
// every operation rounded to float in this order. The bass stays centred
// whatever the width, so the low end keeps its weight.
//
// Threads: the engine runs Process without its lock; the factor is a
// relaxed atomic that any thread may set or read.
// Real time: Process allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/filter/Crossover.h"

namespace vorni {

class StereoWidth {
 public:
  /// Factor 1: the mid and high bands keep their own stereo image.
  StereoWidth() noexcept = default;
  StereoWidth(const StereoWidth&) = delete;
  StereoWidth& operator=(const StereoWidth&) = delete;

  /// The side's factor: 0 gives mono above the low band, 1 the original
  /// image, 2 twice its side. Not limited; lock-free.
  void SetFactor(float newFactor) noexcept { factor.store(newFactor, std::memory_order_relaxed); }
  /// The factor exactly as last set; lock-free.
  [[nodiscard]] float GetFactor() const noexcept { return factor.load(std::memory_order_relaxed); }

  /// Writes frameCount frames of left and right from the three bands.
  void Process(const BandSplit& bands, float* left, float* right, uint32_t frameCount) const noexcept;

 private:
  // Parameter: the factor, read once per block.
  std::atomic<float> factor{1.0f};
};

}  // namespace vorni
