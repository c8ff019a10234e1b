// The cookbook sections against the C library's evaluation of the same
// formulas and against their analytic responses.
#include "dsp/filter/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace vorni {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double twoPiFloat = static_cast<double>(6.2831855f);  // 2π rounded to float

std::complex<double> Response(const BiquadCoefficients& c, double w) {
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  return (c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2);
}

// The cookbook peaking section written out on its own with the C library's
// maths: A = 10^(dB/40), ω0 = 2π·f0/fs (2π rounded to float), α = sin ω0 / 2Q.
BiquadCoefficients CookbookPeaking(double fs, double f0, double gainDb, double q) {
  const double bigA = std::pow(10.0, gainDb / 40.0);
  const double w0 = twoPiFloat * f0 / fs;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha / bigA;
  return {(1.0 + alpha * bigA) / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha * bigA) / a0,
          -2.0 * std::cos(w0) / a0, (1.0 - alpha / bigA) / a0};
}

TEST(BiquadTest, PeakingMatchesTheCookbookAndItsResponse) {
  const double q = static_cast<double>(0.8f);
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    for (const double gainDb : {6.0, -6.0, 0.5, -30.5, 100.0}) {
      for (const double f0 : {30.0, 1000.0, 16000.0}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << gainDb << " dB at " << f0);
        const BiquadCoefficients c = DesignPeaking(f0, q, gainDb, rate);
        const BiquadCoefficients s = CookbookPeaking(rate, f0, gainDb, q);
        EXPECT_EQ(c.b1, c.a1);
        EXPECT_NEAR(c.b0, s.b0, 1e-14 * std::fabs(s.b0));
        EXPECT_NEAR(c.b1, s.b1, 1e-14 * std::fabs(s.b1));
        EXPECT_NEAR(c.b2, s.b2, 1e-14 * std::fabs(s.b2) + 1e-16);
        EXPECT_NEAR(c.a2, s.a2, 1e-14 * std::fabs(s.a2) + 1e-16);
        // Analytic: gain 10^(dB/20) at the centre, unity at 0 Hz and Nyquist.
        const double w0 = twoPiFloat * f0 / rate;
        EXPECT_NEAR(std::abs(Response(c, w0)), std::pow(10.0, gainDb / 20.0),
                    1e-10 * std::pow(10.0, gainDb / 20.0));
        // The sums b0 + b1 + b2 and a0 + a1 + a2 cancel down to about ω0²
        // at 0 Hz (and (π − ω0)² at Nyquist), hence the wider bounds there.
        const double toNyquist = pi - w0;
        EXPECT_NEAR(std::abs(Response(c, 0.0)), 1.0, 1e-12 + 1e-15 / (w0 * w0));
        EXPECT_NEAR(std::abs(Response(c, pi)), 1.0, 1e-12 + 1e-15 / (toNyquist * toNyquist));
      }
    }
  }
}

TEST(BiquadTest, PeakingCutIsTheInverseOfTheBoost) {
  const double q = static_cast<double>(0.8f);
  const BiquadCoefficients boost = DesignPeaking(1000.0, q, 6.0, 44100.0);
  const BiquadCoefficients cut = DesignPeaking(1000.0, q, -6.0, 44100.0);
  EXPECT_GT(boost.b0, 1.0);
  EXPECT_LT(boost.b2, boost.a2);
  // cut = (a/a0 of boost) over (b/b0 of boost), up to the normalisation.
  EXPECT_NEAR(cut.b1 / cut.b0, boost.a1, 1e-14);
  EXPECT_NEAR(cut.b2 / cut.b0, boost.a2, 1e-14);
  EXPECT_NEAR(cut.a1, boost.b1 / boost.b0, 1e-14);
  EXPECT_NEAR(cut.a2, boost.b2 / boost.b0, 1e-14);
}

TEST(BiquadTest, PeakingNearNyquistIsTheUnitySection) {
  // rate/2 − 10 Hz is the last centre that still gets a peak.
  const BiquadCoefficients edge = DesignPeaking(3990.0, 0.8, 6.0, 8000.0);
  EXPECT_NE(edge.b1, 0.0);
  for (const double centre : {3990.5, 4000.0, 1e6}) {
    SCOPED_TRACE(centre);
    const BiquadCoefficients c = DesignPeaking(centre, 0.8, 6.0, 8000.0);
    EXPECT_EQ(c.b0, 1.0);
    EXPECT_EQ(c.b1, 0.0);
    EXPECT_EQ(c.b2, 0.0);
    EXPECT_EQ(c.a1, 0.0);
    EXPECT_EQ(c.a2, 0.0);
  }
}

// Second-order lowpass and highpass: unity in the passband, a zero at the
// far end, and |H| = Q at the corner (the cookbook's resonance).
struct PassCase {
  const char* name;
  bool lowpass;
  double cornerHz;
  double q;
  double rate;
};

class BiquadPassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(BiquadPassTest, PassbandStopbandAndCorner) {
  const PassCase& p = GetParam();
  const BiquadCoefficients c =
      p.lowpass ? DesignLowpass(p.cornerHz, p.q, p.rate) : DesignHighpass(p.cornerHz, p.q, p.rate);
  const double w0 = twoPiFloat * p.cornerHz / p.rate;
  const double pass = p.lowpass ? 0.0 : pi;
  const double stop = p.lowpass ? pi : 0.0;
  EXPECT_NEAR(std::abs(Response(c, pass)), 1.0, 1e-9);
  EXPECT_NEAR(std::abs(Response(c, stop)), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(Response(c, w0)), p.q, 1e-9 * p.q);
  // Stable: both poles inside the unit circle (|a2| < 1, |a1| < 1 + a2).
  EXPECT_LT(std::fabs(c.a2), 1.0);
  EXPECT_LT(std::fabs(c.a1), 1.0 + c.a2);
  EXPECT_TRUE(c.IsFinite());
}

INSTANTIATE_TEST_SUITE_P(
    Sections, BiquadPassTest,
    ::testing::Values(PassCase{"RoomLowpass", true, 7000.0, 2.0, 44100.0},
                      PassCase{"RoomHighpass", false, 100.0, 2.0, 44100.0},
                      PassCase{"ButterworthLowpass", true, 1000.0, 0.7071067811865476, 48000.0},
                      PassCase{"ButterworthHighpass", false, 5000.0, 0.7071067811865476, 96000.0}),
    [](const ::testing::TestParamInfo<PassCase>& param) { return std::string(param.param.name); });

TEST(BiquadTest, TapsAreTheKitLayoutAndNonFiniteIsCaught) {
  const BiquadCoefficients c{0.5, 0.25, 0.125, -0.75, 0.0625};
  double taps[6];
  c.ToTaps(taps);
  const double want[6] = {0.5, 0.25, 0.125, 1.0, -0.75, 0.0625};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(taps[i], want[i]) << i;
  EXPECT_TRUE(c.IsFinite());
  for (int field = 0; field < 5; ++field) {
    BiquadCoefficients bad = c;
    double* fields[5] = {&bad.b0, &bad.b1, &bad.b2, &bad.a1, &bad.a2};
    *fields[field] = field % 2 == 0 ? HUGE_VAL : std::nan("");
    EXPECT_FALSE(bad.IsFinite()) << field;
  }
}

}  // namespace
}  // namespace vorni
