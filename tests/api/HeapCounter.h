// Every heap allocation in the test process, counted. The engine's own hook
// (platform/Memory.h) sees only what the engine asks it for; this also sees
// a std::vector, a new expression or a malloc call that bypasses it.
#pragma once

namespace vorni::testing {

/// Counts the allocations made on any thread while it lives: the global
/// operator new in all its forms, malloc, calloc, realloc, posix_memalign,
/// aligned_alloc and memalign. Only one may live at a time.
class HeapCount {
 public:
  HeapCount() noexcept;
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;
  ~HeapCount();

  /// Allocations since construction.
  [[nodiscard]] long Allocations() const noexcept;
};

/// False under the thread sanitizer, whose runtime does not report
/// posix_memalign, aligned_alloc and memalign to its allocation hook; the
/// engine's own hook still counts its aligned buffers there.
[[nodiscard]] bool HeapCountSeesAlignedCAllocations() noexcept;

/// How this build counts, for failure messages: a sanitizer runtime owns the
/// heap, so its allocation hook counts there; elsewhere the test replaces
/// the allocation functions themselves.
[[nodiscard]] const char* HeapCountingMethod() noexcept;

}  // namespace vorni::testing
