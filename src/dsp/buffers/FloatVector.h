// Growable array of 32-bit floats on the kit's aligned storage: every block
// of audio lives in one of these between the processors.
//
// Growth is exact where it matters for real time: Reserve(n) gives exactly
// n slots, and a buffer that has reached the largest block it is asked for
// never allocates again. Growth can fail (no memory); the operations that
// grow then return false and leave the vector exactly as it was.
#pragma once

#include <cstdint>

namespace vorni {

/// The allocator behind FloatVector: PrimAlloc32f / PrimFree, null for 0.
struct KitAllocator {
  [[nodiscard]] static float* Allocate(uint32_t n) noexcept;
  static void Release(float* p) noexcept;
};

class FloatVector {
 public:
  FloatVector() noexcept = default;
  /// Exactly n floats, all value; empty when n is 0 or memory is refused.
  FloatVector(uint32_t n, float value) noexcept;
  ~FloatVector();
  FloatVector(const FloatVector&) = delete;
  FloatVector& operator=(const FloatVector&) = delete;

  /// When capacity < n, moves to storage of exactly n floats, keeping the
  /// elements and the size; otherwise does nothing. Never shrinks.
  [[nodiscard]] bool Reserve(uint32_t n) noexcept;
  /// Cuts to n, or appends n - size copies of value. Growing past the
  /// capacity moves to size + max(size, n - size) slots.
  [[nodiscard]] bool Resize(uint32_t n, float value) noexcept;
  /// Makes the vector n copies of value; new storage (exactly n) only when
  /// n exceeds the capacity.
  [[nodiscard]] bool Assign(uint32_t n, float value) noexcept;
  /// Inserts count copies of value before position (a pointer into
  /// [begin, end]); grows by the rule of Resize.
  [[nodiscard]] bool Insert(float* position, uint32_t count, float value) noexcept;
  /// Removes [first, last); the storage stays.
  void Erase(float* first, float* last) noexcept;

  [[nodiscard]] float* Data() noexcept { return begin; }
  [[nodiscard]] const float* Data() const noexcept { return begin; }
  [[nodiscard]] uint32_t Size() const noexcept { return static_cast<uint32_t>(end - begin); }
  [[nodiscard]] uint32_t Capacity() const noexcept { return static_cast<uint32_t>(capacityEnd - begin); }
  [[nodiscard]] bool Empty() const noexcept { return begin == end; }
  [[nodiscard]] float& operator[](uint32_t i) noexcept { return begin[i]; }
  [[nodiscard]] const float& operator[](uint32_t i) const noexcept { return begin[i]; }

 private:
  /// Moves to storage of exactly newCapacity floats holding the current
  /// elements; false (nothing changed) when it cannot be had.
  [[nodiscard]] bool Reallocate(uint32_t newCapacity) noexcept;
  /// Capacity for growing to hold `count` more elements.
  [[nodiscard]] uint32_t GrownCapacity(uint32_t count) const noexcept;

  float* begin = nullptr;
  float* end = nullptr;
  float* capacityEnd = nullptr;
};

}  // namespace vorni
