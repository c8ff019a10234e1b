// The engine's one lock: it keeps control changes from interleaving with the
// stages of processing that read them. A Windows critical section on
// Windows, a recursive mutex elsewhere; both let the owning thread enter
// again, though no path of the engine does.
#pragma once

namespace vorni {

class ParamLock {
 public:
  /// Allocates and initialises the lock. Check IsReady(): when memory is
  /// refused the object holds no lock and must not be entered.
  ParamLock() noexcept;
  ~ParamLock();
  ParamLock(const ParamLock&) = delete;
  ParamLock& operator=(const ParamLock&) = delete;

  [[nodiscard]] bool IsReady() const noexcept { return section != nullptr; }
  void Enter() noexcept;
  void Leave() noexcept;

 private:
  void* section = nullptr;  // CRITICAL_SECTION* or std::recursive_mutex*
};

/// Holds a ParamLock for the lifetime of the guard.
class ParamLockGuard {
 public:
  explicit ParamLockGuard(ParamLock& held) noexcept : lock(held) { lock.Enter(); }
  ~ParamLockGuard() { lock.Leave(); }
  ParamLockGuard(const ParamLockGuard&) = delete;
  ParamLockGuard& operator=(const ParamLockGuard&) = delete;

 private:
  ParamLock& lock;
};

}  // namespace vorni
