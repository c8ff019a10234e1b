// FloatVector's growth rules on the kit's aligned allocator: every move to
// new storage is made before the old one is released, so a refused
// allocation leaves the vector exactly as it was.
#include "dsp/buffers/FloatVector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dsp/primitives/Prim.h"

namespace vorni {

float* KitAllocator::Allocate(uint32_t n) noexcept {
  // The kit counts in signed 32-bit elements.
  if (n == 0 || n > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  return PrimAlloc32f(static_cast<int32_t>(n));
}

void KitAllocator::Release(float* p) noexcept {
  if (p != nullptr) PrimFree(p);
}

FloatVector::FloatVector(uint32_t n, float value) noexcept {
  if (n == 0) return;
  float* storage = KitAllocator::Allocate(n);
  if (storage == nullptr) return;
  std::fill(storage, storage + n, value);
  begin = storage;
  end = storage + n;
  capacityEnd = storage + n;
}

FloatVector::~FloatVector() { KitAllocator::Release(begin); }

bool FloatVector::Reallocate(uint32_t newCapacity) noexcept {
  float* storage = KitAllocator::Allocate(newCapacity);
  if (storage == nullptr) return false;
  const uint32_t size = Size();
  if (size != 0) std::memcpy(storage, begin, size * sizeof(float));
  KitAllocator::Release(begin);
  begin = storage;
  end = storage + size;
  capacityEnd = storage + newCapacity;
  return true;
}

uint32_t FloatVector::GrownCapacity(uint32_t count) const noexcept {
  // size + max(size, count): at least double the old size, exactly the
  // requested length when starting empty or growing by more than the size.
  // A sum beyond 32 bits becomes 0, which no allocation grants.
  const uint64_t size = Size();
  const uint64_t grown = size + std::max<uint64_t>(size, count);
  return grown > UINT32_MAX ? 0u : static_cast<uint32_t>(grown);
}

bool FloatVector::Reserve(uint32_t n) noexcept {
  if (Capacity() >= n) return true;
  return Reallocate(n);
}

bool FloatVector::Resize(uint32_t n, float value) noexcept {
  const uint32_t size = Size();
  if (n <= size) {
    end = begin + n;
    return true;
  }
  const uint32_t count = n - size;
  if (Capacity() < n && !Reallocate(GrownCapacity(count))) return false;
  std::fill(end, end + count, value);
  end += count;
  return true;
}

bool FloatVector::Assign(uint32_t n, float value) noexcept {
  if (n > Capacity()) {
    float* storage = KitAllocator::Allocate(n);
    if (storage == nullptr) return false;
    std::fill(storage, storage + n, value);
    KitAllocator::Release(begin);
    begin = storage;
    end = storage + n;
    capacityEnd = storage + n;
    return true;
  }
  std::fill(begin, begin + n, value);
  end = begin + n;
  return true;
}

bool FloatVector::Insert(float* position, uint32_t count, float value) noexcept {
  if (count == 0) return true;
  const auto offset = static_cast<uint32_t>(position - begin);
  if (Capacity() - Size() < count && !Reallocate(GrownCapacity(count))) return false;
  float* at = begin + offset;
  std::memmove(at + count, at, static_cast<std::size_t>(end - at) * sizeof(float));
  std::fill(at, at + count, value);
  end += count;
  return true;
}

void FloatVector::Erase(float* first, float* last) noexcept {
  if (first == last) return;
  std::memmove(first, last, static_cast<std::size_t>(end - last) * sizeof(float));
  end -= last - first;
}

}  // namespace vorni
