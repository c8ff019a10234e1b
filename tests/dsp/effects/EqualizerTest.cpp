// The equaliser's bands against scalar cookbook sections, their memories
// across gain, rate and reset, and what it refuses.
#include "dsp/effects/Equalizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Memory.h"
#include "support/IirOracle.h"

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

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

bool SameBits(const Stereo& a, const Stereo& b) { return SameBits(a.left, b.left) && SameBits(a.right, b.right); }

// Equalises copies of both channels in place.
Stereo Equalise(Equalizer& eq, const std::vector<float>& left, const std::vector<float>& right) {
  Stereo out{left, right};
  eq.Process(out.left.data(), out.right.data(), static_cast<uint32_t>(left.size()));
  return out;
}

// The same signal on both channels; the left one's output.
std::vector<float> Equalise(Equalizer& eq, const std::vector<float>& x) { return Equalise(eq, x, x).left; }

// The equaliser's section for one of its bands, in the kit's tap layout.
void PeakingTaps(double (&taps)[6], uint32_t rate, double centreHz, double gainDb) {
  DesignPeaking(centreHz, static_cast<double>(0.8f), gainDb, static_cast<double>(rate)).ToTaps(taps);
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
    const double y = oracle::Section{b0, b1, b2, a1, a2}.Step(d0, d1, static_cast<double>(xf));
    return static_cast<float>(y);
  }
};

class EqualizerTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::FailAllocation(0); }
};

// ---------------------------------------------------------------------------
// The bands

TEST_F(EqualizerTest, BoostedBandRunsTheCookbookSection) {
  Equalizer eq;
  ASSERT_TRUE(eq.IsReady());
  eq.SetGain(5, 6.0f);
  const std::vector<float> x = Noise(4000, 1);
  const std::vector<float> y = Equalise(eq, Noise(4000, 101), x).right;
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
    eq.SetGain(band, 6.0f);
    EXPECT_EQ(SameBits(Equalise(eq, x), x), c.unity.count(band) == 1);

    double coefficients[6];
    PeakingTaps(coefficients, c.rate, centres[band], 6.0);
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

// Each active band runs in place on the output of the one below it.
TEST_F(EqualizerTest, BandsRunInOrderOnEachOthersOutput) {
  const std::vector<float> x = Noise(300, 3);

  Equalizer flat;
  EXPECT_TRUE(SameBits(Equalise(flat, x), x));

  Equalizer lowerOnly;
  lowerOnly.SetGain(3, 4.0f);
  const std::vector<float> lower = Equalise(lowerOnly, x);
  EXPECT_FALSE(SameBits(lower, x));

  Equalizer upperOnly;
  upperOnly.SetGain(7, -2.0f);
  Equalizer two;
  two.SetGain(3, 4.0f);
  two.SetGain(7, -2.0f);
  EXPECT_TRUE(SameBits(Equalise(two, x), Equalise(upperOnly, lower)));
}

// Runs of active bands go through in one pass, band k of the run on sample
// t - k. Whatever the number of active bands, the block lengths against
// that skew, and the gains moved, taken away and given back between
// blocks, each channel must come out as its scalar sections give it band
// by band, each band's memory carried across blocks and gain moves.
struct ScheduleCase {
  const char* name;
  std::vector<uint32_t> bands;  // active at the start
  std::vector<uint32_t> blocks;  // block lengths, cycled
};

class EqualizerScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(EqualizerScheduleTest, EachChannelEqualsItsBandsInTurn) {
  const ScheduleCase& c = GetParam();
  std::mt19937 random(777);
  std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
  Equalizer eq;
  ASSERT_TRUE(eq.Prepare(4096));
  float gains[10] = {};
  ScalarSection sections[2][10] = {};
  const auto setGain = [&](uint32_t band, float gainDb) {
    eq.SetGain(band, gainDb);
    gains[band] = gainDb;
    if (gainDb == 0.0f) return;  // passed over, its memory kept
    double taps[6];
    PeakingTaps(taps, 44100, centres[band], static_cast<double>(gainDb));
    for (auto& channel : sections) channel[band].Load(taps);
  };
  for (size_t k = 0; k < c.bands.size(); ++k) setGain(c.bands[k], k % 2 == 0 ? 6.0f : -5.0f);

  for (size_t block = 0; block < 3 * c.blocks.size() + 6; ++block) {
    SCOPED_TRACE(::testing::Message() << "block " << block);
    const uint32_t length = c.blocks[block % c.blocks.size()];
    std::vector<float> expect[2] = {std::vector<float>(length), std::vector<float>(length)};
    for (auto& channel : expect)
      for (float& v : channel) v = sample(random);
    const Stereo got = Equalise(eq, expect[0], expect[1]);
    for (int channel = 0; channel < 2; ++channel)
      for (uint32_t band = 0; band < 10; ++band)
        if (gains[band] != 0.0f)
          for (float& v : expect[channel]) v = sections[channel][band].Step(v);
    ASSERT_TRUE(SameBits(got.left, expect[0]));
    ASSERT_TRUE(SameBits(got.right, expect[1]));

    // Between blocks: one band's gain moves, one is taken away, or one
    // given back (or added), in turn.
    const uint32_t band = c.bands[block % c.bands.size()];
    switch (block % 3) {
      case 0:
        setGain(band, gains[band] == 0.0f ? 3.0f : gains[band] + 0.5f);
        break;
      case 1:
        setGain(band, 0.0f);
        break;
      default:
        setGain(band, -2.5f);
        setGain((band + 5) % 10, gains[(band + 5) % 10] == 0.0f ? 4.0f : 0.0f);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ActiveBands, EqualizerScheduleTest,
    ::testing::Values(ScheduleCase{"OneBand", {4}, {1, 2, 9, 4096}}, ScheduleCase{"OneBandLongBlocks", {9}, {4096}},
                      ScheduleCase{"ThreeBands", {0, 5, 9}, {1, 2, 9, 4096}},
                      ScheduleCase{"ThreeAdjacentBands", {2, 3, 4}, {2}},
                      ScheduleCase{"TenBands", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 9, 4096}},
                      ScheduleCase{"TenBandsShortBlocks", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {1, 9, 2}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Memories

TEST_F(EqualizerTest, BandAtZeroKeepsItsMemoryUntilItReturns) {
  const std::vector<float> a = Noise(700, 4), b = Noise(700, 5), c = Noise(700, 6);
  Equalizer eq;
  eq.SetGain(2, 6.0f);
  (void)Equalise(eq, a);
  eq.SetGain(2, 0.0f);
  EXPECT_TRUE(SameBits(Equalise(eq, b), b));
  eq.SetGain(2, 6.0f);

  Equalizer control;
  control.SetGain(2, 6.0f);
  (void)Equalise(control, a);
  EXPECT_TRUE(SameBits(Equalise(eq, c), Equalise(control, c)));
}

TEST_F(EqualizerTest, GainChangeCarriesTheMemoryIntoTheNewSection) {
  const std::vector<float> a = Noise(500, 7), b = Noise(500, 8);
  Equalizer eq;
  eq.SetGain(4, 6.0f);
  const std::vector<float> firstBlock = Equalise(eq, b, a).right;
  eq.SetGain(4, 3.0f);
  const std::vector<float> secondBlock = Equalise(eq, a, b).right;

  double before[6], after[6];
  PeakingTaps(before, 44100, 500.0, 6.0);
  PeakingTaps(after, 44100, 500.0, 3.0);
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
    e->SetGain(1, 6.0f);
    e->SetGain(8, -3.0f);
    (void)Equalise(*e, a, b);
  }
  eq.SetGain(1, 6.0f);
  eq.SetSampleRate(44100);
  EXPECT_TRUE(SameBits(Equalise(eq, b, a), Equalise(control, b, a)));
}

TEST_F(EqualizerTest, ResetAndNewRateRestartFromZero) {
  const float gains[10] = {3.0f, 0.0f, -4.0f, 0.0f, 0.0f, 2.5f, 0.0f, 0.0f, 1.0f, 10.0f};
  const std::vector<float> x = Noise(800, 11);
  for (const uint32_t rate : {44100u, 32000u}) {
    SCOPED_TRACE(rate);
    Equalizer used, fresh;
    fresh.SetSampleRate(rate);
    for (uint32_t band = 0; band < 10; ++band) {
      used.SetGain(band, gains[band]);
      fresh.SetGain(band, gains[band]);
    }
    (void)Equalise(used, Noise(999, 12), Noise(999, 13));
    if (rate == 44100) {
      // Reset clears the memories in place: it must not allocate.
      testing::FailAllocation(0);
      used.Reset();
      EXPECT_EQ(testing::AllocationCount(), 0);
    } else {
      used.SetSampleRate(rate);
    }
    for (uint32_t band = 0; band < 10; ++band) EXPECT_EQ(used.GetGain(band), gains[band]);
    const std::vector<float> y = Noise(800, 111);
    EXPECT_TRUE(SameBits(Equalise(used, x, y), Equalise(fresh, x, y)));
  }
}

TEST_F(EqualizerTest, BlocksEqualOneLongCall) {
  const size_t n = 6000;
  const std::vector<float> x0 = Noise(n, 14), x1 = Noise(n, 15);
  const auto configure = [](Equalizer& eq) {
    for (uint32_t band = 0; band < 10; ++band) eq.SetGain(band, static_cast<float>(band) - 4.5f);
  };
  Equalizer whole, pieces;
  configure(whole);
  configure(pieces);
  const Stereo expected = Equalise(whole, x0, x1);

  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> length(0, 900);
  std::vector<float> got0, got1;
  for (size_t at = 0; at < n;) {
    const size_t m = std::min(length(rng), n - at);
    const std::vector<float> part0(x0.begin() + static_cast<long>(at), x0.begin() + static_cast<long>(at + m));
    const std::vector<float> part1(x1.begin() + static_cast<long>(at), x1.begin() + static_cast<long>(at + m));
    const Stereo y = Equalise(pieces, part0, part1);
    got0.insert(got0.end(), y.left.begin(), y.left.end());
    got1.insert(got1.end(), y.right.begin(), y.right.end());
    at += m;
  }
  EXPECT_TRUE(SameBits(got0, expected.left)) << "seed " << seed;
  EXPECT_TRUE(SameBits(got1, expected.right)) << "seed " << seed;
}

// ---------------------------------------------------------------------------
// Values the equaliser refuses

TEST_F(EqualizerTest, GainsAreStoredExactly) {
  Equalizer eq;
  eq.SetGain(0, -30.5f);
  eq.SetGain(9, 100.0f);
  eq.SetGain(4, 1e-30f);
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
  control.SetGain(5, 6.0f);
  (void)Equalise(control, a);
  const std::vector<float> expected = Equalise(control, b);

  // 1e6 dB and −1e6 dB overflow the section (10^(gain/40) is infinite or 0).
  for (const float bad : {nan, inf, -inf, 1e6f, -1e6f, 3e38f}) {
    SCOPED_TRACE(bad);
    Equalizer eq;
    eq.SetGain(5, 6.0f);
    (void)Equalise(eq, a);
    eq.SetGain(5, bad);
    EXPECT_EQ(eq.GetGain(5), 6.0f);
    EXPECT_TRUE(SameBits(Equalise(eq, b), expected));

    Equalizer flat;  // a band at 0 stays off
    flat.SetGain(2, bad);
    EXPECT_EQ(flat.GetGain(2), 0.0f);
    EXPECT_TRUE(SameBits(Equalise(flat, b), b));
  }
}

TEST_F(EqualizerTest, HugeGainIsTakenWhereTheSectionIsUnity) {
  Equalizer eq;
  eq.SetSampleRate(32000);
  eq.SetGain(9, 1e6f);  // above the limit: the unity section, finite
  EXPECT_EQ(eq.GetGain(9), 1e6f);
  const std::vector<float> x = Noise(256, 18);
  EXPECT_TRUE(SameBits(Equalise(eq, x), x));
}

TEST_F(EqualizerTest, BandsOutsideTheTenAreIgnored) {
  Equalizer eq;
  for (const uint32_t band : {10u, 11u, 0x80000000u, 0xFFFFFFFFu}) {
    eq.SetGain(band, 6.0f);
    EXPECT_EQ(eq.GetGain(band), 0.0f);
  }
  for (uint32_t band = 0; band < 10; ++band) EXPECT_EQ(eq.GetGain(band), 0.0f);
  const std::vector<float> x = Noise(128, 19);
  EXPECT_TRUE(SameBits(Equalise(eq, x), x));
}

// ---------------------------------------------------------------------------
// Memory and threads

TEST_F(EqualizerTest, ProcessAllocatesNothingAfterPrepare) {
  Equalizer eq;
  for (uint32_t band = 0; band < 10; ++band) eq.SetGain(band, 1.0f);
  ASSERT_TRUE(eq.Prepare(2048));
  std::vector<float> left = Noise(2048, 20), right = Noise(2048, 120);
  testing::FailAllocation(0);
  for (const uint32_t n : {2048u, 64u, 2048u}) eq.Process(left.data(), right.data(), n);
  EXPECT_EQ(testing::AllocationCount(), 0);
}

// A band's filters, once loaded, take a new gain's section (and a new
// rate's) into their own state: the setter has no memory to be refused.
TEST_F(EqualizerTest, RetuningALoadedBandAllocatesNothing) {
  Equalizer eq;
  eq.SetGain(6, 6.0f);
  (void)Equalise(eq, Noise(300, 21), Noise(300, 22));
  testing::FailAllocation(0);  // counts from here
  eq.SetGain(6, -9.0f);
  eq.SetSampleRate(48000);
  eq.SetGain(2, 3.0f);
  EXPECT_EQ(testing::AllocationCount(), 0);
  EXPECT_EQ(eq.GetGain(6), -9.0f);
  EXPECT_TRUE(eq.IsReady());
}

// A gain accepted where its band is past Nyquist, and so the unity section,
// may have no finite section at another rate: the band passes the signal
// unchanged there and keeps its gain for the rates where it is finite.
TEST_F(EqualizerTest, GainWithoutAFiniteSectionAtANewRatePassesTheBand) {
  const std::vector<float> x = Noise(512, 24);
  Equalizer eq;
  eq.SetSampleRate(8000);
  eq.SetGain(9, 1e6f);  // 16 kHz at 8 kHz: unity, so accepted
  EXPECT_EQ(eq.GetGain(9), 1e6f);
  eq.SetSampleRate(44100);  // 10^(1e6/40) is infinite here
  EXPECT_EQ(eq.GetGain(9), 1e6f);
  EXPECT_TRUE(SameBits(Equalise(eq, x), x));
  eq.Reset();
  EXPECT_TRUE(SameBits(Equalise(eq, x), x));

  Equalizer fresh;  // at 44.1 kHz the same gain is refused outright
  fresh.SetGain(9, 1e6f);
  EXPECT_EQ(fresh.GetGain(9), 0.0f);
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
    for (uint32_t band = 0; band < 10; ++band) eq.SetGain(band, 3.0f);
    const Stereo y = Equalise(eq, x, x);
    for (const std::vector<float>* channel : {&y.left, &y.right})
      for (float v : *channel) ASSERT_TRUE(std::isfinite(v));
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
  for (int i = 0; i < 2000; ++i) eq.SetGain(3, i % 2 == 0 ? 3.0f : -3.0f);
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorni

namespace vorni {
namespace {

// Both channels of a band run side by side in vector lanes; each must come
// out as a scalar cascade of that channel's sections gives it, band by band,
// across blocks, rates and settings.
TEST(EqualizerStereo, EachChannelEqualsTheScalarCascade) {
  std::mt19937 random(4242);
  std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
  const std::vector<std::vector<std::pair<uint32_t, float>>> settings = {
      {}, {{3, 6.0f}}, {{0, -4.0f}, {9, 7.5f}}, {{1, 3.0f}, {4, -9.0f}, {8, 2.5f}},
      {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, -5}, {6, -4}, {7, -3}, {8, -2}, {9, -1}}};
  for (const auto& gains : settings) {
    SCOPED_TRACE(::testing::Message() << gains.size() << " active bands");
    for (uint32_t rate : {48000u, 96000u}) {
      SCOPED_TRACE(rate);
      Equalizer eq;
      eq.SetSampleRate(rate);
      std::vector<ScalarSection> leftSections, rightSections;
      for (const auto& [band, gain] : gains) {
        eq.SetGain(band, gain);
        double taps[6];
        PeakingTaps(taps, rate, centres[band], static_cast<double>(gain));
        ScalarSection section{};
        section.Load(taps);
        leftSections.push_back(section);
        rightSections.push_back(section);
      }
      for (uint32_t length : {1u, 333u, 2048u}) {
        std::vector<float> left(length), right(length);
        for (float& s : left) s = sample(random);
        for (float& s : right) s = sample(random);
        const Stereo got = Equalise(eq, left, right);
        for (ScalarSection& section : leftSections)
          for (float& v : left) v = section.Step(v);
        for (ScalarSection& section : rightSections)
          for (float& v : right) v = section.Step(v);
        EXPECT_TRUE(SameBits(got.left, left)) << length;
        EXPECT_TRUE(SameBits(got.right, right)) << length;
      }
    }
  }
}

}  // namespace
}  // namespace vorni
