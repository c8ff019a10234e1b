// Aligned allocation for the engine, with the test hook that counts
// allocations and refuses a chosen one.
#include "platform/Memory.h"

#include <atomic>
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace vorni {
namespace {
// Relaxed atomics: the hook is set by a test before it calls the engine;
// the atomics only keep engines on other threads free of data races.
std::atomic<long> failCountdown{0};
std::atomic<long> allocationCount{0};
}  // namespace

bool AllocationPermitted() noexcept {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  long countdown = failCountdown.load(std::memory_order_relaxed);
  if (countdown <= 0) return true;
  failCountdown.store(countdown - 1, std::memory_order_relaxed);
  return countdown != 1;
}

void* AlignedAllocate(std::size_t bytes) noexcept {
  if (bytes == 0 || !AllocationPermitted()) return nullptr;
#if defined(_WIN32)
  return _aligned_malloc(bytes, memoryAlignment);
#else
  void* pointer = nullptr;
  if (posix_memalign(&pointer, memoryAlignment, bytes) != 0) return nullptr;
  return pointer;
#endif
}

void AlignedRelease(void* pointer) noexcept {
#if defined(_WIN32)
  _aligned_free(pointer);
#else
  std::free(pointer);
#endif
}

namespace testing {
void FailAllocation(long k) noexcept {
  allocationCount.store(0, std::memory_order_relaxed);
  failCountdown.store(k, std::memory_order_relaxed);
}
long AllocationCount() noexcept { return allocationCount.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace vorni
