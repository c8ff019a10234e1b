// The three-band split in one pass, against the bands written out sample
// by sample in scalar code: every filter's difference equation in its
// order, the float rounding (with its clamp) and the gains where the
// separate passes put them.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cctype>
#include <cfloat>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/filter/CrossoverSplit.h"
#include "dsp/primitives/Prim.h"
#include "support/IirOracle.h"

namespace vorni {
namespace {

// Each case seeds its own generator with this value, so a failure repeats with the same taps and
// samples. The standard leaves the distributions' algorithms to the library, so another standard
// library may draw other numbers.
constexpr uint64_t seed = 20261224;

using oracle::NarrowClamped;

// A gain of either zero gives +0, since -0.0f == 0.0f holds. A plain product would keep a sign:
// -0.5f * 0.0f is -0.0f, whose bits 0x80000000 would fail the bitwise comparison below.
float Scale(float x, float gain) { return gain == 0.0f ? 0.0f : x * gain; }

// Taps in the kit's layout with a0 = 1, so that loading divides by 1 and
// the oracle can use them as they are.
struct SplitTaps {
  std::array<double, 12> low, high;  // two sections each: b0 b1 b2 1 a1 a2
  std::array<double, 10> mid, midSecond;  // order 4: b0..b4, 1, a1..a4
};

// Two real poles inside the unit circle per section, any zeros.
std::array<double, 6> RandomSection(std::mt19937_64& random) {
  std::uniform_real_distribution<double> pole(-0.95, 0.95), zero(-1.0, 1.0);
  // Poles p and q give the denominator (1 - p/z)(1 - q/z), so a1 = -(p + q) and a2 = p*q: for p =
  // 0.5 and q = -0.25 that is -0.25 and -0.125. Both stay within 0.95 of the origin, so the
  // section is stable. The squared term keeps b0 at 0.3 or more, and the braces fix the order of
  // the draws from left to right.
  const double p = pole(random), q = pole(random);
  return {0.3 + 0.5 * zero(random) * zero(random), zero(random), zero(random), 1.0, -(p + q), p * q};
}

// The order-4 direct form of two such sections.
std::array<double, 10> RandomOrder4(std::mt19937_64& random) {
  const std::array<double, 6> s = RandomSection(random), t = RandomSection(random);
  // Multiplies two quadratics by convolution: terms i and j add into out[i + j], so 3 by 3
  // coefficients give 5. The output is cleared first because several pairs share a slot.
  const auto product = [](const double* f, const double* g, double* out) {
    for (int i = 0; i < 5; ++i) out[i] = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) out[i + j] += f[i] * g[j];
  };
  std::array<double, 10> taps{};
  product(s.data(), t.data(), taps.data());
  // Both denominators start with exactly 1, so taps[5] comes out as exactly 1 too, which the a0 =
  // 1 layout above relies on.
  product(s.data() + 3, t.data() + 3, taps.data() + 5);
  return taps;
}

SplitTaps RandomTaps(std::mt19937_64& random, bool sameMidStages) {
  SplitTaps taps;
  for (std::array<double, 12>* cascade : {&taps.low, &taps.high})
    for (int k = 0; k < 2; ++k) {
      const std::array<double, 6> section = RandomSection(random);
      std::copy(section.begin(), section.end(), cascade->begin() + 6 * k);
    }
  taps.mid = RandomOrder4(random);
  // Equal stages take no further draws, so this flag also changes every number drawn from the
  // generator afterwards, the input samples included.
  taps.midSecond = sameMidStages ? taps.mid : RandomOrder4(random);
  return taps;
}

// One channel of the split, written out.
struct SplitOracle {
  SplitTaps taps;
  std::array<float, 3> gains;
  // The delays start at zero and live across calls of Step. In low and high, elements 0 and 1
  // belong to the first section and 2 and 3 to the second. The test fills this struct by position,
  // so the order of the fields matters.
  std::array<double, 4> low{}, high{}, mid{}, midSecond{};

  // Two sections at taps t (b0 b1 b2 1 a1 a2 each), delay d.
  static double Cascade(const std::array<double, 12>& t, std::array<double, 4>& d, double x) {
    const double u = oracle::Section::FromKit(t.data()).Step(d[0], d[1], x);
    // The value between the sections stays in double; a cascade is rounded to float only once,
    // after its second section.
    return oracle::Section::FromKit(t.data() + 6).Step(d[2], d[3], u);
  }
  // The direct form of order 4 (b0..b4, 1, a1..a4).
  static double Direct(const std::array<double, 10>& t, std::array<double, 4>& d, double x) {
    return oracle::DirectFormStep(t.data(), t.data() + 5, d.data(), 4, x);
  }

  // Advances all four filters by one sample and returns low, mid, high, the order of the gains.
  // The mid gain sits between the two mid stages, after a rounding to float, and the second
  // stage's output is rounded but not scaled again. Moving that gain to the end would change the
  // rounding and the second stage's delays.
  std::array<float, 3> Step(float sample) {
    const auto x = static_cast<double>(sample);
    const float lowOut = Scale(NarrowClamped(Cascade(taps.low, low, x)), gains[0]);
    const float highOut = Scale(NarrowClamped(Cascade(taps.high, high, x)), gains[2]);
    const float between = Scale(NarrowClamped(Direct(taps.mid, mid, x)), gains[1]);
    const float midOut = NarrowClamped(Direct(taps.midSecond, midSecond, static_cast<double>(between)));
    return {lowOut, midOut, highOut};
  }
};

// The eight states of one split: [channel][low, mid first, mid second, high].
struct SplitStates {
  PrimIirState* states[2][splitStates] = {};

  explicit SplitStates(const SplitTaps& t) {
    for (auto& channel : states) {
      // The count is in sections for a cascade but is the order for a direct form, so 2 and 4 both
      // describe a fourth-order filter. Both channels load the same taps, because the split
      // refuses a pair whose taps differ.
      PrimIirInitBiquad(&channel[0], t.low.data(), 2, nullptr);
      PrimIirInit(&channel[1], t.mid.data(), 4, nullptr);
      PrimIirInit(&channel[2], t.midSecond.data(), 4, nullptr);
      PrimIirInitBiquad(&channel[3], t.high.data(), 2, nullptr);
    }
  }
  ~SplitStates() {
    for (auto& channel : states)
      for (PrimIirState* s : channel) PrimIirFree(s);
  }
  // The destructor frees the states, so a copy would free each of them twice.
  SplitStates(const SplitStates&) = delete;
  SplitStates& operator=(const SplitStates&) = delete;
};

struct SplitCase {
  const char* what;
  std::vector<int32_t> blocks;  // lengths of the calls in turn
  std::array<float, 3> gains;
  bool sameMidStages;
  bool loud;  // samples near the float range, so that the clamps act
};

class CrossoverSplitTest : public ::testing::TestWithParam<SplitCase> {};

// Runs the split over the whole input in the case's block lengths, then steps the oracle through
// the same samples with no notion of blocks. Equality therefore also shows that the state is
// carried correctly from call to call.
TEST_P(CrossoverSplitTest, EqualsTheBandsWrittenOut) {
  const SplitCase& c = GetParam();
  std::mt19937_64 random(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  const SplitTaps taps = RandomTaps(random, c.sameMidStages);
  SplitStates split(taps);
  SplitOracle oracle[2] = {{taps, c.gains, {}, {}, {}, {}}, {taps, c.gains, {}, {}, {}, {}}};

  int32_t total = 0;
  for (int32_t n : c.blocks) total += n;
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::vector<float> in[2];
  for (auto& channel : in) {
    channel.resize(static_cast<size_t>(total));
    // In a loud case about one sample in eight becomes plus or minus FLT_MAX, its sign taken from
    // a further draw. Quiet cases skip the random() call altogether because of the short circuit.
    for (float& x : channel) x = c.loud && random() % 8 == 0 ? (sample(random) < 0 ? -FLT_MAX : FLT_MAX) : sample(random);
  }
  // Outputs start as a NaN pattern, so that a sample left unwritten shows.
  std::vector<float> out[2][splitBands];
  for (auto& channel : out)
    for (std::vector<float>& band : channel) band.assign(static_cast<size_t>(total), std::bit_cast<float>(0x7FC00123u));

  int32_t at = 0;
  for (int32_t n : c.blocks) {
    float* dst[2][splitBands];
    // Each call writes just behind the previous one: with blocks 510 and 254 the second call
    // starts at sample 510.
    for (int ch = 0; ch < 2; ++ch)
      for (int band = 0; band < splitBands; ++band) dst[ch][band] = out[ch][band].data() + at;
    ASSERT_EQ(SplitThreeBands(n, in[0].data() + at, in[1].data() + at, dst[0], dst[1], split.states[0],
                                  split.states[1], c.gains.data()),
              primOk);
    at += n;
  }
  for (int ch = 0; ch < 2; ++ch)
    for (int32_t i = 0; i < total; ++i) {
      const std::array<float, 3> expected = oracle[ch].Step(in[ch][static_cast<size_t>(i)]);
      // Bits are compared rather than values, so +0 and -0 count as different and a leftover NaN
      // is reported by its pattern.
      for (int band = 0; band < splitBands; ++band)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[ch][band][static_cast<size_t>(i)]),
                  std::bit_cast<uint32_t>(expected[static_cast<size_t>(band)]))
            << "channel " << ch << " band " << band << " sample " << i;
    }

  // The delay lines carried out of the last call are the oracle's.
  for (int ch = 0; ch < 2; ++ch) {
    // This must follow the order of the split's states, low, mid, second mid, high, and not the
    // order of the oracle's fields, where high comes second.
    const std::array<double, 4>* lines[] = {&oracle[ch].low, &oracle[ch].mid, &oracle[ch].midSecond,
                                            &oracle[ch].high};
    for (int j = 0; j < splitStates; ++j) {
      double delay[4];
      ASSERT_EQ(PrimIirGetDelayLine(split.states[ch][j], delay), primOk);
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(std::bit_cast<uint64_t>(delay[k]), std::bit_cast<uint64_t>((*lines[j])[static_cast<size_t>(k)]))
            << "channel " << ch << " state " << j << " delay " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, CrossoverSplitTest,
    ::testing::Values(SplitCase{"one sample", {1}, {0.9f, 0.8f, 0.7f}, true, false},
                      SplitCase{"two samples", {2}, {0.9f, 0.8f, 0.7f}, true, false},
                      SplitCase{"three samples", {3}, {0.9f, 0.8f, 0.7f}, true, false},
                      SplitCase{"a long odd block", {4099}, {0.9f, 0.8f, 0.7f}, true, false},
                      SplitCase{"a drain across the pass's runs", {510, 254}, {0.9f, 0.8f, 0.7f}, false, false},
                      SplitCase{"drains at and across the runs' ends", {254, 255, 256, 510, 511, 512}, {0.9f, 0.8f, 0.7f}, false, false},
                      SplitCase{"short blocks carried over", {1, 2, 3, 1, 1, 4, 2, 7, 1}, {0.5f, 0.25f, 1.0f}, true, false},
                      SplitCase{"mixed blocks carried over", {3, 4099, 1, 2, 64, 5}, {0.9f, 0.8f, 0.7f}, false, false},
                      SplitCase{"zero gains", {2, 700, 3}, {0.0f, -0.0f, 0.0f}, true, false},
                      SplitCase{"zero gain between the mid stages", {513}, {1.0f, 0.0f, 0.5f}, false, false},
                      SplitCase{"clamped samples", {1, 999, 2}, {1.0f, 1.0f, 1.0f}, false, true}),
    [](const ::testing::TestParamInfo<SplitCase>& param) {
      std::string name = param.param.what;
      // Test names may hold only letters, digits and underscores, so "zero gains" becomes
      // "zero_gains". The cast is needed because isalnum is undefined for negative char values.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Shapes the pass cannot take are refused with nothing written.
TEST(SplitThreeBands, RefusesOtherShapes) {
  std::mt19937_64 random(seed + 1);
  const SplitTaps taps = RandomTaps(random, true);
  SplitTaps other = RandomTaps(random, true);
  SplitStates split(taps);
  SplitStates spare(other);
  PrimIirState* three = nullptr;
  std::array<double, 18> threeTaps{};
  // Sets b0 and a0 to 1 in each section and leaves the rest 0, so every section passes its input
  // through. The cascade is well formed, and only its count of three is out of place.
  for (int k = 0; k < 3; ++k) threeTaps[static_cast<size_t>(6 * k)] = 1.0, threeTaps[static_cast<size_t>(6 * k + 3)] = 1.0;
  PrimIirInitBiquad(&three, threeTaps.data(), 3, nullptr);

  struct Refused {
    const char* what;
    int channel, index;
    PrimIirState* replacement;
  };
  // Each case swaps one state of a valid split, with indices 0 low, 1 and 2 mid, 3 high. The two
  // duplicates carry the very taps their slot expects, since the mid stages were drawn equal, so
  // only the sharing can cause the refusal.
  const Refused cases[] = {
      {"a state twice across channels", 1, 1, split.states[0][1]},
      {"a state twice in one channel", 0, 2, split.states[0][1]},
      {"other taps within a pair", 1, 0, spare.states[1][0]},
      {"a three-section low band", 0, 0, three},
      {"a cascade for the mid band", 0, 1, spare.states[0][0]},
      {"a direct form for the high band", 1, 3, spare.states[1][2]},
  };
  const float in[4] = {0.5f, -0.25f, 0.125f, 1.0f};
  const float gains[3] = {1.0f, 1.0f, 1.0f};
  for (const Refused& test : cases) {
    SCOPED_TRACE(test.what);
    PrimIirState* states[2][splitStates];
    for (int ch = 0; ch < 2; ++ch)
      for (int j = 0; j < splitStates; ++j) states[ch][j] = split.states[ch][j];
    states[test.channel][test.index] = test.replacement;
    float sink[2][splitBands][4] = {};
    float* dst[2][splitBands];
    for (int ch = 0; ch < 2; ++ch)
      for (int band = 0; band < splitBands; ++band) dst[ch][band] = sink[ch][band];
    EXPECT_EQ(SplitThreeBands(4, in, in, dst[0], dst[1], states[0], states[1], gains), primBadOrder);
    // The sinks started at +0, so any write shows here, even one of -0.
    for (const auto& channel : sink)
      for (const auto& band : channel)
        for (float v : band) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);
  }
  float* none[splitBands] = {nullptr, nullptr, nullptr};
  float sink[splitBands][4] = {};
  float* dst[splitBands] = {sink[0], sink[1], sink[2]};
  // The states are the valid ones again, so the null outputs of the first channel are the only
  // defect here, and the zero length gets its own code in the next call.
  EXPECT_EQ(SplitThreeBands(4, in, in, none, dst, split.states[0], split.states[1], gains), primNullPointer);
  EXPECT_EQ(SplitThreeBands(0, in, in, dst, dst, split.states[0], split.states[1], gains), primBadLength);
  // The two SplitStates free their own states; this one belongs to neither of them.
  PrimIirFree(three);
}

}  // namespace
}  // namespace vorni
