// No heap allocation of any kind on the audio path once the buffers have
// grown: VORNI_Process on a buffer no longer than one already seen, and
// VORNI_Reset at any time. Each call is counted twice: by the engine's own
// hook, and by a counter of every allocation in the process
// (api/HeapCounter.h), which also sees a container or a malloc call that
// bypasses the hook.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <malloc.h>

#include "api/HeapCounter.h"
#include "platform/Memory.h"
#include "vorni/vorni.h"

namespace {

using vorni::testing::AllocationCount;
using vorni::testing::FailAllocation;
using vorni::testing::HeapCount;
using vorni::testing::HeapCountingMethod;
using vorni::testing::HeapCountSeesAlignedCAllocations;

// ---------------------------------------------------------------------------
// The counter itself: a counter that missed a form would pass every test
// below.

// Written through, so that the compiler cannot drop an allocation whose
// block is never used.
void* volatile sink = nullptr;

struct alignas(64) Wide {
  float values[16];
};

struct AllocationForm {
  const char* name;
  void (*allocate)();
  bool alignedC = false;  // posix_memalign, aligned_alloc or memalign
};

void PrintTo(const AllocationForm& form, std::ostream* out) { *out << form.name; }

class HeapCountTest : public ::testing::TestWithParam<AllocationForm> {};

TEST_P(HeapCountTest, SeesTheAllocation) {
  if (GetParam().alignedC && !HeapCountSeesAlignedCAllocations())
    GTEST_SKIP() << "this sanitizer's allocation hook does not see aligned C allocations";
  long counted;
  {
    const HeapCount count;
    GetParam().allocate();
    counted = count.Allocations();
  }
  EXPECT_GE(counted, 1) << "counted by " << HeapCountingMethod();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HeapCountTest,
    ::testing::Values(
        AllocationForm{"New", [] { auto* p = new int(7); sink = p; delete p; }},
        AllocationForm{"NewArray", [] { auto* p = new int[3]; sink = p; delete[] p; }},
        AllocationForm{"NewNothrow", [] { auto* p = new (std::nothrow) int(7); sink = p; delete p; }},
        AllocationForm{"NewArrayNothrow", [] { auto* p = new (std::nothrow) int[3]; sink = p; delete[] p; }},
        AllocationForm{"NewAligned", [] { auto* p = new Wide; sink = p; delete p; }},
        AllocationForm{"NewAlignedArray", [] { auto* p = new Wide[2]; sink = p; delete[] p; }},
        AllocationForm{"NewAlignedNothrow", [] { auto* p = new (std::nothrow) Wide; sink = p; delete p; }},
        AllocationForm{"NewAlignedArrayNothrow", [] { auto* p = new (std::nothrow) Wide[2]; sink = p; delete[] p; }},
        AllocationForm{"Vector", [] { std::vector<float> v(16); sink = v.data(); }},
        AllocationForm{"Malloc", [] { void* p = std::malloc(24); sink = p; std::free(p); }},
        AllocationForm{"Calloc", [] { void* p = std::calloc(3, 8); sink = p; std::free(p); }},
        AllocationForm{"Realloc", [] { void* p = std::realloc(nullptr, 24); sink = p; std::free(p); }},
        AllocationForm{"PosixMemalign",
                       [] {
                         void* p = nullptr;
                         if (posix_memalign(&p, 64, 24) == 0) sink = p;
                         std::free(p);
                       },
                       true},
        AllocationForm{"AlignedAlloc", [] { void* p = std::aligned_alloc(64, 64); sink = p; std::free(p); }, true},
        AllocationForm{"Memalign", [] { void* p = memalign(64, 24); sink = p; std::free(p); }, true}),
    [](const ::testing::TestParamInfo<AllocationForm>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The engine.

// Every control on and every equaliser band lifted or cut, so that each
// stage runs and grows its buffers.
void TurnEverythingOn(VORNI_Handle handle) {
  for (uint32_t band = 0; band < 10; ++band) VORNI_SetEQGain(handle, band, band % 2 == 0 ? 4.5f : -3.0f);
  VORNI_SetBassBoost(handle, 1.0f);
  VORNI_SetSparkle(handle, 1.0f);
  VORNI_SetWidth(handle, 1.0f);
  VORNI_SetRoom(handle, 1.0f);
  VORNI_SetLimiter(handle, 1.0f);
}

// Loud, broadband interleaved stereo: the limiter and the compressors act.
std::vector<float> LoudNoise(uint32_t frames) {
  std::vector<float> samples(2 * static_cast<size_t>(frames));
  uint32_t state = 12345;
  for (float& s : samples) {
    state = state * 1664525u + 1013904223u;
    s = 1.5f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return samples;
}

// Allocations during one call, by both counters.
struct Counted {
  long heap;
  long engineHook;
};

template <class Call>
Counted CountAllocations(Call call) {
  FailAllocation(0);
  long heap;
  {
    const HeapCount count;
    call();
    heap = count.Allocations();
  }
  return {heap, AllocationCount()};
}

void ExpectNone(const Counted& counted) {
  EXPECT_EQ(counted.heap, 0) << "counted by " << HeapCountingMethod();
  EXPECT_EQ(counted.engineHook, 0) << "counted by the engine's hook";
}

struct Layout {
  uint32_t channels;
  uint32_t format;  // 1: float, 0: integer
  uint32_t bits;
};

TEST(HeapAllocation, ProcessingAfterTheLargestBufferAllocatesNothing) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  TurnEverythingOn(handle);
  constexpr uint32_t largest = 4096;
  const std::vector<float> input = LoudNoise(largest);
  std::vector<float> buffer = input;
  VORNI_Process(handle, buffer.data(), static_cast<uint32_t>(buffer.size() * sizeof(float)), 48000, 2, 1, 32);

  // Same and smaller buffers, in every layout, as many bytes as the largest
  // or fewer.
  for (const Layout layout : {Layout{2, 1, 32}, Layout{1, 1, 32}, Layout{2, 0, 16}, Layout{1, 0, 16},
                              Layout{2, 0, 24}}) {
    for (const uint32_t frames : {largest, 100u, 1u, 0u, 2048u, largest}) {
      SCOPED_TRACE(::testing::Message() << frames << " frames of " << layout.channels << " channels, "
                                        << layout.bits << (layout.format == 1 ? "-bit float" : "-bit integer"));
      buffer = input;
      const uint32_t bytes = frames * layout.channels * (layout.bits / 8);
      ExpectNone(CountAllocations([&] {
        VORNI_Process(handle, buffer.data(), bytes, 48000, layout.channels, layout.format, layout.bits);
      }));
    }
  }
  VORNI_Destroy(handle);
}

// What the engine has been through before VORNI_Reset.
struct ResetCase {
  const char* name;
  bool everythingOn;
  std::vector<uint32_t> rates;  // one buffer at each, in order
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class HeapAllocationResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(HeapAllocationResetTest, ResetAllocatesNothing) {
  const ResetCase& c = GetParam();
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  if (c.everythingOn) TurnEverythingOn(handle);
  constexpr uint32_t frames = 1024;
  const std::vector<float> input = LoudNoise(frames);
  const auto bytes = static_cast<uint32_t>(input.size() * sizeof(float));
  std::vector<float> buffer;
  for (const uint32_t rate : c.rates) {
    buffer = input;
    VORNI_Process(handle, buffer.data(), bytes, rate, 2, 1, 32);
  }

  {
    SCOPED_TRACE("VORNI_Reset");
    ExpectNone(CountAllocations([&] { VORNI_Reset(handle); }));
  }
  // Reset keeps what the buffers have grown to: the next buffer of the
  // same length needs nothing either.
  if (!c.rates.empty()) {
    SCOPED_TRACE("VORNI_Process after VORNI_Reset");
    buffer = input;
    ExpectNone(CountAllocations([&] { VORNI_Process(handle, buffer.data(), bytes, c.rates.back(), 2, 1, 32); }));
  }
  VORNI_Destroy(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, HeapAllocationResetTest,
    ::testing::Values(ResetCase{"FreshEngine", false, {}}, ResetCase{"FreshEngineEverythingOn", true, {}},
                      ResetCase{"AfterProcessingEverythingOn", true, {44100}},
                      ResetCase{"AfterARateChangeEverythingOn", true, {44100, 48000}},
                      ResetCase{"AfterARateChangeControlsAtDefaults", false, {44100, 96000}}),
    [](const ::testing::TestParamInfo<ResetCase>& param) { return std::string(param.param.name); });

}  // namespace
