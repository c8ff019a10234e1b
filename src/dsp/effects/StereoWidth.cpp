// The mix of the three bands back into left and right, in one pass.
#include "dsp/effects/StereoWidth.h"

#include "platform/Dispatch.h"

namespace vorni {

static_assert(std::atomic<float>::is_always_lock_free);

VORNI_DISPATCH
void StereoWidth::Process(const BandSplit& bands, float* left, float* right,
                          uint32_t frameCount) const noexcept {
  const auto sideScale =
      static_cast<float>(static_cast<double>(factor.load(std::memory_order_relaxed)) * 0.5);
  const float* lowLeft = bands.low.Left();
  const float* lowRight = bands.low.Right();
  const float* midLeft = bands.mid.Left();
  const float* midRight = bands.mid.Right();
  const float* highLeft = bands.high.Left();
  const float* highRight = bands.high.Right();
  // One pass over the frames; each sample is computed with the same float
  // operations in the same order as the band-by-band form, so the output is
  // the same to the bit. A side scale of exactly 0 gives a side of +0
  // whatever the bands hold, as a multiply by a constant 0 does in the kit.
  for (uint32_t i = 0; i < frameCount; ++i) {
    const float upper = midLeft[i] + highLeft[i];
    const float mid = (upper + midRight[i]) + highRight[i];
    const float side = (upper - midRight[i]) - highRight[i];
    const float scaledMid = mid * 0.5f;
    const float scaledSide = sideScale == 0.0f ? 0.0f : side * sideScale;
    left[i] = (lowLeft[i] + scaledMid) + scaledSide;
    right[i] = (lowRight[i] + scaledMid) - scaledSide;
  }
}

}  // namespace vorni
