// The double-double exponential shared by Exp and Pow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/maths/DoubleDouble.h"
#include "platform/maths/Lanes.h"
#include "platform/maths/Tables.h"

namespace vorni::maths {

/// (hi + lo) * 2^exponent, in each lane of T.
template <class T>
struct ScaledPair {
  T hi;
  T lo;
  typename LaneInteger<T>::type exponent;
};
using ScaledDoubleDouble = ScaledPair<double>;

/// The integer k of the 1.5 * 2^52 shifter's sum, from its bits rather
/// than a conversion: shorter latency, and no x87 for 64 bits on i686.
inline int ShifterInteger(double shifted) noexcept {
  return static_cast<int>(static_cast<int64_t>(Bits(shifted) - Bits(0x1.8p52)));
}

/// 2^(i/1024) as a pair, i = k mod 1024.
inline void ExpTableEntry(int k, double& value, double& low) noexcept {
  const double* row = expTable[k & 1023];
  value = row[0];
  low = row[1];
}

#if defined(__GNUC__)
template <LaneVector V>
VORNI_LANE_INLINE IntsOf<V> ShifterInteger(V shifted) noexcept {
  return BitCast<IntsOf<V>>(shifted) - BitCast<int64_t>(0x1.8p52);
}

template <LaneVector V>
VORNI_LANE_INLINE void ExpTableEntry(IntsOf<V> k, V& value, V& low) noexcept {
  const IntsOf<V> slot = k & 1023;
  PairsFrom<V>([&](size_t lane) { return expTable[slot[lane]]; }, value, low);
}
#endif

/// Relative error bound of ExpKernel for an exact argument: q = a^2/2 + ...
/// (below 2^-24) is evaluated in doubles with three roundings, below
/// 2^-75.4 of the result; everything else is below 2^-100 (truncation after
/// the fifth power 2^-78.5 of q's size is already counted in q's terms: it
/// is 2^-78.5 absolute). 2^-74 keeps a margin of about 1.4.
inline constexpr double expKernelError = 0x1p-74;

/// e^(th + tl) for |th| <= 746 and |tl| <= 2^-40 as an unnormalised pair in
/// [0.99, 2.01) times a power of two; relative error below expKernelError
/// (the argument's own error passes straight through).
///
/// th + tl = (1024 K + i) ln2/1024 + a + b with |a| <= ln2/2048 and b tiny,
/// so e^(th + tl) = 2^K 2^(i/1024) e^a e^b.
template <class T>
VORNI_LANE_INLINE ScaledPair<T> ExpKernel(T th, T tl) noexcept {
  // Nearest integer of th 1024/ln2 by the 1.5 * 2^52 shifter (exact for
  // |k| < 2^51; ties to even, either neighbour would do).
  const T kd = th * expInvLn2By1024;
  const T shifted = kd + 0x1.8p52;
  const T kr = shifted - 0x1.8p52;
  const typename LaneInteger<T>::type k = ShifterInteger(shifted);
  // th - kr ln2/1024 with the first two parts exact (|k| < 2^21, 32-bit
  // parts); the first subtraction is exact by Sterbenz's lemma.
  const T a0 = th - kr * expLn2By1024[0];
  T a;
  T b;
  TwoSum(a0, -(kr * expLn2By1024[1]), a, b);
  b = b + (tl - kr * expLn2By1024[2]);
  // e^(a+b) - 1 = a + q + b (1 + a + q) + ..., q = a^2 (1/2 + a/6 + ...),
  // everything but a below 2^-24 and so in doubles.
  const T a2 = a * a;
  const T q = a2 * ((expSeries[0] + a * expSeries[1]) + a2 * (expSeries[2] + a * expSeries[3]));
  T eh;
  T el;
  FastTwoSum(a, q, eh, el);  // |a| >= q
  const T low = el + (b + b * eh);  // e^b = 1 + b: b e^a - b = b eh
  // 2^(i/1024) (1 + eh + low): the product with eh exact, the rest tiny
  T table;
  T tableLow;
  ExpTableEntry(k, table, tableLow);
  T ph;
  T pl;
  TwoProd(table, eh, ph, pl);
  ScaledPair<T> result;
  FastTwoSum(table, ph, result.hi, result.lo);
  result.lo = result.lo + (pl + (tableLow + (tableLow * eh + table * low)));
  result.exponent = k >> 10;  // floor(k / 1024): arithmetic shift
  return result;
}

}  // namespace vorni::maths
