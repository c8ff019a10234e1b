// DesignFilter as the chain of FilterDesignSteps.h, and the stability
// verdict on a design's stored coefficients: the exact signs of A(1) and
// A(-1), then a Schur-Cohn step-down in double-double arithmetic.
#include "dsp/filter/FilterDesign.h"

#include "dsp/filter/Complex.h"
#include "dsp/filter/FilterDesignSteps.h"
#include "platform/Maths.h"
#include "platform/Module.h"
#include "platform/maths/DoubleDouble.h"

namespace vorni {

namespace filterdesign {

namespace {

constexpr double pi = 3.141592653589793;

}  // namespace

FilterRoots ButterworthPrototype() noexcept {
  FilterRoots prototype;
  for (int32_t k = 0; k < 4; ++k) {
    const Complex candidate = UnitPhasor((static_cast<double>(k) + 0.5) * pi * 0.5);
    if (candidate.re < 0.0) prototype.poles[prototype.poleCount++] = candidate;
  }
  return prototype;
}

double PrewarpCorner(double f) noexcept {
  // 2π·tan(π·f)/π rather than 2·tan(π·f): the designs' bits follow this order.
  const double w = Tan(pi * f) / pi;
  return twoPi * w;
}

FilterRoots LowpassTransform(const FilterRoots& prototype, double omega) noexcept {
  FilterRoots out;
  const int32_t n = prototype.poleCount;
  for (int32_t i = 0; i < n; ++i) {
    const Complex p = prototype.poles[i];
    out.poles[i] = Complex{omega * p.re, omega * p.im};
  }
  out.poleCount = n;
  return out;
}

FilterRoots HighpassTransform(const FilterRoots& prototype, double omega) noexcept {
  FilterRoots out;
  const int32_t n = prototype.poleCount;
  for (int32_t i = 0; i < n; ++i) {
    const Complex p = prototype.poles[i];
    const double k = 1.0 / (p.re * p.re + p.im * p.im);
    out.poles[i] = Complex{omega * p.re * k, -omega * p.im * k};
  }
  out.poleCount = n;
  out.zeroCount = n;  // at s = 0, as the zeroed array holds them
  return out;
}

FilterRoots BandpassTransform(const FilterRoots& prototype, double omega1, double omega2) noexcept {
  FilterRoots out;
  const int32_t n = prototype.poleCount;
  const double omega0 = Sqrt(omega1 * omega2);
  const double bandwidth = omega2 - omega1;
  for (int32_t i = 0; i < n; ++i) {
    // s = h·(1 ± √(1 − q²)) with h = p·bw/2 and q = ω0/h: the quadratic's
    // roots in a form that never subtracts two large terms of p·bw.
    const Complex p = prototype.poles[i];
    const Complex h{bandwidth * p.re * 0.5, bandwidth * p.im * 0.5};
    const double k = 1.0 / (h.re * h.re + h.im * h.im);
    const Complex q{omega0 * h.re * k, -omega0 * h.im * k};
    const Complex oneMinusQSquared{1.0 - (q.re * q.re - q.im * q.im), -2.0 * q.re * q.im};
    const Complex s = SquareRoot(oneMinusQSquared);
    out.poles[i] = Product(h, Sum(Complex{1.0, 0.0}, s));
    out.poles[n + i] = Product(h, Difference(Complex{1.0, 0.0}, s));
  }
  out.poleCount = 2 * n;
  out.zeroCount = n;
  return out;
}

FilterRoots TransformFrequency(const FilterRoots& prototype, FilterKind kind, double omega1,
                               double omega2) noexcept {
  switch (kind) {
    case FilterKind::Lowpass:
      return LowpassTransform(prototype, omega1);
    case FilterKind::Highpass:
      return HighpassTransform(prototype, omega1);
    case FilterKind::Bandpass:
      return BandpassTransform(prototype, omega1, omega2);
  }
  return prototype;
}

Complex Bilinear(Complex s) noexcept {
  const double k = 1.0 / ((2.0 - s.re) * (2.0 - s.re) + s.im * s.im);
  return {((2.0 + s.re) * (2.0 - s.re) - s.im * s.im) * k,
          (s.im * (2.0 - s.re) + s.im * (2.0 + s.re)) * k};
}

FilterRoots BilinearTransform(const FilterRoots& analogue) noexcept {
  FilterRoots digital;
  for (int32_t i = 0; i < analogue.poleCount; ++i) digital.poles[i] = Bilinear(analogue.poles[i]);
  for (int32_t i = 0; i < analogue.zeroCount; ++i) digital.zeros[i] = Bilinear(analogue.zeros[i]);
  digital.poleCount = analogue.poleCount;
  digital.zeroCount = analogue.zeroCount;
  while (digital.zeroCount < digital.poleCount) digital.zeros[digital.zeroCount++] = Complex{-1.0, 0.0};
  return digital;
}

void ExpandRoots(const Complex* roots, int32_t count, Complex* c) noexcept {
  c[0] = Complex{1.0, 0.0};
  for (int32_t k = 1; k <= count; ++k) c[k] = Complex{};
  for (int32_t i = 0; i < count; ++i) {
    const Complex negated{-roots[i].re, -roots[i].im};
    for (int32_t k = count; k >= 1; --k) c[k] = Sum(c[k - 1], Product(negated, c[k]));
    c[0] = Product(negated, c[0]);
  }
}

TransferFunction ExpandTransferFunction(const FilterRoots& digital) noexcept {
  TransferFunction h;
  ExpandRoots(digital.zeros, digital.zeroCount, h.numerator);
  ExpandRoots(digital.poles, digital.poleCount, h.denominator);
  h.zeroCount = digital.zeroCount;
  h.poleCount = digital.poleCount;
  return h;
}

Complex ReferencePoint(FilterKind kind, double f1, double f2) noexcept {
  if (kind == FilterKind::Bandpass) return UnitPhasor((f1 + f2) * twoPi * 0.5);
  if (kind == FilterKind::Highpass) return Complex{-1.0, 0.0};
  return Complex{1.0, 0.0};
}

void Normalise(const TransferFunction& h, Complex reference, IirDesign& out) noexcept {
  const int32_t m = h.zeroCount;
  const int32_t order = h.poleCount;
  // 1 for a monic A, so these are B and −A themselves
  const double leading = h.denominator[order].re;
  for (int32_t k = 0; k <= m; ++k) out.numerator[k] = h.numerator[k].re / leading;
  for (int32_t k = 0; k < order; ++k) out.feedback[k] = -h.denominator[k].re / leading;
  const double g = Magnitude(EvaluateRational(h.numerator, m, h.denominator, order, reference));
  out.gain = 1.0 / (g * g);
  out.poleCount = order;
  out.zeroCount = m;
}

}  // namespace filterdesign

void DesignFilter(IirDesign& out, FilterKind kind, double f1, double f2) noexcept {
  using namespace filterdesign;
  const double upper = kind == FilterKind::Bandpass ? f2 : f1;
  const FilterRoots analogue =
      TransformFrequency(ButterworthPrototype(), kind, PrewarpCorner(f1), PrewarpCorner(upper));
  Normalise(ExpandTransferFunction(BilinearTransform(analogue)), ReferencePoint(kind, f1, upper), out);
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

// True when the exact sum of the terms is positive; a sum without a sign
// (overflow, a non-finite term) is not, the safe answer.
bool ExactSumIsPositive(const double* terms, int32_t count) noexcept {
  double scratch[maxDesignTaps + 1];
  return maths::ExactSumSign(terms, count, scratch) == 1;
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
