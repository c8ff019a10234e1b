// The room against a scalar re-derivation of its lines and filters, bit
// for bit, and its structure: first echoes, the dry path, reset, memory.
#include "dsp/effects/RoomProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/Maths.h"
#include "platform/Memory.h"
#include "support/IirOracle.h"

namespace vorni {
namespace {

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

// Width and Room as the engine passes them for a control value c in 0..1.
float WidthFor(float c) { return 1.0f + 1.5f * c; }
float RoomSizeFor(float c) { return 0.36f + (0.73f - 0.36f) * c; }

std::vector<float> Noise(uint32_t n, uint32_t seed, float level) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, level);
  std::vector<float> out(n);
  for (float& v : out) v = noise(random);
  return out;
}

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

Stereo Reverberate(RoomProcessor& room, const std::vector<float>& left, const std::vector<float>& right) {
  const auto n = static_cast<uint32_t>(left.size());
  Stereo out{left, right};
  room.Process(out.left.data(), out.right.data(), n);
  return out;
}

uint32_t FirstNonZero(const std::vector<float>& v) {
  for (uint32_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) return i;
  return static_cast<uint32_t>(v.size());
}

// ---------------------------------------------------------------------------
// A scalar re-derivation of the reverberator, one sample at a time: 8 damped
// combs summed and 4 allpasses per channel on the mono input, the width
// matrix, a cookbook low-pass at 7 kHz then high-pass at 100 Hz (Q 2, both
// at 44.1 kHz) in double in transposed direct form II, each rounded to
// float, and the dry signal added. All loop arithmetic is float.

class ReferenceRoom {
 public:
  ReferenceRoom() {
    const int combLeft[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    const int allpassLeft[4] = {556, 441, 341, 225};
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < 8; ++k) combs[c][k].line.assign(static_cast<size_t>(combLeft[k] + 23 * c), 0.0f);
      for (int k = 0; k < 4; ++k) allpasses[c][k].line.assign(static_cast<size_t>(allpassLeft[k] + 23 * c), 0.0f);
    }
    // Cookbook sections with ω0 = 2π f / 44100, 2π being the float nearest it.
    const double twoPiFloat = static_cast<double>(6.2831855f);
    const double wl = twoPiFloat * 7000.0 / 44100.0;
    const double cl = Cos(wl);
    const double al = Sin(wl) / 4.0;
    const double a0l = 1.0 + al;
    low = {(1.0 - cl) / 2.0 / a0l, (1.0 - cl) / a0l, (1.0 - cl) / 2.0 / a0l, -2.0 * cl / a0l, (1.0 - al) / a0l};
    const double wh = twoPiFloat * 100.0 / 44100.0;
    const double ch = Cos(wh);
    const double ah = Sin(wh) / 4.0;
    const double a0h = 1.0 + ah;
    high = {(1.0 + ch) / 2.0 / a0h, -(1.0 + ch) / a0h, (1.0 + ch) / 2.0 / a0h, -2.0 * ch / a0h, (1.0 - ah) / a0h};
    // Damping 0.4 × 0.73 and the room size 0.36, each rounded once.
    damp1 = static_cast<float>(0.4 * static_cast<double>(0.73f));
    damp2 = static_cast<float>(1.0 - static_cast<double>(damp1));
    dry = static_cast<float>(100.0 * static_cast<double>(0.01f));
    SetRoomSize(0.36f);
    SetMix(0.0f, 1.0f);
  }

  void SetRoomSize(float size) {
    feedback = static_cast<float>(static_cast<double>(0.28f) * static_cast<double>(size) +
                                  static_cast<double>(0.7f));
  }

  void SetMix(float wetPercent, float width) {
    wetPercent = std::clamp(wetPercent, 0.0f, 100.0f);
    wet = static_cast<float>(static_cast<double>(wetPercent) * static_cast<double>(0.01f));
    const double w = static_cast<double>(width);
    direct = static_cast<float>((w + 1.0) * 0.5 * static_cast<double>(wet));
    cross = static_cast<float>((1.0 - w) * 0.5 * static_cast<double>(wet));
  }

  void Reset() {
    for (auto& channel : combs)
      for (Comb& comb : channel) std::fill(comb.line.begin(), comb.line.end(), 0.0f);
    for (auto& channel : allpasses)
      for (Allpass& allpass : channel) std::fill(allpass.line.begin(), allpass.line.end(), 0.0f);
    for (auto& d : lowState) d = {0.0, 0.0};
    for (auto& d : highState) d = {0.0, 0.0};
  }

  void Process(const float* inL, const float* inR, float* outL, float* outR, uint32_t n) {
    const bool audible = !(std::fabs(wet) < 0.0001f);
    for (uint32_t i = 0; i < n; ++i) {
      const float x = (inL[i] + inR[i]) * 0.015f;
      float s[2] = {0.0f, 0.0f};
      for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 2; ++c) s[c] += combs[c][k].Run(x, feedback, damp1, damp2);
      for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 2; ++c) s[c] = allpasses[c][k].Run(s[c]);
      const float in[2] = {inL[i], inR[i]};
      float* out[2] = {outL, outR};
      for (int c = 0; c < 2; ++c) {
        if (!audible) {
          out[c][i] = dry * in[c];
          continue;
        }
        const float wetPart = s[c] * direct + s[1 - c] * cross;
        const float lowPassed = Section(low, lowState[c], wetPart);
        const float band = Section(high, highState[c], lowPassed);
        out[c][i] = band + dry * in[c];
      }
    }
  }

 private:
  struct Comb {
    std::vector<float> line;
    size_t position = 0;
    float store = 0.0f;
    float Run(float x, float fb, float d1, float d2) {
      const float y = line[position];
      store = y * d2 + store * d1;
      line[position] = x + store * fb;
      position = (position + 1) % line.size();
      return y;
    }
  };
  struct Allpass {
    std::vector<float> line;
    size_t position = 0;
    float Run(float x) {
      const float b = line[position];
      line[position] = x + b * 0.5f;
      position = (position + 1) % line.size();
      return b - x;
    }
  };
  using Taps = oracle::Section;
  struct Delay {
    double d0, d1;
  };

  static float Section(const Taps& t, Delay& d, float in) {
    const double y = t.Step(d.d0, d.d1, static_cast<double>(in));
    return static_cast<float>(y);  // the signals here stay far inside the float range
  }

  Comb combs[2][8];
  Allpass allpasses[2][4];
  Taps low{};
  Taps high{};
  Delay lowState[2] = {};
  Delay highState[2] = {};
  float feedback = 0.0f;
  float damp1 = 0.0f;
  float damp2 = 0.0f;
  float wet = 0.0f;
  float direct = 0.0f;
  float cross = 0.0f;
  float dry = 0.0f;
};

class RoomProcessorTest : public ::testing::Test {
 protected:
  std::unique_ptr<RoomProcessor> room = std::make_unique<RoomProcessor>();
};

// ---------------------------------------------------------------------------
// Bit for bit against the re-derivation, across settings changes, a
// negligible stretch (whose filters must not run) and a reset.

TEST_F(RoomProcessorTest, MatchesTheScalarReDerivationBitForBit) {
  ASSERT_TRUE(room->IsReady());
  auto reference = std::make_unique<ReferenceRoom>();
  struct Block {
    uint32_t length;
    float wetPercent;
    float width;
    float roomSize;
    bool resetFirst;
  };
  // The engine's defaults (Width 0.75, Room 0.4: wet 8 %) from a fresh
  // room first. Room 0.26 and Width 0.06 are settings whose feedback and
  // direct weight come out differently when computed in float step by step;
  // wet 0.01 % lands exactly on the negligible limit, which is still heard.
  const Block blocks[] = {
      {3000, 8.0f, WidthFor(0.75f), RoomSizeFor(0.4f), false},
      {2500, 8.0f, WidthFor(0.06f), RoomSizeFor(0.26f), false},
      {500, 0.0f, WidthFor(0.75f), RoomSizeFor(0.4f), false},   // negligible: dry only
      {900, 20.0f, WidthFor(1.0f), RoomSizeFor(1.0f), false},
      {300, 0.001f, WidthFor(0.0f), RoomSizeFor(1.0f), false},  // below the negligible limit
      {400, 0.01f, WidthFor(0.0f), RoomSizeFor(1.0f), false},   // at the limit: heard
      {400, 0.05f, WidthFor(0.2f), RoomSizeFor(0.9f), false},
      {1300, 5.0f, WidthFor(0.3f), RoomSizeFor(0.0f), true},
      {600, 150.0f, WidthFor(0.5f), RoomSizeFor(0.7f), false},
  };
  uint32_t seed = 5;
  for (const Block& block : blocks) {
    SCOPED_TRACE(::testing::Message() << "block of " << block.length << " at wet " << block.wetPercent);
    if (block.resetFirst) {
      room->Reset();
      reference->Reset();
    }
    room->SetWetLevel(block.wetPercent);
    room->SetWidth(block.width);
    room->SetRoomSize(block.roomSize);
    reference->SetMix(block.wetPercent, block.width);
    reference->SetRoomSize(block.roomSize);

    const std::vector<float> left = Noise(block.length, seed++, 0.3f);
    const std::vector<float> right = Noise(block.length, seed++, 0.3f);
    const Stereo got = Reverberate(*room, left, right);
    std::vector<float> wantLeft(block.length);
    std::vector<float> wantRight(block.length);
    reference->Process(left.data(), right.data(), wantLeft.data(), wantRight.data(), block.length);
    for (uint32_t i = 0; i < block.length; ++i) {
      ASSERT_EQ(Bits(got.left[i]), Bits(wantLeft[i])) << "left " << i;
      ASSERT_EQ(Bits(got.right[i]), Bits(wantRight[i])) << "right " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Structure: silence, the first echoes, the dry path.

TEST_F(RoomProcessorTest, SilenceGivesExactZeros) {
  room->SetWetLevel(20.0f);
  room->SetWidth(WidthFor(1.0f));
  const std::vector<float> silence(5000, 0.0f);
  const Stereo out = Reverberate(*room, silence, silence);
  for (uint32_t i = 0; i < silence.size(); ++i) {
    ASSERT_EQ(out.left[i], 0.0f) << i;
    ASSERT_EQ(out.right[i], 0.0f) << i;
  }
}

struct ArrivalCase {
  float width;
  uint32_t firstRight;  // first sample with a reverberant part on the right
};

class RoomArrivalTest : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(RoomArrivalTest, ImpulseReachesTheOutputsAfterTheShortestComb) {
  // The shortest left comb is 1116 samples, the shortest right 1139. With
  // width 1 each output hears only its own channel; wider, the left
  // channel's reverberation is subtracted from the right output at once.
  auto room = std::make_unique<RoomProcessor>();
  room->SetWetLevel(8.0f);
  room->SetWidth(GetParam().width);
  std::vector<float> impulse(3000, 0.0f);
  impulse[0] = 1.0f;
  const Stereo out = Reverberate(*room, impulse, impulse);
  EXPECT_EQ(out.left[0], 1.0f);  // dry × input, no reverberant part yet
  EXPECT_EQ(out.right[0], 1.0f);
  std::vector<float> tailLeft(out.left.begin() + 1, out.left.end());
  std::vector<float> tailRight(out.right.begin() + 1, out.right.end());
  EXPECT_EQ(FirstNonZero(tailLeft) + 1, 1116u);
  EXPECT_EQ(FirstNonZero(tailRight) + 1, GetParam().firstRight);
}

// A control value spelled for a test name, which takes letters, digits and
// underscores only: 2.125 gives "2p125", -3 "Minus3", -infinity "MinusInfinity".
std::string Spelled(float value) {
  if (std::isinf(value)) return value < 0.0f ? "MinusInfinity" : "Infinity";
  std::string text = std::to_string(value);  // six decimals, which these values never need
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  std::string name;
  for (const char c : text) name += c == '-' ? std::string("Minus") : c == '.' ? std::string("p") : std::string(1, c);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Widths, RoomArrivalTest,
                         ::testing::Values(ArrivalCase{1.0f, 1139}, ArrivalCase{2.5f, 1116},
                                           ArrivalCase{1.75f, 1116}),
                         [](const ::testing::TestParamInfo<ArrivalCase>& param) {
                           return "Width" + Spelled(param.param.width);
                         });

TEST_F(RoomProcessorTest, WetZeroGivesTheInputBitForBitWhileTheTailBuilds) {
  // Wet 0 (the construction value): outputs are the inputs, every bit of
  // them, but the combs keep running underneath.
  std::vector<float> left = Noise(2000, 11, 0.5f);
  std::vector<float> right = Noise(2000, 12, 0.5f);
  left[3] = -0.0f;
  right[4] = -0.0f;
  left[5] = std::bit_cast<float>(0x7FC00123u);
  right[6] = std::numeric_limits<float>::infinity();
  const Stereo out = Reverberate(*room, left, right);
  for (uint32_t i = 0; i < left.size(); ++i) {
    ASSERT_EQ(Bits(out.left[i]), Bits(left[i])) << i;
    ASSERT_EQ(Bits(out.right[i]), Bits(right[i])) << i;
  }

  // Quiet input through the lines again, then the wet level comes up over
  // silence: what was fed while it was 0 is heard now.
  const std::vector<float> quiet = Noise(2000, 13, 0.5f);
  (void)Reverberate(*room, quiet, quiet);
  room->SetWetLevel(8.0f);
  const std::vector<float> silence(1000, 0.0f);
  const Stereo tail = Reverberate(*room, silence, silence);
  EXPECT_LT(FirstNonZero(tail.left), 10u);

  // A fresh room fed the same silence stays silent.
  auto fresh = std::make_unique<RoomProcessor>();
  fresh->SetWetLevel(8.0f);
  const Stereo none = Reverberate(*fresh, silence, silence);
  EXPECT_EQ(FirstNonZero(none.left), silence.size());
}

// ---------------------------------------------------------------------------
// Controls.

struct WetCase {
  float percent;
  float readBack;
};

class RoomWetLevelTest : public ::testing::TestWithParam<WetCase> {};

TEST_P(RoomWetLevelTest, WetLevelIsClampedToZeroToHundred) {
  auto room = std::make_unique<RoomProcessor>();
  room->SetWetLevel(GetParam().percent);
  EXPECT_EQ(room->GetWetLevel(), GetParam().readBack);
}

INSTANTIATE_TEST_SUITE_P(Levels, RoomWetLevelTest,
                         ::testing::Values(WetCase{150.0f, 100.0f}, WetCase{-3.0f, 0.0f}, WetCase{100.0f, 100.0f},
                                           WetCase{0.0f, 0.0f}, WetCase{-0.0f, 0.0f},
                                           WetCase{std::numeric_limits<float>::infinity(), 100.0f},
                                           WetCase{-std::numeric_limits<float>::infinity(), 0.0f}),
                         [](const ::testing::TestParamInfo<WetCase>& param) {
                           return "Percent" + Spelled(param.param.percent);
                         });

TEST_F(RoomProcessorTest, WetLevelReadsBackCloseAndNaNPasses) {
  room->SetWetLevel(8.0f);
  EXPECT_NEAR(room->GetWetLevel(), 8.0f, 8.0f * FLT_EPSILON);
  room->SetWetLevel(std::nanf(""));
  EXPECT_TRUE(std::isnan(room->GetWetLevel()));
}

struct WidthCase {
  float width;
  double direct;  // multiples of wet
  double cross;
};

class RoomWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(RoomWidthTest, WidthSetsTheMixMatrix) {
  auto room = std::make_unique<RoomProcessor>();
  room->SetWetLevel(20.0f);
  room->SetWidth(GetParam().width);
  const double wet = static_cast<double>(room->GetWetLevel()) / 100.0;
  const double direct = GetParam().direct * wet;
  const double cross = GetParam().cross * wet;
  EXPECT_NEAR(static_cast<double>(room->WetDirect()), direct, std::fabs(direct) * 1e-7);
  EXPECT_NEAR(static_cast<double>(room->WetCross()), cross, std::fabs(cross) * 1e-7);
  if (GetParam().cross == 0.0) {
    EXPECT_EQ(room->WetCross(), 0.0f);
  }
}

// The engine's Width 0, 0.75 and 1 give widths 1, 2.125 and 2.5.
INSTANTIATE_TEST_SUITE_P(Widths, RoomWidthTest,
                         ::testing::Values(WidthCase{1.0f, 1.0, 0.0}, WidthCase{2.125f, 1.5625, -0.5625},
                                           WidthCase{2.5f, 1.75, -0.75}, WidthCase{0.0f, 0.5, 0.5}),
                         [](const ::testing::TestParamInfo<WidthCase>& param) {
                           return "Width" + Spelled(param.param.width);
                         });

TEST_F(RoomProcessorTest, RoomSizeSetsTheCombFeedback) {
  for (float size : {0.36f, 0.73f, RoomSizeFor(0.4f)}) {
    room->SetRoomSize(size);
    const double feedback = 0.28 * static_cast<double>(size) + 0.7;
    EXPECT_NEAR(static_cast<double>(room->CombFeedback()), feedback, 1e-7) << size;
  }
}

// ---------------------------------------------------------------------------
// Reset and blocks.

TEST_F(RoomProcessorTest, ResetLeavesTheCombStoreResidue) {
  room->SetWetLevel(8.0f);
  room->SetWidth(WidthFor(0.0f));
  const std::vector<float> loud = Noise(6000, 21, 0.9f);
  (void)Reverberate(*room, loud, loud);
  room->Reset();

  // Lines and filters start from zero, so the first 1116 samples (1139 on
  // the right) are exactly silent; then the stores kept through the reset
  // come back round the combs.
  const std::vector<float> silence(4000, 0.0f);
  const Stereo out = Reverberate(*room, silence, silence);
  EXPECT_EQ(FirstNonZero(out.left), 1116u);
  EXPECT_EQ(FirstNonZero(out.right), 1139u);
}

// A NaN that reached the combs' stores would circulate for ever; Reset
// clears such a store (and only such a store), Clear every store.
TEST_F(RoomProcessorTest, ResetClearsOnlyStoresThatAreNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> silence(4000, 0.0f);
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "Clear" : "Reset");
    auto poisoned = std::make_unique<RoomProcessor>();
    poisoned->SetWetLevel(8.0f);
    std::vector<float> input = Noise(3000, 22, 0.5f);
    input[10] = nan;  // into every comb line, then every store
    (void)Reverberate(*poisoned, input, input);
    if (clear)
      poisoned->Clear();
    else
      poisoned->Reset();
    const Stereo out = Reverberate(*poisoned, silence, silence);
    for (uint32_t i = 0; i < silence.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out.left[i])) << i;
      ASSERT_TRUE(std::isfinite(out.right[i])) << i;
    }
    // Every store was NaN, so both ways leave exact silence.
    EXPECT_EQ(FirstNonZero(out.left), silence.size());
  }

  // A finite residue survives Reset but not Clear.
  room->SetWetLevel(8.0f);
  const std::vector<float> loud = Noise(6000, 23, 0.9f);
  (void)Reverberate(*room, loud, loud);
  room->Clear();
  EXPECT_EQ(FirstNonZero(Reverberate(*room, silence, silence).left), silence.size());
}

// Call lengths that leave the lines part-way through their runs of four
// or eight samples and through their rings: every sample of every call against the
// re-derivation, over several times the longest line, so that each line
// is read back across the point where it wraps many times over.
struct CallPatternCase {
  const char* name;
  std::vector<uint32_t> lengths;  // repeated until totalFrames have run
  uint32_t totalFrames;
};

class RoomCallPatternTest : public ::testing::TestWithParam<CallPatternCase> {};

TEST_P(RoomCallPatternTest, MatchesTheReDerivationBitForBit) {
  const CallPatternCase& pattern = GetParam();
  auto room = std::make_unique<RoomProcessor>();
  auto reference = std::make_unique<ReferenceRoom>();
  room->SetWetLevel(30.0f);
  room->SetWidth(WidthFor(0.75f));
  room->SetRoomSize(RoomSizeFor(1.0f));
  reference->SetMix(30.0f, WidthFor(0.75f));
  reference->SetRoomSize(RoomSizeFor(1.0f));
  const std::vector<float> left = Noise(pattern.totalFrames, 61, 0.4f);
  const std::vector<float> right = Noise(pattern.totalFrames, 62, 0.4f);
  std::vector<float> want(2 * static_cast<size_t>(pattern.totalFrames));
  reference->Process(left.data(), right.data(), want.data(), want.data() + pattern.totalFrames, pattern.totalFrames);

  std::vector<float> gotLeft = left;
  std::vector<float> gotRight = right;
  size_t call = 0;
  for (uint32_t position = 0; position < pattern.totalFrames; ++call) {
    const uint32_t length = std::min(pattern.lengths[call % pattern.lengths.size()], pattern.totalFrames - position);
    room->Process(gotLeft.data() + position, gotRight.data() + position, length);
    position += length;
  }
  for (uint32_t i = 0; i < pattern.totalFrames; ++i) {
    ASSERT_EQ(Bits(gotLeft[i]), Bits(want[i])) << "left " << i;
    ASSERT_EQ(Bits(gotRight[i]), Bits(want[pattern.totalFrames + i])) << "right " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RoomCallPatternTest,
    ::testing::Values(CallPatternCase{"OneFrameAtATime", {1}, 5000},
                      CallPatternCase{"OddLengths", {3, 5, 7, 61, 127, 129, 255, 1021, 2047, 1, 2, 4099}, 20000},
                      CallPatternCase{"PowersOfTwo", {64, 128, 256, 4096}, 20000},
                      CallPatternCase{"OneLongCall", {20000}, 20000}),
    [](const ::testing::TestParamInfo<CallPatternCase>& param) { return std::string(param.param.name); });

TEST_F(RoomProcessorTest, RandomSplitsGiveTheSameBits) {
  constexpr uint32_t seed = 31337;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  const uint32_t n = 12000;
  const std::vector<float> left = Noise(n, seed, 0.4f);
  const std::vector<float> right = Noise(n, seed + 1, 0.4f);
  auto split = std::make_unique<RoomProcessor>();
  for (RoomProcessor* r : {room.get(), split.get()}) {
    r->SetWetLevel(12.0f);
    r->SetWidth(WidthFor(0.6f));
    r->SetRoomSize(RoomSizeFor(0.8f));
  }
  const Stereo whole = Reverberate(*room, left, right);

  std::vector<float> outLeft = left;
  std::vector<float> outRight = right;
  std::mt19937 random(seed);
  std::uniform_int_distribution<uint32_t> blockLength(0, 1500);
  for (uint32_t position = 0; position < n;) {
    const uint32_t length = std::min(blockLength(random), n - position);
    split->Process(outLeft.data() + position, outRight.data() + position, length);
    position += length;
  }
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(Bits(whole.left[i]), Bits(outLeft[i])) << i;
    ASSERT_EQ(Bits(whole.right[i]), Bits(outRight[i])) << i;
  }
}

// ---------------------------------------------------------------------------
// Memory.

TEST_F(RoomProcessorTest, PreparedProcessingAllocatesNothing) {
  room->SetWetLevel(8.0f);
  ASSERT_TRUE(room->Prepare(4096));
  const std::vector<float> left = Noise(4096, 41, 0.3f);
  const std::vector<float> right = Noise(4096, 42, 0.3f);
  testing::FailAllocation(0);  // counts from here
  (void)Reverberate(*room, left, right);
  const std::vector<float> shorter(1000, 0.1f);
  (void)Reverberate(*room, shorter, shorter);
  EXPECT_EQ(testing::AllocationCount(), 0);
}

TEST(RoomMemoryTest, RefusedAllocationsLeaveAWorkingOrADryRoom) {
  // Fail each allocation of construction and of the first block in turn.
  // A room that reports itself not ready passes the dry signal; a ready one
  // sounds exactly like a healthy room, except that a first block whose
  // filter memory was refused is heard dry (and the blocks after it, with
  // the filters resuming, then differ).
  const uint32_t n = 2500;
  const std::vector<float> left = Noise(n, 51, 0.3f);
  const std::vector<float> right = Noise(n, 52, 0.3f);
  auto healthy = std::make_unique<RoomProcessor>();
  healthy->SetWetLevel(8.0f);
  const Stereo want = Reverberate(*healthy, left, right);

  testing::FailAllocation(0);
  { auto probe = std::make_unique<RoomProcessor>(); }
  const long constructionAllocations = testing::AllocationCount();
  ASSERT_GT(constructionAllocations, 0);

  int dryRooms = 0;
  for (long k = 1; k <= constructionAllocations + 8; ++k) {
    SCOPED_TRACE(k);
    testing::FailAllocation(k);
    auto room = std::make_unique<RoomProcessor>();
    room->SetWetLevel(8.0f);
    const Stereo got = Reverberate(*room, left, right);
    testing::FailAllocation(0);
    const bool sameAsHealthy = got.left == want.left && got.right == want.right;
    const bool dry = got.left == left && got.right == right;
    EXPECT_TRUE(room->IsReady() ? sameAsHealthy || dry : dry);
    dryRooms += room->IsReady() ? 0 : 1;
  }
  EXPECT_GT(dryRooms, 0);  // the filter objects themselves were refused at least once
}

}  // namespace
}  // namespace vorni
