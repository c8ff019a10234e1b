// Memory refused at every point: creating an engine frees what it built and
// returns null; a buffer longer than any before that cannot get its memory is
// left untouched, and the engine goes on working afterwards.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Memory.h"
#include "vorni/vorni.h"

namespace {

using vorni::testing::AllocationCount;
using vorni::testing::FailAllocation;

// Output of a fresh engine on a fixed buffer, with every stage active.
std::vector<float> Fingerprint(VORNI_Handle handle) {
  std::vector<float> buffer(2 * 2048);
  for (size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = 0.6f * static_cast<float>((i * 7919) % 2001) / 1000.0f - 0.6f;
  VORNI_SetEQGain(handle, 1, 5.0f);
  VORNI_SetBassBoost(handle, 0.9f);
  VORNI_SetSparkle(handle, 0.8f);
  VORNI_SetRoom(handle, 0.7f);
  VORNI_Process(handle, buffer.data(), static_cast<uint32_t>(buffer.size() * 4), 48000, 2, 1, 32);
  return buffer;
}

// Whatever allocation is refused, creation either fails cleanly (null, and
// nothing leaked: the address-sanitizer build would report it) or, where the
// refused memory was not needed (a reload of a section already in place),
// gives an engine that behaves exactly like a normal one.
TEST(AllocationFailure, InitFailsCleanlyAtEveryAllocation) {
  FailAllocation(0);
  VORNI_Handle probe = VORNI_Init(nullptr);
  const long total = AllocationCount();
  ASSERT_NE(probe, nullptr);
  const std::vector<float> expected = Fingerprint(probe);
  VORNI_Destroy(probe);
  ASSERT_GT(total, 10);
  long failed = 0;
  for (long k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    FailAllocation(k);
    VORNI_Handle out = reinterpret_cast<VORNI_Handle>(0x1);
    VORNI_Handle handle = VORNI_Init(&out);
    FailAllocation(0);
    EXPECT_EQ(handle, out);
    if (handle == nullptr) {
      ++failed;
      continue;
    }
    EXPECT_EQ(Fingerprint(handle), expected);
    VORNI_Destroy(handle);
  }
  EXPECT_GT(failed, total / 2) << "most allocations are needed to build an engine";
}

TEST(AllocationFailure, ProcessLeavesTheBufferUntouched) {
  std::vector<int16_t> input(2 * 777);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(i * 113 % 30000 - 15000);

  // How many allocations the first buffer of this size takes.
  FailAllocation(0);
  VORNI_Handle probe = VORNI_Init(nullptr);
  FailAllocation(0);
  auto buffer = input;
  VORNI_Process(probe, buffer.data(), static_cast<uint32_t>(buffer.size() * 2), 44100, 2, 0, 16);
  const long total = AllocationCount();
  VORNI_Destroy(probe);
  ASSERT_GT(total, 0);

  for (long k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    VORNI_Handle handle = VORNI_Init(nullptr);
    ASSERT_NE(handle, nullptr);
    std::vector<int16_t> block(input.begin(), input.end());
    FailAllocation(k);
    VORNI_Process(handle, block.data(), static_cast<uint32_t>(block.size() * 2), 44100, 2, 0, 16);
    FailAllocation(0);
    EXPECT_EQ(block, input);
    // With memory back, the same buffer goes through.
    VORNI_Process(handle, block.data(), static_cast<uint32_t>(block.size() * 2), 44100, 2, 0, 16);
    EXPECT_NE(block, input);
    VORNI_Destroy(handle);
  }
}

}  // namespace
