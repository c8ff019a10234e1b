#include "api/HeapCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>
#include <pthread.h>

// A sanitizer runtime interposes malloc and operator new itself; allocation
// functions replaced here would hand it blocks it never made. Its allocator
// reports each allocation to a hook instead, which counts the same calls.
#if defined(__SANITIZE_THREAD__)
#define VORNI_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORNI_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VORNI_THREAD_SANITIZER)
#define VORNI_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VORNI_SANITIZER_HEAP 1
#endif
#endif

#if !defined(VORNI_SANITIZER_HEAP) && !defined(__GLIBC__)
#error "the heap counter forwards to glibc's __libc_ allocation functions"
#endif

namespace {

// Constant-initialised: allocations before main already read them.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long long> allocatedBytes{0};
std::atomic<long long> releasedBytes{0};
// Plain thread-locals of the executable: reading them allocates nothing.
thread_local long threadAllocations = 0;
thread_local vorni::testing::LockCount* threadLocks = nullptr;

// bytes: the block's usable size, the measure its release is counted in.
void NoteAllocation(std::size_t bytes) noexcept {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(static_cast<long long>(bytes), std::memory_order_relaxed);
    ++threadAllocations;
  }
}

void NoteRelease(std::size_t bytes) noexcept {
  if (counting.load(std::memory_order_relaxed))
    releasedBytes.fetch_add(static_cast<long long>(bytes), std::memory_order_relaxed);
}

}  // namespace

#if defined(VORNI_SANITIZER_HEAP)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);

namespace {

// The sanitizer's sizes are the requested ones, for a block and its release
// alike.
void MallocHook(const volatile void*, std::size_t bytes) { NoteAllocation(bytes); }
void FreeHook(const volatile void* pointer) {
  if (pointer != nullptr) NoteRelease(__sanitizer_get_allocated_size(pointer));
}

void InstallHooks() noexcept {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;
  if (!installed) std::abort();  // counting nothing would pass every test
}

}  // namespace

const char* vorni::testing::HeapCountingMethod() noexcept { return "the sanitizer's allocation hook"; }

#else

extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* pointer, std::size_t bytes);
void* __libc_memalign(std::size_t alignment, std::size_t bytes);
void __libc_free(void* pointer);
}

namespace {

void InstallHooks() noexcept {}

// Counted once the call has returned, failed or not: the block's usable size
// is known only then.
void* Counted(void* pointer) noexcept {
  NoteAllocation(pointer != nullptr ? malloc_usable_size(pointer) : 0);
  return pointer;
}

// Power of two and a multiple of sizeof(void*): what posix_memalign accepts.
bool ValidAlignment(std::size_t alignment) noexcept {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

void* NewBlock(std::size_t bytes) noexcept { return Counted(__libc_malloc(bytes == 0 ? 1 : bytes)); }

void* NewAlignedBlock(std::size_t bytes, std::align_val_t alignment) noexcept {
  return Counted(__libc_memalign(static_cast<std::size_t>(alignment), bytes == 0 ? 1 : bytes));
}

void* OrThrow(void* pointer) {
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

const char* vorni::testing::HeapCountingMethod() noexcept { return "replaced allocation functions"; }

// Default visibility: the shared C++ runtime resolves to these as well.
#define VORNI_REPLACED __attribute__((visibility("default")))

extern "C" {
VORNI_REPLACED void* malloc(std::size_t bytes) noexcept { return Counted(__libc_malloc(bytes)); }
VORNI_REPLACED void* calloc(std::size_t count, std::size_t bytes) noexcept {
  return Counted(__libc_calloc(count, bytes));
}
VORNI_REPLACED void* realloc(void* pointer, std::size_t bytes) noexcept {
  const std::size_t before = pointer != nullptr ? malloc_usable_size(pointer) : 0;
  void* moved = Counted(__libc_realloc(pointer, bytes));
  // A failed realloc keeps the old block; realloc(p, 0) releases it.
  if (pointer != nullptr && (moved != nullptr || bytes == 0)) NoteRelease(before);
  return moved;
}
VORNI_REPLACED void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
  return Counted(__libc_memalign(alignment, bytes));
}
VORNI_REPLACED void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  return Counted(__libc_memalign(alignment, bytes));
}
VORNI_REPLACED int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
  if (!ValidAlignment(alignment)) {
    Counted(nullptr);
    return EINVAL;
  }
  void* pointer = Counted(__libc_memalign(alignment, bytes));
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
VORNI_REPLACED void free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  NoteRelease(malloc_usable_size(pointer));
  __libc_free(pointer);
}
}

VORNI_REPLACED void* operator new(std::size_t bytes) { return OrThrow(NewBlock(bytes)); }
VORNI_REPLACED void* operator new[](std::size_t bytes) { return OrThrow(NewBlock(bytes)); }
VORNI_REPLACED void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return NewBlock(bytes); }
VORNI_REPLACED void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return NewBlock(bytes); }
VORNI_REPLACED void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return OrThrow(NewAlignedBlock(bytes, alignment));
}
VORNI_REPLACED void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return OrThrow(NewAlignedBlock(bytes, alignment));
}
VORNI_REPLACED void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewAlignedBlock(bytes, alignment);
}
VORNI_REPLACED void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewAlignedBlock(bytes, alignment);
}

// Every block above comes from glibc, whose free takes them all.
VORNI_REPLACED void operator delete(void* pointer) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete[](void* pointer) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
VORNI_REPLACED void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(pointer);
}
VORNI_REPLACED void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(pointer);
}

#endif

// glibc exports its mutex functions a second time under older names, only
// for programs linked against that version; binding to them by version
// reaches glibc's own code past the replacements below. A sanitizer runtime
// intercepts the same functions and would forward to these replacements.
#if !defined(VORNI_SANITIZER_HEAP) && defined(__GLIBC__) && defined(__x86_64__)
#define VORNI_COUNT_LOCKS 1
extern "C" {
int VorniLibcMutexLock(pthread_mutex_t* mutex);
int VorniLibcMutexTrylock(pthread_mutex_t* mutex);
__asm__(".symver VorniLibcMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver VorniLibcMutexTrylock,__pthread_mutex_trylock@GLIBC_2.2.5");

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  if (threadLocks != nullptr) threadLocks->Note(mutex);
  return VorniLibcMutexLock(mutex);
}
__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  const int result = VorniLibcMutexTrylock(mutex);
  if (result == 0 && threadLocks != nullptr) threadLocks->Note(mutex);
  return result;
}
}
#endif

namespace vorni::testing {

bool LockCountSeesMutexes() noexcept {
#if defined(VORNI_COUNT_LOCKS)
  return true;
#else
  return false;
#endif
}

LockCount::LockCount() noexcept {
  if (threadLocks != nullptr) std::abort();  // one per thread
  threadLocks = this;
}

LockCount::~LockCount() { threadLocks = nullptr; }

void LockCount::Note(const void* mutex) noexcept {
  ++acquisitions;
  for (int i = 0; i < mutexCount; ++i) {
    if (mutexes[i] == mutex) return;
  }
  if (mutexCount < mutexesTold) mutexes[mutexCount++] = mutex;
}

bool HeapCountSeesAlignedCAllocations() noexcept {
#if defined(VORNI_THREAD_SANITIZER)
  return false;
#else
  return true;
#endif
}

HeapCount::HeapCount() noexcept : threadStart(threadAllocations) {
  InstallHooks();
  allocations.store(0, std::memory_order_relaxed);
  allocatedBytes.store(0, std::memory_order_relaxed);
  releasedBytes.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_seq_cst);
}

HeapCount::~HeapCount() { counting.store(false, std::memory_order_seq_cst); }

long HeapCount::Allocations() const noexcept { return allocations.load(std::memory_order_relaxed); }

long HeapCount::AllocationsOnThisThread() const noexcept { return threadAllocations - threadStart; }

long long HeapCount::AllocatedBytes() const noexcept { return allocatedBytes.load(std::memory_order_relaxed); }

long long HeapCount::ReleasedBytes() const noexcept { return releasedBytes.load(std::memory_order_relaxed); }

}  // namespace vorni::testing
