// No heap allocation of any kind on the audio path once the buffers have
// grown: VORNI_Process on a buffer no longer than one already seen, and
// VORNI_Reset at any time. Each call is counted twice: by the engine's own
// hook, and by a counter of every allocation in the process
// (api/HeapCounter.h), which also sees a container or a malloc call that
// bypasses the hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <thread>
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
using vorni::testing::LockCount;
using vorni::testing::LockCountSeesMutexes;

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
  long long allocatedBytes, releasedBytes;
  {
    const HeapCount count;
    GetParam().allocate();
    counted = count.Allocations();
    allocatedBytes = count.AllocatedBytes();
    releasedBytes = count.ReleasedBytes();
  }
  EXPECT_GE(counted, 1) << "counted by " << HeapCountingMethod();
  // Every form releases what it made: the bytes must balance, or the
  // benchmark's heap per engine would drift.
  EXPECT_GT(allocatedBytes, 0);
  EXPECT_EQ(releasedBytes, allocatedBytes);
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
        AllocationForm{"ReallocGrown",
                       [] {
                         void* p = std::malloc(24);
                         void* grown = std::realloc(p, 4096);
                         sink = grown;
                         std::free(grown != nullptr ? grown : p);
                       }},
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

std::ostream& operator<<(std::ostream& out, const Layout& l) {
  return out << l.channels << " channels of " << l.bits << (l.format == 1 ? "-bit float" : "-bit integer");
}

// Every container the engine reads, mono, stereo and with a channel it
// passes through.
constexpr Layout everyLayout[] = {{2, 1, 32}, {1, 1, 32}, {3, 1, 32}, {2, 1, 64}, {1, 1, 64}, {2, 0, 8},
                                  {1, 0, 8},  {2, 0, 16}, {1, 0, 16}, {3, 0, 16}, {2, 0, 24}, {2, 0, 32},
                                  {2, 0, 40}, {2, 0, 64}, {1, 0, 64}};

constexpr uint32_t largestFrames = 4096;

// Frames no more than the largest buffer already seen; a byte count that
// ends in a partial frame as well.
constexpr uint32_t blockFrames[] = {largestFrames, 1, 0, 100, 2047, 2048, largestFrames - 1, largestFrames};

// Bytes for frames of the layout, plus a partial frame when asked.
uint32_t BytesFor(const Layout& l, uint32_t frames, bool partialFrame = false) {
  const uint32_t frameBytes = l.channels * ((l.bits + 7) / 8);
  return frames * frameBytes + (partialFrame && frames > 0 ? frameBytes - 1 : 0);
}

// Room for the largest buffer of the widest layout.
std::vector<uint8_t> NoiseBytes() {
  const std::vector<float> noise = LoudNoise(3 * largestFrames * 2);
  std::vector<uint8_t> bytes(noise.size() * sizeof(float));
  std::memcpy(bytes.data(), noise.data(), bytes.size());
  return bytes;
}

// The engine's lock, as the lock counter sees it: the one mutex a setter
// takes.
const void* EngineLock(VORNI_Handle handle) {
  const LockCount locks;
  VORNI_SetRoom(handle, VORNI_GetRoom(handle));
  return locks.Mutexes() == 1 ? locks.Mutex(0) : nullptr;
}

struct ControlSetting {
  const char* name;
  void (*apply)(VORNI_Handle);
};

void PrintTo(const ControlSetting& c, std::ostream* out) { *out << c.name; }

void TurnEverythingOff(VORNI_Handle handle) {
  VORNI_SetBassBoost(handle, 0.0f);
  VORNI_SetSparkle(handle, 0.0f);
  VORNI_SetWidth(handle, 0.0f);
  VORNI_SetRoom(handle, 0.0f);
  VORNI_SetLimiter(handle, 0.0f);
}

// Bypass (only the equaliser runs), the defaults, and every stage working.
const ControlSetting controlSettings[] = {
    {"Bypass", TurnEverythingOff}, {"Defaults", [](VORNI_Handle) {}}, {"EverythingOn", TurnEverythingOn}};

class HeapAllocationProcessTest : public ::testing::TestWithParam<ControlSetting> {};

TEST_P(HeapAllocationProcessTest, AfterTheLargestBufferNothingIsAllocated) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  GetParam().apply(handle);
  const std::vector<uint8_t> input = NoiseBytes();
  std::vector<uint8_t> buffer = input;
  VORNI_Process(handle, buffer.data(), BytesFor(Layout{2, 1, 32}, largestFrames), 48000, 2, 1, 32);

  for (const Layout& layout : everyLayout) {
    for (const uint32_t frames : blockFrames) {
      for (const bool partialFrame : {false, true}) {
        SCOPED_TRACE(::testing::Message() << frames << (partialFrame ? " frames and a partial one" : " frames")
                                          << " of " << layout);
        buffer = input;
        const uint32_t bytes = BytesFor(layout, frames, partialFrame);
        ExpectNone(CountAllocations([&] {
          VORNI_Process(handle, buffer.data(), bytes, 48000, layout.channels, layout.format, layout.bits);
        }));
      }
    }
  }
  VORNI_Destroy(handle);
}

// Only the engine's lock, and as often for one frame as for thousands: it
// is taken per stage, never per sample or per piece of the buffer.
TEST_P(HeapAllocationProcessTest, TakesOnlyTheEngineLockAsOftenAtEverySize) {
  if (!LockCountSeesMutexes()) GTEST_SKIP() << "this sanitizer intercepts the mutex functions itself";
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  GetParam().apply(handle);
  const void* engineLock = EngineLock(handle);
  ASSERT_NE(engineLock, nullptr) << "a setter takes exactly one mutex";
  const std::vector<uint8_t> input = NoiseBytes();
  std::vector<uint8_t> buffer = input;
  VORNI_Process(handle, buffer.data(), BytesFor(Layout{2, 1, 32}, largestFrames), 48000, 2, 1, 32);

  for (const Layout& layout : everyLayout) {
    long perBuffer = -1;
    for (const uint32_t frames : blockFrames) {
      if (frames == 0) continue;  // an empty buffer may stop before the chain
      SCOPED_TRACE(::testing::Message() << frames << " frames of " << layout);
      buffer = input;
      const LockCount locks;
      VORNI_Process(handle, buffer.data(), BytesFor(layout, frames), 48000, layout.channels, layout.format,
                    layout.bits);
      EXPECT_GE(locks.Acquisitions(), 1) << "the chain runs under the engine's lock";
      ASSERT_LE(locks.Mutexes(), 1);
      if (locks.Mutexes() == 1) {
        EXPECT_EQ(locks.Mutex(0), engineLock) << "a lock other than the engine's";
      }
      if (perBuffer < 0) perBuffer = locks.Acquisitions();
      EXPECT_EQ(locks.Acquisitions(), perBuffer) << "acquisitions grow with the buffer";
    }
  }
  VORNI_Destroy(handle);
}

INSTANTIATE_TEST_SUITE_P(Controls, HeapAllocationProcessTest, ::testing::ValuesIn(controlSettings),
                         [](const ::testing::TestParamInfo<ControlSetting>& param) {
                           return std::string(param.param.name);
                         });

// A host switching tracks changes the rate on the audio thread. Once every
// rate has been seen with the largest buffer, coming back to it designs the
// filters anew in the memory they already have.
TEST(HeapAllocation, RateChangesAfterWarmUpAllocateNothing) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  TurnEverythingOn(handle);
  constexpr uint32_t rates[] = {44100, 48000, 8000, 96000, 22050, 192000};
  const std::vector<uint8_t> input = NoiseBytes();
  std::vector<uint8_t> buffer = input;
  for (const uint32_t rate : rates) {
    buffer = input;
    VORNI_Process(handle, buffer.data(), BytesFor(Layout{2, 1, 32}, largestFrames), rate, 2, 1, 32);
  }
  uint32_t previous = rates[std::size(rates) - 1];
  for (int round = 0; round < 2; ++round) {
    for (const uint32_t rate : rates) {
      for (const uint32_t frames : {largestFrames, 1u, 100u}) {
        SCOPED_TRACE(::testing::Message() << frames << " frames at " << rate << " Hz after " << previous << " Hz");
        buffer = input;
        ExpectNone(CountAllocations([&] {
          VORNI_Process(handle, buffer.data(), BytesFor(Layout{2, 1, 32}, frames), rate, 2, 1, 32);
        }));
        previous = rate;
      }
    }
  }
  VORNI_Destroy(handle);
}

// The header's recipe for a real-time host, followed to the letter: after
// it no block up to the prepared size allocates, and the output is a fresh
// engine's from its first frame, which a reset engine's is not.
TEST(HeapAllocation, TheHeadersPreparationLeavesAGrownFreshEngine) {
  constexpr uint32_t hostBlock = 1000;        // not a multiple of 256
  constexpr uint32_t preparedFrames = 1024;   // rounded up as the header says
  constexpr uint32_t rate = 44100;
  // Silence first, where the anti-denormal offset is the whole output.
  std::vector<float> input = LoudNoise(8 * hostBlock);
  std::fill_n(input.begin(), 2 * 2 * hostBlock, 0.0f);
  auto run = [&](VORNI_Handle handle, bool countAllocations) {
    std::vector<float> output = input;
    for (uint32_t start = 0; start < 8 * hostBlock; start += hostBlock) {
      float* block = output.data() + 2 * static_cast<size_t>(start);
      auto call = [&] { VORNI_Process(handle, block, hostBlock * 2 * sizeof(float), rate, 2, 1, 32); };
      if (countAllocations) {
        SCOPED_TRACE(::testing::Message() << "block at frame " << start);
        ExpectNone(CountAllocations(call));
      } else {
        call();
      }
    }
    return output;
  };
  const float eq[10] = {2.0f, 0.0f, -3.0f, 0.0f, 0.0f, 1.5f, 0.0f, 0.0f, 4.0f, 0.0f};
  auto setEq = [&](VORNI_Handle handle) {
    for (uint32_t band = 0; band < 10; ++band) VORNI_SetEQGain(handle, band, eq[band]);
  };

  VORNI_Handle fresh = VORNI_Init(nullptr);
  VORNI_Handle prepared = VORNI_Init(nullptr);
  VORNI_Handle reset = VORNI_Init(nullptr);
  ASSERT_TRUE(fresh && prepared && reset);
  float (*const getters[5])(VORNI_Handle) = {VORNI_GetBassBoost, VORNI_GetSparkle, VORNI_GetWidth, VORNI_GetRoom,
                                             VORNI_GetLimiter};
  void (*const setters[5])(VORNI_Handle, float) = {VORNI_SetBassBoost, VORNI_SetSparkle, VORNI_SetWidth,
                                                   VORNI_SetRoom, VORNI_SetLimiter};
  float controls[5];
  for (int i = 0; i < 5; ++i) {
    controls[i] = getters[i](prepared);
    setters[i](prepared, 0.0f);
  }
  ASSERT_EQ(VORNI_LatencyFrames(prepared), 0u);
  std::vector<float> silence(2 * preparedFrames, 0.0f);
  VORNI_Process(prepared, silence.data(), preparedFrames * 2 * sizeof(float), rate, 2, 1, 32);
  for (int i = 0; i < 5; ++i) setters[i](prepared, controls[i]);
  setEq(prepared);
  setEq(fresh);

  // The same growth by a buffer of the stream's own kind, then a reset.
  std::vector<float> warm = LoudNoise(preparedFrames);
  VORNI_Process(reset, warm.data(), preparedFrames * 2 * sizeof(float), rate, 2, 1, 32);
  VORNI_Reset(reset);
  setEq(reset);

  const std::vector<float> expected = run(fresh, false);
  const std::vector<float> got = run(prepared, true);
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
      << "the prepared engine's output is not a fresh engine's";
  const std::vector<float> afterReset = run(reset, false);
  EXPECT_NE(std::memcmp(afterReset.data(), expected.data(), got.size() * sizeof(float)), 0)
      << "a reset engine now starts as a fresh one: the header's warning no longer holds";
  VORNI_Destroy(fresh);
  VORNI_Destroy(prepared);
  VORNI_Destroy(reset);
}

// New values for every setter, NaN and the infinities among them, prepared
// before any counting.
std::vector<float> SetterValues() {
  std::vector<float> values;
  for (int i = 0; i < 64; ++i) values.push_back(static_cast<float>(i % 11) / 10.0f);
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  values.push_back(std::numeric_limits<float>::infinity());
  values.push_back(-std::numeric_limits<float>::infinity());
  return values;
}

// Runs every setter and SetEQGain once with the value at index i.
void SetEverything(VORNI_Handle handle, const std::vector<float>& values, size_t i) {
  const float x = values[i % values.size()];
  VORNI_SetBassBoost(handle, x);
  VORNI_SetSparkle(handle, 1.0f - x);
  VORNI_SetWidth(handle, x);
  VORNI_SetRoom(handle, x);
  VORNI_SetLimiter(handle, x);
  VORNI_SetEQGain(handle, static_cast<uint32_t>(i % 10), std::isfinite(x) ? 24.0f * x - 12.0f : x);
}

// The audio thread's own allocations while two other threads change every
// control and band as fast as they can.
TEST(HeapAllocation, ProcessAllocatesNothingWhileSettersRun) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  TurnEverythingOn(handle);
  const std::vector<uint8_t> input = NoiseBytes();
  std::vector<uint8_t> buffer = input;
  VORNI_Process(handle, buffer.data(), BytesFor(Layout{2, 1, 32}, largestFrames), 48000, 2, 1, 32);
  const std::vector<float> values = SetterValues();

  std::atomic<bool> stop{false};
  long audioThreadAllocations = 0;
  {
    const HeapCount count;
    std::vector<std::thread> setters;
    for (size_t seed : {size_t{0}, size_t{7}}) {
      setters.emplace_back([&, seed] {
        for (size_t i = seed; !stop.load(std::memory_order_relaxed); ++i) SetEverything(handle, values, i);
      });
    }
    const long beforeProcessing = count.AllocationsOnThisThread();  // the threads' own creation
    for (int block = 0; block < 200; ++block) {
      const Layout& layout = everyLayout[static_cast<size_t>(block) % std::size(everyLayout)];
      const uint32_t frames = blockFrames[static_cast<size_t>(block) % std::size(blockFrames)];
      buffer = input;
      VORNI_Process(handle, buffer.data(), BytesFor(layout, frames), 48000, layout.channels, layout.format,
                    layout.bits);
    }
    audioThreadAllocations = count.AllocationsOnThisThread() - beforeProcessing;
    stop = true;
    for (std::thread& t : setters) t.join();
  }
  EXPECT_EQ(audioThreadAllocations, 0) << "counted by " << HeapCountingMethod();
  VORNI_Destroy(handle);
}

// Every setter on a warmed-up engine, at a rate where every band's centre
// is below Nyquist and at one where the top bands are above it.
struct SetterCase {
  const char* name;
  void (*set)(VORNI_Handle, float);
};

void PrintTo(const SetterCase& c, std::ostream* out) { *out << c.name; }

class HeapAllocationSetterTest : public ::testing::TestWithParam<SetterCase> {};

TEST_P(HeapAllocationSetterTest, AllocatesNothingAndTakesTheLockOnce) {
  const std::vector<float> values = SetterValues();
  for (const uint32_t rate : {44100u, 8000u}) {
    VORNI_Handle handle = VORNI_Init(nullptr);
    ASSERT_NE(handle, nullptr);
    TurnEverythingOn(handle);
    std::vector<uint8_t> buffer = NoiseBytes();
    VORNI_Process(handle, buffer.data(), BytesFor(Layout{2, 1, 32}, largestFrames), rate, 2, 1, 32);
    const void* engineLock = LockCountSeesMutexes() ? EngineLock(handle) : nullptr;
    for (const float value : values) {
      SCOPED_TRACE(::testing::Message() << GetParam().name << "(" << value << ") at " << rate << " Hz");
      ExpectNone(CountAllocations([&] { GetParam().set(handle, value); }));
      if (!LockCountSeesMutexes()) continue;
      const LockCount locks;
      GetParam().set(handle, value);
      EXPECT_EQ(locks.Acquisitions(), 1);
      EXPECT_EQ(locks.Mutexes(), 1);
      if (locks.Mutexes() == 1) {
        EXPECT_EQ(locks.Mutex(0), engineLock);
      }
    }
    VORNI_Destroy(handle);
  }
}

// The band setter once per band, with gains in dB.
template <uint32_t band>
void SetBand(VORNI_Handle handle, float value) {
  VORNI_SetEQGain(handle, band, std::isfinite(value) ? 40.0f * value - 20.0f : value);
}

INSTANTIATE_TEST_SUITE_P(
    Setters, HeapAllocationSetterTest,
    ::testing::Values(SetterCase{"SetBassBoost", VORNI_SetBassBoost}, SetterCase{"SetSparkle", VORNI_SetSparkle},
                      SetterCase{"SetWidth", VORNI_SetWidth}, SetterCase{"SetRoom", VORNI_SetRoom},
                      SetterCase{"SetLimiter", VORNI_SetLimiter}, SetterCase{"SetEQGain0", SetBand<0>},
                      SetterCase{"SetEQGain1", SetBand<1>}, SetterCase{"SetEQGain2", SetBand<2>},
                      SetterCase{"SetEQGain3", SetBand<3>}, SetterCase{"SetEQGain4", SetBand<4>},
                      SetterCase{"SetEQGain5", SetBand<5>}, SetterCase{"SetEQGain6", SetBand<6>},
                      SetterCase{"SetEQGain7", SetBand<7>}, SetterCase{"SetEQGain8", SetBand<8>},
                      SetterCase{"SetEQGain9", SetBand<9>},
                      SetterCase{"Reset", [](VORNI_Handle handle, float) { VORNI_Reset(handle); }}),
    [](const ::testing::TestParamInfo<SetterCase>& param) { return std::string(param.param.name); });

// The getters take no lock and allocate nothing, whatever was set.
TEST(HeapAllocation, GettersAllocateNothingAndTakeNoLock) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  TurnEverythingOn(handle);
  float sum = 0.0f;
  auto getAll = [&] {
    sum += VORNI_GetBassBoost(handle) + VORNI_GetSparkle(handle) + VORNI_GetWidth(handle) + VORNI_GetRoom(handle) +
           VORNI_GetLimiter(handle);
    for (uint32_t band = 0; band < 12; ++band) sum += VORNI_GetEQGain(handle, band);
  };
  ExpectNone(CountAllocations(getAll));
  if (LockCountSeesMutexes()) {
    const LockCount locks;
    getAll();
    EXPECT_EQ(locks.Acquisitions(), 0);
  }
  EXPECT_TRUE(std::isfinite(sum));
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
