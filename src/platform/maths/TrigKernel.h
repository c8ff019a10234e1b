// The double-double sine and cosine of a reduced argument.
#pragma once

#include "platform/maths/DoubleDouble.h"
#include "platform/maths/Tables.h"

namespace vorni::maths {

/// Relative error bound of SinCosKernel on both results. The worst case is
/// the sine for j >= 1, where the result is at least a/2 >= 2^-9: its low
/// part sums terms up to sin a (cos t - 1) <= 2^-18 of the result, and
/// each of its six roundings costs at most 2^-71; cos t - 1 (two roundings
/// of t^2/2) adds 2^-70 and sin t - t (four roundings of t^3/6) 2^-72.6, in
/// all below 2^-67.9. The cosine (at least 0.7) and the case j = 0 (sin t
/// with t^3/6 at most 2^-20.6 of it) stay below 2^-71. Truncation after t^7
/// and t^6 is below 2^-87. Measured: 2^-69.7 (sine), 2^-70.3 (cosine).
inline constexpr double trigKernelError = 0x1p-67;

struct SinCosPair {
  double sinHi;
  double sinLo;
  double cosHi;
  double cosLo;
};

/// sin r and cos r for r = rh + rl, 0 <= rh <= pi/4 + 2^-40, |rl| <=
/// 2^-52 rh, as unnormalised pairs with relative error below
/// trigKernelError each.
///
/// r = j/256 + t with |t| <= 1/512: sin r = sin a + cos a sin t +
/// sin a (cos t - 1) and cos r = cos a + cos a (cos t - 1) - sin a sin t.
inline SinCosPair SinCosKernel(double rh, double rl) noexcept {
  const int j = static_cast<int>(rh * 256.0 + 0.5);
  const double th = rh - static_cast<double>(j) * 0x1p-8;  // exact (Sterbenz)
  const double t2 = th * th;
  // sin t - t, and cos t - 1 (with the cross term -th rl of -t^2/2)
  const double sinTail = th * t2 * (sinSeries[0] + t2 * (sinSeries[1] + t2 * sinSeries[2]));
  const double cosTail = -0.5 * t2 + ((t2 * t2) * (cosSeries[0] + t2 * cosSeries[1]) - th * rl);
  const double sinLow = rl + sinTail;  // sin t = th + sinLow
  SinCosPair result;
  if (j == 0) {
    result.sinHi = th;
    result.sinLo = sinLow;
    result.cosHi = 1.0;
    result.cosLo = cosTail;
    return result;
  }
  const double sa = trigSinTable[j][0];
  const double sal = trigSinTable[j][1];
  const double ca = trigCosTable[j][0];
  const double cal = trigCosTable[j][1];
  double p;
  double pe;
  TwoProd(ca, th, p, pe);
  FastTwoSum(sa, p, result.sinHi, result.sinLo);  // |sa| >= 1/257 > |p|
  result.sinLo = result.sinLo + (pe + (sal + (ca * sinLow + (sa * cosTail + cal * th))));
  TwoProd(sa, th, p, pe);
  FastTwoSum(ca, -p, result.cosHi, result.cosLo);  // ca >= 0.7 > |p|
  result.cosLo = result.cosLo + (cal + (ca * cosTail - (pe + (sa * sinLow + sal * th))));
  return result;
}

}  // namespace vorni::maths
