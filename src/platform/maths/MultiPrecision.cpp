// The 320-bit arithmetic of MultiPrecision.h on sign, exponent and ten
// 32-bit limbs, every operation truncating. e^a goes by a = k ln2 + r, the
// series at r/2^8 and eight squarings; sine and cosine by their series at
// a/2^8 and eight doublings; MpRound rounds to the nearest double, taking a
// value within the arithmetic's error of a midpoint as the midpoint itself.
#include "platform/maths/MultiPrecision.h"

#include <bit>
#include <limits>

#include "platform/maths/DoubleDouble.h"
#include "platform/maths/Tables.h"

namespace vorni::maths {

namespace {

// Working width of additions: two guard limbs keep every bit that a
// cancellation of the leading bits can bring up.
constexpr int wideLimbs = mpLimbs + 2;

// dst[0..n) = src[0..n) shifted towards the less significant end by s bits
// (bits shifted out are dropped).
void ShiftRight(const uint32_t* src, uint32_t* dst, int n, int s) noexcept {
  const int limbShift = s / 32;
  const int bitShift = s % 32;
  for (int i = n - 1; i >= 0; --i) {
    const int from = i - limbShift;
    uint32_t v = 0;
    if (from >= 0) {
      v = bitShift == 0 ? src[from] : (src[from] >> bitShift);
      if (bitShift != 0 && from >= 1) v |= src[from - 1] << (32 - bitShift);
    }
    dst[i] = v;
  }
}

// Shifts w[0..n) left until the top bit of w[0] is set and returns the shift;
// -1 when w is zero.
int NormaliseLeft(uint32_t* w, int n) noexcept {
  int first = 0;
  while (first < n && w[first] == 0) ++first;
  if (first == n) return -1;
  const int bits = std::countl_zero(w[first]);
  const int shift = 32 * first + bits;
  if (shift == 0) return 0;
  for (int i = 0; i < n; ++i) {
    const int from = i + first;
    uint32_t v = 0;
    if (from < n) {
      v = bits == 0 ? w[from] : (w[from] << bits);
      if (bits != 0 && from + 1 < n) v |= w[from + 1] >> (32 - bits);
    }
    w[i] = v;
  }
  return shift;
}

// Magnitude comparison of two nonzero normalised numbers.
int CompareMagnitude(const Mp& a, const Mp& b) noexcept {
  if (a.exponent != b.exponent) return a.exponent > b.exponent ? 1 : -1;
  for (int i = 0; i < mpLimbs; ++i) {
    if (a.limb[i] != b.limb[i]) return a.limb[i] > b.limb[i] ? 1 : -1;
  }
  return 0;
}

// |a| + |b| or |a| - |b| with |a| >= |b|, result carrying a's sign.
Mp AddMagnitudes(const Mp& a, const Mp& b, bool subtract) noexcept {
  uint32_t x[wideLimbs] = {};
  uint32_t y[wideLimbs] = {};
  uint32_t bWide[wideLimbs] = {};
  for (int i = 0; i < mpLimbs; ++i) {
    x[i] = a.limb[i];
    bWide[i] = b.limb[i];
  }
  const int shift = a.exponent - b.exponent;
  if (shift < 32 * wideLimbs) ShiftRight(bWide, y, wideLimbs, shift);
  Mp r;
  r.negative = a.negative;
  r.exponent = a.exponent;
  if (!subtract) {
    uint64_t carry = 0;
    for (int i = wideLimbs - 1; i >= 0; --i) {
      const uint64_t t = static_cast<uint64_t>(x[i]) + y[i] + carry;
      x[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) {
      uint32_t shifted[wideLimbs];
      ShiftRight(x, shifted, wideLimbs, 1);
      shifted[0] |= 0x80000000u;
      for (int i = 0; i < wideLimbs; ++i) x[i] = shifted[i];
      r.exponent += 1;
    }
  } else {
    uint64_t borrow = 0;
    for (int i = wideLimbs - 1; i >= 0; --i) {
      const uint64_t t = static_cast<uint64_t>(x[i]) - y[i] - borrow;
      x[i] = static_cast<uint32_t>(t);
      borrow = (t >> 32) != 0 ? 1 : 0;
    }
    const int shift2 = NormaliseLeft(x, wideLimbs);
    if (shift2 < 0) return Mp{};
    r.exponent -= shift2;
  }
  for (int i = 0; i < mpLimbs; ++i) r.limb[i] = x[i];
  return r;
}

Mp One() noexcept { return MpFromDouble(1.0); }

constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace

bool MpIsZero(const Mp& a) noexcept { return a.limb[0] == 0; }

Mp MpFromDouble(double x) noexcept {
  Mp r;
  const uint64_t bits = Bits(x);
  r.negative = IsNegativeBits(bits);
  const int biased = BiasedExponent(bits);
  uint64_t m = Fraction(bits);
  // value = m 2^e with m an integer: subnormals share the exponent of the
  // smallest normal binade
  int e = 1 - (exponentBias + fractionBits);
  if (biased != 0) {
    m |= implicitBit;
    e = biased - (exponentBias + fractionBits);
  }
  if (m == 0) return Mp{};
  const int lz = std::countl_zero(m);
  m <<= lz;
  r.exponent = e + 64 - lz;
  r.limb[0] = static_cast<uint32_t>(m >> 32);
  r.limb[1] = static_cast<uint32_t>(m);
  return r;
}

Mp MpFromLimbs(const uint32_t* limbs, int exponent) noexcept {
  Mp r;
  r.exponent = exponent;
  for (int i = 0; i < mpLimbs; ++i) r.limb[i] = limbs[i];
  return r;
}

Mp MpNeg(Mp a) noexcept {
  if (!MpIsZero(a)) a.negative = !a.negative;
  return a;
}

Mp MpAdd(const Mp& a, const Mp& b) noexcept {
  if (MpIsZero(a)) return b;
  if (MpIsZero(b)) return a;
  const bool subtract = a.negative != b.negative;
  if (CompareMagnitude(a, b) >= 0) return AddMagnitudes(a, b, subtract);
  return AddMagnitudes(b, a, subtract);
}

Mp MpSub(const Mp& a, const Mp& b) noexcept { return MpAdd(a, MpNeg(b)); }

Mp MpMul(const Mp& a, const Mp& b) noexcept {
  if (MpIsZero(a) || MpIsZero(b)) return Mp{};
  uint32_t w[2 * mpLimbs] = {};
  for (int i = mpLimbs - 1; i >= 0; --i) {
    uint64_t carry = 0;
    for (int j = mpLimbs - 1; j >= 0; --j) {
      const uint64_t t = static_cast<uint64_t>(a.limb[i]) * b.limb[j] + w[i + j + 1] + carry;
      w[i + j + 1] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    w[i] = static_cast<uint32_t>(carry);
  }
  Mp r;
  r.negative = a.negative != b.negative;
  r.exponent = a.exponent + b.exponent;
  const int shift = NormaliseLeft(w, 2 * mpLimbs);  // 0 or 1
  r.exponent -= shift;
  for (int i = 0; i < mpLimbs; ++i) r.limb[i] = w[i];
  return r;
}

Mp MpMulSmall(const Mp& a, uint32_t k) noexcept {
  if (MpIsZero(a) || k == 0) return Mp{};
  uint32_t w[mpLimbs + 1] = {};
  uint64_t carry = 0;
  for (int i = mpLimbs - 1; i >= 0; --i) {
    const uint64_t t = static_cast<uint64_t>(a.limb[i]) * k + carry;
    w[i + 1] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  w[0] = static_cast<uint32_t>(carry);
  Mp r;
  r.negative = a.negative;
  r.exponent = a.exponent + 32 - NormaliseLeft(w, mpLimbs + 1);
  for (int i = 0; i < mpLimbs; ++i) r.limb[i] = w[i];
  return r;
}

Mp MpDivSmall(const Mp& a, uint32_t k) noexcept {
  if (MpIsZero(a)) return Mp{};
  uint32_t w[mpLimbs + 1] = {};
  uint64_t rem = 0;
  for (int i = 0; i <= mpLimbs; ++i) {
    const uint64_t cur = (rem << 32) | (i < mpLimbs ? a.limb[i] : 0u);
    w[i] = static_cast<uint32_t>(cur / k);
    rem = cur % k;
  }
  Mp r;
  r.negative = a.negative;
  r.exponent = a.exponent - NormaliseLeft(w, mpLimbs + 1);
  for (int i = 0; i < mpLimbs; ++i) r.limb[i] = w[i];
  return r;
}

Mp MpScale(Mp a, int k) noexcept {
  if (!MpIsZero(a)) a.exponent += k;
  return a;
}

double MpApprox(const Mp& a) noexcept {
  if (MpIsZero(a)) return 0.0;
  if (a.exponent > 1100) return a.negative ? -infinity : infinity;
  if (a.exponent < -1100) return a.negative ? -0.0 : 0.0;
  const uint64_t top = (static_cast<uint64_t>(a.limb[0]) << 32) | a.limb[1];
  const double m = ExactFromUint64(top >> 11) * 0x1p-53;  // exact, in [1/2, 1)
  const double v = ScaleNormal(m, a.exponent);
  return a.negative ? -v : v;
}

Mp MpReciprocal(const Mp& a) noexcept {
  // Start from the double reciprocal of a's significand (52 correct bits);
  // each step y += y (1 - a y) doubles them.
  Mp m = a;
  m.exponent = 0;
  m.negative = false;
  Mp y = MpFromDouble(1.0 / MpApprox(m));
  const Mp one = One();
  for (int step = 0; step < 4; ++step) {
    const Mp e = MpSub(one, MpMul(m, y));
    y = MpAdd(y, MpMul(y, e));
  }
  y.exponent -= a.exponent;
  y.negative = a.negative;
  return y;
}

double MpRound(const Mp& a, bool& nearMidpoint) noexcept {
  nearMidpoint = false;
  if (MpIsZero(a)) return a.negative ? -0.0 : 0.0;
  const double sign = a.negative ? -1.0 : 1.0;
  // a = 1.b2 b3 ... * 2^(exponent - 1); p significant bits fit its binade.
  const int binade = a.exponent - 1;
  if (binade > 1023) return sign * infinity;
  int p = 53;
  if (binade < -1022) p = a.exponent + 1074;
  if (p < 0) return sign * 0.0;
  auto bit = [&a](int i) -> uint32_t {  // i-th bit after the point, from 1
    const int index = (i - 1) / 32;
    if (index >= mpLimbs) return 0;
    return (a.limb[index] >> (31 - (i - 1) % 32)) & 1u;
  };
  uint64_t n = 0;
  for (int i = 1; i <= p; ++i) n = (n << 1) | bit(i);
  const uint32_t roundBit = bit(p + 1);
  bool allSame = true;  // the 160 bits after the round bit equal ~roundBit
  for (int i = p + 2; i <= p + 161; ++i) {
    if (bit(i) == roundBit) {
      allSame = false;
      break;
    }
  }
  nearMidpoint = allSame;
  // Near the midpoint between n and n + 1 (on either side) the value is the
  // midpoint itself: ties to even.
  const bool up = nearMidpoint ? (n & 1u) != 0 : roundBit != 0;
  if (up) n += 1;
  const double value = ScaleNormal(ExactFromUint64(n), a.exponent - p);
  return sign * value;
}

Mp MpExp(const Mp& a) noexcept {
  if (MpIsZero(a)) return One();
  // a = k ln2 + r with |r| <= ln2/2 (and a hair), then e^r = (e^(r/2^8))^(2^8).
  const double approx = MpApprox(a);
  const double kd = approx * (expInvLn2By1024 * 0x1p-10);  // 1/ln 2
  const int k = static_cast<int>(kd >= 0.0 ? kd + 0.5 : kd - 0.5);
  const Mp ln2 = MpFromLimbs(mpLn2Limbs, mpLn2Exponent);
  Mp kLn2 = MpMulSmall(ln2, static_cast<uint32_t>(k >= 0 ? k : -k));
  if (k < 0) kLn2 = MpNeg(kLn2);
  const Mp r = MpSub(a, kLn2);
  const Mp s = MpScale(r, -8);
  Mp sum = One();
  Mp term = One();
  for (uint32_t n = 1; n < 60; ++n) {
    term = MpDivSmall(MpMul(term, s), n);
    if (MpIsZero(term) || term.exponent < -330) break;
    sum = MpAdd(sum, term);
  }
  for (int i = 0; i < 8; ++i) sum = MpMul(sum, sum);
  return MpScale(sum, k);
}

void MpSinCos(const Mp& a, Mp& sine, Mp& cosine) noexcept {
  const Mp one = One();
  if (MpIsZero(a)) {
    sine = Mp{};
    cosine = one;
    return;
  }
  // Series at a/2^8, then eight doublings: sin 2t = 2 sin t cos t,
  // cos 2t = 1 - 2 sin^2 t (no cancellation while |2t| <= 1).
  const Mp s = MpScale(a, -8);
  const Mp s2 = MpMul(s, s);
  Mp sinSum = s;
  Mp term = s;
  for (uint32_t n = 3; n < 80; n += 2) {
    term = MpNeg(MpDivSmall(MpMul(term, s2), (n - 1) * n));
    if (MpIsZero(term) || term.exponent < sinSum.exponent - 330) break;
    sinSum = MpAdd(sinSum, term);
  }
  Mp cosSum = one;
  term = one;
  for (uint32_t n = 2; n < 80; n += 2) {
    term = MpNeg(MpDivSmall(MpMul(term, s2), (n - 1) * n));
    if (MpIsZero(term) || term.exponent < -330) break;
    cosSum = MpAdd(cosSum, term);
  }
  for (int i = 0; i < 8; ++i) {
    const Mp nextSin = MpScale(MpMul(sinSum, cosSum), 1);
    cosSum = MpSub(one, MpScale(MpMul(sinSum, sinSum), 1));
    sinSum = nextSin;
  }
  sine = sinSum;
  cosine = cosSum;
}

}  // namespace vorni::maths
