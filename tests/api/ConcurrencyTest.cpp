// One thread processes buffers while two others call every setter and
// getter. Run under the thread-sanitizer build, this shows that the only
// shared state is guarded by the lock or read as relaxed atomics; in every
// build it shows that the output stays finite and the getters in range.
// A failure anywhere ends the test: the processing thread raises `done` on
// every way out, and the other threads give up at a deadline, so that a
// broken build fails instead of spinning for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "vorni/vorni.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond what 300 blocks take even under the thread sanitizer; only a
// processing thread that never finishes comes near it.
constexpr std::chrono::seconds hangLimit{120};

// Raises the flag when the scope ends, an assertion's early return included.
class RaiseOnExit {
 public:
  explicit RaiseOnExit(std::atomic<bool>& target) : flag(target) {}
  RaiseOnExit(const RaiseOnExit&) = delete;
  RaiseOnExit& operator=(const RaiseOnExit&) = delete;
  ~RaiseOnExit() { flag = true; }

 private:
  std::atomic<bool>& flag;
};

// True while the processing thread runs; false once it is done, and a
// failure once the deadline has passed without it finishing.
bool StillProcessing(const std::atomic<bool>& done, Clock::time_point deadline) {
  if (done) return false;
  if (Clock::now() < deadline) return true;
  ADD_FAILURE() << "the processing thread has not finished after " << hangLimit.count() << " s";
  return false;
}

TEST(Concurrency, SettersAndGettersAgainstProcessing) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  std::atomic<bool> done{false};
  const Clock::time_point deadline = Clock::now() + hangLimit;

  std::thread processor([&] {
    const RaiseOnExit finished(done);
    std::vector<float> buffer(2 * 256);
    for (int block = 0; block < 300; ++block) {
      for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(static_cast<size_t>(block) * 512 + i)));
      const uint32_t rate = block % 50 == 49 ? 48000u : 44100u;
      VORNI_Process(handle, buffer.data(), static_cast<uint32_t>(buffer.size() * 4), rate, 2, 1, 32);
      for (float s : buffer) ASSERT_TRUE(std::isfinite(s));
      if (block % 97 == 0) VORNI_Reset(handle);
    }
  });

  auto setter = [&](int seed) {
    int i = seed;
    while (StillProcessing(done, deadline)) {
      const float x = static_cast<float>(i % 11) / 10.0f;
      VORNI_SetBassBoost(handle, x);
      VORNI_SetSparkle(handle, 1.0f - x);
      VORNI_SetWidth(handle, x);
      VORNI_SetRoom(handle, x);
      VORNI_SetLimiter(handle, x);
      VORNI_SetEQGain(handle, static_cast<uint32_t>(i % 10), static_cast<float>(i % 13) - 6.0f);
      ++i;
    }
  };
  auto getter = [&] {
    while (StillProcessing(done, deadline)) {
      const float values[] = {VORNI_GetBassBoost(handle), VORNI_GetSparkle(handle),
                              VORNI_GetWidth(handle), VORNI_GetRoom(handle),
                              VORNI_GetLimiter(handle)};
      for (float v : values) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
      for (uint32_t band = 0; band < 10; ++band) {
        const float g = VORNI_GetEQGain(handle, band);
        ASSERT_TRUE(g >= -6.0f && g <= 6.0f) << g;
      }
    }
  };
  std::thread setterThread(setter, 0);
  std::thread mixedThread([&] {
    setter(5);
  });
  std::thread getterThread(getter);
  processor.join();
  setterThread.join();
  mixedThread.join();
  getterThread.join();
  VORNI_Destroy(handle);
}

}  // namespace
