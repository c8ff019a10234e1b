// Engines made, used and destroyed many times over, on one thread and
// across threads. Under the address sanitizer its leak check fails the run
// for any block not released and any access to a destroyed engine; with
// glibc's own heap the heap in use must come back to where it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vorni/vorni.h"

namespace {

// The heap in use is read from glibc; a sanitizer's heap is not glibc's,
// and its leak check judges there instead.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VORNI_MEASURE_HEAP 1
#endif

constexpr int cycles = 10000;
constexpr uint32_t frames = 64;
constexpr uint32_t rates[] = {44100, 48000, 8000, 96000};

// One engine's life: created (with and without an out pointer), set, run
// over a short buffer, reset, destroyed.
bool Cycle(int index, std::vector<float>& buffer) {
  VORNI_Handle stored = nullptr;
  VORNI_Handle handle = index % 2 == 0 ? VORNI_Init(nullptr) : VORNI_Init(&stored);
  if (handle == nullptr || (index % 2 == 1 && stored != handle)) return false;
  VORNI_SetRoom(handle, static_cast<float>(index % 5) / 4.0f);
  VORNI_SetEQGain(handle, static_cast<uint32_t>(index % 10), 6.0f);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  VORNI_Process(handle, buffer.data(), static_cast<uint32_t>(buffer.size() * sizeof(float)),
                rates[static_cast<size_t>(index) % std::size(rates)], 2, 1, 32);
  if (index % 3 == 0) VORNI_Reset(handle);
  VORNI_Destroy(handle);
  for (const float s : buffer) {
    if (!std::isfinite(s)) return false;
  }
  return true;
}

size_t HeapInUse() {
#if defined(VORNI_MEASURE_HEAP)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

// The heap may keep what it has once asked for; only growth that scales
// with the cycles is a leak. An engine takes tens of kilobytes.
void ExpectHeapBackTo(size_t before) {
#if defined(VORNI_MEASURE_HEAP)
  constexpr size_t slackBytes = 256 * 1024;
  EXPECT_LE(HeapInUse(), before + slackBytes) << "heap in use grew";
#else
  (void)before;
#endif
}

TEST(Lifecycle, ManyEnginesOneAfterAnother) {
  std::vector<float> buffer(2 * frames);
  ASSERT_TRUE(Cycle(0, buffer));  // the runtime's own first-use allocations
  const size_t before = HeapInUse();
  int failed = 0;
  for (int i = 0; i < cycles; ++i) failed += Cycle(i, buffer) ? 0 : 1;
  EXPECT_EQ(failed, 0) << "cycles that returned no engine or non-finite output";
  ExpectHeapBackTo(before);
}

// Four threads at once, each with engines of its own, and engines handed
// from the thread that made them to one that runs and destroys them.
TEST(Lifecycle, ManyEnginesAcrossThreads) {
  std::vector<float> warmUp(2 * frames);
  ASSERT_TRUE(Cycle(0, warmUp));
  const size_t before = HeapInUse();
  constexpr int threads = 4;
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &failures] {
      std::vector<float> buffer(2 * frames);
      for (int i = t; i < cycles; i += threads) failures[static_cast<size_t>(t)] += Cycle(i, buffer) ? 0 : 1;
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;

  constexpr int handed = 1000;
  std::vector<VORNI_Handle> handles(handed, nullptr);
  std::thread maker([&] {
    for (VORNI_Handle& h : handles) h = VORNI_Init(nullptr);
  });
  maker.join();
  std::thread user([&] {
    std::vector<float> buffer(2 * frames, 0.25f);
    for (VORNI_Handle h : handles) {
      VORNI_Process(h, buffer.data(), static_cast<uint32_t>(buffer.size() * sizeof(float)), 48000, 2, 1, 32);
      VORNI_Destroy(h);
    }
  });
  user.join();
  for (const VORNI_Handle h : handles) EXPECT_NE(h, nullptr);
  ExpectHeapBackTo(before);
}

}  // namespace
