// Doubles side by side in vector registers (platform/Vectors.h), for
// PowBlock's lane paths: two in one SSE2 (or NEON) register (F64x2), four
// in one AVX register (F64x4) or eight in one AVX-512 register (F64x8;
// PowBlock takes four and eight only in code compiled for AVX and AVX-512:
// elsewhere GCC would split them in parts, to no gain).
// The kernels are templates on T = double or a lane vector: arithmetic written once serves both, each
// lane computing exactly what the scalar form computes. What cannot be
// written once (integer lanes, table look-ups) is overloaded beside each
// kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
concept LaneVector = std::is_same_v<V, F64x2> || std::is_same_v<V, F64x4> || std::is_same_v<V, F64x8>;

template <>
struct LaneInteger<F64x2> {
  using type = I64x2;
};
template <>
struct LaneInteger<F64x4> {
  using type = I64x4;
};
template <>
struct LaneInteger<F64x8> {
  using type = I64x8;
};

template <LaneVector V>
using IntsOf = typename LaneInteger<V>::type;
template <LaneVector V>
using BitsOfLanes = std::conditional_t<std::is_same_v<V, F64x2>, U64x2,
                                       std::conditional_t<std::is_same_v<V, F64x4>, U64x4, U64x8>>;

template <LaneVector V>
inline constexpr int laneCount = static_cast<int>(sizeof(V) / sizeof(double));

template <LaneVector V>
VORNI_LANE_INLINE BitsOfLanes<V> BitsOf(V a) noexcept {
  return BitCast<BitsOfLanes<V>>(a);
}

/// The lanes of a and then those of b, in one vector of twice the width.
template <class Half>
VORNI_LANE_INLINE auto Concatenate(Half a, Half b) noexcept {
  if constexpr (sizeof(Half) == sizeof(F64x2)) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3);
  } else {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}

/// The vector of pair(0), pair(1), ... side by side: each two-lane vector
/// first in one register, then in wider ones.
template <LaneVector V, class Pair>
VORNI_LANE_INLINE V ConcatenatePairs(Pair pair) noexcept {
  if constexpr (laneCount<V> == 2) {
    return pair(0);
  } else if constexpr (laneCount<V> == 4) {
    return Concatenate(pair(0), pair(1));
  } else {
    return Concatenate(Concatenate(pair(0), pair(1)), Concatenate(pair(2), pair(3)));
  }
}

/// v in every lane, by a shuffle of one register: GCC builds a wide vector
/// written out element by element one lane at a time.
template <LaneVector V>
VORNI_LANE_INLINE V Broadcast(double v) noexcept {
  const F64x2 pair = {v, v};
  return ConcatenatePairs<V>([pair](size_t) { return pair; });
}

/// Two doubles side by side in memory per lane (a table's row), as two
/// vectors: first[lane] = row(lane)[0], second[lane] = row(lane)[1]. Each
/// row is loaded whole and the lanes are sorted by shuffles, where writing
/// them one by one into a wide register chains a merge per lane.
template <LaneVector V, class Row>
VORNI_LANE_INLINE void PairsFrom(Row row, V& first, V& second) noexcept {
  const auto load = [&](size_t lane) VORNI_LANE_LAMBDA {
    F64x2 pair;
    std::memcpy(&pair, row(lane), sizeof pair);
    return pair;
  };
  // the even lanes' rows in one vector, the odd lanes' in the other
  const V even = ConcatenatePairs<V>([&](size_t k) VORNI_LANE_LAMBDA { return load(2 * k); });
  const V odd = ConcatenatePairs<V>([&](size_t k) VORNI_LANE_LAMBDA { return load(2 * k + 1); });
  if constexpr (laneCount<V> == 2) {
    first = __builtin_shufflevector(even, odd, 0, 2);
    second = __builtin_shufflevector(even, odd, 1, 3);
  } else if constexpr (laneCount<V> == 4) {
    first = __builtin_shufflevector(even, odd, 0, 4, 2, 6);
    second = __builtin_shufflevector(even, odd, 1, 5, 3, 7);
  } else {
    first = __builtin_shufflevector(even, odd, 0, 8, 2, 10, 4, 12, 6, 14);
    second = __builtin_shufflevector(even, odd, 1, 9, 3, 11, 5, 13, 7, 15);
  }
}

/// Whether the top bit of any lane of v is set: the halves ORed together
/// until two lanes are left, and those tested.
template <class Bits>
VORNI_LANE_INLINE bool AnyTopBit(Bits v) noexcept {
  if constexpr (sizeof(Bits) == 64) {
    return AnyTopBit(__builtin_shufflevector(v, v, 0, 1, 2, 3) | __builtin_shufflevector(v, v, 4, 5, 6, 7));
  } else if constexpr (sizeof(Bits) == 32) {
    return AnyTopBit(__builtin_shufflevector(v, v, 0, 1) | __builtin_shufflevector(v, v, 2, 3));
  } else {
    return ((v[0] | v[1]) >> 63) != 0;
  }
}

/// Small integers (|i| < 2^51) as doubles, exactly: 1.5 * 2^52 + i by its
/// bits, less 1.5 * 2^52. The same doubles a conversion gives, with no
/// lane taken out of the register (and no x87 for 64 bits on i686).
template <LaneVector V>
VORNI_LANE_INLINE V SmallIntegersToDoubles(IntsOf<V> i) noexcept {
  return BitCast<V>(i + BitCast<int64_t>(0x1.8p52)) - 0x1.8p52;
}

/// |a| in each lane, by clearing the sign bits.
template <LaneVector V>
VORNI_LANE_INLINE V Abs(V a) noexcept {
  return BitCast<V>(BitsOf(a) & magnitudeMask);
}
#endif

}  // namespace vorni::maths
