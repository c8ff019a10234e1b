// The handle-level contract: creation, the control mapping and its getters,
// null handles, Reset. Expected values are written out from the mapping's
// definition (control × range, rounded to float once), not taken from the
// engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/Engine.h"
#include "vorni/vorni.h"

namespace {

using vorni::Engine;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Each TEST_F gets its own engine, built in SetUp and destroyed in TearDown, so a test may move
// controls freely and still find the defaults at its start. The tests set a control through the
// handle, then compare the public getter with the value held by the component behind engine().
class Controls : public ::testing::Test {
 protected:
  // The engine reaches the fixture through the out pointer. A fatal failure in SetUp makes
  // GoogleTest skip the test body, so engine() is not dereferenced on a null handle; TearDown
  // still runs and then destroys null, which NullHandle below expects to do nothing.
  void SetUp() override { ASSERT_NE(VORNI_Init(&handle), nullptr); }
  void TearDown() override { VORNI_Destroy(handle); }
  // The cast holds only while a handle is the address of the Engine object itself. The reference
  // is valid until TearDown.
  Engine& engine() { return *static_cast<Engine*>(handle); }
  VORNI_Handle handle = nullptr;
};

TEST(ControlsInit, ReturnsWhatItWrites) {
  // Starting from a non-null marker shows whether Init writes the pointer at all: left at 0x1, it
  // would differ from the returned handle. Two nulls would compare equal, hence the separate null
  // check.
  VORNI_Handle out = reinterpret_cast<VORNI_Handle>(0x1);
  VORNI_Handle returned = VORNI_Init(&out);
  EXPECT_EQ(returned, out);
  EXPECT_NE(returned, nullptr);
  VORNI_Destroy(returned);
}

TEST(ControlsInit, NullOutStillCreates) {
  VORNI_Handle returned = VORNI_Init(nullptr);
  ASSERT_NE(returned, nullptr);
  EXPECT_FLOAT_EQ(VORNI_GetBassBoost(returned), 0.5f);
  VORNI_Destroy(returned);
}

TEST_F(Controls, DefaultsAfterInit) {
  // One half survives the mapping exactly (0.5 × 22 = 11 dB and back), so equality is asked for;
  // the other defaults are compared within a few float steps.
  EXPECT_EQ(VORNI_GetBassBoost(handle), 0.5f);
  EXPECT_FLOAT_EQ(VORNI_GetSparkle(handle), 0.3f);
  EXPECT_FLOAT_EQ(VORNI_GetWidth(handle), 0.75f);
  EXPECT_FLOAT_EQ(VORNI_GetRoom(handle), 0.4f);
  EXPECT_FLOAT_EQ(VORNI_GetLimiter(handle), 0.2f);
  for (uint32_t band = 0; band < 10; ++band) EXPECT_EQ(VORNI_GetEQGain(handle, band), 0.0f);

  // What the components hold.
  EXPECT_EQ(engine().BassCompressor().GetMakeupGain(), 11.0f);
  // The default make-up gain of 11 dB lies three quarters of the way from the 8 dB point (-12) to
  // the 12 dB point (-16.6), which gives about -15.45. The -16.6 is a float widened to double, so
  // the expected value must be built the same way to match exactly.
  EXPECT_EQ(engine().BassCompressor().GetThreshold(),
            static_cast<float>(-12.0 + 3.0 * (static_cast<double>(-16.6f) + 12.0) / 4.0));
  EXPECT_EQ(engine().Sparkle().GetAmount(), static_cast<float>(10.0 * static_cast<double>(0.3f)));
  EXPECT_EQ(engine().WidthFactor(), 1.75f);
  EXPECT_EQ(engine().Limiter().GetThreshold(), static_cast<float>(-10.0 * static_cast<double>(0.2f)));
  EXPECT_FLOAT_EQ(engine().Room().GetWetLevel(), 8.0f);
}

TEST_F(Controls, ClampingAtBothEnds) {
  // Out-of-range controls are clamped, not ignored: -1 acts as 0 and 5 acts as 1, which is the
  // full 22 dB of gain with its -29 dB threshold.
  VORNI_SetBassBoost(handle, -1.0f);
  EXPECT_EQ(VORNI_GetBassBoost(handle), 0.0f);
  EXPECT_EQ(engine().BassCompressor().GetThreshold(), 0.0f);
  VORNI_SetBassBoost(handle, 5.0f);
  EXPECT_EQ(VORNI_GetBassBoost(handle), 1.0f);
  EXPECT_EQ(engine().BassCompressor().GetMakeupGain(), 22.0f);
  EXPECT_EQ(engine().BassCompressor().GetThreshold(), -29.0f);

  VORNI_SetWidth(handle, 0.0f);
  EXPECT_EQ(engine().WidthFactor(), 1.0f);
  EXPECT_EQ(VORNI_GetWidth(handle), 0.0f);
  VORNI_SetWidth(handle, 1.0f);
  EXPECT_EQ(engine().WidthFactor(), 2.0f);
  EXPECT_EQ(VORNI_GetWidth(handle), 1.0f);

  // Infinities clamp to the ends like any other out-of-range control. Only NaN leaves a control as
  // it was, and the equaliser differs by ignoring infinities too.
  VORNI_SetRoom(handle, -inf);
  EXPECT_EQ(VORNI_GetRoom(handle), 0.0f);
  VORNI_SetRoom(handle, inf);
  // 20 × 0.01 rounds just below 0.2 in float, so the round trip is inexact.
  EXPECT_FLOAT_EQ(VORNI_GetRoom(handle), 1.0f);

  VORNI_SetSparkle(handle, 2.0f);
  EXPECT_EQ(engine().Sparkle().GetAmount(), 10.0f);
}

TEST_F(Controls, LimiterRowRoundsEachTermToFloat) {
  struct Case {
    float control, thresholdDb, makeupDb;
  };
  // Both ends are free of rounding: at x = 1 the threshold is -10, so the gain is (-1 + 10) - 4 =
  // 5.
  const Case exact[] = {{0.0f, 0.0f, -1.0f}, {1.0f, -10.0f, 5.0f}};
  for (const Case& c : exact) {
    VORNI_SetLimiter(handle, c.control);
    EXPECT_EQ(engine().Limiter().GetThreshold(), c.thresholdDb);
    EXPECT_EQ(engine().Limiter().GetMakeupGain(), c.makeupDb);
  }
  // Between the ends the output gain is float(float(-1 - t) + float(-4x))
  // with t already a float: a single rounding of -1 + 6x differs for some x.
  int differsFromOneRounding = 0;
  // The ends are covered above, so this walks 0.001 to 0.999. At x = 0.5, t is -5 and the gain is
  // (-1 + 5) - 2 = 2.
  for (int i = 1; i < 1000; ++i) {
    const float x = static_cast<float>(i) / 1000.0f;
    VORNI_SetLimiter(handle, x);
    const auto t = static_cast<float>(-10.0 * static_cast<double>(x));
    const auto expected = static_cast<float>(static_cast<double>(static_cast<float>(-1.0 - static_cast<double>(t))) +
                                             static_cast<double>(static_cast<float>(-4.0 * static_cast<double>(x))));
    ASSERT_EQ(engine().Limiter().GetThreshold(), t) << x;
    ASSERT_EQ(engine().Limiter().GetMakeupGain(), expected) << x;
    // Counts the steps where a single rounding would give another float. Without at least one, the
    // exact comparisons above could not detect a simplified formula.
    differsFromOneRounding += expected != static_cast<float>(-1.0 + 6.0 * static_cast<double>(x));
  }
  EXPECT_GT(differsFromOneRounding, 0) << "the cases do not tell the two roundings apart";
}

TEST_F(Controls, RoomRow) {
  VORNI_SetRoom(handle, 0.0f);
  EXPECT_EQ(engine().Room().GetWetLevel(), 0.0f);
  VORNI_SetRoom(handle, 1.0f);
  EXPECT_FLOAT_EQ(engine().Room().GetWetLevel(), 20.0f);
  EXPECT_FLOAT_EQ(VORNI_GetRoom(handle), 1.0f);
}

// The function is static, so no engine is needed. The cases cover the table points, the flat parts
// on either side (0 up to 0 dB, -29 from 22 dB) and values between points: 1 dB is halfway from 0
// to -4.5, so -2.25, and 20 dB is halfway from -24 to -29, so -26.5.
TEST(BassBoostThreshold, TablePointsAndInterpolation) {
  struct Case {
    float gainDb, thresholdDb;
  };
  const Case cases[] = {
      {-3.0f, 0.0f},   {0.0f, 0.0f},     {2.0f, -4.5f},  {8.0f, -12.0f}, {12.0f, -16.6f},
      {18.0f, -24.0f}, {22.0f, -29.0f},  {30.0f, -29.0f}, {1.0f, -2.25f}, {20.0f, -26.5f},
      {11.0f, static_cast<float>(-12.0 + 3.0 * (static_cast<double>(-16.6f) + 12.0) / 4.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gainDb);
    EXPECT_EQ(Engine::BassBoostThreshold(c.gainDb), c.thresholdDb);
  }
  // Steps of 0.1 dB from 0.1 to 21.9 stay inside the sloping part. Each threshold is compared with
  // the one a step before: more gain must never raise it, though equal values pass.
  for (int i = 1; i < 220; ++i) {
    const float g = static_cast<float>(i) / 10.0f;
    const float t = Engine::BassBoostThreshold(g);
    EXPECT_TRUE(t <= 0.0f && t >= -29.0f) << g;
    EXPECT_LE(t, Engine::BassBoostThreshold(static_cast<float>(i - 1) / 10.0f)) << "monotonic";
  }
}

TEST_F(Controls, NanIsIgnoredByEverySetter) {
  const float before[] = {VORNI_GetBassBoost(handle), VORNI_GetSparkle(handle),
                          VORNI_GetWidth(handle), VORNI_GetRoom(handle), VORNI_GetLimiter(handle)};
  // The bass control drives two compressor settings, so both are saved; the control's getter alone
  // might not show that one of them had moved.
  const float makeup = engine().BassCompressor().GetMakeupGain();
  const float threshold = engine().BassCompressor().GetThreshold();
  VORNI_SetBassBoost(handle, nan);
  VORNI_SetSparkle(handle, nan);
  VORNI_SetWidth(handle, nan);
  VORNI_SetRoom(handle, nan);
  VORNI_SetLimiter(handle, -nan);
  const float after[] = {VORNI_GetBassBoost(handle), VORNI_GetSparkle(handle),
                         VORNI_GetWidth(handle), VORNI_GetRoom(handle), VORNI_GetLimiter(handle)};
  // Plain equality also catches a stored NaN, since NaN compares unequal to everything.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(engine().BassCompressor().GetMakeupGain(), makeup);
  EXPECT_EQ(engine().BassCompressor().GetThreshold(), threshold);
}

// A zero after the other zero, in both orders, and then a NaN. Where a stage
// stores its setting on every call (the room's wet level) the getter shows
// the zero last set; where it skips a value that compares equal (the
// compressors' gains and thresholds, the exciter's amount, the equaliser's
// gains) it keeps the first, since -0 == +0; the width factor is 1 + x,
// +1 for either zero, so its getter reads +0. A NaN then changes nothing.
enum class ZeroRule { last, first, positive };

// One row of the table: plain function pointers let the same loop drive every control, and the
// rule says which zero's sign the getter must show.
struct ZeroCase {
  const char* name;
  void (*set)(VORNI_Handle, float);
  float (*get)(VORNI_Handle);
  ZeroRule rule;
};

// These two fix the band index so that an equaliser gain fits the pointer types of ZeroCase.
void SetBand4(VORNI_Handle handle, float gainDb) { VORNI_SetEQGain(handle, 4, gainDb); }
float GetBand4(VORNI_Handle handle) { return VORNI_GetEQGain(handle, 4); }

TEST_F(Controls, ZeroSignAndNanTable) {
  const ZeroCase cases[] = {
      {"BassBoost", VORNI_SetBassBoost, VORNI_GetBassBoost, ZeroRule::first},
      {"Sparkle", VORNI_SetSparkle, VORNI_GetSparkle, ZeroRule::first},
      {"Width", VORNI_SetWidth, VORNI_GetWidth, ZeroRule::positive},
      {"Room", VORNI_SetRoom, VORNI_GetRoom, ZeroRule::last},
      {"Limiter", VORNI_SetLimiter, VORNI_GetLimiter, ZeroRule::first},
      {"EqBand4", SetBand4, GetBand4, ZeroRule::first},
  };
  for (const ZeroCase& c : cases) {
    // Both orders are needed to tell the three rules apart. After -0 then +0 only "first" expects
    // a negative sign; after +0 then -0 only "last" does.
    for (const bool negativeFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (negativeFirst ? ": -0 then +0" : ": +0 then -0"));
      const float first = negativeFirst ? -0.0f : 0.0f;
      const float second = -first;
      c.set(handle, 0.5f);  // away from zero, so that the first zero is a change
      c.set(handle, first);
      c.set(handle, second);
      const float got = c.get(handle);
      // This accepts either zero because -0 == +0, so the sign bit is checked separately.
      EXPECT_EQ(got, 0.0f);
      const bool expectNegative = c.rule == ZeroRule::last    ? std::signbit(second)
                                  : c.rule == ZeroRule::first ? std::signbit(first)
                                                              : false;
      EXPECT_EQ(std::signbit(got), expectNegative);
      c.set(handle, nan);
      EXPECT_EQ(std::signbit(c.get(handle)), expectNegative);
      EXPECT_EQ(c.get(handle), 0.0f);
    }
  }
}

TEST_F(Controls, EqGainsPassThroughUnchanged) {
  // Gains are in dB and are not clamped to a control range: -30.5 must come back as it is. Both
  // values are exact in float, so equality is fair.
  VORNI_SetEQGain(handle, 3, 6.5f);
  EXPECT_EQ(VORNI_GetEQGain(handle, 3), 6.5f);
  VORNI_SetEQGain(handle, 0, -30.5f);
  EXPECT_EQ(VORNI_GetEQGain(handle, 0), -30.5f);
  // Outside the ten bands: ignored, and reads as 0.
  VORNI_SetEQGain(handle, 10, 3.0f);
  // The largest index would become -1 if it were converted to a signed int, so it tests the range
  // check from the other side.
  VORNI_SetEQGain(handle, 0xFFFFFFFFu, 3.0f);
  EXPECT_EQ(VORNI_GetEQGain(handle, 10), 0.0f);
  EXPECT_EQ(VORNI_GetEQGain(handle, 0xFFFFFFFFu), 0.0f);
  // Non-finite gains are ignored.
  VORNI_SetEQGain(handle, 3, nan);
  VORNI_SetEQGain(handle, 3, inf);
  EXPECT_EQ(VORNI_GetEQGain(handle, 3), 6.5f);
}

TEST_F(Controls, ResetKeepsControlsAndGains) {
  // These three are moved off their defaults, so a Reset that restored defaults would show up in
  // the comparison.
  VORNI_SetBassBoost(handle, 0.9f);
  VORNI_SetWidth(handle, 0.3f);
  VORNI_SetEQGain(handle, 7, -4.0f);
  // Read back after the setters, so any rounding of the mapping is already in these values and
  // Reset has to preserve them bit for bit in value.
  const float before[] = {VORNI_GetBassBoost(handle), VORNI_GetSparkle(handle),
                          VORNI_GetWidth(handle), VORNI_GetRoom(handle), VORNI_GetLimiter(handle),
                          VORNI_GetEQGain(handle, 7)};
  VORNI_Reset(handle);
  const float after[] = {VORNI_GetBassBoost(handle), VORNI_GetSparkle(handle),
                         VORNI_GetWidth(handle), VORNI_GetRoom(handle), VORNI_GetLimiter(handle),
                         VORNI_GetEQGain(handle, 7)};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(after[i], before[i]) << i;
  // A width of 0.3 comes back as float(1 + 0.3) - 1, just below 0.3.
  EXPECT_EQ(after[2], static_cast<float>(static_cast<double>(static_cast<float>(1.0 + static_cast<double>(0.3f))) - 1.0));
}

TEST(NullHandle, EveryFunctionDoesNothing) {
  std::vector<int16_t> buffer = {100, -100, 200, -200};
  const std::vector<int16_t> original = buffer;
  VORNI_Destroy(nullptr);
  VORNI_Reset(nullptr);
  // Apart from the handle the call is well formed: 8 bytes are two stereo frames of 16-bit
  // samples. An unchanged buffer is therefore due to the null handle.
  VORNI_Process(nullptr, buffer.data(), 8, 44100, 2, 0, 16);
  VORNI_SetBassBoost(nullptr, 1.0f);
  VORNI_SetSparkle(nullptr, 1.0f);
  VORNI_SetWidth(nullptr, 1.0f);
  VORNI_SetRoom(nullptr, 1.0f);
  VORNI_SetLimiter(nullptr, 1.0f);
  VORNI_SetEQGain(nullptr, 1, 3.0f);
  EXPECT_EQ(buffer, original);
  // A null handle reads as 0 and not as the control's default, which for the bass boost would be
  // 0.5.
  EXPECT_EQ(VORNI_GetBassBoost(nullptr), 0.0f);
  EXPECT_EQ(VORNI_GetSparkle(nullptr), 0.0f);
  EXPECT_EQ(VORNI_GetWidth(nullptr), 0.0f);
  EXPECT_EQ(VORNI_GetRoom(nullptr), 0.0f);
  EXPECT_EQ(VORNI_GetLimiter(nullptr), 0.0f);
  EXPECT_EQ(VORNI_GetEQGain(nullptr, 1), 0.0f);
}

}  // namespace
