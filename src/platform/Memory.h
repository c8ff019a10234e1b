// Heap access of the engine. Every allocation the engine makes goes through
// here, so that a test can make the k-th allocation fail and check that each
// caller copes (the engine itself never throws and never aborts).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vorni {

/// Alignment of every block from AlignedAllocate: enough for AVX.
inline constexpr std::size_t memoryAlignment = 32;

/// True when the next allocation may go ahead; false when the test hook says
/// this one must fail. Every allocating function below asks it exactly once.
[[nodiscard]] bool AllocationPermitted() noexcept;

/// bytes of storage aligned to memoryAlignment, or null when bytes is 0 or
/// no memory is available.
[[nodiscard]] void* AlignedAllocate(std::size_t bytes) noexcept;

/// Releases storage from AlignedAllocate; null is ignored.
void AlignedRelease(void* pointer) noexcept;

/// Deleter for objects made by MakeOwned.
template <class T>
using Owned = std::unique_ptr<T>;

/// Constructs a T on the heap without throwing: null when memory is refused.
template <class T, class... Args>
[[nodiscard]] Owned<T> MakeOwned(Args&&... args) noexcept {
  if (!AllocationPermitted()) return nullptr;
  return Owned<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

namespace testing {
/// Makes the k-th allocation from now fail (k = 1 is the next one);
/// 0 turns the hook off. Not thread-safe against concurrent allocations.
void FailAllocation(long k) noexcept;
/// Number of allocations asked for since the last FailAllocation call.
long AllocationCount() noexcept;
}  // namespace testing

}  // namespace vorni
