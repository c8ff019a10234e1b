// The parameter lock: mutual exclusion between threads, re-entry on one
// thread, and a lock that reports itself unusable when its storage is
// refused.
#include "platform/ParamLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Memory.h"

namespace vorni {
namespace {

TEST(ParamLock, ExcludesOtherThreads) {
  ParamLock lock;
  ASSERT_TRUE(lock.IsReady());
  // A plain counter with a read, a pause and a write back: without the lock
  // the threads overwrite each other's increments almost at once.
  long counter = 0;
  constexpr long perThread = 200000;
  auto work = [&] {
    for (long i = 0; i < perThread; ++i) {
      ParamLockGuard guard(lock);
      const long seen = counter;
      if (i % 1024 == 0) std::this_thread::yield();
      counter = seen + 1;
    }
  };
  std::thread a(work);
  std::thread b(work);
  std::thread c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 3 * perThread);
}

TEST(ParamLock, HolderKeepsOthersOutUntilItLeaves) {
  ParamLock lock;
  ASSERT_TRUE(lock.IsReady());
  std::atomic<bool> entered{false};
  std::thread other;
  {
    ParamLockGuard guard(lock);
    other = std::thread([&] {
      ParamLockGuard inner(lock);
      entered.store(true);
    });
    // Give the other thread ample chance to get in if the lock let it.
    for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(entered.load()) << "another thread entered a held lock";
  }
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(ParamLock, OwningThreadMayEnterAgain) {
  // Run on a helper thread so that a lock that is not re-entrant fails the
  // test instead of hanging it. The shared part outlives a stuck helper.
  struct Shared {
    ParamLock lock;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  ASSERT_TRUE(shared->lock.IsReady());
  std::thread([shared] {
    {
      ParamLockGuard outer(shared->lock);
      ParamLockGuard inner(shared->lock);
      ParamLockGuard innermost(shared->lock);
    }
    const std::lock_guard<std::mutex> hold(shared->mutex);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> wait(shared->mutex);
  const bool finished =
      shared->done.wait_for(wait, std::chrono::seconds(20), [&] { return shared->finished; });
  ASSERT_TRUE(finished) << "the thread holding the lock could not enter it again";
  wait.unlock();
  // Every entry was left: another thread now gets in.
  std::thread([shared] { ParamLockGuard guard(shared->lock); }).join();
}

TEST(ParamLock, IsNotReadyWhenItsStorageIsRefused) {
  testing::FailAllocation(1);
  {
    const ParamLock refused;
    EXPECT_FALSE(refused.IsReady());
  }
  testing::FailAllocation(0);
  const ParamLock granted;
  EXPECT_TRUE(granted.IsReady());
  EXPECT_EQ(testing::AllocationCount(), 1);
}

}  // namespace
}  // namespace vorni
