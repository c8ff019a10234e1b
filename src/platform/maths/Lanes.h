// Doubles side by side in vector registers (platform/Vectors.h), for
// PowBlock's lane paths: two in one SSE2 (or NEON) register (F64x2), or
// four in one AVX register (F64x4; PowBlock takes four only in code
// compiled for AVX: elsewhere GCC would split them in halves, to no gain).
// The kernels are templates on T = double or a lane vector: arithmetic written once serves both, each
// lane computing exactly what the scalar form computes. What cannot be
// written once (integer lanes, table look-ups) is overloaded beside each
// kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/Vectors.h"
#include "platform/maths/Bits.h"
#include "platform/maths/DoubleDouble.h"

namespace vorni::maths {

/// The integer that goes with a lane type: int for a double, a vector of
/// int64_t for the lane vectors.
template <class T>
struct LaneInteger {
  using type = int;
};

#if defined(__GNUC__)

template <class V>
concept LaneVector = std::is_same_v<V, F64x2> || std::is_same_v<V, F64x4>;

template <>
struct LaneInteger<F64x2> {
  using type = I64x2;
};
template <>
struct LaneInteger<F64x4> {
  using type = I64x4;
};

template <LaneVector V>
using IntsOf = typename LaneInteger<V>::type;
template <LaneVector V>
using BitsOfLanes = std::conditional_t<std::is_same_v<V, F64x2>, U64x2, U64x4>;

template <LaneVector V>
inline constexpr int laneCount = static_cast<int>(sizeof(V) / sizeof(double));

template <LaneVector V>
VORNI_LANE_INLINE BitsOfLanes<V> BitsOf(V a) noexcept {
  return BitCast<BitsOfLanes<V>>(a);
}

/// The vector of laneValue(0), laneValue(1), ...: built in registers from
/// its elements, where writing lane by lane would go through memory and
/// stall the load that follows.
template <LaneVector V, class LaneValue>
VORNI_LANE_INLINE V LanesFrom(LaneValue laneValue) noexcept {
  return [&]<size_t... lane>(std::index_sequence<lane...>) VORNI_LANE_LAMBDA {
    return V{laneValue(lane)...};
  }(std::make_index_sequence<static_cast<size_t>(laneCount<V>)>{});
}

/// v in every lane.
template <LaneVector V>
VORNI_LANE_INLINE V Broadcast(double v) noexcept {
  return LanesFrom<V>([v](size_t) { return v; });
}

/// |a| in each lane, by clearing the sign bits.
template <LaneVector V>
VORNI_LANE_INLINE V Abs(V a) noexcept {
  return BitCast<V>(BitsOf(a) & magnitudeMask);
}
#endif

}  // namespace vorni::maths
