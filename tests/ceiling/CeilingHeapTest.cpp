// The output ceiling allocates nothing once created: every heap allocation
// in the process is counted while it processes, resets and changes ceiling.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "api/HeapCounter.h"
#include "vorni/vorni_ceiling.h"

namespace {

TEST(CeilingHeap, ProcessAllocatesNothing) {
  const std::uint32_t rate = 96000, channels = 6;
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(rate, channels, -1.0f);
  ASSERT_NE(ceiling, nullptr);
  // Quiet, loud, overflowing and NaN blocks of every size up to 5000
  // frames: each path the gain takes.
  std::vector<float> block(5000 * channels);
  std::uint32_t state = 1u;
  long allocations = 0;
  {
    const vorni::testing::HeapCount count;
    for (std::uint32_t round = 0; round < 60; ++round) {
      const float level = round % 3 == 0 ? 0.1f : 3.0f;
      for (float& v : block) {
        state = state * 1664525u + 1013904223u;
        v = level * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
      }
      if (round % 7 == 0) block[17] = FLT_MAX;
      if (round % 11 == 0) block[23] = NAN;
      if (round == 30) VORNI_CeilingReset(ceiling);
      if (round == 40) VORNI_CeilingSetCeiling(ceiling, INFINITY);
      if (round == 45) VORNI_CeilingSetCeiling(ceiling, -3.0f);
      VORNI_CeilingProcess(ceiling, block.data(), 1 + (round * 997u) % 5000u);
    }
    allocations = count.Allocations();
  }
  EXPECT_GT(VORNI_CeilingReducedFrames(ceiling), 0u);
  VORNI_CeilingDestroy(ceiling);
  EXPECT_EQ(allocations, 0) << "counted by " << vorni::testing::HeapCountingMethod();
}

}  // namespace
