// VORNI_Process through the public interface, the way a player calls it:
// interleaved stereo PCM of 16-bit, 24-bit or float samples, in blocks of
// 64, 512 and 4096 frames, each block fresh music-like input (MusicInput.h).
//
//   Default  the controls as a fresh engine has them, flat equaliser
//   AllOne   every control at 1, flat equaliser
//   Eq       the ten equaliser bands at +6 / -6 dB in turn, default controls
//   Bypass   every control at 0, flat equaliser: the chain is skipped, so
//            this is the cost of the PCM conversion and the bookkeeping
//
// Each iteration also copies the next block of input into the buffer
// (about 0.1 ns per frame); ns/frame counts it.
//
// Every allocation in the process is counted (tests/api/HeapCounter.h):
// heapBytes is what VORNI_Init, the controls and the first buffer leave
// allocated, the heap one engine holds for this block size;
// steadyAllocBytes is what the timed loop allocates after that, which must
// stay 0 (the engine grows its buffers on the first buffer only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "MusicInput.h"
#include "api/HeapCounter.h"
#include "vorni/vorni.h"

namespace {

constexpr uint32_t rate = 44100;

enum class Setting { Default, AllOne, Eq, Bypass };

void Configure(VORNI_Handle engine, Setting setting) {
  if (setting == Setting::AllOne || setting == Setting::Bypass) {
    const float value = setting == Setting::AllOne ? 1.0f : 0.0f;
    VORNI_SetBassBoost(engine, value);
    VORNI_SetSparkle(engine, value);
    VORNI_SetWidth(engine, value);
    VORNI_SetRoom(engine, value);
    VORNI_SetLimiter(engine, value);
  }
  if (setting == Setting::Eq)
    for (uint32_t band = 0; band < 10; ++band) VORNI_SetEQGain(engine, band, band % 2 == 0 ? 6.0f : -6.0f);
}

void ProcessBlocks(benchmark::State& state, uint32_t bytesPerSample, Setting setting) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  vorni::bench::MusicInput music;
  std::vector<unsigned char> buffer(size_t{2} * frames * bytesPerSample);
  const uint32_t sampleFormat = bytesPerSample == 4 ? 1 : 0;
  const auto bytes = static_cast<uint32_t>(buffer.size());
  // The next blocks are converted ahead, a second's worth at a time, so that
  // the timed loop only copies one in. The first second is converted before
  // anything is counted: the input's own buffers grow then.
  const size_t aheadFrames = 44100 / frames * frames + frames;
  std::vector<unsigned char> ahead(size_t{2} * aheadFrames * bytesPerSample);
  music.NextInterleaved(ahead.data(), aheadFrames, bytesPerSample);
  std::memcpy(buffer.data(), ahead.data(), buffer.size());
  size_t aheadPosition = frames;

  VORNI_Handle engine;
  long long heapBytes;
  {
    const vorni::testing::HeapCount count;
    engine = VORNI_Init(nullptr);
    Configure(engine, setting);
    VORNI_Process(engine, buffer.data(), bytes, rate, 2, sampleFormat, 8 * bytesPerSample);
    heapBytes = count.AllocatedBytes() - count.ReleasedBytes();
  }

  long long steadyBytes;
  {
    const vorni::testing::HeapCount count;
    for (auto _ : state) {
      if (aheadPosition == aheadFrames) {
        state.PauseTiming();
        music.NextInterleaved(ahead.data(), aheadFrames, bytesPerSample);
        aheadPosition = 0;
        state.ResumeTiming();
      }
      std::memcpy(buffer.data(), ahead.data() + aheadPosition * 2 * bytesPerSample, buffer.size());
      aheadPosition += frames;
      VORNI_Process(engine, buffer.data(), bytes, rate, 2, sampleFormat, 8 * bytesPerSample);
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
    steadyBytes = count.AllocatedBytes();
  }
  state.counters["heapBytes"] = benchmark::Counter(static_cast<double>(heapBytes));
  state.counters["steadyAllocBytes"] = benchmark::Counter(static_cast<double>(steadyBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["xRealtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * frames / rate, benchmark::Counter::kIsRate);
  VORNI_Destroy(engine);
}

// Registered in a loop: formats × settings, each at the three block sizes.
const bool registered = [] {
  const struct { const char* name; uint32_t bytesPerSample; } formats[] = {
      {"Int16Stereo", 2}, {"Int24Stereo", 3}, {"Float32Stereo", 4}};
  const struct { const char* name; Setting setting; } settings[] = {
      {"Default", Setting::Default}, {"AllOne", Setting::AllOne}, {"Eq", Setting::Eq}, {"Bypass", Setting::Bypass}};
  for (const auto& format : formats)
    for (const auto& setting : settings) {
      const std::string name = std::string("BM_Process_") + format.name + "_" + setting.name;
      benchmark::RegisterBenchmark(name.c_str(), ProcessBlocks, format.bytesPerSample, setting.setting)
          ->Arg(64)->Arg(512)->Arg(4096);
    }
  return true;
}();

}  // namespace
