// The mix of the three bands back into left and right, in one pass.
#include "dsp/effects/StereoWidth.h"

#include <cstring>

#include "platform/Dispatch.h"
#include "platform/Vectors.h"

namespace vorni {

static_assert(std::atomic<float>::is_always_lock_free);

namespace {

// One frame, or four side by side in lanes: the same float operations in
// the same order on each. Without a side (keepSide false) the side is +0
// whatever the bands hold, as a multiply by a constant 0 gives in the kit.
template <class T>
inline void Mix(T lowLeft, T lowRight, T midLeft, T midRight, T highLeft, T highRight, float sideScale,
                bool keepSide, T& left, T& right) noexcept {
  const T upper = midLeft + highLeft;
  const T mid = (upper + midRight) + highRight;
  const T side = (upper - midRight) - highRight;
  const T scaledMid = mid * 0.5f;
  const T scaledSide = keepSide ? side * sideScale : T{};
  left = (lowLeft + scaledMid) + scaledSide;
  right = (lowRight + scaledMid) - scaledSide;
}

#if defined(__GNUC__)
inline F32x4 Load(const float* p) noexcept {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#endif

}  // namespace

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
  // One pass over the frames, four at a time in lanes: the compiler left
  // the plain loop one frame at a time. Each sample is computed with the same float operations in the
  // same order as the band-by-band form, so the output is the same to the
  // bit.
  const bool keepSide = !(sideScale == 0.0f);
  uint32_t i = 0;
#if defined(__GNUC__)
  for (; i + 4 <= frameCount; i += 4) {
    F32x4 l;
    F32x4 r;
    Mix(Load(lowLeft + i), Load(lowRight + i), Load(midLeft + i), Load(midRight + i), Load(highLeft + i),
        Load(highRight + i), sideScale, keepSide, l, r);
    std::memcpy(left + i, &l, sizeof l);
    std::memcpy(right + i, &r, sizeof r);
  }
#endif
  for (; i < frameCount; ++i)
    Mix(lowLeft[i], lowRight[i], midLeft[i], midRight[i], highLeft[i], highRight[i], sideScale, keepSide, left[i],
        right[i]);
}

}  // namespace vorni
