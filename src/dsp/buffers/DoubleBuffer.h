// Work array of doubles on the kit's aligned storage that grows to exactly
// the longest length asked for and never shrinks.
#pragma once

#include <cstdint>
#include <cstring>

#include "dsp/primitives/Prim.h"

namespace vorni {

class DoubleBuffer {
 public:
  DoubleBuffer() noexcept = default;
  ~DoubleBuffer() { PrimFree(data); }
  DoubleBuffer(const DoubleBuffer&) = delete;
  DoubleBuffer& operator=(const DoubleBuffer&) = delete;

  /// Makes the array hold n values: when the capacity is below n, moves to
  /// exactly n doubles keeping the old contents; values added at the end are
  /// 0.0. False (nothing changed) when the storage cannot be had.
  [[nodiscard]] bool Resize(uint32_t n) noexcept {
    if (n > capacity) {
      if (n > static_cast<uint32_t>(INT32_MAX)) return false;
      double* storage = PrimAlloc64f(static_cast<int32_t>(n));
      if (storage == nullptr) return false;
      if (size != 0) std::memcpy(storage, data, size * sizeof(double));
      PrimFree(data);
      data = storage;
      capacity = n;
    }
    for (uint32_t i = size; i < n; ++i) data[i] = 0.0;
    size = n;
    return true;
  }

  /// Grows the storage to at least n values without changing the size.
  [[nodiscard]] bool Reserve(uint32_t n) noexcept {
    if (n <= capacity) return true;
    const uint32_t keep = size;
    if (!Resize(n)) return false;
    size = keep;
    return true;
  }

  [[nodiscard]] double* Data() noexcept { return data; }
  [[nodiscard]] const double* Data() const noexcept { return data; }
  [[nodiscard]] uint32_t Size() const noexcept { return size; }
  [[nodiscard]] uint32_t Capacity() const noexcept { return capacity; }

 private:
  double* data = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;
};

}  // namespace vorni
