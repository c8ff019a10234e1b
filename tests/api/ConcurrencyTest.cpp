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
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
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

// A deterministic generator per thread, its seed printed on failure.
struct Random {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  // 0..1, now and then NaN, an infinity or a value far outside the range.
  float Control() {
    switch (Next() % 16) {
      case 0:
        return std::numeric_limits<float>::quiet_NaN();
      case 1:
        return std::numeric_limits<float>::infinity();
      case 2:
        return -std::numeric_limits<float>::infinity();
      case 3:
        return static_cast<float>(Next()) - 2147483648.0f;
      default:
        return static_cast<float>(Next() % 1001) / 1000.0f;
    }
  }
  // Within ±30 dB, or far outside (taken at a rate where the band is a
  // unity section), or not finite (ignored).
  float GainDb() {
    const float x = Control();
    return std::isfinite(x) && std::fabs(x) <= 1.0f ? 60.0f * x - 30.0f : x;
  }
};

void (*const controlSetters[])(VORNI_Handle, float) = {VORNI_SetBassBoost, VORNI_SetSparkle, VORNI_SetWidth,
                                                       VORNI_SetRoom, VORNI_SetLimiter};

struct StormLayout {
  uint32_t channels, format, bits;
};

// One thread processes buffers of changing length, layout and rate while
// four others call every setter, SetEQGain, Reset and every getter with any
// values. Under the thread sanitizer any unguarded shared state is a report;
// in every build the float output stays free of NaN, the controls in range
// and no band holds a non-finite gain.
TEST(Concurrency, StormOfEveryCallAgainstProcessing) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  ASSERT_NE(handle, nullptr);
  std::atomic<bool> done{false};
  const Clock::time_point deadline = Clock::now() + hangLimit;
  constexpr StormLayout layouts[] = {{2, 1, 32}, {1, 1, 32}, {2, 1, 64}, {3, 1, 32}, {2, 0, 16}, {1, 0, 24}, {2, 0, 8}};
  constexpr uint32_t rates[] = {44100, 48000, 8000, 96000, 0, 22050};
  constexpr uint32_t maxFrames = 1024;

  std::thread processor([&] {
    const RaiseOnExit finished(done);
    Random random{1};
    std::vector<uint8_t> buffer(maxFrames * 3 * 8);
    uint32_t rate = 44100;
    for (int block = 0; block < 300; ++block) {
      const StormLayout& layout = layouts[random.Next() % std::size(layouts)];
      // A new rate now and then, as a player switching tracks.
      if (random.Next() % 20 == 0) rate = rates[random.Next() % std::size(rates)];
      const uint32_t frames = random.Next() % (maxFrames + 1);
      const uint32_t bytesPerSample = layout.bits / 8;
      const uint32_t samples = frames * layout.channels;
      for (uint32_t i = 0; i < samples; ++i) {
        const double x = 0.8 * std::sin(0.013 * static_cast<double>(static_cast<uint32_t>(block) * maxFrames + i));
        uint8_t* at = buffer.data() + static_cast<size_t>(i) * bytesPerSample;
        if (layout.format == 1 && layout.bits == 32) {
          const auto f = static_cast<float>(x);
          std::memcpy(at, &f, 4);
        } else if (layout.format == 1) {
          std::memcpy(at, &x, 8);
        } else {
          const auto v = static_cast<int64_t>(x * 100.0);
          std::memcpy(at, &v, bytesPerSample);
        }
      }
      VORNI_Process(handle, buffer.data(), samples * bytesPerSample, rate, layout.channels, layout.format, layout.bits);
      if (layout.format != 1) continue;
      for (uint32_t i = 0; i < samples; ++i) {
        const uint8_t* at = buffer.data() + static_cast<size_t>(i) * bytesPerSample;
        double y;
        if (layout.bits == 32) {
          float f;
          std::memcpy(&f, at, 4);
          y = static_cast<double>(f);
        } else {
          std::memcpy(&y, at, 8);
        }
        ASSERT_FALSE(std::isnan(y)) << "block " << block << ", sample " << i;
      }
    }
  });

  auto caller = [&](uint64_t seed) {
    Random random{seed};
    while (StillProcessing(done, deadline)) {
      const uint32_t call = random.Next() % 9;
      switch (call) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
          controlSetters[call](handle, random.Control());
          break;
        case 5:
          VORNI_SetEQGain(handle, random.Next() % 12, random.GainDb());
          break;
        case 6:
          VORNI_Reset(handle);
          break;
        default: {
          const float values[] = {VORNI_GetBassBoost(handle), VORNI_GetSparkle(handle), VORNI_GetWidth(handle),
                                  VORNI_GetRoom(handle), VORNI_GetLimiter(handle)};
          for (const float v : values) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v << ", seed " << seed;
          for (uint32_t band = 0; band < 12; ++band) {
            const float g = VORNI_GetEQGain(handle, band);
            ASSERT_TRUE(std::isfinite(g)) << g << " in band " << band << ", seed " << seed;
          }
          (void)VORNI_LatencyFrames(handle);
          break;
        }
      }
    }
  };
  std::vector<std::thread> callers;
  for (const uint64_t seed : {11u, 12u, 13u, 14u}) callers.emplace_back(caller, seed);
  processor.join();
  for (std::thread& t : callers) t.join();
  VORNI_Destroy(handle);
}

}  // namespace
