// Filter design against independent oracles: the complex toolkit on small
// exact cases, each design step against its closed form, whole designs
// against the textbook second-order sections and a transformation done
// here with std::complex, and the stability verdict on denominators whose
// roots are known exactly.
#include "dsp/filter/FilterDesign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/filter/Complex.h"
#include "dsp/filter/FilterDesignSteps.h"

namespace vorni {
namespace {

using Cx = std::complex<double>;
constexpr double pi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Complex toolkit

TEST(ComplexTest, ProductAndQuotientOfSmallIntegers) {
  const Complex p = Product({1.0, 2.0}, {3.0, -4.0});
  EXPECT_EQ(p.re, 11.0);
  EXPECT_EQ(p.im, 2.0);
  // (11 + 2i)/(3 − 4i) = 1 + 2i; k = 1/25 is inexact, so to rounding.
  const Complex q = Quotient({11.0, 2.0}, {3.0, -4.0});
  EXPECT_NEAR(q.re, 1.0, 1e-15);
  EXPECT_NEAR(q.im, 2.0, 1e-15);
  const Complex exact = Quotient({6.0, -2.0}, {0.0, 2.0});  // k = 1/4 exact
  EXPECT_EQ(exact.re, -1.0);
  EXPECT_EQ(exact.im, -3.0);
}

TEST(ComplexTest, SquareRootCases) {
  struct Case {
    Complex z;
    double re, im;
  };
  const Case cases[] = {
      {{-4.0, 0.0}, 0.0, 2.0},
      {{0.0, -2.0}, 1.0, -1.0},
      {{3.0, 4.0}, 2.0, 1.0},
      {{3.0, -4.0}, 2.0, -1.0},
      {{0.0, 0.0}, 0.0, 0.0},
      // |z| rounds to z.re exactly, so r − z.re is 0 and the imaginary part
      // comes out as an exact 0 (the true value is 5e−11), not a NaN.
      {{1.0, 1e-10}, 1.0, 0.0},
      {{-1.0, 1e-10}, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.z.re << " + " << c.z.im << "i");
    const Complex s = SquareRoot(c.z);
    EXPECT_EQ(s.re, c.re);
    EXPECT_EQ(s.im, c.im);
  }
}

TEST(ComplexTest, SqrtOfNegativeOrUnorderedIsZero) {
  EXPECT_EQ(Sqrt0(-1e-300), 0.0);
  EXPECT_EQ(Sqrt0(-4.0), 0.0);
  EXPECT_EQ(Sqrt0(std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_EQ(Sqrt0(0.0), 0.0);
  EXPECT_EQ(Sqrt0(6.25), 2.5);
  const Complex s = SquareRoot({std::numeric_limits<double>::quiet_NaN(), 0.0});
  EXPECT_EQ(s.re, 0.0);
  EXPECT_EQ(s.im, 0.0);
}

TEST(ComplexTest, SquareRootIsThePrincipalRoot) {
  const Complex zs[] = {{0.3, 0.7}, {-2.5, 1e-3}, {-2.5, -1e-3}, {1e-8, -5.0}, {-7.0, 24.0}};
  for (const Complex z : zs) {
    const Complex s = SquareRoot(z);
    EXPECT_GE(s.re, 0.0);
    // (r + z.re)/2 cancels for z near the negative real axis, so the square
    // comes back to about 1e−13 there, not to the last bit.
    const Cx back = Cx(s.re, s.im) * Cx(s.re, s.im);
    EXPECT_NEAR(back.real(), z.re, 1e-12 * std::abs(Cx(z.re, z.im)));
    EXPECT_NEAR(back.imag(), z.im, 1e-12 * std::abs(Cx(z.re, z.im)));
  }
}

TEST(ComplexTest, PolynomialsByHorner) {
  const Complex c[] = {{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}};
  const Complex none = EvaluatePolynomial(c, -1, {5.0, 5.0});
  EXPECT_EQ(none.re, 0.0);
  EXPECT_EQ(none.im, 0.0);
  const Complex constant = EvaluatePolynomial(c, 0, {5.0, 5.0});
  EXPECT_EQ(constant.re, 1.0);
  EXPECT_EQ(constant.im, 0.0);
  // 1 + 2i + 3i² = −2 + 2i
  const Complex atI = EvaluatePolynomial(c, 2, {0.0, 1.0});
  EXPECT_EQ(atI.re, -2.0);
  EXPECT_EQ(atI.im, 2.0);
  // (1 + 2z + 3z²)/(1 + 2z) at z = 1: 6/3
  const Complex ratio = EvaluateRational(c, 2, c, 1, {1.0, 0.0});
  EXPECT_EQ(ratio.re, 2.0);
  EXPECT_EQ(ratio.im, 0.0);
  const Complex phasor = UnitPhasor(0.0);
  EXPECT_EQ(phasor.re, 1.0);
  EXPECT_EQ(phasor.im, 0.0);
}

// ---------------------------------------------------------------------------
// Design steps, each against its own closed form

namespace fd = filterdesign;

fd::FilterRoots PolesOf(std::initializer_list<Complex> poles) {
  fd::FilterRoots roots;
  for (const Complex p : poles) roots.poles[roots.poleCount++] = p;
  return roots;
}

TEST(DesignStepsTest, PrototypePolesSitAtThreeAndFiveQuartersOfPi) {
  const fd::FilterRoots prototype = fd::ButterworthPrototype();
  ASSERT_EQ(prototype.poleCount, 2);
  EXPECT_EQ(prototype.zeroCount, 0);
  const double angles[] = {3.0 * pi / 4.0, 5.0 * pi / 4.0};
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(prototype.poles[i].re, std::cos(angles[i]), 1e-15);
    EXPECT_NEAR(prototype.poles[i].im, std::sin(angles[i]), 1e-15);
  }
}

TEST(DesignStepsTest, PrewarpedCornerIsTwiceTheTangent) {
  for (const double f : {1e-6, 125.0 / 44100.0, 0.1, 0.25, 0.4, 0.49}) {
    SCOPED_TRACE(f);
    const double expected = 2.0 * std::tan(pi * f);
    EXPECT_NEAR(fd::PrewarpCorner(f), expected, 4e-16 * expected);
  }
}

// Bilinear maps s = 0 to z = 1, the imaginary axis onto the unit circle at
// z = (4 − Ω² + 4iΩ)/(4 + Ω²), the far left towards z = −1, and the left
// half-plane inside the circle.
TEST(DesignStepsTest, BilinearMapsTheSPlaneLandmarks) {
  const Complex origin = fd::Bilinear(Complex{});
  EXPECT_EQ(origin.re, 1.0);
  EXPECT_EQ(origin.im, 0.0);
  for (const double far : {1e8, -1e8}) {
    SCOPED_TRACE(far);
    const Complex z = fd::Bilinear(Complex{far, 0.0});
    EXPECT_NEAR(z.re, -1.0, 1e-7);
    EXPECT_EQ(z.im, 0.0);
  }
  for (const double omega : {1e-6, 0.3, 2.0, 7.5, 1e4}) {
    SCOPED_TRACE(omega);
    const Complex z = fd::Bilinear(Complex{0.0, omega});
    const double d = 4.0 + omega * omega;
    EXPECT_NEAR(z.re, (4.0 - omega * omega) / d, 1e-15);
    EXPECT_NEAR(z.im, 4.0 * omega / d, 1e-15);
    EXPECT_NEAR(std::hypot(z.re, z.im), 1.0, 1e-15);
    const Complex inside = fd::Bilinear(Complex{-0.01, omega});
    EXPECT_LT(std::hypot(inside.re, inside.im), 1.0);
  }
}

TEST(DesignStepsTest, BilinearTransformPutsTheMissingZerosAtMinusOne) {
  fd::FilterRoots analogue = PolesOf({{-1.0, 1.0}, {-1.0, -1.0}, {-0.5, 0.0}});
  analogue.zeros[analogue.zeroCount++] = Complex{};
  const fd::FilterRoots digital = fd::BilinearTransform(analogue);
  ASSERT_EQ(digital.poleCount, 3);
  ASSERT_EQ(digital.zeroCount, 3);
  EXPECT_EQ(digital.zeros[0].re, 1.0);  // s = 0
  for (int32_t i = 1; i < 3; ++i) {
    EXPECT_EQ(digital.zeros[i].re, -1.0);
    EXPECT_EQ(digital.zeros[i].im, 0.0);
  }
  // (2 + s)/(2 − s) at s = −1 ± i: (1 ± i)/(3 ∓ i) = (1 ± 2i)/5; at −0.5: 0.6
  EXPECT_NEAR(digital.poles[0].re, 0.2, 1e-16);
  EXPECT_NEAR(digital.poles[0].im, 0.4, 1e-16);
  EXPECT_NEAR(digital.poles[1].im, -0.4, 1e-16);
  EXPECT_NEAR(digital.poles[2].re, 0.6, 1e-16);
}

TEST(DesignStepsTest, ExpandRootsGivesTheMonicPolynomial) {
  struct Case {
    const char* name;
    std::vector<Complex> roots;
    std::vector<Complex> coefficients;  // ascending powers
  };
  const Case cases[] = {
      {"none", {}, {{1.0, 0.0}}},
      {"(z-1)(z-2)(z-3)", {{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}}, {{-6.0, 0.0}, {11.0, 0.0}, {-6.0, 0.0}, {1.0, 0.0}}},
      {"(z+1)^4", std::vector<Complex>(4, Complex{-1.0, 0.0}),
       {{1.0, 0.0}, {4.0, 0.0}, {6.0, 0.0}, {4.0, 0.0}, {1.0, 0.0}}},
      // a conjugate pair 0.5 ± 0.25i: z² − z + 0.3125, imaginary parts cancel
      {"conjugate pair", {{0.5, 0.25}, {0.5, -0.25}}, {{0.3125, 0.0}, {-1.0, 0.0}, {1.0, 0.0}}},
      {"z - i", {{0.0, 1.0}}, {{0.0, -1.0}, {1.0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = static_cast<int32_t>(c.roots.size());
    Complex out[fd::maxRoots + 1];
    fd::ExpandRoots(c.roots.data(), count, out);
    for (int32_t k = 0; k <= count; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(out[k].re, c.coefficients[static_cast<size_t>(k)].re);
      EXPECT_EQ(out[k].im, c.coefficients[static_cast<size_t>(k)].im);
    }
  }
}

TEST(DesignStepsTest, LowpassAndHighpassTransformsScaleAndInvert) {
  const fd::FilterRoots prototype = PolesOf({{-1.0, 2.0}, {-0.5, -0.5}});
  const double omega = 3.0;
  const fd::FilterRoots low = fd::LowpassTransform(prototype, omega);
  ASSERT_EQ(low.poleCount, 2);
  EXPECT_EQ(low.zeroCount, 0);
  EXPECT_EQ(low.poles[0].re, -3.0);
  EXPECT_EQ(low.poles[0].im, 6.0);
  EXPECT_EQ(low.poles[1].re, -1.5);
  EXPECT_EQ(low.poles[1].im, -1.5);
  // Ω/p: 3/(−1 + 2i) = −0.6 − 1.2i, 3/(−0.5 − 0.5i) = −3 + 3i
  const fd::FilterRoots high = fd::HighpassTransform(prototype, omega);
  ASSERT_EQ(high.poleCount, 2);
  ASSERT_EQ(high.zeroCount, 2);
  EXPECT_NEAR(high.poles[0].re, -0.6, 1e-15);
  EXPECT_NEAR(high.poles[0].im, -1.2, 1e-15);
  EXPECT_NEAR(high.poles[1].re, -3.0, 1e-15);
  EXPECT_NEAR(high.poles[1].im, 3.0, 1e-15);
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(high.zeros[i].re, 0.0);
    EXPECT_EQ(high.zeros[i].im, 0.0);
  }
}

// Each prototype pole p must come back from both of its bandpass poles
// through the substitution (s² + Ω1Ω2)/((Ω2 − Ω1)s), and the two are the
// roots of one quadratic: product Ω1Ω2, sum p(Ω2 − Ω1).
TEST(DesignStepsTest, BandpassPolesSatisfyTheSubstitution) {
  const double corners[][2] = {{0.02, 0.4}, {1.5, 2.5}, {0.3, 30.0}};
  const fd::FilterRoots prototype = fd::ButterworthPrototype();
  for (const auto& corner : corners) {
    const double omega1 = corner[0], omega2 = corner[1];
    SCOPED_TRACE(::testing::Message() << omega1 << " " << omega2);
    const fd::FilterRoots band = fd::BandpassTransform(prototype, omega1, omega2);
    ASSERT_EQ(band.poleCount, 4);
    ASSERT_EQ(band.zeroCount, 2);
    const double bw = omega2 - omega1;
    for (int32_t i = 0; i < 2; ++i) {
      const Cx p(prototype.poles[i].re, prototype.poles[i].im);
      const Cx plus(band.poles[i].re, band.poles[i].im);
      const Cx minus(band.poles[2 + i].re, band.poles[2 + i].im);
      for (const Cx s : {plus, minus}) {
        EXPECT_LT(s.real(), 0.0);
        const Cx back = (s * s + omega1 * omega2) / (bw * s);
        EXPECT_NEAR(std::abs(back - p), 0.0, 1e-12);
      }
      EXPECT_NEAR(std::abs(plus * minus - omega1 * omega2), 0.0, 1e-12 * omega1 * omega2);
      EXPECT_NEAR(std::abs(plus + minus - p * bw), 0.0, 1e-12 * bw);
    }
    EXPECT_EQ(band.zeros[0].re, 0.0);
    EXPECT_EQ(band.zeros[1].im, 0.0);
  }
}

TEST(DesignStepsTest, UnknownKindLeavesThePrototype) {
  const fd::FilterRoots prototype = fd::ButterworthPrototype();
  const fd::FilterRoots same = fd::TransformFrequency(prototype, static_cast<FilterKind>(7), 2.0, 3.0);
  ASSERT_EQ(same.poleCount, prototype.poleCount);
  EXPECT_EQ(same.zeroCount, 0);
  for (int32_t i = 0; i < same.poleCount; ++i) {
    EXPECT_EQ(same.poles[i].re, prototype.poles[i].re);
    EXPECT_EQ(same.poles[i].im, prototype.poles[i].im);
  }
}

TEST(DesignStepsTest, ReferencePointPerKind) {
  struct Case {
    FilterKind kind;
    double re, im;
  };
  // bandpass at f1 + f2 = 0.25 cycles: e^{iπ/4}
  const Case cases[] = {{FilterKind::Lowpass, 1.0, 0.0},
                        {FilterKind::Highpass, -1.0, 0.0},
                        {FilterKind::Bandpass, std::sqrt(0.5), std::sqrt(0.5)},
                        {static_cast<FilterKind>(7), 1.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const Complex z = fd::ReferencePoint(c.kind, 0.1, 0.15);
    EXPECT_NEAR(z.re, c.re, 1e-15);
    EXPECT_NEAR(z.im, c.im, 1e-15);
  }
}

// B = (z + 1)², A = z² − 0.25: at z = 1 the response is 4/0.75, at z = −1
// it is 0, whose correcting factor is infinite.
TEST(DesignStepsTest, NormaliseWritesTheRecordAndTheSquaredFactor) {
  fd::TransferFunction h;
  h.zeroCount = 2;
  h.poleCount = 2;
  const double b[] = {1.0, 2.0, 1.0};
  const double a[] = {-0.25, 0.0, 1.0};
  for (int32_t k = 0; k <= 2; ++k) {
    h.numerator[k] = Complex{b[k], 0.0};
    h.denominator[k] = Complex{a[k], 0.0};
  }
  IirDesign out{};
  fd::Normalise(h, Complex{1.0, 0.0}, out);
  EXPECT_EQ(out.poleCount, 2);
  EXPECT_EQ(out.zeroCount, 2);
  for (int32_t k = 0; k <= 2; ++k) EXPECT_EQ(out.numerator[k], b[k]);
  EXPECT_EQ(out.feedback[0], 0.25);
  EXPECT_EQ(out.feedback[1], 0.0);
  const double response = 4.0 / 0.75;
  EXPECT_NEAR(out.gain, 1.0 / (response * response), 1e-16);
  fd::Normalise(h, Complex{-1.0, 0.0}, out);
  EXPECT_EQ(out.gain, std::numeric_limits<double>::infinity());
}

// ---------------------------------------------------------------------------
// Designs

IirDesign Design(FilterKind kind, double f1, double f2 = 0.0) {
  IirDesign d{};
  DesignFilter(d, kind, f1, f2);
  return d;
}

// A(z) of a design, highest power first (1, a1, …, aN) as the kit runs it.
std::vector<double> Denominator(const IirDesign& d) {
  std::vector<double> a{1.0};
  for (int32_t j = 1; j <= d.poleCount; ++j) a.push_back(-d.feedback[d.poleCount - j]);
  return a;
}

Cx Response(const std::vector<double>& b, const std::vector<double>& a, double f) {
  const Cx zInv = std::polar(1.0, -2.0 * pi * f);
  Cx num = 0.0, den = 0.0, power = 1.0;
  for (size_t k = 0; k < b.size() || k < a.size(); ++k, power *= zInv) {
    if (k < b.size()) num += b[k] * power;
    if (k < a.size()) den += a[k] * power;
  }
  return num / den;
}

TEST(FilterDesignTest, NumeratorsAreExactIntegers) {
  struct Case {
    FilterKind kind;
    double f1, f2;
    std::vector<double> numerator;
  };
  const Case cases[] = {
      {FilterKind::Lowpass, 125.0 / 44100.0, 0.0, {1.0, 2.0, 1.0}},
      {FilterKind::Lowpass, 0.3, 0.0, {1.0, 2.0, 1.0}},
      {FilterKind::Highpass, 2932.0 / 44100.0, 0.0, {1.0, -2.0, 1.0}},
      {FilterKind::Highpass, 0.01, 0.0, {1.0, -2.0, 1.0}},
      {FilterKind::Bandpass, 125.0 / 44100.0, 2932.0 / 44100.0, {1.0, 0.0, -2.0, 0.0, 1.0}},
      {FilterKind::Bandpass, 0.1, 0.4, {1.0, 0.0, -2.0, 0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.kind) << " " << c.f1 << " " << c.f2);
    const IirDesign d = Design(c.kind, c.f1, c.f2);
    const auto order = static_cast<int32_t>(c.numerator.size()) - 1;
    EXPECT_EQ(d.poleCount, order);
    EXPECT_EQ(d.zeroCount, order);
    for (int32_t k = 0; k <= order; ++k) EXPECT_EQ(d.numerator[k], c.numerator[static_cast<size_t>(k)]);
  }
}

TEST(FilterDesignTest, SecondCornerOnlyMattersForBandpass) {
  const IirDesign a = Design(FilterKind::Lowpass, 0.05, 0.0);
  const IirDesign b = Design(FilterKind::Lowpass, 0.05, 0.3);
  const IirDesign c = Design(FilterKind::Highpass, 0.05, 0.45);
  const IirDesign e = Design(FilterKind::Highpass, 0.05, 0.0);
  for (int32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(a.feedback[k], b.feedback[k]);
    EXPECT_EQ(c.feedback[k], e.feedback[k]);
  }
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_EQ(c.gain, e.gain);
}

// The textbook second-order Butterworth by the bilinear transform with the
// corner pre-warped to K = tan(π·fc):
//   lowpass  H(z) = K²(1 + 2z⁻¹ + z⁻²) / D(z),
//   highpass H(z) =    (1 − 2z⁻¹ + z⁻²) / D(z),
//   D(z) = (1 + √2K + K²) + 2(K² − 1)z⁻¹ + (1 − √2K + K²)z⁻².
// The design keeps B unnormalised and A monic, and the correcting factor
// is the textbook's leading numerator coefficient.
class ButterworthTest : public ::testing::TestWithParam<double> {};

TEST_P(ButterworthTest, LowpassAndHighpassMatchTheTextbookSection) {
  const double fc = GetParam();
  const double k = std::tan(pi * fc);
  const double d0 = 1.0 + std::sqrt(2.0) * k + k * k;
  const double a1 = 2.0 * (k * k - 1.0) / d0;
  const double a2 = (1.0 - std::sqrt(2.0) * k + k * k) / d0;
  const double lowFactor = k * k / d0;
  const double highFactor = 1.0 / d0;

  const IirDesign low = Design(FilterKind::Lowpass, fc);
  const IirDesign high = Design(FilterKind::Highpass, fc);
  for (const IirDesign* d : {&low, &high}) {
    // feedback holds −A in ascending powers: −a2, −a1. (a1 passes through 0
    // at fc = 1/4, hence the absolute floor.)
    EXPECT_NEAR(-d->feedback[1], a1, 1e-12 * std::fabs(a1) + 1e-15);
    EXPECT_NEAR(-d->feedback[0], a2, 1e-12 * std::fabs(a2) + 1e-15);
  }
  // The design takes its factor from the stored coefficients' own response,
  // A(1) = 1 + a1 + a2 for the lowpass, which cancels down to 4K²/d0: its
  // relative error grows like 1/K² for small corners.
  const double lowTolerance = 1e-12 + 1e-15 / (k * k);
  EXPECT_NEAR(low.gain, lowFactor * lowFactor, lowTolerance * lowFactor * lowFactor);
  EXPECT_NEAR(high.gain, highFactor * highFactor, 1e-11 * highFactor * highFactor);
}

// Names from the corner's digits, "Fc0p0664853" for 0.0664853 cycles per
// sample (test names allow letters, digits and underscores only).
std::string CornerName(const ::testing::TestParamInfo<double>& info) {
  std::ostringstream text;
  text << info.param;
  std::string name = "Fc";
  for (const char c : text.str()) {
    if (c == '.') name += 'p';
    else if (c == '-') name += 'm';
    else if (c != '+') name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corners, ButterworthTest,
                         ::testing::Values(125.0 / 44100.0, 2932.0 / 44100.0, 125.0 / 192000.0, 1e-5,
                                           0.01, 0.1, 0.25, 0.4, 0.49),
                         CornerName);

// The analogue poles behind a lowpass or highpass design, recovered from
// its digital poles through the inverse bilinear transform, are the two
// left-half-plane Butterworth poles (−√2/2, ±√2/2) scaled by the
// pre-warped corner Ω = 2·tan(π·fc) (lowpass) or mapped to Ω/p (highpass).
TEST(FilterDesignTest, PrototypePolesAreTheLeftHalfPlanePair) {
  const double half = std::sqrt(0.5);
  for (const double fc : {0.002, 0.05, 0.3}) {
    SCOPED_TRACE(fc);
    const double omega = 2.0 * std::tan(pi * fc);
    for (const FilterKind kind : {FilterKind::Lowpass, FilterKind::Highpass}) {
      const std::vector<double> a = Denominator(Design(kind, fc));
      const Cx root = std::sqrt(Cx(a[1] * a[1] - 4.0 * a[2], 0.0));
      for (const Cx z : {(-a[1] + root) / 2.0, (-a[1] - root) / 2.0}) {
        const Cx s = 2.0 * (z - 1.0) / (z + 1.0);
        const Cx p = kind == FilterKind::Lowpass ? s / omega : omega / s;
        EXPECT_NEAR(p.real(), -half, 1e-9);
        EXPECT_NEAR(std::fabs(p.imag()), half, 1e-9);
      }
    }
  }
}

// Bandpass by a route of its own: each prototype pole p gives the two roots
// of s² − p·bw·s + ω0² = 0 (the lowpass-to-bandpass substitution), mapped by
// the bilinear transform; the expanded real polynomial must equal the
// design's denominator, and the gain must bring the response at the
// arithmetic mean of the corners to 1.
TEST(FilterDesignTest, BandpassMatchesAnIndependentTransformation) {
  const double corners[][2] = {{125.0 / 44100.0, 2932.0 / 44100.0}, {0.05, 0.2}, {0.01, 0.45}};
  for (const auto& corner : corners) {
    const double f1 = corner[0], f2 = corner[1];
    SCOPED_TRACE(::testing::Message() << f1 << " " << f2);
    const double omega1 = 2.0 * std::tan(pi * f1), omega2 = 2.0 * std::tan(pi * f2);
    const double bw = omega2 - omega1, w0Squared = omega1 * omega2;
    std::vector<Cx> poly{1.0};
    for (const double angle : {3.0 * pi / 4.0, 5.0 * pi / 4.0}) {
      const Cx p = std::polar(1.0, angle);
      const Cx disc = std::sqrt(p * p * bw * bw - 4.0 * w0Squared);
      for (const Cx s : {(p * bw + disc) / 2.0, (p * bw - disc) / 2.0}) {
        const Cx z = (2.0 + s) / (2.0 - s);
        std::vector<Cx> next(poly.size() + 1, 0.0);
        for (size_t k = 0; k < poly.size(); ++k) {
          next[k] += poly[k];
          next[k + 1] -= z * poly[k];
        }
        poly = next;
      }
    }
    const IirDesign d = Design(FilterKind::Bandpass, f1, f2);
    const std::vector<double> a = Denominator(d);
    ASSERT_EQ(a.size(), 5u);
    for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(a[k], poly[k].real(), 1e-11) << k;

    const std::vector<double> b = {1.0, 0.0, -2.0, 0.0, 1.0};
    const double atCentre = std::abs(Response(b, a, 0.5 * (f1 + f2)));
    EXPECT_NEAR(d.gain * atCentre * atCentre, 1.0, 1e-9);
    // The squared band, with its gain, is equal at the two corners.
    const double atF1 = std::norm(Response(b, a, f1)) * d.gain;
    const double atF2 = std::norm(Response(b, a, f2)) * d.gain;
    EXPECT_NEAR(atF1, atF2, 1e-9);
  }
}

// ---------------------------------------------------------------------------
// Stability verdicts on denominators whose roots are known exactly.

IirDesign WithDenominator(const std::vector<double>& a) {  // a = 1, a1, …, aN
  IirDesign d{};
  d.poleCount = static_cast<int32_t>(a.size()) - 1;
  d.zeroCount = d.poleCount;
  for (int32_t k = 0; k <= d.zeroCount; ++k) d.numerator[k] = 1.0;
  for (int32_t j = 1; j <= d.poleCount; ++j) d.feedback[d.poleCount - j] = -a[static_cast<size_t>(j)];
  d.gain = 0.5;
  return d;
}

// (z² + p1·z + q1)(z² + p2·z + q2); both factors have complex roots of
// modulus √q, so the product is stable exactly when q1 < 1 and q2 < 1. For
// the values below every product is exact in double.
std::vector<double> TwoPairs(double p1, double q1, double p2, double q2) {
  return {1.0, p1 + p2, q1 + q2 + p1 * p2, p1 * q2 + p2 * q1, q1 * q2};
}

TEST(StabilityTest, VerdictsOnKnownRoots) {
  const double p = -(2.0 - std::ldexp(1.0, -8));
  struct Case {
    const char* name;
    std::vector<double> a;
    bool stable;
  };
  const double r = 1.0 - std::ldexp(1.0, -12);
  const Case cases[] = {
      {"double root at 0.5", {1.0, -1.0, 0.25}, true},
      {"double root at -0.999", {1.0, 1.998, 0.998001}, true},
      {"double root at 1", {1.0, -2.0, 1.0}, false},
      {"double root at -1", {1.0, 2.0, 1.0}, false},
      {"roots 1 and 0.5", {1.0, -1.5, 0.5}, false},
      {"roots -1 and 0.5", {1.0, 0.5, -0.5}, false},
      {"pair on the circle", {1.0, -1.0, 1.0}, false},
      {"pair just inside", {1.0, -1.0, 1.0 - std::ldexp(1.0, -40)}, true},
      {"pair just outside", {1.0, -1.0, 1.0 + std::ldexp(1.0, -40)}, false},
      {"root 1.000001", {1.0, -1.000001}, false},
      {"fourfold root near 1", {1.0, -4.0 * r, 6.0 * r * r, -4.0 * r * r * r, r * r * r * r}, true},
      // Pairs 2^−19 inside the circle, crowding z = 1: plain double
      // arithmetic calls this unstable.
      {"two pairs just inside",
       TwoPairs(p, 1.0 - std::ldexp(1.0, -18), p, 1.0 - std::ldexp(1.0, -18)), true},
      // One pair 2^−21 outside: plain double arithmetic calls this stable.
      {"one pair just outside",
       TwoPairs(p, 1.0 - std::ldexp(1.0, -18), p, 1.0 + std::ldexp(1.0, -20)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStableDesign(WithDenominator(c.a)), c.stable);
  }
}

// Mid-band denominators of the crossover at 28919161 Hz and 2259451334 Hz:
// the rounding of the fourth-order coefficients leaves a root exactly at
// z = 1 among roots crowding it, which a step-down even in double-double
// arithmetic misses.
TEST(StabilityTest, RootExactlyAtOneAmongCrowdedRoots) {
  const std::vector<double> denominators[] = {
      {1.0, -0x1.ffe3bca92918ep+1, 0x1.7fd59cb218eb3p+2, -0x1.ffab3ccce02f1p+1, 0x1.ff8f00475dc64p-1},
      {1.0, -0x1.ffffa365aaf95p+1, 0x1.7fff751892c48p+2, -0x1.fffeea314a26p+1, 0x1.fffe8d973e594p-1},
  };
  for (const std::vector<double>& a : denominators) {
    // A(1) = 0 exactly: every coefficient is a whole multiple of 2^−53.
    int64_t sum = 0;
    for (const double c : a) sum += static_cast<int64_t>(std::ldexp(c, 53));
    ASSERT_EQ(sum, 0);
    EXPECT_FALSE(IsStableDesign(WithDenominator(a)));
  }
}

TEST(StabilityTest, NonFiniteValuesAreUnstable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  IirDesign d = WithDenominator({1.0, -1.0, 0.25});
  ASSERT_TRUE(IsStableDesign(d));
  for (const double bad : {nan, inf, -inf}) {
    IirDesign g = d;
    g.gain = bad;
    EXPECT_FALSE(IsStableDesign(g));
    IirDesign f = d;
    f.feedback[0] = bad;
    EXPECT_FALSE(IsStableDesign(f));
    IirDesign n = d;
    n.numerator[2] = bad;
    EXPECT_FALSE(IsStableDesign(n));
  }
}

TEST(StabilityTest, DesignsInsideTheValidRangeAreStable) {
  for (const double f : {1e-6, 125.0 / 44100.0, 0.1, 0.3, 0.49}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(IsStableDesign(Design(FilterKind::Lowpass, f)));
    EXPECT_TRUE(IsStableDesign(Design(FilterKind::Highpass, f)));
  }
  EXPECT_TRUE(IsStableDesign(Design(FilterKind::Bandpass, 125.0 / 44100.0, 2932.0 / 44100.0)));
  EXPECT_TRUE(IsStableDesign(Design(FilterKind::Bandpass, 125.0 / 6000.0, 2932.0 / 6000.0)));
  // A corner at half the sample rate puts the poles on z = −1.
  EXPECT_FALSE(IsStableDesign(Design(FilterKind::Lowpass, 0.5)));
  EXPECT_FALSE(IsStableDesign(Design(FilterKind::Bandpass, 0.01, 0.5)));
}

}  // namespace
}  // namespace vorni
