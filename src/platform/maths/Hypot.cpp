// sqrt(x^2 + y^2), correctly rounded without overflow or underflow: the
// larger argument scaled into [1, 2) (or both onto the integers when the
// result may be subnormal), the sum of squares exact as four doubles, one
// Newton step from the double root, and Ziv's rounding test; where it
// cannot decide, the neighbours' midpoints are squared and compared with
// the exact sum of squares, which settles the rounding exactly.
#include <limits>

#include "platform/Maths.h"
#include "platform/maths/DoubleDouble.h"

namespace vorni {

namespace {

using namespace maths;

// Sign of (q + h)^2 - (s[0] + s[1] + s[2] + s[3]), exactly; h is a power of
// two (or minus one) small against q, so 2 q h and h^2 are exact.
int CompareSquare(double q, double h, const double* s) noexcept {
  double terms[8];
  TwoSquare(q, terms[0], terms[1]);
  terms[2] = 2.0 * q * h;
  terms[3] = h * h;
  for (int i = 0; i < 4; ++i) terms[4 + i] = -s[i];
  double scratch[8];
  return ExactSumSign(terms, 8, scratch);  // the terms are finite: 1, -1 or 0
}

// The grid the result is rounded to: the doubles, or in the scaled
// subnormal case integers up to 2^52 (the subnormals) and doubles above.
double NextUp(double q, bool integerGrid) noexcept {
  if (integerGrid && q < 0x1p52) return q + 1.0;
  return FromBits(Bits(q) + 1);
}
double NextDown(double q, bool integerGrid) noexcept {
  if (integerGrid && q <= 0x1p52) return q - 1.0;
  return FromBits(Bits(q) - 1);
}
bool IsEven(double q, bool integerGrid) noexcept {
  if (integerGrid && q < 0x1p52) {
    const double half = q * 0.5;
    return Floor(half) == half;
  }
  return (Bits(q) & 1u) == 0;
}

// sqrt(s[0] + s[1] + s[2] + s[3]) rounded to nearest (ties to even) on the
// grid, starting from a candidate within a few steps of it.
double RoundedRoot(double q, const double* s, bool integerGrid) noexcept {
  for (int guard = 0; guard < 8; ++guard) {
    const double up = NextUp(q, integerGrid);
    const int aboveUp = CompareSquare(q, (up - q) * 0.5, s);
    if (aboveUp < 0) {
      q = up;  // the root lies above the upper midpoint
      continue;
    }
    if (aboveUp == 0) return IsEven(q, integerGrid) ? q : up;
    const double down = NextDown(q, integerGrid);
    const int aboveDown = CompareSquare(q, (down - q) * 0.5, s);
    if (aboveDown > 0) {
      q = down;  // the root lies below the lower midpoint
      continue;
    }
    if (aboveDown == 0) return IsEven(q, integerGrid) ? q : down;
    return q;
  }
  return q;
}

}  // namespace

double Hypot(double x, double y) noexcept {
  double a = Abs(x);
  double b = Abs(y);
  constexpr double infinity = std::numeric_limits<double>::infinity();
  if (a == infinity || b == infinity) return infinity;
  if (a != a || b != b) return x + y;
  if (a < b) {
    const double t = a;
    a = b;
    b = t;
  }
  if (b == 0.0) return a;
  const int ea = BiasedExponent(Bits(a));
  const int eb = BiasedExponent(Bits(b));
  // b < 2^-60 a: the root lies within a 2^-121 of a, which rounds to a
  if (ea - eb > 60) return a;
  // Scale exactly: a into [1, 2), or, when a < 2^-1020 (the result may be
  // subnormal), both onto the integers by 2^1074, where the subnormal grid
  // becomes the integers.
  const bool small = ea <= 2;
  int scale = 0;
  if (small) {
    a = a * 0x1p537 * 0x1p537;
    b = b * 0x1p537 * 0x1p537;
  } else {
    scale = ea - exponentBias;
    a = ScaleNormal(a, -scale);
    b = ScaleNormal(b, -scale);
  }
  // a^2 + b^2 exactly as four doubles, and as a pair
  double s[4];
  TwoSquare(a, s[0], s[1]);
  TwoSquare(b, s[2], s[3]);
  const DoubleDouble sum = Add(DoubleDouble{s[0], s[1]}, DoubleDouble{s[2], s[3]});
  // one Newton step from the double root: r + c within 2^-103 of the root
  const double r = Sqrt(sum.hi);
  double p1;
  double p2;
  TwoSquare(r, p1, p2);
  const double c = (((sum.hi - p1) - p2) + sum.lo) / (2.0 * r);
  double q;
  if (!small) {
    if (RoundsSurely(r, c, 0x1p-100, q)) return ScaleNormal(q, scale);
    q = r + c;
    return ScaleNormal(RoundedRoot(q, s, false), scale);
  }
  if (r >= 0x1p53) {
    if (RoundsSurely(r, c, 0x1p-100, q)) return q * 0x1p-537 * 0x1p-537;
  }
  q = r + c;
  if (q < 0x1p52) q = (q + 0x1p52) - 0x1p52;  // nearest integer
  return RoundedRoot(q, s, true) * 0x1p-537 * 0x1p-537;
}

}  // namespace vorni
