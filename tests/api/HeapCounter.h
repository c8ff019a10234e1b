// Every heap allocation in the test process, counted. The engine's own hook
// (platform/Memory.h) sees only what the engine asks it for; this also sees
// a std::vector, a new expression or a malloc call that bypasses it.
#pragma once

namespace vorni::testing {

/// Counts the allocations made on any thread while it lives: the global
/// operator new in all its forms, malloc, calloc, realloc, posix_memalign,
/// aligned_alloc and memalign; and the bytes they and free (operator delete)
/// move. Only one may live at a time.
class HeapCount {
 public:
  HeapCount() noexcept;
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;
  ~HeapCount();

  /// Allocations since construction.
  [[nodiscard]] long Allocations() const noexcept;
  /// Of those, the ones made on the thread that constructed the counter
  /// (call it there): a thread's own allocations while others run.
  [[nodiscard]] long AllocationsOnThisThread() const noexcept;
  /// Bytes in the blocks those allocations made, and in the blocks released
  /// since construction (whenever they were made), both as the allocator
  /// measures a block: its usable size, or under a sanitizer the size asked
  /// for. Made minus released is what the process gained meanwhile.
  [[nodiscard]] long long AllocatedBytes() const noexcept;
  [[nodiscard]] long long ReleasedBytes() const noexcept;

 private:
  long threadStart;
};

/// Counts the mutex acquisitions (pthread_mutex_lock and _trylock) made by
/// the thread that constructs it, while it lives, and tells apart the first
/// few mutexes they were made on. The engine's lock is a pthread mutex
/// underneath, so this counts its acquisitions and shows whether any other
/// lock was taken. One may live per thread.
class LockCount {
 public:
  static constexpr int mutexesTold = 8;

  LockCount() noexcept;
  LockCount(const LockCount&) = delete;
  LockCount& operator=(const LockCount&) = delete;
  ~LockCount();

  [[nodiscard]] long Acquisitions() const noexcept { return acquisitions; }
  /// Distinct mutexes acquired, up to mutexesTold.
  [[nodiscard]] int Mutexes() const noexcept { return mutexCount; }
  [[nodiscard]] const void* Mutex(int index) const noexcept { return mutexes[index]; }

  void Note(const void* mutex) noexcept;

 private:
  long acquisitions = 0;
  int mutexCount = 0;
  const void* mutexes[mutexesTold] = {};
};

/// False under a sanitizer, whose runtime intercepts the mutex functions
/// itself, and off x86-64 glibc, where the counter does not know the names
/// to forward to.
[[nodiscard]] bool LockCountSeesMutexes() noexcept;

/// False under the thread sanitizer, whose runtime does not report
/// posix_memalign, aligned_alloc and memalign to its allocation hook; the
/// engine's own hook still counts its aligned buffers there.
[[nodiscard]] bool HeapCountSeesAlignedCAllocations() noexcept;

/// How this build counts, for failure messages: a sanitizer runtime owns the
/// heap, so its allocation hook counts there; elsewhere the test replaces
/// the allocation functions themselves.
[[nodiscard]] const char* HeapCountingMethod() noexcept;

}  // namespace vorni::testing
