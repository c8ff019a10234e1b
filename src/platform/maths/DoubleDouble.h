// Error-free transformations and double-double arithmetic, written for
// targets without fused multiply-add: every product is split exactly with
// Veltkamp's constant and recombined by Dekker's algorithm. Each operation is
// a fixed sequence of IEEE double operations, so every target that rounds
// doubles to nearest (SSE2, never x87) computes the same bits.
#pragma once

#include <cstdint>

#include "platform/Dispatch.h"
#include "platform/maths/Bits.h"

namespace vorni::maths {

/// An unevaluated sum hi + lo with |lo| <= ulp(hi)/2 (after normalising).
struct DoubleDouble {
  double hi;
  double lo;
};

// The error-free transformations below are templates so that the same
// expressions serve plain doubles and the two-lane vectors of PowBlock: T is
// double or a GCC vector of doubles, and each lane computes exactly what the
// scalar form computes.

/// a + b = s + e exactly, for any a, b (Knuth).
template <class T>
VORNI_LANE_INLINE void TwoSum(T a, T b, T& s, T& e) noexcept {
  s = a + b;
  const T bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

/// a + b = s + e exactly, provided |a| >= |b| or a == 0 (Dekker).
template <class T>
VORNI_LANE_INLINE void FastTwoSum(T a, T b, T& s, T& e) noexcept {
  s = a + b;
  e = b - (s - a);
}

/// a = hi + lo with hi holding the upper 26 bits (Veltkamp); exact when
/// |a| < 2^995, so callers keep their operands in that range.
template <class T>
VORNI_LANE_INLINE void Split(T a, T& hi, T& lo) noexcept {
  const T t = 134217729.0 * a;  // 2^27 + 1
  hi = t - (t - a);
  lo = a - hi;
}

/// TwoProd with b already split into bh + bl.
template <class T>
VORNI_LANE_INLINE void TwoProdSplit(T a, T bh, T bl, T& p, T& e) noexcept {
  p = a * (bh + bl);
  T ah;
  T al;
  Split(a, ah, al);
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

/// a * b = p + e exactly when no intermediate underflows or overflows
/// (Dekker): |a|, |b| < 2^995 and |a b| well above 2^-969.
template <class T>
VORNI_LANE_INLINE void TwoProd(T a, T b, T& p, T& e) noexcept {
  T bh;
  T bl;
  Split(b, bh, bl);
  TwoProdSplit(a, bh, bl, p, e);  // bh + bl is b exactly
}

/// a * a = p + e exactly (same conditions as TwoProd).
template <class T>
VORNI_LANE_INLINE void TwoSquare(T a, T& p, T& e) noexcept {
  p = a * a;
  T ah;
  T al;
  Split(a, ah, al);
  e = ((ah * ah - p) + 2.0 * (ah * al)) + al * al;
}

/// Normalised sum of two double-doubles; relative error about 2^-103 unless
/// the operands cancel almost completely.
inline DoubleDouble Add(DoubleDouble a, DoubleDouble b) noexcept {
  double s;
  double e;
  TwoSum(a.hi, b.hi, s, e);
  double t;
  double f;
  TwoSum(a.lo, b.lo, t, f);
  e = e + t;
  double s2;
  double e2;
  FastTwoSum(s, e, s2, e2);
  e2 = e2 + f;
  DoubleDouble r;
  FastTwoSum(s2, e2, r.hi, r.lo);
  return r;
}

/// Normalised product of two double-doubles; relative error below 2^-102.
inline DoubleDouble Mul(DoubleDouble a, DoubleDouble b) noexcept {
  double p;
  double e;
  TwoProd(a.hi, b.hi, p, e);
  e = e + (a.hi * b.lo + a.lo * b.hi);
  DoubleDouble r;
  FastTwoSum(p, e, r.hi, r.lo);
  return r;
}

/// Double-double times a double.
inline DoubleDouble Mul(DoubleDouble a, double b) noexcept {
  double p;
  double e;
  TwoProd(a.hi, b, p, e);
  e = e + a.lo * b;
  DoubleDouble r;
  FastTwoSum(p, e, r.hi, r.lo);
  return r;
}

/// Normalised quotient a / b of two double-doubles (one correction step of
/// the double quotient); relative error below 2^-100.
inline DoubleDouble Div(DoubleDouble a, DoubleDouble b) noexcept {
  const double q1 = a.hi / b.hi;
  // remainder a - q1 b, with q1 b exact as a pair
  double p;
  double e;
  TwoProd(q1, b.hi, p, e);
  double s;
  double f;
  TwoSum(a.hi, -p, s, f);
  f = f - e;
  f = f + a.lo;
  f = f - q1 * b.lo;
  const double q2 = (s + f) / b.hi;
  DoubleDouble r;
  FastTwoSum(q1, q2, r.hi, r.lo);
  return r;
}

/// -a, part by part (exact).
inline DoubleDouble Neg(DoubleDouble a) noexcept { return {-a.hi, -a.lo}; }

/// Quotient a / b to the full double-double width: three double quotients,
/// each of the remainder the previous ones left, the remainders formed with
/// Mul and Add. Slower than Div, but every digit a verdict of |a / b| < 1
/// needs near 1 is there.
inline DoubleDouble DivRefined(DoubleDouble a, DoubleDouble b) noexcept {
  const double q1 = a.hi / b.hi;
  DoubleDouble r = Add(a, Neg(Mul(b, DoubleDouble{q1, 0.0})));
  const double q2 = r.hi / b.hi;
  r = Add(r, Neg(Mul(b, DoubleDouble{q2, 0.0})));
  const double q3 = r.hi / b.hi;
  DoubleDouble q;
  FastTwoSum(q1, q2, q.hi, q.lo);
  return Add(q, DoubleDouble{q3, 0.0});
}

/// 2^k for -1022 <= k <= 1023, built from its bits.
inline double Pow2(int k) noexcept {
  return FromBits(PowerOfTwoBits(k));
}

/// v as a double, exactly, for v < 2^54, built from bits: a plain
/// conversion of a 64-bit integer would be an x87 instruction on i686.
inline double ExactFromUint64(uint64_t v) noexcept {
  const double high = FromBits(PowerOfTwoBits(52) | (v >> 27)) - 0x1p52;
  const double low = FromBits(PowerOfTwoBits(52) | (v & 0x7ffffffULL)) - 0x1p52;
  return high * 0x1p27 + low;
}

/// Sign of the exact sum of n doubles, by Shewchuk's growing expansion:
/// TwoSum keeps every bit, so the components stay non-overlapping and the
/// largest non-zero one, the last, carries the sign of the sum. scratch
/// holds n doubles. 1 or −1, 0 for an exact zero, 2 when the sum has no
/// sign (a term is not finite, or the sum overflowed).
inline int ExactSumSign(const double* terms, int n, double* scratch) noexcept {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    double q = terms[i];
    int kept = 0;
    for (int j = 0; j < m; ++j) {
      double h;
      TwoSum(q, scratch[j], q, h);
      if (h != 0.0) scratch[kept++] = h;
    }
    if (q != 0.0) scratch[kept++] = q;
    m = kept;
  }
  if (m == 0) return 0;
  const double top = scratch[m - 1];
  if (!(top - top == 0.0)) return 2;
  return top > 0.0 ? 1 : -1;
}

/// |x| by clearing the sign bit.
inline double Abs(double x) noexcept { return FromBits(Magnitude(Bits(x))); }

/// x with the sign of s.
inline double CopySign(double x, double s) noexcept {
  return FromBits(Magnitude(Bits(x)) | (Bits(s) & signBit));
}

/// Ziv's rounding test: hi + lo approximates f with |hi + lo - f| <= eps |hi|.
/// When both ends of that interval round to the same double, that double is
/// the correctly rounded f (rounding is monotonic) and goes to result. The
/// ends are computed with two roundings, which eps must cover (callers add
/// 2^-100 or more of slack).
[[nodiscard]] inline bool RoundsSurely(double hi, double lo, double eps, double& result) noexcept {
  const double e = eps * Abs(hi);
  const double up = hi + (lo + e);
  const double down = hi + (lo - e);
  if (up != down) return false;
  result = up;
  return true;
}

/// x * 2^k for any int k, exact whenever the result is a normal double (or
/// overflows to infinity when the result is at least 2^1024).
inline double ScaleNormal(double x, int k) noexcept {
  while (k > 1023) {
    x = x * 0x1p1023;
    k -= 1023;
  }
  while (k < -1022) {
    x = x * 0x1p-1022;
    k += 1022;
  }
  return x * Pow2(k);
}

}  // namespace vorni::maths
