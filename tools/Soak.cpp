// Hours of audio through one engine at full speed, as a long-running host
// would use it: controls and one equaliser band changed every second, a
// Reset every few minutes. Fails when any output sample is not finite or
// when the process's resident memory grows after the first minute.
//
//   vorni_soak [audio seconds, default 3600]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vorni/vorni.h"

namespace {

constexpr uint32_t rateHz = 48000;
constexpr uint32_t blockFrames = 480;  // 10 ms
constexpr uint32_t blocksPerSecond = rateHz / blockFrames;
constexpr uint32_t resetEverySeconds = 180;
// Allocator and page-cache noise stays well below this; a leak of a
// block per second would pass it within minutes.
constexpr long maxGrowthKiB = 1024;

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A deterministic generator, printed seed: a rerun sees the same audio.
struct Random {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  float Unit() { return static_cast<float>(Next()) / 2147483648.0f; }  // 0..1
};

// A sine of tenthsHz tenths of a hertz at a frame, its phase reduced to one
// turn by integer arithmetic first: the argument stays below 2π however
// long the run, so the sine costs the same in the hundredth hour as in the
// first (a phase that grew with the run made the C library's sine slower
// and slower, and the soak's speed figure with it).
double Partial(uint64_t frame, uint64_t tenthsHz) {
  constexpr uint64_t period = 10 * uint64_t{rateHz};  // frames of one turn at 0.1 Hz
  const double turns = static_cast<double>((frame % period) * tenthsHz % period) / static_cast<double>(period);
  return std::sin(2.0 * M_PI * turns);
}

// Music-like: a few partials under a slow swell, a little noise, and now
// and then a second of silence so that the tails decay towards denormals.
void Fill(std::vector<float>& block, uint64_t firstFrame, Random& random) {
  for (uint32_t i = 0; i < blockFrames; ++i) {
    const uint64_t frame = firstFrame + i;
    const bool silent = frame / rateHz % 37 == 36;
    const double swell = 0.5 + 0.5 * Partial(frame, 1);
    const double tone = 0.4 * Partial(frame, 550) + 0.2 * Partial(frame, 4400) + 0.1 * Partial(frame, 35200);
    const double noise = 0.05 * (static_cast<double>(random.Unit()) - 0.5);
    const float left = silent ? 0.0f : static_cast<float>(swell * tone + noise);
    const float right = silent ? 0.0f : static_cast<float>(swell * tone * 0.8 - noise);
    block[2 * i] = left;
    block[2 * i + 1] = right;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3600;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: vorni_soak [audio seconds]\n");
    return 2;
  }
  constexpr uint64_t seed = 20261224;
  Random random{seed};
  VORNI_Handle handle = VORNI_Init(nullptr);
  if (handle == nullptr) return 1;
  std::vector<float> block(2 * blockFrames);
  uint64_t nonFinite = 0;
  uint64_t frame = 0;
  long residentAfterWarmUp = 0;
  long residentPeak = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long second = 0; second < seconds; ++second) {
    VORNI_SetBassBoost(handle, random.Unit());
    VORNI_SetSparkle(handle, random.Unit());
    VORNI_SetWidth(handle, random.Unit());
    VORNI_SetRoom(handle, random.Unit());
    VORNI_SetLimiter(handle, random.Unit());
    VORNI_SetEQGain(handle, random.Next() % 10, 24.0f * random.Unit() - 12.0f);
    if (second % resetEverySeconds == resetEverySeconds - 1) VORNI_Reset(handle);
    for (uint32_t b = 0; b < blocksPerSecond; ++b) {
      Fill(block, frame, random);
      VORNI_Process(handle, block.data(), static_cast<uint32_t>(block.size() * sizeof(float)), rateHz, 2, 1, 32);
      for (const float s : block) nonFinite += std::isfinite(s) ? 0u : 1u;
      frame += blockFrames;
    }
    if (second == 59 || (seconds < 60 && second == 0)) residentAfterWarmUp = ResidentKiB();
    if (second >= 59) residentPeak = std::max(residentPeak, ResidentKiB());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  VORNI_Destroy(handle);
  const long growth = residentPeak - residentAfterWarmUp;
  std::printf("soak: seed %llu, %ld s of 48 kHz stereo in %.1f s (%.0fx real time), %llu frames\n",
              static_cast<unsigned long long>(seed), seconds, wall, static_cast<double>(seconds) / wall,
              static_cast<unsigned long long>(frame));
  std::printf("soak: non-finite output samples %llu; resident memory after the first minute %ld KiB, peak %ld KiB "
              "(growth %ld KiB, limit %ld)\n",
              static_cast<unsigned long long>(nonFinite), residentAfterWarmUp, residentPeak, growth, maxGrowthKiB);
  const bool ok = nonFinite == 0 && growth <= maxGrowthKiB;
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
