// The IIR recurrences, each written once, as a template on its lane type:
// double for one filter, F64x2 or F64x4 (platform/Vectors.h) for filters
// side by side in vector lanes. Every lane computes what the scalar step
// computes: the transposed direct form II in its defining order, each
// product rounded, then the sums left to right (no contraction: the engine
// is built with -ffp-contract=off). A tap is a double, the same in every
// lane, or a vector of the lane type, a tap per lane. The schedules (a
// block, two channels, a cascade on a diagonal, two filters in one
// register) only arrange calls to these steps.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/Dispatch.h"
#include "platform/maths/Lanes.h"

// A step instantiated on four lanes is compiled first for the including
// file's target: where that lacks AVX, GCC warns, at the end of that file,
// that such a function would pass its vectors differently if it were ever
// called. None is: the steps are always inlined, and the four-lane ones
// only into functions compiled for AVX. The warning is off for the rest
// of the including file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace vorni::iir {

/// One second-order section's taps, divided by its a0.
template <class Tap>
struct SectionTaps {
  Tap b0, b1, b2, a1, a2;
};

/// v as a tap: itself, or in every lane.
template <class Tap>
VORNI_LANE_INLINE Tap TapOf(double v) noexcept {
  if constexpr (std::is_same_v<Tap, double>)
    return v;
  else
    return maths::Broadcast<Tap>(v);
}

/// The section's taps from the state's layout: b0 b1 b2 at b, a1 a2 at a.
template <class Tap = double>
VORNI_LANE_INLINE SectionTaps<Tap> SectionTapsAt(const double* b, const double* a) noexcept {
  return {TapOf<Tap>(b[0]), TapOf<Tap>(b[1]), TapOf<Tap>(b[2]), TapOf<Tap>(a[0]), TapOf<Tap>(a[1])};
}

/// One second-order section on one sample x, delay line (d0, d1):
///   y = b0 x + d0;  d0 = b1 x + d1 - a1 y;  d1 = b2 x - a2 y.
template <class T, class Tap>
VORNI_LANE_INLINE T SectionStep(const SectionTaps<Tap>& t, T x, T& d0, T& d1) noexcept {
  const T y = t.b0 * x + d0;
  d0 = t.b1 * x + d1 - t.a1 * y;
  d1 = t.b2 * x - t.a2 * y;
  return y;
}

/// One direct form of order n >= 1 on one sample x, taps b[0..n] and
/// a[1..n] (a[0] unread), delay line d[0..n-1]:
///   y = b0 x + d[0];  d[k] = b[k+1] x + d[k+1] - a[k+1] y;  d[n-1] = b[n] x - a[n] y.
/// With n a constant the loop unrolls, and a local array d stays in
/// registers.
template <class T, class Tap, class Delay>
VORNI_LANE_INLINE T DirectFormStep(const Tap* b, const Tap* a, Delay d, int32_t n, T x) noexcept {
  const T y = b[0] * x + d[0];
  for (int32_t k = 0; k < n - 1; ++k) d[k] = b[k + 1] * x + d[k + 1] - a[k + 1] * y;
  d[n - 1] = b[n] * x - a[n] * y;
  return y;
}

}  // namespace vorni::iir
