// The double-double exponential shared by Exp and Pow.
#pragma once

#include "platform/maths/DoubleDouble.h"
#include "platform/maths/Tables.h"

namespace vorni::maths {

/// (hi + lo) * 2^exponent.
struct ScaledDoubleDouble {
  double hi;
  double lo;
  int exponent;
};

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
inline ScaledDoubleDouble ExpKernel(double th, double tl) noexcept {
  // Nearest integer of th 1024/ln2 by the 1.5 * 2^52 shifter (exact for
  // |k| < 2^51; ties to even, either neighbour would do).
  const double kd = th * expInvLn2By1024;
  const double shifted = kd + 0x1.8p52;
  const double kr = shifted - 0x1.8p52;
  // k from the shifter's bits rather than a conversion: shorter latency
  const int k = static_cast<int>(static_cast<int64_t>(Bits(shifted) - Bits(0x1.8p52)));
  // th - kr ln2/1024 with the first two parts exact (|k| < 2^21, 32-bit
  // parts); the first subtraction is exact by Sterbenz's lemma.
  const double a0 = th - kr * expLn2By1024[0];
  double a;
  double b;
  TwoSum(a0, -(kr * expLn2By1024[1]), a, b);
  b = b + (tl - kr * expLn2By1024[2]);
  // e^(a+b) - 1 = a + q + b (1 + a + q) + ..., q = a^2 (1/2 + a/6 + ...),
  // everything but a below 2^-24 and so in doubles.
  const double a2 = a * a;
  const double q = a2 * ((expSeries[0] + a * expSeries[1]) + a2 * (expSeries[2] + a * expSeries[3]));
  double eh;
  double el;
  FastTwoSum(a, q, eh, el);  // |a| >= q
  const double low = el + (b + b * eh);  // e^b = 1 + b: b e^a - b = b eh
  // 2^(i/1024) (1 + eh + low): the product with eh exact, the rest tiny
  const double* row = expTable[k & 1023];
  double ph;
  double pl;
  TwoProd(row[0], eh, ph, pl);
  ScaledDoubleDouble result;
  FastTwoSum(row[0], ph, result.hi, result.lo);
  result.lo = result.lo + (pl + (row[1] + (row[1] * eh + row[0] * low)));
  result.exponent = k >> 10;  // floor(k / 1024): arithmetic shift
  return result;
}

}  // namespace vorni::maths
