// The parameter lock on each platform: a critical section on Windows, a
// recursive mutex elsewhere.
#include "platform/ParamLock.h"

#include "platform/Memory.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <mutex>
#endif

namespace vorni {

#if defined(_WIN32)
using Section = CRITICAL_SECTION;
#else
using Section = std::recursive_mutex;
#endif

// The lock is built in place inside raw storage; section stays null if the allocation is refused,
// which is what IsReady() reports.
ParamLock::ParamLock() noexcept {
  void* storage = AlignedAllocate(sizeof(Section));
  if (storage == nullptr) return;
#if defined(_WIN32)
  InitializeCriticalSection(static_cast<Section*>(storage));
  section = storage;
#else
  section = new (storage) Section();
#endif
}

ParamLock::~ParamLock() {
  if (section == nullptr) return;
  auto* s = static_cast<Section*>(section);
#if defined(_WIN32)
  DeleteCriticalSection(s);
#else
  // Placement new built the mutex, so its destructor is called by hand before the storage goes
  // back.
  s->~Section();
#endif
  AlignedRelease(section);
}

// Blocks while another thread owns the lock. Nested entries are counted, so each Enter needs its
// own Leave.
void ParamLock::Enter() noexcept {
#if defined(_WIN32)
  EnterCriticalSection(static_cast<Section*>(section));
#else
  static_cast<Section*>(section)->lock();
#endif
}

// Must run on the thread that entered.
void ParamLock::Leave() noexcept {
#if defined(_WIN32)
  LeaveCriticalSection(static_cast<Section*>(section));
#else
  static_cast<Section*>(section)->unlock();
#endif
}

}  // namespace vorni
