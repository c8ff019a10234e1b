// The exciter's saturation curve, its unity case and its special values.
#include "dsp/effects/SparkleProcessor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dsp/primitives/Prim.h"
#include "platform/Maths.h"
#include "platform/Memory.h"

namespace vorni {
namespace {

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

// Bit for bit, except that a NaN matches any NaN of the same sign.
bool SameSample(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return Bits(a) == Bits(b);
}

// At the fixed mix of 100 % the wet weight is 1 and the dry weight is what
// is left of 1 by the exact product 100 × 0.01f.
const float wetWeight = 1.0f;
const float dryWeight = static_cast<float>(1.0 - 100.0 * static_cast<double>(0.01f));

// drive·x / (1 + drive·|x|) computed in float, one sample at a time, in the
// order the exciter defines: magnitude, ×drive, +1, -1/(…), +1, sign from
// x's sign bit, ×wet; then x×dry + that.
float ShapedSample(float x, float drive) {
  float s = std::fabs(x) * drive;
  s = s + 1.0f;
  s = -1.0f / s;
  s = s + 1.0f;
  if (std::signbit(x)) s = -s;  // s >= 0 here (or NaN), so negation sets the sign bit
  s = s * wetWeight;
  return x * dryWeight + s;
}

std::vector<float> AwkwardInputs() {
  return {0.0f,
          -0.0f,
          1.0f,
          -0.25f,
          0.5f,
          -3.0f,
          1e-3f,
          -1e-6f,
          1e-40f,   // subnormal
          -1e-42f,  // subnormal
          FLT_MAX,
          -FLT_MAX,
          std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity(),
          std::bit_cast<float>(0x7FC01234u),   // quiet NaN with a payload
          std::bit_cast<float>(0xFFC00042u)};  // the same, sign bit set
}

// ---------------------------------------------------------------------------
// Unity drive: the signal passes bit for bit.

class SparkleUnityTest : public ::testing::TestWithParam<float> {};

TEST_P(SparkleUnityTest, DriveOfExactlyOnePassesEveryBit) {
  SparkleProcessor sparkle;
  sparkle.SetAmount(GetParam());
  std::vector<float> first = AwkwardInputs();
  std::mt19937 random(77);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  for (int i = 0; i < 500; ++i) first.push_back(noise(random));
  std::vector<float> second(first.rbegin(), first.rend());
  const std::vector<float> inFirst = first;
  const std::vector<float> inSecond = second;
  const auto n = static_cast<uint32_t>(first.size());

  sparkle.Process(first.data(), second.data(), n);
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Bits(first[i]), Bits(inFirst[i]));
    ASSERT_EQ(Bits(second[i]), Bits(inSecond[i]));
  }
}

// 0 dB; -0 dB (equal to the stored 0, so nothing changes); and an amount
// whose drive 10^(dB/20) rounds to exactly 1.0f.
INSTANTIATE_TEST_SUITE_P(Amounts, SparkleUnityTest, ::testing::Values(0.0f, -0.0f, 1e-7f),
                         [](const ::testing::TestParamInfo<float>& param) {
                           if (param.param != 0.0f) return std::string("DriveRoundingToOne");
                           return std::string(std::signbit(param.param) ? "MinusZeroDb" : "ZeroDb");
                         });

TEST(SparkleDriveTest, AnyOtherDriveSaturatesInFull) {
  // A thousandth of a decibel: no gentle fade-in from unity.
  SparkleProcessor sparkle;
  sparkle.SetAmount(0.001f);
  std::vector<float> first = {0.5f, -0.5f};
  std::vector<float> second = {0.5f, 2.0f};
  sparkle.Process(first.data(), second.data(), 2);
  const double drive = std::pow(10.0, 0.001 / 20.0);
  const double third = 0.5 * drive / (1.0 + 0.5 * drive);
  EXPECT_NEAR(first[0], third, 1e-6);
  EXPECT_NEAR(first[1], -third, 1e-6);
  EXPECT_NEAR(second[0], third, 1e-6);
  EXPECT_NEAR(second[1], 2.0 * drive / (1.0 + 2.0 * drive), 1e-6);
  EXPECT_NEAR(first[0], 1.0 / 3.0, 1e-4);
}

// ---------------------------------------------------------------------------
// 10 dB: the worked values.

TEST(SparkleDriveTest, TenDecibelsGivesTheSaturationCurve) {
  SparkleProcessor sparkle;
  sparkle.SetAmount(10.0f);
  const float drive = static_cast<float>(std::sqrt(10.0));  // 10^(10/20)
  const std::vector<float> inputs = AwkwardInputs();
  std::vector<float> first = inputs;
  std::vector<float> second(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) second[i] = -inputs[i];
  const auto n = static_cast<uint32_t>(inputs.size());
  sparkle.Process(first.data(), second.data(), n);

  for (size_t i = 0; i < inputs.size(); ++i) {
    const float x = inputs[i];
    SCOPED_TRACE(::testing::Message() << "x = " << x);
    // The float steps, bit for bit (NaN: any NaN of the input's sign).
    const float expected = ShapedSample(x, drive);
    const float expectedNegated = ShapedSample(-x, drive);
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(first[i]));
      EXPECT_EQ(std::signbit(first[i]), std::signbit(x));
      EXPECT_TRUE(std::isnan(second[i]));
      EXPECT_EQ(std::signbit(second[i]), std::signbit(-x));
      continue;
    }
    EXPECT_EQ(Bits(first[i]), Bits(expected));
    EXPECT_EQ(Bits(second[i]), Bits(expectedNegated));
    // And the curve itself, where the float steps lose little to
    // cancellation: dry·x + x·d / (1 + d·|x|).
    const double xd = static_cast<double>(x);
    const double d = static_cast<double>(drive);
    if (std::fabs(xd) >= 0.25 && std::isfinite(xd)) {
      const double curve = static_cast<double>(dryWeight) * xd + xd * d / (1.0 + d * std::fabs(xd));
      EXPECT_NEAR(static_cast<double>(first[i]), curve, 1e-6 * std::fabs(curve));
    }
  }
  // The two worked values of the curve.
  EXPECT_NEAR(first[2], static_cast<double>(drive) / (1.0 + static_cast<double>(drive)), 1e-6);
  EXPECT_NEAR(first[3], -0.25 * static_cast<double>(drive) / (1.0 + 0.25 * static_cast<double>(drive)),
              1e-6);
  // A small sample is multiplied by about the drive.
  EXPECT_NEAR(first[6] / 1e-3f, drive, 0.01f * drive);
  // Signed zeros keep their sign; infinities stay infinite.
  EXPECT_EQ(Bits(first[0]), Bits(0.0f));
  EXPECT_EQ(Bits(first[1]), Bits(-0.0f));
  EXPECT_EQ(first[12], std::numeric_limits<float>::infinity());
  EXPECT_EQ(first[13], -std::numeric_limits<float>::infinity());
}

TEST(SparkleDriveTest, OutputStaysBelowTheCeilingPlusTheDryPart) {
  SparkleProcessor sparkle;
  sparkle.SetAmount(10.0f);
  std::mt19937 random(4242);
  std::uniform_real_distribution<float> exponent(-30.0f, 38.0f);
  std::bernoulli_distribution negative(0.5);
  const uint32_t n = 4000;
  std::vector<float> first(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float magnitude = std::pow(10.0f, exponent(random));
    first[i] = negative(random) ? -magnitude : magnitude;
  }
  std::vector<float> second = first;
  const std::vector<float> in = first;
  sparkle.Process(first.data(), second.data(), n);
  for (uint32_t i = 0; i < n; ++i) {
    const double bound = 1.0 + static_cast<double>(dryWeight) * std::fabs(static_cast<double>(in[i]));
    EXPECT_LE(std::fabs(static_cast<double>(first[i])), bound * (1.0 + static_cast<double>(FLT_EPSILON))) << in[i];
    EXPECT_EQ(std::signbit(first[i]), std::signbit(in[i])) << in[i];
  }
}

// ---------------------------------------------------------------------------
// The setter.

TEST(SparkleAmountTest, AmountIsStoredExactlyAndOnlyOnChange) {
  SparkleProcessor sparkle;
  EXPECT_EQ(Bits(sparkle.GetAmount()), Bits(0.0f));
  sparkle.SetAmount(-0.0f);  // equal to 0: not stored
  EXPECT_EQ(Bits(sparkle.GetAmount()), Bits(0.0f));
  sparkle.SetAmount(3.3f);
  sparkle.SetAmount(3.3f);
  EXPECT_EQ(sparkle.GetAmount(), 3.3f);

  // A NaN is stored and makes the drive NaN: not unity, the output is NaN.
  sparkle.SetAmount(std::nanf(""));
  EXPECT_TRUE(std::isnan(sparkle.GetAmount()));
  std::vector<float> first = {0.5f};
  std::vector<float> second = {-0.5f};
  sparkle.Process(first.data(), second.data(), 1);
  EXPECT_TRUE(std::isnan(first[0]));
  EXPECT_TRUE(std::isnan(second[0]));

  // Back to 0 dB: unity again.
  sparkle.SetAmount(0.0f);
  first = {0.5f};
  second = {-0.5f};
  sparkle.Process(first.data(), second.data(), 1);
  EXPECT_EQ(first[0], 0.5f);
  EXPECT_EQ(second[0], -0.5f);
}

// ---------------------------------------------------------------------------
// The one-pass loop against the same curve built pass by pass from the kit's
// vector operations (|x|, ·drive, +1, −1/·, +1, sign, ·wet, x·dry, sum): the
// form whose every rounding the exciter is defined by.

// Each pass a float operation over the block, as the kit's vector
// operations define it; a product with 0 writes +0 whatever the sample.
void SaturateByPasses(std::vector<float>& x, float drive, float wet, float dry) {
  const auto scale = [](std::vector<float>& v, float c) {
    for (float& e : v) e = c == 0.0f ? 0.0f : e * c;
  };
  std::vector<float> s(x.size());
  for (size_t i = 0; i < x.size(); ++i) s[i] = std::fabs(x[i]);
  scale(s, drive);
  for (float& e : s) e = e + 1.0f;
  for (float& e : s) e = -1.0f / e;
  for (float& e : s) e = e + 1.0f;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::signbit(x[i])) s[i] = -std::fabs(s[i]);
  scale(s, wet);
  scale(x, dry);
  for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] + s[i];
}

TEST(SparkleCurveTest, OnePassGivesTheBitsOfThePassByPassForm) {
  std::vector<float> in = AwkwardInputs();
  std::mt19937 random(99);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (int i = 0; i < 3000; ++i) in.push_back(noise(random));
  const auto n = static_cast<uint32_t>(in.size());
  // At 100 % mix: wet is 1 and dry the residue 1 − 1.00000000149 rounded.
  const double product = 100.0 * static_cast<double>(0.01f);
  const auto wet = static_cast<float>(product);
  const auto dry = static_cast<float>(1.0 - product);

  for (float amount : {10.0f, 2.5f, -6.0f, -1000.0f}) {  // -1000 dB: the drive rounds to 0
    SCOPED_TRACE(amount);
    SparkleProcessor sparkle;
    sparkle.SetAmount(amount);
    std::vector<float> left = in;
    std::vector<float> right(in.rbegin(), in.rend());
    sparkle.Process(left.data(), right.data(), n);

    // The correctly rounded power, so the drive is the float nearest 10^(dB/20).
    const auto drive = static_cast<float>(Pow(10.0, static_cast<double>(amount) * 0.05));
    std::vector<float> wantLeft = in;
    std::vector<float> wantRight(in.rbegin(), in.rend());
    SaturateByPasses(wantLeft, drive, wet, dry);
    SaturateByPasses(wantRight, drive, wet, dry);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(SameSample(wantLeft[i], left[i])) << i << ": " << wantLeft[i] << " vs " << left[i];
      ASSERT_TRUE(SameSample(wantRight[i], right[i])) << i << ": " << wantRight[i] << " vs " << right[i];
    }
  }
}

TEST(SparkleCurveTest, ProcessAllocatesNothing) {
  SparkleProcessor sparkle;
  sparkle.SetAmount(4.0f);
  std::vector<float> left(4096, 0.1f);
  std::vector<float> right(4096, -0.1f);
  testing::FailAllocation(0);  // counts from here
  sparkle.Process(left.data(), right.data(), 4096);
  EXPECT_EQ(testing::AllocationCount(), 0);
}

}  // namespace
}  // namespace vorni
