#include "dsp/effects/Equalizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Memory.h"

namespace vorni {
namespace {

constexpr uint32_t seed = 424242;
constexpr double centres[10] = {30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000};

std::vector<float> Noise(size_t n, uint32_t salt) {
  std::mt19937 rng(seed + salt);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Runs one channel and returns the output wherever the equaliser left it.
std::vector<float> Equalise(Equalizer& eq, const std::vector<float>& x, uint32_t channel) {
  std::vector<float> first = x, second(x.size(), 0.0f);
  const bool inSecond = eq.Process(first.data(), static_cast<uint32_t>(x.size()), second.data(), channel);
  return inSecond ? second : first;
}

// The cookbook peaking section written out on its own: A = 10^(dB/40),
// ω0 = 2π·f0/fs (2π rounded to float), α = sin ω0 / 2Q,
// b = 1 + αA, −2cos ω0, 1 − αA; a = 1 + α/A, −2cos ω0, 1 − α/A; over a0.
struct Section {
  double b0, b1, b2, a1, a2;
};

Section Cookbook(double fs, double f0, double gainDb) {
  const double q = static_cast<double>(0.8f);
  const double bigA = std::pow(10.0, gainDb / 40.0);
  const double w0 = static_cast<double>(6.2831855f) * f0 / fs;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha / bigA;
  return {(1.0 + alpha * bigA) / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha * bigA) / a0,
          -2.0 * std::cos(w0) / a0, (1.0 - alpha / bigA) / a0};
}

std::complex<double> Response(const double (&c)[6], double w) {
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  return (c[0] + c[1] * z1 + c[2] * z2) / (c[3] + c[4] * z1 + c[5] * z2);
}

// Transposed direct form II over a normalised section, as a scalar loop.
struct ScalarSection {
  double b0, b1, b2, a1, a2, d0 = 0.0, d1 = 0.0;
  void Load(const double (&c)[6]) {
    b0 = c[0];
    b1 = c[1];
    b2 = c[2];
    a1 = c[4];
    a2 = c[5];
  }
  float Step(float xf) {
    const double x = static_cast<double>(xf);
    const double y = b0 * x + d0;
    d0 = b1 * x + d1 - a1 * y;
    d1 = b2 * x - a2 * y;
    return static_cast<float>(y);
  }
};

class EqualizerTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::FailAllocation(0); }
};

// ---------------------------------------------------------------------------
// The section

TEST_F(EqualizerTest, PeakingSectionMatchesTheCookbook) {
  for (const uint32_t rate : {44100u, 48000u, 96000u}) {
    for (const double gainDb : {6.0, -6.0, 0.5, -30.5, 100.0}) {
      for (const double f0 : {30.0, 1000.0, 16000.0}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << gainDb << " dB at " << f0);
        double c[6];
        ComputePeakingCoefficients(c, rate, f0, gainDb, static_cast<double>(0.8f));
        const Section s = Cookbook(rate, f0, gainDb);
        EXPECT_EQ(c[3], 1.0);
        EXPECT_EQ(c[1], c[4]);
        EXPECT_NEAR(c[0], s.b0, 1e-14 * std::fabs(s.b0));
        EXPECT_NEAR(c[1], s.b1, 1e-14 * std::fabs(s.b1));
        EXPECT_NEAR(c[2], s.b2, 1e-14 * std::fabs(s.b2) + 1e-16);
        EXPECT_NEAR(c[5], s.a2, 1e-14 * std::fabs(s.a2) + 1e-16);
        // Analytic: gain 10^(dB/20) at the centre, unity at 0 Hz and Nyquist.
        const double w0 = static_cast<double>(6.2831855f) * f0 / rate;
        EXPECT_NEAR(std::abs(Response(c, w0)), std::pow(10.0, gainDb / 20.0),
                    1e-10 * std::pow(10.0, gainDb / 20.0));
        // The sums b0 + b1 + b2 and a0 + a1 + a2 cancel down to about ω0²
        // at 0 Hz (and (π − ω0)² at Nyquist), hence the wider bounds there.
        const double toNyquist = 3.14159265358979323846 - w0;
        EXPECT_NEAR(std::abs(Response(c, 0.0)), 1.0, 1e-12 + 1e-15 / (w0 * w0));
        EXPECT_NEAR(std::abs(Response(c, 3.14159265358979323846)), 1.0,
                    1e-12 + 1e-15 / (toNyquist * toNyquist));
      }
    }
  }
}

TEST_F(EqualizerTest, CutIsTheInverseOfTheBoost) {
  double boost[6], cut[6];
  ComputePeakingCoefficients(boost, 44100, 1000.0, 6.0, static_cast<double>(0.8f));
  ComputePeakingCoefficients(cut, 44100, 1000.0, -6.0, static_cast<double>(0.8f));
  EXPECT_GT(boost[0], 1.0);
  EXPECT_LT(boost[2], boost[5]);
  // cut = (a/a0 of boost) over (b/b0 of boost), up to the normalisation.
  EXPECT_NEAR(cut[1] / cut[0], boost[4], 1e-14);
  EXPECT_NEAR(cut[2] / cut[0], boost[5], 1e-14);
  EXPECT_NEAR(cut[4], boost[1] / boost[0], 1e-14);
  EXPECT_NEAR(cut[5], boost[2] / boost[0], 1e-14);
}

TEST_F(EqualizerTest, BoostedBandRunsTheCookbookSection) {
  Equalizer eq;
  ASSERT_TRUE(eq.IsReady());
  eq.SetGain(6.0f, 5);
  const std::vector<float> x = Noise(4000, 1);
  const std::vector<float> y = Equalise(eq, x, 1);
  const Section s = Cookbook(44100.0, 1000.0, 6.0);
  const double c[6] = {s.b0, s.b1, s.b2, 1.0, s.a1, s.a2};
  ScalarSection scalar{};
  scalar.Load(c);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], scalar.Step(x[i]), 1e-6f) << i;
}

// Which bands come out as the unity section, by sample rate: those whose
// centre lies above rate/2 − 10 Hz.
struct UnityCase {
  uint32_t rate;
  std::set<uint32_t> unity;
};

class EqualizerUnityTest : public ::testing::TestWithParam<UnityCase> {};

TEST_P(EqualizerUnityTest, BandsNearNyquistPassTheSignalUnchanged) {
  const UnityCase& c = GetParam();
  const std::vector<float> x = Noise(512, 2);
  for (uint32_t band = 0; band < 10; ++band) {
    SCOPED_TRACE(::testing::Message() << "band " << band);
    Equalizer eq;
    eq.SetSampleRate(c.rate);
    eq.SetGain(6.0f, band);
    std::vector<float> first = x, second(x.size(), 0.0f);
    // A unity band with a gain still runs and counts for the parity.
    ASSERT_TRUE(eq.Process(first.data(), 512, second.data(), 0));
    EXPECT_EQ(SameBits(second, x), c.unity.count(band) == 1);

    double coefficients[6];
    ComputePeakingCoefficients(coefficients, c.rate, centres[band], 6.0, static_cast<double>(0.8f));
    const bool unitySection = coefficients[0] == 1.0 && coefficients[1] == 0.0 && coefficients[2] == 0.0 &&
                              coefficients[4] == 0.0 && coefficients[5] == 0.0;
    EXPECT_EQ(unitySection, c.unity.count(band) == 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, EqualizerUnityTest,
                         ::testing::Values(UnityCase{44100, {}}, UnityCase{32000, {9}}, UnityCase{22050, {9}},
                                           UnityCase{11025, {8, 9}}, UnityCase{8000, {7, 8, 9}},
                                           // rate/2 − 10 = 4000 exactly: 4000 Hz is still computed
                                           UnityCase{8020, {8, 9}}, UnityCase{0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}),
                         [](const ::testing::TestParamInfo<UnityCase>& param) {
                           return std::to_string(param.param.rate) + "Hz";
                         });

// ---------------------------------------------------------------------------
// Ping-pong

TEST_F(EqualizerTest, ResultTellsWhereTheOutputLies) {
  const std::vector<float> x = Noise(300, 3);
  const std::vector<float> scratch(300, -7.0f);

  Equalizer flat;
  std::vector<float> first = x, second = scratch;
  EXPECT_FALSE(flat.Process(first.data(), 300, second.data(), 0));
  EXPECT_TRUE(SameBits(first, x));
  EXPECT_TRUE(SameBits(second, scratch));

  Equalizer one;
  one.SetGain(4.0f, 3);
  first = x;
  second = scratch;
  EXPECT_TRUE(one.Process(first.data(), 300, second.data(), 0));
  EXPECT_TRUE(SameBits(first, x));
  const std::vector<float> lower = second;
  EXPECT_FALSE(SameBits(lower, x));

  Equalizer two;
  two.SetGain(4.0f, 3);
  two.SetGain(-2.0f, 7);
  first = x;
  second = scratch;
  EXPECT_FALSE(two.Process(first.data(), 300, second.data(), 0));
  EXPECT_TRUE(SameBits(second, lower));  // band 3's output, then band 7 into first
  Equalizer onlyUpper;
  onlyUpper.SetGain(-2.0f, 7);
  EXPECT_TRUE(SameBits(first, Equalise(onlyUpper, lower, 0)));
}

// ---------------------------------------------------------------------------
// Memories

TEST_F(EqualizerTest, BandAtZeroKeepsItsMemoryUntilItReturns) {
  const std::vector<float> a = Noise(700, 4), b = Noise(700, 5), c = Noise(700, 6);
  Equalizer eq;
  eq.SetGain(6.0f, 2);
  (void)Equalise(eq, a, 0);
  eq.SetGain(0.0f, 2);
  std::vector<float> first = b, second(700, 0.0f);
  EXPECT_FALSE(eq.Process(first.data(), 700, second.data(), 0));
  EXPECT_TRUE(SameBits(first, b));
  eq.SetGain(6.0f, 2);

  Equalizer control;
  control.SetGain(6.0f, 2);
  (void)Equalise(control, a, 0);
  EXPECT_TRUE(SameBits(Equalise(eq, c, 0), Equalise(control, c, 0)));
}

TEST_F(EqualizerTest, GainChangeCarriesTheMemoryIntoTheNewSection) {
  const std::vector<float> a = Noise(500, 7), b = Noise(500, 8);
  Equalizer eq;
  eq.SetGain(6.0f, 4);
  const std::vector<float> firstBlock = Equalise(eq, a, 1);
  eq.SetGain(3.0f, 4);
  const std::vector<float> secondBlock = Equalise(eq, b, 1);

  double before[6], after[6];
  ComputePeakingCoefficients(before, 44100, 500.0, 6.0, static_cast<double>(0.8f));
  ComputePeakingCoefficients(after, 44100, 500.0, 3.0, static_cast<double>(0.8f));
  ScalarSection scalar{};
  scalar.Load(before);
  std::vector<float> expected;
  for (float v : a) expected.push_back(scalar.Step(v));
  EXPECT_TRUE(SameBits(firstBlock, expected));
  scalar.Load(after);
  expected.clear();
  for (float v : b) expected.push_back(scalar.Step(v));
  EXPECT_TRUE(SameBits(secondBlock, expected));
}

TEST_F(EqualizerTest, EqualGainOrRateChangesNothing) {
  const std::vector<float> a = Noise(500, 9), b = Noise(500, 10);
  Equalizer control, eq;
  for (Equalizer* e : {&control, &eq}) {
    e->SetGain(6.0f, 1);
    e->SetGain(-3.0f, 8);
    (void)Equalise(*e, a, 0);
    (void)Equalise(*e, a, 1);
  }
  eq.SetGain(6.0f, 1);
  eq.SetSampleRate(44100);
  EXPECT_TRUE(SameBits(Equalise(eq, b, 0), Equalise(control, b, 0)));
  EXPECT_TRUE(SameBits(Equalise(eq, b, 1), Equalise(control, b, 1)));
}

TEST_F(EqualizerTest, ResetAndNewRateRestartFromZero) {
  const float gains[10] = {3.0f, 0.0f, -4.0f, 0.0f, 0.0f, 2.5f, 0.0f, 0.0f, 1.0f, 10.0f};
  const std::vector<float> x = Noise(800, 11);
  for (const uint32_t rate : {44100u, 32000u}) {
    SCOPED_TRACE(rate);
    Equalizer used, fresh;
    fresh.SetSampleRate(rate);
    for (uint32_t band = 0; band < 10; ++band) {
      used.SetGain(gains[band], band);
      fresh.SetGain(gains[band], band);
    }
    (void)Equalise(used, Noise(999, 12), 0);
    (void)Equalise(used, Noise(999, 13), 1);
    if (rate == 44100)
      used.Reset();
    else
      used.SetSampleRate(rate);
    for (uint32_t band = 0; band < 10; ++band) EXPECT_EQ(used.GetGain(band), gains[band]);
    EXPECT_TRUE(SameBits(Equalise(used, x, 0), Equalise(fresh, x, 0)));
    EXPECT_TRUE(SameBits(Equalise(used, x, 1), Equalise(fresh, x, 1)));
  }
}

TEST_F(EqualizerTest, BlocksEqualOneLongCall) {
  const size_t n = 6000;
  const std::vector<float> x0 = Noise(n, 14), x1 = Noise(n, 15);
  const auto configure = [](Equalizer& eq) {
    for (uint32_t band = 0; band < 10; ++band) eq.SetGain(static_cast<float>(band) - 4.5f, band);
  };
  Equalizer whole, pieces;
  configure(whole);
  configure(pieces);
  const std::vector<float> expected0 = Equalise(whole, x0, 0), expected1 = Equalise(whole, x1, 1);

  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> length(0, 900);
  std::vector<float> got0, got1;
  for (size_t at = 0; at < n;) {
    const size_t m = std::min(length(rng), n - at);
    const std::vector<float> part0(x0.begin() + static_cast<long>(at), x0.begin() + static_cast<long>(at + m));
    const std::vector<float> part1(x1.begin() + static_cast<long>(at), x1.begin() + static_cast<long>(at + m));
    const std::vector<float> y0 = Equalise(pieces, part0, 0), y1 = Equalise(pieces, part1, 1);
    got0.insert(got0.end(), y0.begin(), y0.end());
    got1.insert(got1.end(), y1.begin(), y1.end());
    at += m;
  }
  EXPECT_TRUE(SameBits(got0, expected0)) << "seed " << seed;
  EXPECT_TRUE(SameBits(got1, expected1)) << "seed " << seed;
}

// ---------------------------------------------------------------------------
// Values the equaliser refuses

TEST_F(EqualizerTest, GainsAreStoredExactly) {
  Equalizer eq;
  eq.SetGain(-30.5f, 0);
  eq.SetGain(100.0f, 9);
  eq.SetGain(1e-30f, 4);
  EXPECT_EQ(eq.GetGain(0), -30.5f);
  EXPECT_EQ(eq.GetGain(9), 100.0f);
  EXPECT_EQ(eq.GetGain(4), 1e-30f);
  EXPECT_EQ(eq.GetGain(5), 0.0f);
}

TEST_F(EqualizerTest, IgnoredGainsLeaveTheBandRunningAsBefore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> a = Noise(400, 16), b = Noise(400, 17);
  Equalizer control;
  control.SetGain(6.0f, 5);
  (void)Equalise(control, a, 0);
  const std::vector<float> expected = Equalise(control, b, 0);

  // 1e6 dB and −1e6 dB overflow the section (10^(gain/40) is infinite or 0).
  for (const float bad : {nan, inf, -inf, 1e6f, -1e6f, 3e38f}) {
    SCOPED_TRACE(bad);
    Equalizer eq;
    eq.SetGain(6.0f, 5);
    (void)Equalise(eq, a, 0);
    eq.SetGain(bad, 5);
    EXPECT_EQ(eq.GetGain(5), 6.0f);
    EXPECT_TRUE(SameBits(Equalise(eq, b, 0), expected));

    Equalizer flat;  // a band at 0 stays off
    flat.SetGain(bad, 2);
    EXPECT_EQ(flat.GetGain(2), 0.0f);
    std::vector<float> first = b, second(400, 0.0f);
    EXPECT_FALSE(flat.Process(first.data(), 400, second.data(), 0));
  }
}

TEST_F(EqualizerTest, HugeGainIsTakenWhereTheSectionIsUnity) {
  Equalizer eq;
  eq.SetSampleRate(32000);
  eq.SetGain(1e6f, 9);  // above the limit: the unity section, finite
  EXPECT_EQ(eq.GetGain(9), 1e6f);
  const std::vector<float> x = Noise(256, 18);
  std::vector<float> first = x, second(256, 0.0f);
  EXPECT_TRUE(eq.Process(first.data(), 256, second.data(), 0));
  EXPECT_TRUE(SameBits(second, x));
}

TEST_F(EqualizerTest, BandsOutsideTheTenAreIgnored) {
  Equalizer eq;
  for (const uint32_t band : {10u, 11u, 0x80000000u, 0xFFFFFFFFu}) {
    eq.SetGain(6.0f, band);
    EXPECT_EQ(eq.GetGain(band), 0.0f);
  }
  for (uint32_t band = 0; band < 10; ++band) EXPECT_EQ(eq.GetGain(band), 0.0f);
  const std::vector<float> x = Noise(128, 19);
  std::vector<float> first = x, second(128, 0.0f);
  EXPECT_FALSE(eq.Process(first.data(), 128, second.data(), 0));
  EXPECT_TRUE(SameBits(first, x));
  EXPECT_FALSE(eq.Process(first.data(), 128, second.data(), 2));  // no third channel
  EXPECT_TRUE(SameBits(first, x));
}

// ---------------------------------------------------------------------------
// Memory and threads

TEST_F(EqualizerTest, ProcessAllocatesNothingAfterPrepare) {
  Equalizer eq;
  for (uint32_t band = 0; band < 10; ++band) eq.SetGain(1.0f, band);
  ASSERT_TRUE(eq.Prepare(2048));
  std::vector<float> first = Noise(2048, 20), second(2048);
  testing::FailAllocation(0);
  for (const uint32_t n : {2048u, 64u, 2048u})
    for (uint32_t channel = 0; channel < 2; ++channel)
      (void)eq.Process(first.data(), n, second.data(), channel);
  EXPECT_EQ(testing::AllocationCount(), 0);
}

TEST_F(EqualizerTest, RefusedLoadOnEitherChannelKeepsTheBand) {
  const std::vector<float> a = Noise(300, 21), b = Noise(300, 22);
  Equalizer control;
  control.SetGain(6.0f, 6);
  for (uint32_t channel = 0; channel < 2; ++channel) (void)Equalise(control, a, channel);
  const std::vector<float> expected0 = Equalise(control, b, 0), expected1 = Equalise(control, b, 1);

  for (const long refused : {1L, 2L}) {  // the left channel's load, then the right's
    SCOPED_TRACE(refused);
    Equalizer eq;
    eq.SetGain(6.0f, 6);
    for (uint32_t channel = 0; channel < 2; ++channel) (void)Equalise(eq, a, channel);
    testing::FailAllocation(refused);
    eq.SetGain(-9.0f, 6);
    testing::FailAllocation(0);
    EXPECT_EQ(eq.GetGain(6), 6.0f);
    EXPECT_TRUE(eq.IsReady());
    EXPECT_TRUE(SameBits(Equalise(eq, b, 0), expected0));
    EXPECT_TRUE(SameBits(Equalise(eq, b, 1), expected1));
  }
}

TEST_F(EqualizerTest, RefusedMemoryInConstructionIsReported) {
  const std::vector<float> x = Noise(256, 23);
  long failures = 0;
  for (long k = 1; k < 200; ++k) {
    testing::FailAllocation(k);
    Equalizer eq;
    const long asked = testing::AllocationCount();
    testing::FailAllocation(0);
    if (asked < k) {
      EXPECT_TRUE(eq.IsReady());
      break;
    }
    ++failures;
    SCOPED_TRACE(k);
    EXPECT_FALSE(eq.IsReady());
    for (uint32_t band = 0; band < 10; ++band) eq.SetGain(3.0f, band);
    for (uint32_t channel = 0; channel < 2; ++channel)
      for (float v : Equalise(eq, x, channel)) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_GE(failures, 20);
}

// GetGain runs without the lock while a setter runs elsewhere; under the
// thread sanitizer this shows whether the stored gain is a real atomic.
TEST_F(EqualizerTest, GetGainSeesWholeValuesWhileSetting) {
  Equalizer eq;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const float g = eq.GetGain(3);
      if (g != 0.0f && g != 3.0f && g != -3.0f) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) eq.SetGain(i % 2 == 0 ? 3.0f : -3.0f, 3);
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorni

namespace vorni {
namespace {

// The engine runs both channels through ProcessStereo; it must leave both
// arrays of both channels, the result and the filter memories exactly as
// Process on the left and then on the right does.
TEST(EqualizerStereo, EqualsTwoSingleChannelCalls) {
  std::mt19937 random(4242);
  std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
  const std::vector<std::vector<std::pair<uint32_t, float>>> settings = {
      {}, {{3, 6.0f}}, {{0, -4.0f}, {9, 7.5f}}, {{1, 3.0f}, {4, -9.0f}, {8, 2.5f}},
      {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, -5}, {6, -4}, {7, -3}, {8, -2}, {9, -1}}};
  for (const auto& gains : settings) {
    SCOPED_TRACE(gains.size());
    Equalizer stereo, single;
    for (const auto& [band, gain] : gains) {
      stereo.SetGain(gain, band);
      single.SetGain(gain, band);
    }
    for (uint32_t rate : {48000u, 96000u}) {
      stereo.SetSampleRate(rate);
      single.SetSampleRate(rate);
      for (uint32_t length : {1u, 333u, 2048u}) {
        ASSERT_TRUE(stereo.Prepare(length) && single.Prepare(length));
        std::vector<float> left(length), right(length), scratchLeft(length, 7.0f), scratchRight(length, 7.0f);
        for (float& s : left) s = sample(random);
        for (float& s : right) s = sample(random);
        auto left2 = left, right2 = right, scratchLeft2 = scratchLeft, scratchRight2 = scratchRight;
        const bool a = stereo.ProcessStereo(left.data(), right.data(), length, scratchLeft.data(),
                                            scratchRight.data());
        const bool b = single.Process(left2.data(), length, scratchLeft2.data(), 0);
        const bool c = single.Process(right2.data(), length, scratchRight2.data(), 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(b, c);
        EXPECT_EQ(std::memcmp(left.data(), left2.data(), length * 4), 0);
        EXPECT_EQ(std::memcmp(right.data(), right2.data(), length * 4), 0);
        EXPECT_EQ(std::memcmp(scratchLeft.data(), scratchLeft2.data(), length * 4), 0);
        EXPECT_EQ(std::memcmp(scratchRight.data(), scratchRight2.data(), length * 4), 0);
      }
    }
  }
}

}  // namespace
}  // namespace vorni
