// The look-ahead compressor against a scalar re-derivation and its
// analytic properties: delay, threshold, ratio, time constants, reset.
#include "dsp/effects/Dynamics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/Levels.h"
#include "platform/Maths.h"
#include "platform/Memory.h"

namespace vorni {
namespace {

// Expected values below come from the closed forms of a one-pole smoother:
// from e0, n steps towards a fixed point f with coefficient k leave
// f + (e0 - f)·k^n. The coefficient of a time T ms at rate R is
// exp(-2000 / (T·R)) (time constant T/2); a time of 0 or below follows at
// once (coefficient 0).
double TimeCoefficient(double ms, double rate) { return ms > 0.0 ? std::exp(-2000.0 / (ms * rate)) : 0.0; }

// Settled gain of ratio r for a peak d dB above a 0 dB threshold.
double SettledGain(double overDb, double ratio) { return std::pow(10.0, overDb * (1.0 / ratio - 1.0) / 20.0); }

// A float result of double arithmetic is within one rounding of the exact
// value; allow two float ulps for a last-bit difference in a coefficient.
void ExpectCloseFloat(float actual, double expected, uint32_t index) {
  const double tolerance = std::fabs(expected) * 2.5e-7 + 1e-30;
  EXPECT_NEAR(static_cast<double>(actual), expected, tolerance) << "at sample " << index;
}

std::vector<float> Constant(uint32_t n, float value) { return std::vector<float>(n, value); }

// ---------------------------------------------------------------------------
// The delay: an impulse comes out exactly lookAhead samples later, and
// nothing else comes out.

class DynamicsLookAheadTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DynamicsLookAheadTest, ImpulseAppearsAfterExactlyLookAheadSamples) {
  const uint32_t lookAhead = GetParam();
  Dynamics dynamics(lookAhead);
  ASSERT_TRUE(dynamics.IsReady());
  dynamics.Reset();  // unity envelope: the impulse keeps its value
  const uint32_t n = 3 * lookAhead + 7;
  std::vector<float> first(n, 0.0f);
  std::vector<float> second(n, 0.0f);
  first[0] = 0.5f;
  second[0] = -0.25f;
  dynamics.Process(first.data(), second.data(), n);
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i], i == lookAhead ? 0.5f : 0.0f);
    EXPECT_EQ(second[i], i == lookAhead ? -0.25f : 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(LookAheads, DynamicsLookAheadTest, ::testing::Values(1u, 2u, 50u, 200u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                           return std::to_string(param.param) + "Samples";
                         });

// ---------------------------------------------------------------------------
// Time constants, from the closed forms.

struct TimeCase {
  uint32_t rate;
  float releaseMs;
};

class DynamicsReleaseTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(DynamicsReleaseTest, FreshInstanceFadesInAtTheReleaseRate) {
  // A fresh envelope is 0; below the threshold every step is a release step
  // towards 1, so the gain at sample i is 1 - r^(i+1).
  const TimeCase c = GetParam();
  constexpr uint32_t lookAhead = 50;
  Dynamics dynamics(lookAhead);
  dynamics.SetSampleRate(c.rate);
  dynamics.SetRelease(c.releaseMs);
  const uint32_t n = 6000;
  std::vector<float> first = Constant(n, 0.5f);
  std::vector<float> second = Constant(n, -0.375f);
  dynamics.Process(first.data(), second.data(), n);

  const double r = TimeCoefficient(static_cast<double>(c.releaseMs), static_cast<double>(c.rate));
  for (uint32_t i = 0; i < lookAhead; ++i) {
    ASSERT_EQ(first[i], 0.0f) << i;
    ASSERT_EQ(second[i], 0.0f) << i;
  }
  for (uint32_t i = lookAhead; i < n; ++i) {
    const double gain = 1.0 - std::pow(r, static_cast<double>(i + 1));
    ExpectCloseFloat(first[i], 0.5 * gain, i);
    ExpectCloseFloat(second[i], -0.375 * gain, i);
  }
}

TEST_P(DynamicsReleaseTest, AfterResetBelowThresholdPassesUnchanged) {
  const TimeCase c = GetParam();
  constexpr uint32_t lookAhead = 50;
  Dynamics dynamics(lookAhead);
  dynamics.SetSampleRate(c.rate);
  dynamics.SetRelease(c.releaseMs);
  dynamics.Reset();
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> below(-0.99f, 0.99f);
  const uint32_t n = 3000;
  std::vector<float> first(n);
  std::vector<float> second(n);
  for (uint32_t i = 0; i < n; ++i) {
    first[i] = below(random);
    second[i] = below(random);
  }
  const std::vector<float> inFirst = first;
  const std::vector<float> inSecond = second;
  dynamics.Process(first.data(), second.data(), n);
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(first[i], i < lookAhead ? 0.0f : inFirst[i - lookAhead]);
    ASSERT_EQ(second[i], i < lookAhead ? 0.0f : inSecond[i - lookAhead]);
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndTimes, DynamicsReleaseTest,
                         ::testing::Values(TimeCase{44100, 500.0f}, TimeCase{48000, 500.0f},
                                           TimeCase{96000, 500.0f}, TimeCase{22050, 120.0f},
                                           TimeCase{44100, 0.0f}, TimeCase{44100, -5.0f}),
                         [](const ::testing::TestParamInfo<TimeCase>& param) {
                           // Whole milliseconds only, as in every case here.
                           const int ms = static_cast<int>(param.param.releaseMs);
                           return std::to_string(param.param.rate) + "Hz_Release" + (ms < 0 ? "Minus" : "") +
                                  std::to_string(ms < 0 ? -ms : ms) + "Ms";
                         });

class DynamicsAttackTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DynamicsAttackTest, GainFallsTowardsTheTargetAtTheAttackRate) {
  // After a reset (envelope 1) a steady peak of 10 at ratio 4.5 is a fixed
  // target t < 1; every step is an attack step: gain = t + (1 - t)·a^(i+1).
  const uint32_t rate = GetParam();
  constexpr uint32_t lookAhead = 50;
  Dynamics dynamics(lookAhead);
  dynamics.SetSampleRate(rate);
  dynamics.Reset();
  const uint32_t n = 2500;
  std::vector<float> first = Constant(n, 10.0f);
  std::vector<float> second = Constant(n, -10.0f);
  dynamics.Process(first.data(), second.data(), n);

  const double a = TimeCoefficient(50.0, static_cast<double>(rate));
  const double t = SettledGain(20.0, 4.5);
  for (uint32_t i = lookAhead; i < n; ++i) {
    const double gain = t + (1.0 - t) * std::pow(a, static_cast<double>(i + 1));
    ExpectCloseFloat(first[i], 10.0 * gain, i);
    ExpectCloseFloat(second[i], -10.0 * gain, i);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, DynamicsAttackTest, ::testing::Values(44100u, 48000u, 22050u, 192000u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                           return std::to_string(param.param) + "Hz";
                         });

// ---------------------------------------------------------------------------
// The gain computer.

TEST(DynamicsGainTest, PeakExactlyAtTheThresholdIsNotReduced) {
  constexpr uint32_t lookAhead = 50;
  Dynamics atThreshold(lookAhead);
  atThreshold.Reset();
  const uint32_t n = 20000;
  std::vector<float> first = Constant(n, 1.0f);  // 0 dB: the linear threshold is 1.0
  std::vector<float> second = Constant(n, -1.0f);
  atThreshold.Process(first.data(), second.data(), n);
  for (uint32_t i = lookAhead; i < n; ++i) {
    ASSERT_EQ(first[i], 1.0f) << i;
    ASSERT_EQ(second[i], -1.0f) << i;
  }

  // One float step above the threshold is above it.
  Dynamics above(lookAhead);
  above.Reset();
  const float justAbove = std::nextafter(1.0f, 2.0f);
  first = Constant(n, justAbove);
  second = Constant(n, 0.0f);
  above.Process(first.data(), second.data(), n);
  EXPECT_LT(first[n - 1], justAbove);
}

TEST(DynamicsGainTest, SteadyPeakSettlesFromAboveAtTheRatioGain) {
  // 20 dB over a 0 dB threshold at ratio 4.5 settles 20/4.5 dB over it.
  Dynamics dynamics(50);
  dynamics.Reset();
  const uint32_t n = 60000;
  std::vector<float> first = Constant(n, 10.0f);
  std::vector<float> second = Constant(n, 2.0f);
  dynamics.Process(first.data(), second.data(), n);
  const double settled = 10.0 * SettledGain(20.0, 4.5);
  EXPECT_NEAR(20.0 * std::log10(settled), 20.0 / 4.5, 1e-12);
  for (uint32_t i = n - 5000; i < n; ++i) {
    SCOPED_TRACE(i);
    // From above: the smoother approaches the target from the unity side
    // and a release step may lift it by (1 - r)(1 - gain) at most.
    EXPECT_GE(static_cast<double>(first[i]), settled * (1.0 - 1e-7));
    EXPECT_LE(static_cast<double>(first[i]), settled * (1.0 + 3e-4));
  }
}

TEST(DynamicsGainTest, TargetEqualToEnvelopeTakesTheReleaseBranch) {
  // With attack 0 the first loud sample puts the envelope exactly on the
  // target; the next sample, with the same target, must take the release
  // branch and move the gain back up, and the one after drops again.
  constexpr uint32_t lookAhead = 50;
  Dynamics dynamics(lookAhead);
  dynamics.SetAttack(0.0f);
  dynamics.Reset();
  const uint32_t n = lookAhead + 40;
  std::vector<float> first = Constant(n, 10.0f);
  std::vector<float> second = Constant(n, 10.0f);
  dynamics.Process(first.data(), second.data(), n);

  const double t = SettledGain(20.0, 4.5);
  const double r = TimeCoefficient(500.0, 44100.0);
  ExpectCloseFloat(first[lookAhead], 10.0 * t, lookAhead);
  ExpectCloseFloat(first[lookAhead + 1], 10.0 * (r * t + (1.0 - r)), lookAhead + 1);
  EXPECT_GT(first[lookAhead + 1], first[lookAhead]);
  for (uint32_t i = lookAhead + 2; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i], first[i - 2]);
    EXPECT_EQ(second[i], first[i]);
  }
}

TEST(DynamicsGainTest, MakeupGainScalesTheOutput) {
  constexpr uint32_t lookAhead = 50;
  Dynamics dynamics(lookAhead);
  dynamics.SetThreshold(40.0f);  // nothing reaches it
  dynamics.SetMakeupGain(6.0f);
  dynamics.Reset();
  const uint32_t n = 400;
  std::vector<float> first(n);
  std::vector<float> second(n);
  for (uint32_t i = 0; i < n; ++i) {
    first[i] = 0.01f * static_cast<float>(i);
    second[i] = -0.02f * static_cast<float>(i);
  }
  const std::vector<float> inFirst = first;
  const std::vector<float> inSecond = second;
  dynamics.Process(first.data(), second.data(), n);
  const double gain = std::pow(10.0, 6.0 / 20.0);
  for (uint32_t i = lookAhead; i < n; ++i) {
    ExpectCloseFloat(first[i], static_cast<double>(inFirst[i - lookAhead]) * gain, i);
    ExpectCloseFloat(second[i], static_cast<double>(inSecond[i - lookAhead]) * gain, i);
  }
}

TEST(DynamicsGainTest, ChannelsShareOneGain) {
  constexpr uint32_t lookAhead = 50;
  const uint32_t n = 8000;
  std::vector<float> loud(n);
  std::vector<float> quiet(n);
  for (uint32_t i = 0; i < n; ++i) {
    loud[i] = 8.0f * std::sin(0.01f * static_cast<float>(i));
    quiet[i] = 0.25f * std::cos(0.003f * static_cast<float>(i));
  }

  Dynamics straight(lookAhead);
  std::vector<float> a = loud;
  std::vector<float> b = quiet;
  straight.Process(a.data(), b.data(), n);
  Dynamics swapped(lookAhead);
  std::vector<float> c = quiet;
  std::vector<float> d = loud;
  swapped.Process(c.data(), d.data(), n);

  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // Which channel holds the peak does not matter.
    ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(d[i]));
    ASSERT_EQ(std::bit_cast<uint32_t>(b[i]), std::bit_cast<uint32_t>(c[i]));
  }
  // The quiet channel gets the loud one's gain: the two gains agree to the
  // precision of the float outputs, and the quiet channel is reduced.
  for (uint32_t i = 2000; i < n; ++i) {
    const float inLoud = loud[i - lookAhead];
    const float inQuiet = quiet[i - lookAhead];
    if (std::fabs(inLoud) < 1.0f || std::fabs(inQuiet) < 0.05f) continue;
    const double gainLoud = static_cast<double>(a[i]) / static_cast<double>(inLoud);
    const double gainQuiet = static_cast<double>(b[i]) / static_cast<double>(inQuiet);
    EXPECT_NEAR(gainQuiet, gainLoud, 2e-7 * gainLoud) << i;
    EXPECT_LT(gainQuiet, 0.9) << i;
  }
}

// The detector and gain computer sample by sample, as the header states
// them, with the engine's own Pow and Exp so that every bit must agree:
// the larger magnitude of the two channels (the right one when they tie or
// either is NaN), the power above the threshold, the envelope's two
// branches, the gain applied to the sample lookAhead frames back.
struct Settings {
  float thresholdDb;
  float ratio;
  float attackMs;
  float releaseMs;
  float makeupDb;
  uint32_t rate;

  void ApplyTo(Dynamics& dynamics) const {
    dynamics.SetSampleRate(rate);
    dynamics.SetThreshold(thresholdDb);
    dynamics.SetRatio(ratio);
    dynamics.SetAttack(attackMs);
    dynamics.SetRelease(releaseMs);
    dynamics.SetMakeupGain(makeupDb);
  }
  [[nodiscard]] double Exponent() const { return 1.0 / static_cast<double>(ratio) - 1.0; }
};

class ScalarModel {
 public:
  explicit ScalarModel(const Settings& s)
      : threshold(DecibelsToGain(static_cast<double>(s.thresholdDb))),
        exponent(s.Exponent()),
        attack(Coefficient(s.attackMs, s.rate)),
        release(Coefficient(s.releaseMs, s.rate)),
        makeup(DecibelsToGain(static_cast<double>(s.makeupDb))) {}

  /// The gain for the frame (left, right), advancing the envelope.
  double Step(float left, float right) {
    const double l = std::fabs(static_cast<double>(left));
    const double r = std::fabs(static_cast<double>(right));
    const double peak = l > r ? l : r;
    const double target = peak > threshold ? Pow(peak / threshold, exponent) : 1.0;
    envelope = target < envelope ? attack * envelope + (1.0 - attack) * target : release * envelope + (1.0 - release);
    return envelope * makeup;
  }

  /// The whole output of a fresh instance with this look-ahead.
  void Run(const std::vector<float>& left, const std::vector<float>& right, uint32_t lookAhead,
           std::vector<float>& outLeft, std::vector<float>& outRight) {
    const size_t n = left.size();
    outLeft.assign(n, 0.0f);
    outRight.assign(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
      const double gain = Step(left[i], right[i]);
      if (i < lookAhead) continue;
      outLeft[i] = static_cast<float>(static_cast<double>(left[i - lookAhead]) * gain);
      outRight[i] = static_cast<float>(static_cast<double>(right[i - lookAhead]) * gain);
    }
  }

  double threshold;
  double envelope = 0.0;  // a fresh instance

 private:
  static double Coefficient(float ms, uint32_t rate) {
    return ms > 0.0f ? Exp((-1000.0 / static_cast<double>(ms)) / (static_cast<double>(rate) * 0.5)) : 0.0;
  }

  double exponent;
  double attack;
  double release;
  double makeup;
};

// Every bit of both channels equal.
void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "at sample " << i;
}

struct DetectorCase {
  const char* name;
  uint32_t lookAhead;
  uint32_t blockLength;  // odd lengths leave a single frame after the pairs
};

class DynamicsDetectorTest : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(DynamicsDetectorTest, EverySampleFollowsTheScalarFormula) {
  const DetectorCase& param = GetParam();
  constexpr float thresholdDb = -6.0f;
  constexpr float ratio = 3.0f;
  constexpr float attackMs = 2.0f;
  constexpr float releaseMs = 30.0f;
  constexpr float makeupDb = 1.5f;
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const float threshold = static_cast<float>(DecibelsToGain(static_cast<double>(thresholdDb)));
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.6f);
  // Loud noise first, for both branches of the envelope, then quiet noise
  // under the threshold, where the envelope climbs back towards 1 and any
  // target below 1 takes the attack branch and moves every later sample.
  const uint32_t n = 4001;
  std::vector<float> left(n);
  std::vector<float> right(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float level = i < 1000 ? 1.0f : 0.05f;
    left[i] = level * noise(random);
    right[i] = level * noise(random);
  }
  // Ties of opposite sign, NaN and infinity in either channel, signed zeros,
  // subnormals and the threshold itself, at even and odd positions.
  const float specials[][2] = {{1.2f, -1.2f}, {-1.2f, 1.2f}, {nan, 1.6f}, {1.6f, nan}, {nan, -nan},
                               {inf, 0.1f},   {0.1f, -inf},  {-0.0f, 0.0f}, {1e-40f, -1e-41f},
                               {threshold, -threshold}, {2.0f, 1.5f}, {-1.5f, -2.0f}};
  for (size_t k = 0; k < std::size(specials); ++k) {
    for (const uint32_t at : {static_cast<uint32_t>(400 + 37 * k), static_cast<uint32_t>(2501 + 120 * k)}) {
      left[at] = specials[k][0];
      right[at] = specials[k][1];
    }
  }

  const Settings settings{thresholdDb, ratio, attackMs, releaseMs, makeupDb, 44100};
  std::vector<float> wantLeft;
  std::vector<float> wantRight;
  ScalarModel(settings).Run(left, right, param.lookAhead, wantLeft, wantRight);

  Dynamics dynamics(param.lookAhead);
  settings.ApplyTo(dynamics);
  for (uint32_t position = 0; position < n; position += param.blockLength) {
    dynamics.Process(left.data() + position, right.data() + position, std::min(param.blockLength, n - position));
  }
  ExpectSameBits(left, wantLeft);
  ExpectSameBits(right, wantRight);
}

INSTANTIATE_TEST_SUITE_P(LookAheadsAndBlocks, DynamicsDetectorTest,
                         ::testing::Values(DetectorCase{"bass", 50, 512}, DetectorCase{"limiter", 200, 4096},
                                           DetectorCase{"oddBlocks", 50, 37}, DetectorCase{"single", 1, 1},
                                           DetectorCase{"longerThanAChunk", 300, 301}),
                         [](const ::testing::TestParamInfo<DetectorCase>& caseInfo) { return std::string(caseInfo.param.name); });

// The same model across settings that take every way through a chunk: a
// falling power with a ceiling on the envelope (most frames above the
// threshold then skip their power), exponents for which there is none
// (rising, zero, infinite), a release too fast for a ceiling below 1 or so
// slow that the envelope cannot rise, a threshold of level 0 (every base
// infinite) or NaN (nothing above it). Each chunk carries peaks either side
// of the base limit its starting envelope gives, NaN and infinite peaks,
// and the blocks either align with the chunks or cut them anywhere.
struct SettingsCase {
  const char* name;
  Settings settings;
  bool limited;  // whether chunks have a base limit
};

class DynamicsSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// The float peak p with p / threshold <= limit < next float / threshold.
float PeakAtLimit(double limit, double threshold) {
  float p = static_cast<float>(limit * threshold);
  for (int k = 0; k < 8 && static_cast<double>(p) / threshold > limit; ++k) p = std::nextafter(p, 0.0f);
  for (int k = 0; k < 8 && static_cast<double>(std::nextafter(p, 1e30f)) / threshold <= limit; ++k)
    p = std::nextafter(p, 1e30f);
  return p;
}

TEST_P(DynamicsSettingsTest, EverySampleFollowsTheScalarFormula) {
  const SettingsCase& param = GetParam();
  const Settings& settings = param.settings;
  constexpr uint32_t lookAhead = 50;
  constexpr uint32_t chunk = Dynamics::chunkFrames;
  const uint32_t n = 24 * chunk + 77;
  Dynamics probe(lookAhead);
  settings.ApplyTo(probe);
  ScalarModel model(settings);
  const double threshold = model.threshold;
  const double level = threshold > 0.0 && threshold < 1e30 ? threshold : 1.0;
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> left(n);
  std::vector<float> right(n);
  uint32_t limitedChunks = 0;
  for (uint32_t start = 0; start < n; start += chunk) {
    const uint32_t end = std::min(start + chunk, n);
    // Loud and quiet stretches of a few chunks each, so that the envelope
    // both falls and recovers.
    const double gain = (start / chunk) % 5 < 3 ? 1.6 : 0.3;
    for (uint32_t i = start; i < end; ++i) {
      left[i] = static_cast<float>(level * gain * noise(random));
      right[i] = static_cast<float>(level * gain * noise(random));
    }
    double bound = 0.0;
    const double limit = probe.ReleaseLimit(model.envelope, settings.Exponent(), bound);
    if (limit > 0.0) {
      ++limitedChunks;
      const float below = PeakAtLimit(limit, threshold);
      const float above = std::nextafter(below, 1e30f);
      if (threshold > 0.0 && std::isfinite(below)) {
        // Just inside the limit (no power needed) and just outside it, as
        // a tie of opposite signs or over a smaller other channel.
        for (uint32_t j : {0u, 1u, 2u, 100u, 101u, chunk - 1}) {
          if (start + j >= end) continue;
          const float peak = j < 100 ? below : above;
          left[start + j] = j % 2 == 0 ? -peak : 0.25f * peak;
          right[start + j] = peak;
        }
      }
    }
    for (const uint32_t j : {7u, 8u, 200u}) {
      if (start + j >= end) continue;
      left[start + j] = j == 200 ? inf : nan;
      right[start + j] = j == 8 ? nan : 0.5f;
    }
    for (uint32_t i = start; i < end; ++i) (void)model.Step(left[i], right[i]);
  }
  if (param.limited)
    EXPECT_GT(limitedChunks, 0u);
  else
    EXPECT_EQ(limitedChunks, 0u);

  std::vector<float> wantLeft;
  std::vector<float> wantRight;
  ScalarModel(settings).Run(left, right, lookAhead, wantLeft, wantRight);
  for (const uint32_t block : {4096u, chunk, 300u, 37u}) {
    SCOPED_TRACE(::testing::Message() << "blocks of " << block);
    Dynamics dynamics(lookAhead);
    settings.ApplyTo(dynamics);
    std::vector<float> gotLeft = left;
    std::vector<float> gotRight = right;
    for (uint32_t position = 0; position < n; position += block)
      dynamics.Process(gotLeft.data() + position, gotRight.data() + position, std::min(block, n - position));
    ExpectSameBits(gotLeft, wantLeft);
    ExpectSameBits(gotRight, wantRight);
  }
}

constexpr float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Settings, DynamicsSettingsTest,
    ::testing::Values(SettingsCase{"bass", {-15.45f, 4.5f, 50.0f, 500.0f, 11.0f, 44100}, true},
                      SettingsCase{"limiter", {-2.0f, 4.5f, 50.0f, 500.0f, 0.2f, 44100}, true},
                      SettingsCase{"fastAt8kHz", {-10.0f, 2.0f, 0.5f, 20.0f, 0.0f, 8000}, true},
                      SettingsCase{"slowAt192kHz", {-10.0f, 30.0f, 500.0f, 5000.0f, 0.0f, 192000}, true},
                      SettingsCase{"attackAtOnce", {-10.0f, 4.5f, 0.0f, 500.0f, 0.0f, 44100}, true},
                      SettingsCase{"neverReleases", {-10.0f, 4.5f, 50.0f, 1e30f, 0.0f, 44100}, true},
                      SettingsCase{"releaseAtOnce", {-10.0f, 4.5f, 50.0f, 0.0f, 0.0f, 44100}, false},
                      SettingsCase{"infiniteRatio", {-10.0f, inf, 50.0f, 500.0f, 0.0f, 44100}, true},
                      SettingsCase{"negativeRatio", {-10.0f, -2.0f, 50.0f, 500.0f, 0.0f, 44100}, true},
                      SettingsCase{"unitRatio", {-10.0f, 1.0f, 50.0f, 500.0f, 0.0f, 44100}, false},
                      SettingsCase{"expander", {-10.0f, 0.5f, 50.0f, 500.0f, 0.0f, 44100}, false},
                      SettingsCase{"zeroRatio", {-10.0f, 0.0f, 50.0f, 500.0f, 0.0f, 44100}, false},
                      SettingsCase{"negativeZeroRatio", {-10.0f, -0.0f, 50.0f, 500.0f, 0.0f, 44100}, false},
                      SettingsCase{"zeroThreshold", {-inf, 4.5f, 50.0f, 500.0f, 0.0f, 44100}, true},
                      SettingsCase{"nanThreshold", {std::nanf(""), 4.5f, 50.0f, 500.0f, 0.0f, 44100}, true}),
    [](const ::testing::TestParamInfo<SettingsCase>& caseInfo) { return std::string(caseInfo.param.name); });

// The ceiling and the base limit themselves: no run of releases and attacks
// through a chunk lifts the envelope above the ceiling, yet the releases
// alone come close to it (the ceiling is tight); every base up to the limit
// has its power at or above the ceiling, and a base a little above it does
// not (the limit is tight); where there can be no ceiling below 1 there is
// no limit.
struct LimitCase {
  float ratio;
  float attackMs;
  float releaseMs;
  uint32_t rate;
};

class DynamicsReleaseLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DynamicsReleaseLimitTest, CeilingHoldsAndLimitClearsIt) {
  const LimitCase& param = GetParam();
  const Settings settings{0.0f, param.ratio, param.attackMs, param.releaseMs, 0.0f, param.rate};
  Dynamics dynamics(1);
  settings.ApplyTo(dynamics);
  const double exponent = settings.Exponent();
  const double attack = param.attackMs > 0.0f
                            ? Exp((-1000.0 / static_cast<double>(param.attackMs)) / (param.rate * 0.5))
                            : 0.0;
  const double release = Exp((-1000.0 / static_cast<double>(param.releaseMs)) / (param.rate * 0.5));
  std::mt19937 random(5);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  for (const double start : {0.0, 1e-300, 0.01, 0.25, 0.5, 0.9, 0.999, 0.9999}) {
    SCOPED_TRACE(start);
    double bound = -1.0;
    const double limit = dynamics.ReleaseLimit(start, exponent, bound);
    ASSERT_GT(limit, 1.0);
    EXPECT_GE(Pow(limit, exponent), bound);
    EXPECT_LT(Pow(limit * (1.0 + 0x1p-16), exponent), bound);
    // Releases only, attacks on targets a hair below the envelope, and a
    // random mix of both, each through one chunk.
    double highest = 0.0;
    for (int run = 0; run < 3; ++run) {
      double envelope = start;
      for (uint32_t j = 0; j < Dynamics::chunkFrames; ++j) {
        ASSERT_LE(envelope, bound) << "run " << run << " step " << j;
        const bool attacks = run == 1 || (run == 2 && share(random) < 0.5);
        const double target = std::nextafter(envelope, 0.0) * (run == 2 ? share(random) : 1.0);
        envelope = attacks && target < envelope ? attack * envelope + (1.0 - attack) * target
                                                : release * envelope + (1.0 - release);
      }
      if (run == 0) highest = envelope;
    }
    EXPECT_LE(bound - highest, 1e-8);
  }
  double bound = -1.0;
  for (const double start : {1.0, 1.5, -0.25, std::nan("")}) EXPECT_EQ(dynamics.ReleaseLimit(start, exponent, bound), 0.0);
  EXPECT_EQ(bound, -1.0);
  dynamics.SetRelease(0.0f);
  EXPECT_EQ(dynamics.ReleaseLimit(0.5, exponent, bound), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Settings, DynamicsReleaseLimitTest,
                         ::testing::Values(LimitCase{4.5f, 50.0f, 500.0f, 44100}, LimitCase{1.5f, 0.0f, 20.0f, 8000},
                                           LimitCase{30.0f, 500.0f, 5000.0f, 192000},
                                           LimitCase{inf, 5.0f, 100.0f, 48000}));

// ---------------------------------------------------------------------------
// Reset and the setters.

TEST(DynamicsStateTest, ResetMidStreamClearsTheLinesAndKeepsThePosition) {
  constexpr uint32_t lookAhead = 50;
  Dynamics dynamics(lookAhead);
  std::vector<float> first = Constant(30, 9.0f);
  std::vector<float> second = Constant(30, -9.0f);
  dynamics.Process(first.data(), second.data(), 30);
  ASSERT_EQ(dynamics.WriteIndex(), 30u);
  dynamics.Reset();
  EXPECT_EQ(dynamics.WriteIndex(), 30u);

  const uint32_t n = 170;
  std::vector<float> in(n);
  for (uint32_t i = 0; i < n; ++i) in[i] = 0.001f * static_cast<float>(i + 1);
  first = in;
  second = in;
  dynamics.Process(first.data(), second.data(), n);
  // No trace of the loud samples that were in the lines, and unity gain
  // from the first sample (no fade-in after a reset).
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(first[i], i < lookAhead ? 0.0f : in[i - lookAhead]);
    ASSERT_EQ(second[i], first[i]);
  }
  EXPECT_EQ(dynamics.WriteIndex(), (30u + n) % lookAhead);
}

TEST(DynamicsStateTest, SettersKeepEqualValuesAndTakeNaN) {
  Dynamics dynamics(50);
  EXPECT_EQ(std::bit_cast<uint32_t>(dynamics.GetThreshold()), std::bit_cast<uint32_t>(0.0f));
  EXPECT_EQ(std::bit_cast<uint32_t>(dynamics.GetMakeupGain()), std::bit_cast<uint32_t>(0.0f));
  // -0 compares equal to the stored +0, so nothing is stored.
  dynamics.SetThreshold(-0.0f);
  dynamics.SetMakeupGain(-0.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(dynamics.GetThreshold()), std::bit_cast<uint32_t>(0.0f));
  EXPECT_EQ(std::bit_cast<uint32_t>(dynamics.GetMakeupGain()), std::bit_cast<uint32_t>(0.0f));

  dynamics.SetThreshold(-16.6f);
  dynamics.SetMakeupGain(12.25f);
  EXPECT_EQ(dynamics.GetThreshold(), -16.6f);
  EXPECT_EQ(dynamics.GetMakeupGain(), 12.25f);

  // A NaN threshold is stored and fails the threshold test: nothing is
  // reduced, however loud.
  dynamics.SetThreshold(std::nanf(""));
  EXPECT_TRUE(std::isnan(dynamics.GetThreshold()));
  dynamics.SetThreshold(std::nanf(""));
  EXPECT_TRUE(std::isnan(dynamics.GetThreshold()));
  dynamics.SetMakeupGain(0.0f);
  dynamics.Reset();
  const uint32_t n = 3000;
  std::vector<float> first = Constant(n, 1000.0f);
  std::vector<float> second = Constant(n, 1000.0f);
  dynamics.Process(first.data(), second.data(), n);
  EXPECT_EQ(first[n - 1], 1000.0f);

  // Back to a number: reduction resumes.
  dynamics.SetThreshold(0.0f);
  first = Constant(n, 1000.0f);
  second = Constant(n, 1000.0f);
  dynamics.Process(first.data(), second.data(), n);
  EXPECT_LT(first[n - 1], 500.0f);

  // A NaN make-up gain makes the output NaN.
  dynamics.SetMakeupGain(std::nanf(""));
  EXPECT_TRUE(std::isnan(dynamics.GetMakeupGain()));
  first = Constant(n, 0.5f);
  second = Constant(n, 0.5f);
  dynamics.Process(first.data(), second.data(), n);
  EXPECT_TRUE(std::isnan(first[n - 1]));
}

TEST(DynamicsStateTest, SampleRateChangeOnlyWhenTheRateDiffers) {
  // Setting the construction rate again is no change: outputs equal those
  // of an untouched instance. A new rate and back restores them too.
  const uint32_t n = 4000;
  std::vector<float> reference = Constant(n, 0.5f);
  std::vector<float> referenceSecond = Constant(n, 0.5f);
  Dynamics untouched(50);
  untouched.Process(reference.data(), referenceSecond.data(), n);

  Dynamics same(50);
  same.SetSampleRate(44100);
  Dynamics roundTrip(50);
  roundTrip.SetSampleRate(8000);
  roundTrip.SetSampleRate(44100);
  Dynamics other(50);
  other.SetSampleRate(8000);
  for (Dynamics* d : {&same, &roundTrip}) {
    std::vector<float> a = Constant(n, 0.5f);
    std::vector<float> b = Constant(n, 0.5f);
    d->Process(a.data(), b.data(), n);
    EXPECT_EQ(a, reference);
  }
  std::vector<float> a = Constant(n, 0.5f);
  std::vector<float> b = Constant(n, 0.5f);
  other.Process(a.data(), b.data(), n);
  EXPECT_NE(a, reference);
}

// A limit worked out for one ratio must not be reused for another: blocks
// too short for a limit of their own reuse the last one while the envelope
// stays below where it was worked out, and after a stronger ratio bases
// within the old limit have targets below the envelope (attacks).
TEST(DynamicsSettingsTest, RatioChangeMidStreamFollowsTheScalarFormula) {
  Settings before{-10.0f, 2.0f, 5.0f, 500.0f, 0.0f, 44100};
  Settings after = before;
  after.ratio = 20.0f;
  constexpr uint32_t lookAhead = 50;
  constexpr uint32_t block = 37;
  const uint32_t n = 60 * block;
  const uint32_t switchAt = 30 * block;
  // From unity (after a reset), so that the loud stretch brings the
  // envelope down and keeps it there.
  ScalarModel first(before);
  first.envelope = 1.0;
  const float threshold = static_cast<float>(first.threshold);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> left(n);
  std::vector<float> right(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Loud enough before the change for every block to work out a limit;
    // after it quiet, with one frame in ten at three times the threshold.
    const bool loud = i < switchAt || i % 10 == 0;
    const float level = i < switchAt ? 4.0f * threshold : 0.3f * threshold;
    left[i] = i >= switchAt && loud ? 3.0f * threshold : level * noise(random);
    right[i] = i >= switchAt && loud ? -0.5f * threshold : level * noise(random);
  }

  std::vector<double> gains(n);
  ScalarModel second(after);
  for (uint32_t i = 0; i < n; ++i) {
    if (i == switchAt) second.envelope = first.envelope;
    gains[i] = i < switchAt ? first.Step(left[i], right[i]) : second.Step(left[i], right[i]);
  }
  std::vector<float> wantLeft(n, 0.0f);
  std::vector<float> wantRight(n, 0.0f);
  for (uint32_t i = lookAhead; i < n; ++i) {
    wantLeft[i] = static_cast<float>(static_cast<double>(left[i - lookAhead]) * gains[i]);
    wantRight[i] = static_cast<float>(static_cast<double>(right[i - lookAhead]) * gains[i]);
  }

  Dynamics dynamics(lookAhead);
  before.ApplyTo(dynamics);
  dynamics.Reset();
  for (uint32_t position = 0; position < n; position += block) {
    if (position == switchAt) after.ApplyTo(dynamics);
    dynamics.Process(left.data() + position, right.data() + position, block);
  }
  ExpectSameBits(left, wantLeft);
  ExpectSameBits(right, wantRight);
}

// ---------------------------------------------------------------------------
// Blocks and memory.

TEST(DynamicsBlockTest, RandomSplitsGiveTheSameBits) {
  constexpr uint32_t seed = 20240611;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const uint32_t n = 20000;
  std::vector<float> first(n);
  std::vector<float> second(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Bursts well above a -12 dB threshold between quiet stretches.
    const float level = (i / 1500) % 2 == 0 ? 0.05f : 3.0f;
    first[i] = level * noise(random);
    second[i] = level * noise(random);
  }

  for (uint32_t lookAhead : {1u, 50u, 200u}) {
    SCOPED_TRACE(lookAhead);
    Dynamics whole(lookAhead);
    Dynamics split(lookAhead);
    for (Dynamics* d : {&whole, &split}) {
      d->SetThreshold(-12.0f);
      d->SetMakeupGain(3.0f);
      d->SetAttack(5.0f);
      d->SetRelease(80.0f);
    }
    std::vector<float> a = first;
    std::vector<float> b = second;
    whole.Process(a.data(), b.data(), n);

    std::vector<float> c = first;
    std::vector<float> d = second;
    std::uniform_int_distribution<uint32_t> blockLength(0, 700);
    for (uint32_t position = 0; position < n;) {
      const uint32_t length = std::min(blockLength(random), n - position);
      split.Process(c.data() + position, d.data() + position, length);
      position += length;
    }
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(c[i])) << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(b[i]), std::bit_cast<uint32_t>(d[i])) << i;
    }
  }
}

TEST(DynamicsBlockTest, RefusedDelayLineLeavesTheSignalAlone) {
  for (long failing : {1L, 2L}) {
    SCOPED_TRACE(failing);
    testing::FailAllocation(failing);
    Dynamics dynamics(50);
    testing::FailAllocation(0);
    EXPECT_FALSE(dynamics.IsReady());
    dynamics.Reset();
    std::vector<float> first = Constant(100, 0.25f);
    std::vector<float> second = Constant(100, -0.5f);
    dynamics.Process(first.data(), second.data(), 100);
    EXPECT_EQ(first, Constant(100, 0.25f));
    EXPECT_EQ(second, Constant(100, -0.5f));
  }
  testing::FailAllocation(0);
  Dynamics fine(50);
  EXPECT_TRUE(fine.IsReady());
  Dynamics none(0);
  EXPECT_FALSE(none.IsReady());
}

}  // namespace
}  // namespace vorni
