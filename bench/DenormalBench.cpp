// Denormal stalls: VORNI_Process on input that has decayed to silence (the
// filter memories, envelopes and the room's tail decaying with it) against
// music-like input, each with the host's flush-to-zero and
// denormals-are-zero modes off (argument 0) and on (argument 1). Without
// the engine's anti-denormal offset the silent tail would run many times
// slower than music when the host leaves the modes off.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define VORNI_BENCH_HAS_MXCSR 1
#endif

#include "vorni/vorni.h"

namespace {

constexpr uint32_t rate = 48000;
constexpr uint32_t blockFrames = 512;

// Sets the host's flush-to-zero and denormals-are-zero modes for its
// lifetime and restores the previous ones after.
class HostFlushToZero {
 public:
  explicit HostFlushToZero(bool on) {
#if defined(VORNI_BENCH_HAS_MXCSR)
    saved = _mm_getcsr();
    constexpr unsigned flushBits = 0x8040u;  // FTZ | DAZ
    _mm_setcsr(on ? (saved | flushBits) : (saved & ~flushBits));
#else
    (void)on;
#endif
  }
  HostFlushToZero(const HostFlushToZero&) = delete;
  HostFlushToZero& operator=(const HostFlushToZero&) = delete;
  ~HostFlushToZero() {
#if defined(VORNI_BENCH_HAS_MXCSR)
    _mm_setcsr(saved);
#endif
  }

 private:
  unsigned saved = 0;
};

// Partials under a slow swell and a little noise, interleaved stereo,
// starting at frame first.
void FillMusic(std::vector<float>& block, uint64_t first) {
  uint32_t noise = static_cast<uint32_t>(first) * 2654435761u + 1u;
  for (uint32_t i = 0; i < blockFrames; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    const double tone = 0.4 * std::sin(2.0 * M_PI * 55.0 * t) + 0.2 * std::sin(2.0 * M_PI * 440.0 * t) +
                        0.1 * std::sin(2.0 * M_PI * 3520.0 * t);
    noise = noise * 1664525u + 1013904223u;
    const double n = 0.02 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
    block[2 * i] = static_cast<float>((0.6 + 0.4 * std::sin(2.0 * M_PI * 0.2 * t)) * tone + n);
    block[2 * i + 1] = static_cast<float>((0.6 + 0.4 * std::cos(2.0 * M_PI * 0.2 * t)) * tone - n);
  }
}

// The music faded out at 60 dB per 100 ms from frame fadeStart, so that
// the input passes through the denormal range into exact zeros.
void FillDecay(std::vector<float>& block, uint64_t first, uint64_t fadeStart) {
  FillMusic(block, first);
  for (uint32_t i = 0; i < blockFrames; ++i) {
    const double seconds = static_cast<double>(first + i - fadeStart) / rate;
    const double gain = std::pow(10.0, -30.0 * seconds);
    block[2 * i] = static_cast<float>(static_cast<double>(block[2 * i]) * gain);
    block[2 * i + 1] = static_cast<float>(static_cast<double>(block[2 * i + 1]) * gain);
  }
}

void ReportFrames(benchmark::State& state) {
  const double frames = static_cast<double>(state.iterations()) * blockFrames;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["ns/frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x realtime"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsRate);
}

void Process(VORNI_Handle engine, std::vector<float>& block) {
  VORNI_Process(engine, block.data(), static_cast<uint32_t>(block.size() * sizeof(float)), rate, 2, 1, 32);
}

// Every stage working, the room at its longest tail.
VORNI_Handle LoudEngine() {
  VORNI_Handle engine = VORNI_Init(nullptr);
  VORNI_SetBassBoost(engine, 1.0f);
  VORNI_SetSparkle(engine, 1.0f);
  VORNI_SetRoom(engine, 1.0f);
  for (uint32_t band = 0; band < 10; ++band) VORNI_SetEQGain(engine, band, band % 2 == 0 ? 6.0f : -6.0f);
  return engine;
}

void BM_Process_Music(benchmark::State& state) {
  const HostFlushToZero mode(state.range(0) != 0);
  VORNI_Handle engine = LoudEngine();
  // Four seconds of music made before timing, copied in block by block as
  // the silence is below.
  constexpr size_t loopBlocks = 4 * rate / blockFrames;
  std::vector<std::vector<float>> music(loopBlocks, std::vector<float>(2 * blockFrames));
  for (size_t b = 0; b < loopBlocks; ++b) FillMusic(music[b], b * blockFrames);
  std::vector<float> block(2 * blockFrames);
  size_t next = 0;
  for (auto _ : state) {
    block = music[next];
    next = (next + 1) % loopBlocks;
    Process(engine, block);
    benchmark::DoNotOptimize(block.data());
  }
  ReportFrames(state);
  VORNI_Destroy(engine);
}

void BM_Process_DecayToSilence(benchmark::State& state) {
  const HostFlushToZero mode(state.range(0) != 0);
  VORNI_Handle engine = LoudEngine();
  std::vector<float> block(2 * blockFrames);
  // Two seconds of music, then thirty of the fade and the silence after
  // it: long enough for every memory to decay as far as float reaches.
  uint64_t frame = 0;
  const uint64_t fadeStart = 2ull * rate;
  for (; frame < fadeStart; frame += blockFrames) {
    FillMusic(block, frame);
    Process(engine, block);
  }
  for (; frame < fadeStart + 30ull * rate; frame += blockFrames) {
    FillDecay(block, frame, fadeStart);
    Process(engine, block);
  }
  const std::vector<float> silence(2 * blockFrames, 0.0f);
  for (auto _ : state) {
    block = silence;
    Process(engine, block);
    benchmark::DoNotOptimize(block.data());
  }
  ReportFrames(state);
  VORNI_Destroy(engine);
}

BENCHMARK(BM_Process_Music)->Arg(0)->Arg(1);
BENCHMARK(BM_Process_DecayToSilence)->Arg(0)->Arg(1);

}  // namespace
