// sin, cos and tan, correctly rounded for every finite argument. The
// argument is reduced by pi/2 (Cody and Waite's four-part constant below
// 2^20, Payne and Hanek's reduction with the bits of 2/pi above), the
// double-double kernels of TrigKernel.h give the sine and cosine of the
// remainder, and Ziv's rounding test decides; the test's failures go to
// the 320-bit arithmetic of MultiPrecision.h.
#include <bit>
#include <limits>

#include "platform/Maths.h"
#include "platform/maths/Accurate.h"
#include "platform/maths/DoubleDouble.h"
#include "platform/maths/MultiPrecision.h"
#include "platform/maths/Tables.h"
#include "platform/maths/TrigKernel.h"

namespace vorni {

namespace maths {

namespace {

constexpr double quarterPi = 0x1.921fb54442d18p-1;  // below pi/4

// Payne and Hanek's reduction: |x| = (q + f) pi/2 exactly up to 2^-390,
// with |f| <= 1/2; returns f pi/2 with about 300 correct bits (at least
// 320 - 62 even when f is as small as any double makes it) and q mod 4.
//
// |x| = M 2^E with M < 2^53; the bits of 2/pi from word j0 on, where j0 is
// the first word whose product with |x| is not a multiple of 4, are taken 15
// words at a time: P = M * words[j0 .. j0 + 14] holds |x| 2/pi mod 4 with
// its binary point B bits above the bottom.
Mp ReduceHalfPi(double ax, int& quadrant) noexcept {
  const uint64_t bits = Bits(ax);
  const int biased = BiasedExponent(bits);
  const uint64_t m = Fraction(bits) | implicitBit;
  const int e = biased - (exponentBias + fractionBits);
  const int j0 = e >= 2 ? (e - 2) / 32 : 0;
  constexpr int windowWords = 15;
  constexpr int productWords = windowWords + 2;
  uint32_t p[productWords] = {};  // most significant first
  const uint32_t mLow = static_cast<uint32_t>(m);
  const uint32_t mHigh = static_cast<uint32_t>(m >> 32);
  uint64_t carry = 0;
  uint64_t carryHigh = 0;
  // p = m * window, one pass per half of m
  for (int i = windowWords - 1; i >= 0; --i) {
    const uint64_t t = static_cast<uint64_t>(twoOverPiWords[j0 + i]) * mLow + carry;
    p[i + 2] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  p[1] = static_cast<uint32_t>(carry);
  for (int i = windowWords - 1; i >= 0; --i) {
    const uint64_t t = static_cast<uint64_t>(twoOverPiWords[j0 + i]) * mHigh + p[i + 1] + carryHigh;
    p[i + 1] = static_cast<uint32_t>(t);
    carryHigh = t >> 32;
  }
  p[0] = static_cast<uint32_t>(carryHigh);
  // binary point B bits above the bottom of p
  const int pointBits = 32 * (j0 + windowWords) - e;
  auto bit = [&p](int fromBottom) -> uint32_t {
    const int word = productWords - 1 - fromBottom / 32;
    return (p[word] >> (fromBottom % 32)) & 1u;
  };
  int q = static_cast<int>(bit(pointBits) | (bit(pointBits + 1) << 1));
  // the fraction (the bits below the point), shifted to the top
  uint32_t f[productWords] = {};
  const int shift = 32 * productWords - pointBits;
  const int wordShift = shift / 32;
  const int bitShift = shift % 32;
  for (int i = 0; i + wordShift < productWords; ++i) {
    uint32_t w = bitShift == 0 ? p[i + wordShift] : (p[i + wordShift] << bitShift);
    if (bitShift != 0 && i + wordShift + 1 < productWords) w |= p[i + wordShift + 1] >> (32 - bitShift);
    f[i] = w;
  }
  constexpr int fractionWords = productWords;
  bool negative = false;
  if ((f[0] >> 31) != 0) {
    // f >= 1/2: take f - 1, that is minus the two's complement of f
    negative = true;
    q += 1;
    uint64_t borrow = 0;
    for (int i = fractionWords - 1; i >= 0; --i) {
      const uint64_t t = 0 - static_cast<uint64_t>(f[i]) - borrow;
      f[i] = static_cast<uint32_t>(t);
      borrow = (t >> 32) != 0 ? 1 : 0;
    }
  }
  quadrant = q & 3;
  // normalise and keep the top mpLimbs words
  int first = 0;
  while (first < fractionWords && f[first] == 0) ++first;
  Mp r;
  if (first == fractionWords) return r;  // |x| is never a multiple of pi/2
  const int lead = std::countl_zero(f[first]);
  for (int i = 0; i < mpLimbs; ++i) {
    const int from = first + i;
    uint32_t w = 0;
    if (from < fractionWords) {
      w = lead == 0 ? f[from] : (f[from] << lead);
      if (lead != 0 && from + 1 < fractionWords) w |= f[from + 1] >> (32 - lead);
    }
    r.limb[i] = w;
  }
  r.exponent = -(32 * first + lead);
  r.negative = negative;
  return MpMul(r, MpFromLimbs(mpHalfPiLimbs, mpHalfPiExponent));
}

// Top 106 bits of a as a pair (truncated: relative error below 2^-105).
DoubleDouble MpToPair(const Mp& a) noexcept {
  if (MpIsZero(a)) return DoubleDouble{0.0, 0.0};
  const uint64_t top = (static_cast<uint64_t>(a.limb[0]) << 32) | a.limb[1];
  const uint64_t next = (static_cast<uint64_t>(a.limb[2]) << 32) | a.limb[3];
  const double hi = ExactFromUint64(top >> 11) * 0x1p-53;
  const uint64_t rest = ((top & 0x7ffULL) << 42) | (next >> 22);  // 53 bits
  const double lo = ExactFromUint64(rest) * 0x1p-106;
  const double sign = a.negative ? -1.0 : 1.0;
  return DoubleDouble{sign * ScaleNormal(hi, a.exponent), sign * ScaleNormal(lo, a.exponent)};
}

// The reduced argument of the fast path: |x| = k pi/2 + r, with r as a pair
// and a bound on its absolute error.
struct Reduced {
  double hi;
  double lo;
  double error;
  int quadrant;
};

Reduced Reduce(double ax) noexcept {
  Reduced r{};
  if (ax <= quarterPi) {
    r.hi = ax;
    return r;
  }
  if (ax < 0x1p20) {
    // Cody and Waite: pi/2 in four parts, the first three of 33 bits, so
    // that k times them is exact (k < 2^20); the first subtraction is exact
    // by Sterbenz's lemma.
    const double kd = ax * trigInvHalfPi;
    const double kr = (kd + 0x1.8p52) - 0x1.8p52;
    const double a0 = ax - kr * trigHalfPi4[0];
    double a;
    double b;
    TwoSum(a0, -(kr * trigHalfPi4[1]), a, b);
    double s;
    double e;
    TwoSum(a, -(kr * trigHalfPi4[2]), s, e);
    e = e + (b - kr * trigHalfPi4[3]);
    TwoSum(s, e, r.hi, r.lo);
    // pi/2 beyond the four parts and the last product: 2^-135; the sums:
    // 2^-104 of r
    r.error = 0x1p-130 + 0x1p-103 * Abs(r.hi);
    r.quadrant = static_cast<int>(kr) & 3;
    return r;
  }
  const Mp reduced = ReduceHalfPi(ax, r.quadrant);
  const DoubleDouble pair = MpToPair(reduced);
  r.hi = pair.hi;
  r.lo = pair.lo;
  r.error = 0x1p-102 * Abs(r.hi);
  return r;
}

// sin x, cos x or tan x of |x| by the accurate path; which = 0, 1, 2.
double TrigAccurate(double ax, int which) noexcept {
  int quadrant = 0;
  Mp r = ax <= quarterPi ? MpFromDouble(ax) : ReduceHalfPi(ax, quadrant);
  Mp s;
  Mp c;
  MpSinCos(r, s, c);
  Mp result;
  if (which == 2) {
    result = (quadrant & 1) == 0 ? MpMul(s, MpReciprocal(c)) : MpNeg(MpMul(c, MpReciprocal(s)));
  } else {
    const int turn = (quadrant + (which == 1 ? 1 : 0)) & 3;
    // sin(r + turn pi/2)
    switch (turn) {
      case 0: result = s; break;
      case 1: result = c; break;
      case 2: result = MpNeg(s); break;
      default: result = MpNeg(c); break;
    }
  }
  bool nearMidpoint;
  return MpRound(result, nearMidpoint);
}

// Fast path of all three: false when the rounding test cannot decide.
bool TrigFast(double ax, int which, double& result) noexcept {
  const Reduced r = Reduce(ax);
  const bool negativeR = r.hi < 0.0;
  const double rh = negativeR ? -r.hi : r.hi;
  const double rl = negativeR ? -r.lo : r.lo;
  const SinCosPair sc = SinCosKernel(rh, rl);
  // sensitivity to the reduction: cot r and tan r times its error, both
  // below 1/|r| for |r| <= pi/4 (tan: 2/|r|)
  const double reduction = rh > 0.0 ? r.error / rh : 0.0;
  double hi;
  double lo;
  double eps;
  if (which == 2) {
    // the quotient's correction step needs normalised pairs
    DoubleDouble sine;
    DoubleDouble cosine;
    FastTwoSum(sc.sinHi, sc.sinLo, sine.hi, sine.lo);
    FastTwoSum(sc.cosHi, sc.cosLo, cosine.hi, cosine.lo);
    DoubleDouble t;
    if ((r.quadrant & 1) == 0) {
      t = Div(sine, cosine);
    } else {
      t = Div(cosine, sine);
      t.hi = -t.hi;
      t.lo = -t.lo;
    }
    if (negativeR) {
      t.hi = -t.hi;
      t.lo = -t.lo;
    }
    hi = t.hi;
    lo = t.lo;
    eps = 2.0 * trigKernelError + 2.0 * reduction + 0x1p-98;
  } else {
    const int turn = (r.quadrant + (which == 1 ? 1 : 0)) & 3;
    const bool useCos = (turn & 1) != 0;
    hi = useCos ? sc.cosHi : sc.sinHi;
    lo = useCos ? sc.cosLo : sc.sinLo;
    bool flip = turn >= 2;
    if (!useCos && negativeR) flip = !flip;  // sin(-r) = -sin r
    if (flip) {
      hi = -hi;
      lo = -lo;
    }
    eps = trigKernelError + reduction + 0x1p-100;
  }
  return RoundsSurely(hi, lo, eps, result);
}

// sin, cos or tan of any x; which = 0, 1, 2.
double Trig(double x, int which) noexcept {
  const double ax = Abs(x);
  if (!(ax < std::numeric_limits<double>::infinity())) return x - x;  // NaN for NaN and infinities
  // Below 2^-27 the cubic term is under a quarter ulp: sin and tan round
  // to x itself (subnormals included), cos to 1.
  if (ax < 0x1p-27) return which == 1 ? 1.0 : x;
  double result;
  if (!TrigFast(ax, which, result)) result = TrigAccurate(ax, which);
  return which != 1 && IsNegativeBits(Bits(x)) ? -result : result;
}

}  // namespace

double SinAccurate(double x) noexcept {
  const double r = TrigAccurate(Abs(x), 0);
  return IsNegativeBits(Bits(x)) ? -r : r;
}
double CosAccurate(double x) noexcept { return TrigAccurate(Abs(x), 1); }
double TanAccurate(double x) noexcept {
  const double r = TrigAccurate(Abs(x), 2);
  return IsNegativeBits(Bits(x)) ? -r : r;
}

}  // namespace maths

double Sin(double x) noexcept { return maths::Trig(x, 0); }
double Cos(double x) noexcept { return maths::Trig(x, 1); }
double Tan(double x) noexcept { return maths::Trig(x, 2); }

}  // namespace vorni
