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

/// Relative error bound of ExpKernel for an exact argument: the cubic and
/// higher terms of the series are summed in plain doubles (error below
/// 2^-78.4 of the result), the pair additions add below 2^-79.3, the
/// truncation after the seventh power 2^-83 and the table and reduction
/// constants below 2^-100; 2^-76 leaves a factor two and more.
inline constexpr double expKernelError = 0x1p-76;

/// e^(th + tl) for |th| <= 746 and |tl| <= 2^-40 as a pair in [0.99, 2.01)
/// times a power of two; relative error below expKernelError plus |tl|
/// times 2^-52 (the argument's own error passes straight through).
///
/// th + tl = (128 K + i) ln2/128 + r with |r| <= ln2/256 + 2^-40, so
/// e^(th + tl) = 2^K 2^(i/128) e^r.
inline ScaledDoubleDouble ExpKernel(double th, double tl) noexcept {
  // Nearest integer of th 128/ln2 by the 1.5 * 2^52 shifter (exact for
  // |k| < 2^51; ties to even, either neighbour would do).
  const double kd = th * expInvLn2By128;
  const double kr = (kd + 0x1.8p52) - 0x1.8p52;
  const int k = static_cast<int>(kr);
  // th - kr ln2/128 with the first two parts exact: |k| < 2^17 and they have
  // 35 bits; the first subtraction is exact by Sterbenz's lemma.
  const double a0 = th - kr * expLn2By128[0];
  double a;
  double b;
  TwoSum(a0, -(kr * expLn2By128[1]), a, b);
  b = b + (tl - kr * expLn2By128[2]);
  double rh;
  double rl;
  TwoSum(a, b, rh, rl);
  // e^r - 1 = r + r^2/2 + r^3 (1/6 + r (1/24 + ...)); the first two terms
  // as pairs, the rest (below 2^-28) in doubles.
  double sh;
  double sl;
  TwoSquare(rh, sh, sl);
  sl = sl + 2.0 * (rh * rl);
  const double tail =
      rh * sh *
      (expSeries[0] + rh * (expSeries[1] + rh * (expSeries[2] + rh * (expSeries[3] + rh * expSeries[4]))));
  double u;
  double v;
  FastTwoSum(rh, sh * 0.5, u, v);
  v = ((v + rl) + sl * 0.5) + tail;
  // 2^(i/128) (1 + u + v)
  const int i = k & 127;
  const double th2 = expTable[i][0];
  const double tl2 = expTable[i][1];
  double ph;
  double pl;
  TwoProd(th2, u, ph, pl);
  pl = pl + (th2 * v + tl2 * u);
  double hi;
  double lo;
  FastTwoSum(th2, ph, hi, lo);
  lo = lo + (tl2 + pl);
  ScaledDoubleDouble result;
  FastTwoSum(hi, lo, result.hi, result.lo);
  result.exponent = k >> 7;  // floor(k / 128): arithmetic shift
  return result;
}

}  // namespace vorni::maths
