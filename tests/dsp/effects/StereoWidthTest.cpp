// The width's mix against the formula worked one frame at a time in plain
// floats: every frame count around the lanes' groups of four, factors that
// keep, drop and scale the side, and bands holding specials, compared bit
// for bit; the frames past the count stay as they were.
#include "dsp/effects/StereoWidth.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dsp/filter/Crossover.h"

namespace vorni {
namespace {

bool SameSample(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The mix of one frame as documented, each operation rounded to float.
void ExpectedFrame(const float* bands, float factor, float& left, float& right) {
  const float lowL = bands[0], lowR = bands[1], midL = bands[2], midR = bands[3], highL = bands[4],
              highR = bands[5];
  const float m = ((midL + highL) + midR) + highR;
  const float s = ((midL + highL) - midR) - highR;
  const auto sideScale = static_cast<float>(static_cast<double>(factor) * 0.5);
  // A side scale of 0 gives a side of +0, even for an infinite or NaN side.
  const float scaledSide = sideScale == 0.0f ? 0.0f : s * sideScale;
  left = (lowL + m * 0.5f) + scaledSide;
  right = (lowR + m * 0.5f) - scaledSide;
}

TEST(StereoWidth, MixMatchesTheFrameByFrameFormula) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const uint32_t frameCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 64, 67};
  const float factors[] = {1.0f, 0.0f, -0.0f, 2.0f, 0.37f, -1.5f, nan, 1e-45f};
  // Specials placed among ordinary samples: each lands in a lane somewhere.
  const float specials[] = {nan, inf, -inf, -0.0f, 1e-40f, 3e38f};
  constexpr uint32_t capacity = 67 + 5;

  std::mt19937 random(2027);
  std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
  BandSplit bands;
  ASSERT_TRUE(bands.low.Prepare(capacity) && bands.mid.Prepare(capacity) && bands.high.Prepare(capacity));
  float* arrays[] = {bands.low.Left(),  bands.low.Right(),  bands.mid.Left(),
                     bands.mid.Right(), bands.high.Left(), bands.high.Right()};
  for (uint32_t i = 0; i < capacity; ++i)
    for (uint32_t a = 0; a < 6; ++a) arrays[a][i] = sample(random);
  for (uint32_t k = 0; k < 6 * 4; ++k) arrays[k % 6][(k * 11) % capacity] = specials[k % 6];

  for (const float factor : factors) {
    for (const uint32_t frameCount : frameCounts) {
      SCOPED_TRACE(::testing::Message() << "factor " << factor << ", " << frameCount << " frames");
      StereoWidth width;
      width.SetFactor(factor);
      constexpr float untouched = 12345.0f;
      std::vector<float> left(capacity, untouched), right(capacity, untouched);
      width.Process(bands, left.data(), right.data(), frameCount);
      for (uint32_t i = 0; i < capacity; ++i) {
        float expectedLeft = untouched;
        float expectedRight = untouched;
        if (i < frameCount) {
          const float frame[] = {arrays[0][i], arrays[1][i], arrays[2][i], arrays[3][i], arrays[4][i], arrays[5][i]};
          ExpectedFrame(frame, factor, expectedLeft, expectedRight);
        }
        EXPECT_TRUE(SameSample(left[i], expectedLeft)) << "left frame " << i << ": " << left[i] << " vs " << expectedLeft;
        EXPECT_TRUE(SameSample(right[i], expectedRight))
            << "right frame " << i << ": " << right[i] << " vs " << expectedRight;
      }
    }
  }
}

}  // namespace
}  // namespace vorni
