// Time of one VORNI_Process call from C, the figure the Python binding's
// per-call overhead is measured against (python/bench/overhead.py).
// Usage: vorni_call_bench FRAMES CALLS [bypass]; prints the mean nanoseconds
// per call for int16 and float32 stereo at 48 kHz with the default controls,
// or with every control at 0 (only the flat equaliser runs, so the call's
// own cost shows).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vorni/vorni.h>

namespace {

template <typename T>
double NanosecondsPerCall(std::uint32_t frameCount, std::uint32_t calls, std::uint32_t sampleFormat, bool bypass) {
  VORNI_Handle engine = VORNI_Init(nullptr);
  if (bypass) {
    VORNI_SetBassBoost(engine, 0.0f);
    VORNI_SetSparkle(engine, 0.0f);
    VORNI_SetWidth(engine, 0.0f);
    VORNI_SetRoom(engine, 0.0f);
    VORNI_SetLimiter(engine, 0.0f);
  }
  std::vector<T> block(2u * frameCount);
  const auto bytes = static_cast<std::uint32_t>(block.size() * sizeof(T));
  const auto bits = static_cast<std::uint32_t>(8u * sizeof(T));
  // A fresh copy of the input per call, as process() makes one.
  std::vector<T> input(block.size());
  // A saw-like signal at about -10 dBFS, the same as overhead.py makes.
  for (std::size_t i = 0; i < input.size(); ++i) {
    const int level = (static_cast<int>((i * 37u) % 200u) - 100) * 100;
    input[i] = sampleFormat == 1 ? static_cast<T>(static_cast<float>(level) / 32768.0f) : static_cast<T>(level);
  }
  for (std::uint32_t i = 0; i < 16; ++i) VORNI_Process(engine, block.data(), bytes, 48000, 2, sampleFormat, bits);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < calls; ++i) {
    block = input;
    VORNI_Process(engine, block.data(), bytes, 48000, 2, sampleFormat, bits);
  }
  const auto stop = std::chrono::steady_clock::now();
  VORNI_Destroy(engine);
  return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const bool bypass = argc == 4 && std::string(argv[3]) == "bypass";
  if (argc != 3 && !bypass) {
    std::fprintf(stderr, "usage: vorni_call_bench FRAMES CALLS [bypass]\n");
    return 2;
  }
  const auto frames = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto calls = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (frames == 0 || calls == 0) return 2;
  std::printf("int16 %.1f\n", NanosecondsPerCall<std::int16_t>(frames, calls, 0, bypass));
  std::printf("float32 %.1f\n", NanosecondsPerCall<float>(frames, calls, 1, bypass));
  return 0;
}
