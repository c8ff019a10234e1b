#include "dsp/filter/FilterDesign.h"

#include "dsp/filter/Complex.h"
#include "platform/Maths.h"
#include "platform/Module.h"
#include "platform/maths/DoubleDouble.h"

namespace vorni {

namespace {

constexpr double pi = 3.141592653589793;
constexpr int32_t maxRoots = 512;

// Working area of one design run, zeroed at the start. The analogue arrays
// have one spare slot because the root expansion reuses them once the
// bilinear transform has consumed them: a polynomial of r roots needs r + 1
// coefficients, and sharing the storage keeps the whole area near 41 KB of
// stack on whichever thread re-rates the crossover.
struct FilterDesigner {
  FilterKind kind = FilterKind::Lowpass;
  Complex analoguePoles[maxRoots + 1];
  Complex analogueZeros[maxRoots + 1];
  int32_t analoguePoleCount = 0;
  int32_t analogueZeroCount = 0;
  Complex digitalPoles[maxRoots];
  Complex digitalZeros[maxRoots];
  int32_t poleCount = 0;  // N
  int32_t zeroCount = 0;  // M
  double f1 = 0.0;
  double f2 = 0.0;
  Complex responseAtOne;
  Complex responseAtCentre;
  Complex responseAtMinusOne;
  double w1 = 0.0;
  double w2 = 0.0;
  double numerator[maxRoots + 1];
  double feedback[maxRoots + 1];
};

// z = (2 + s)/(2 − s), written out with the squared magnitude of the
// denominator as one reciprocal.
Complex Bilinear(Complex s) noexcept {
  const double k = 1.0 / ((2.0 - s.re) * (2.0 - s.re) + s.im * s.im);
  return {((2.0 + s.re) * (2.0 - s.re) - s.im * s.im) * k,
          (s.im * (2.0 - s.re) + s.im * (2.0 + s.re)) * k};
}

// Monic polynomial of `count` roots into c[0..count], ascending powers. The
// inner loop always runs over the full length, whatever degree the partial
// product has reached: the extra terms add exact zeros but keep the order
// of operations fixed.
void ExpandRoots(const Complex* roots, int32_t count, Complex* c) noexcept {
  c[0] = Complex{1.0, 0.0};
  for (int32_t k = 1; k <= count; ++k) c[k] = Complex{};
  for (int32_t i = 0; i < count; ++i) {
    const Complex negated{-roots[i].re, -roots[i].im};
    for (int32_t k = count; k >= 1; --k) c[k] = Sum(c[k - 1], Product(negated, c[k]));
    c[0] = Product(negated, c[0]);
  }
}

}  // namespace

void DesignFilter(IirDesign& out, FilterKind kind, double f1, double f2) noexcept {
  FilterDesigner d{};

  // 1. Set up.
  d.kind = kind;
  d.f1 = f1;
  d.f2 = kind == FilterKind::Bandpass ? f2 : f1;

  // 2. Butterworth prototype of order 2: the left-half-plane members of the
  // four candidates at (k + ½)·π/2.
  for (int32_t k = 0; k < 4; ++k) {
    const Complex candidate = UnitPhasor((static_cast<double>(k) + 0.5) * pi * 0.5);
    if (candidate.re < 0.0) d.analoguePoles[d.analoguePoleCount++] = candidate;
  }

  // 3. Pre-warping: Ω = 2π·tan(π·f)/π = 2·tan(π·f), matching the bilinear
  // transform below with a sampling interval of 1.
  d.w1 = Tan(pi * d.f1) / pi;
  d.w2 = Tan(pi * d.f2) / pi;
  const double omega1 = twoPi * d.w1;
  const double omega2 = twoPi * d.w2;

  // 4. Frequency transformation.
  const int32_t n = d.analoguePoleCount;
  switch (d.kind) {
    case FilterKind::Lowpass:
      for (int32_t i = 0; i < n; ++i) {
        const Complex p = d.analoguePoles[i];
        d.analoguePoles[i] = Complex{omega1 * p.re, omega1 * p.im};
      }
      d.analogueZeroCount = 0;
      break;
    case FilterKind::Highpass:
      for (int32_t i = 0; i < n; ++i) {
        const Complex p = d.analoguePoles[i];
        const double k = 1.0 / (p.re * p.re + p.im * p.im);
        d.analoguePoles[i] = Complex{omega1 * p.re * k, -omega1 * p.im * k};
      }
      for (int32_t i = 0; i < n; ++i) d.analogueZeros[i] = Complex{};
      d.analogueZeroCount = n;
      break;
    case FilterKind::Bandpass: {
      const double omega0 = Sqrt(omega1 * omega2);
      const double bandwidth = omega2 - omega1;
      for (int32_t i = 0; i < n; ++i) {
        const Complex p = d.analoguePoles[i];
        const Complex h{bandwidth * p.re * 0.5, bandwidth * p.im * 0.5};
        const double k = 1.0 / (h.re * h.re + h.im * h.im);
        const Complex q{omega0 * h.re * k, -omega0 * h.im * k};
        const Complex oneMinusQSquared{1.0 - (q.re * q.re - q.im * q.im), -2.0 * q.re * q.im};
        const Complex s = SquareRoot(oneMinusQSquared);
        d.analoguePoles[i] = Product(h, Sum(Complex{1.0, 0.0}, s));
        d.analoguePoles[n + i] = Product(h, Difference(Complex{1.0, 0.0}, s));
      }
      for (int32_t i = 0; i < n; ++i) d.analogueZeros[i] = Complex{};
      d.analogueZeroCount = n;
      d.analoguePoleCount = 2 * n;
      break;
    }
  }

  // 5. Bilinear transform.
  for (int32_t i = 0; i < d.analoguePoleCount; ++i) d.digitalPoles[i] = Bilinear(d.analoguePoles[i]);
  for (int32_t i = 0; i < d.analogueZeroCount; ++i) d.digitalZeros[i] = Bilinear(d.analogueZeros[i]);
  d.poleCount = d.analoguePoleCount;
  d.zeroCount = d.analogueZeroCount;

  // 6. Zeros at infinity land on z = −1.
  while (d.zeroCount < d.poleCount) d.digitalZeros[d.zeroCount++] = Complex{-1.0, 0.0};

  // 7. Expansion into B(z) and A(z), in the analogue arrays (see above).
  Complex* b = d.analogueZeros;
  Complex* a = d.analoguePoles;
  ExpandRoots(d.digitalZeros, d.zeroCount, b);
  ExpandRoots(d.digitalPoles, d.poleCount, a);
  const int32_t m = d.zeroCount;
  const int32_t order = d.poleCount;

  // 8. Reference responses, all three for every kind. The bandpass centre is
  // the arithmetic mean of the corners, not the geometric one.
  d.responseAtOne = EvaluateRational(b, m, a, order, Complex{1.0, 0.0});
  d.responseAtCentre = EvaluateRational(b, m, a, order, UnitPhasor((d.f1 + d.f2) * twoPi * 0.5));
  d.responseAtMinusOne = EvaluateRational(b, m, a, order, Complex{-1.0, 0.0});

  // 9. Coefficients: real parts, scaled by the leading denominator
  // coefficient (1 for a monic A, so these are B and −A themselves).
  const double leading = a[order].re;
  for (int32_t k = 0; k <= m; ++k) d.numerator[k] = b[k].re / leading;
  for (int32_t k = 0; k <= order; ++k) d.feedback[k] = -a[k].re / leading;
  for (int32_t k = 0; k <= m; ++k) out.numerator[k] = d.numerator[k];
  for (int32_t k = 0; k < order; ++k) out.feedback[k] = d.feedback[k];

  // 10. Gain: the squared correcting factor at the reference point.
  Complex reference = d.responseAtOne;
  if (d.kind == FilterKind::Bandpass) reference = d.responseAtCentre;
  if (d.kind == FilterKind::Highpass) reference = d.responseAtMinusOne;
  const double g = Magnitude(reference);
  out.gain = 1.0 / (g * g);
  out.poleCount = order;
  out.zeroCount = m;
}

// ---------------------------------------------------------------------------
// Stability of a designed denominator.
//
// Corners near 0 or near half the sample rate give denominators whose roots
// crowd z = 1 or z = −1 to within 1e−7 or less. Plain double arithmetic
// misjudges them both ways, so the step-down below runs in double-double
// (about 106 bits, error-free sums and products without fused
// multiply-add), and the two real points z = ±1, where rounding of the
// stored coefficients most often puts a root exactly on the circle, are
// tested by an exact sum.

namespace {

using maths::DoubleDouble;

// |x| < 1 for a normalised pair (|lo| at most half an ulp of hi): then
// hi + lo >= 1 would round to hi >= 1, so the high part decides, except at
// |hi| = 1 exactly, where the low part must point inwards.
inline bool MagnitudeBelowOne(DoubleDouble x) noexcept {
  const double hi = x.hi < 0.0 ? -x.hi : x.hi;
  const double lo = x.hi < 0.0 ? -x.lo : x.lo;
  if (hi < 1.0) return true;
  return hi == 1.0 && lo < 0.0;
}

// Sign of the exact sum of terms (Shewchuk's growing expansion: the
// components stay non-overlapping, so the largest non-zero one, the last,
// carries the sign). Overflow yields a non-finite component and "not
// positive", the safe answer.
bool ExactSumIsPositive(const double* terms, int32_t count) noexcept {
  double expansion[maxDesignTaps + 1];
  int32_t length = 0;
  for (int32_t i = 0; i < count; ++i) {
    double q = terms[i];
    for (int32_t j = 0; j < length; ++j) {
      double sum;
      double error;
      maths::TwoSum(q, expansion[j], sum, error);
      q = sum;
      expansion[j] = error;
    }
    expansion[length++] = q;
  }
  for (int32_t j = length - 1; j >= 0; --j) {
    if (!(expansion[j] == expansion[j])) return false;  // NaN
    if (expansion[j] != 0.0) return expansion[j] > 0.0 && expansion[j] - expansion[j] == 0.0;
  }
  return false;
}

}  // namespace

bool IsStableDesign(const IirDesign& design) noexcept {
  const int32_t order = design.poleCount;
  const int32_t m = design.zeroCount;
  if (order < 0 || order >= maxDesignTaps || m < 0 || m >= maxDesignTaps) return false;
  if (!IsFinite(design.gain)) return false;
  for (int32_t k = 0; k <= m; ++k)
    if (!IsFinite(design.numerator[k])) return false;
  for (int32_t k = 0; k < order; ++k)
    if (!IsFinite(design.feedback[k])) return false;
  if (order == 0) return true;

  // Descending powers: a[0] = 1, a[j] = −feedback[N − j].
  double a[maxDesignTaps];
  a[0] = 1.0;
  for (int32_t j = 1; j <= order; ++j) a[j] = -design.feedback[order - j];

  // Necessary conditions, exactly: A(1) > 0 and (−1)^N·A(−1) > 0.
  double alternating[maxDesignTaps];
  for (int32_t j = 0; j <= order; ++j) alternating[j] = (j % 2 == 0) ? a[j] : -a[j];
  if (!ExactSumIsPositive(a, order + 1) || !ExactSumIsPositive(alternating, order + 1)) return false;

  // Schur–Cohn step-down: with k = p[n]/p[0], all roots lie inside the unit
  // circle exactly when |k| < 1 and the polynomial p[j] − k·p[n − j]
  // (j < n) has the same property. p[0] stays positive throughout.
  DoubleDouble p[maxDesignTaps];
  for (int32_t j = 0; j <= order; ++j) p[j] = DoubleDouble{a[j], 0.0};
  for (int32_t n = order; n >= 1; --n) {
    const DoubleDouble k = maths::DivRefined(p[n], p[0]);
    if (!MagnitudeBelowOne(k)) return false;
    const DoubleDouble negK = maths::Neg(k);
    for (int32_t j = 0, i = n; j <= i; ++j, --i) {
      const DoubleDouble low = p[j];
      const DoubleDouble high = p[i];
      p[j] = maths::Add(low, maths::Mul(negK, high));
      if (j != i) p[i] = maths::Add(high, maths::Mul(negK, low));
    }
  }
  return true;
}

}  // namespace vorni
