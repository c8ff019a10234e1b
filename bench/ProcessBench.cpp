// VORNI_Process through the public interface. With every control at 0 and a
// flat equaliser the chain is bypassed, so the Bypassed cases measure the
// cost of the PCM conversion and the bookkeeping around it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vorni/vorni.h"

namespace {

constexpr uint32_t rate = 44100;

template <class Sample>
void ProcessBuffers(benchmark::State& state, uint32_t sampleFormat, bool bypassed) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  VORNI_Handle engine = VORNI_Init(nullptr);
  if (bypassed) {
    VORNI_SetBassBoost(engine, 0.0f);
    VORNI_SetSparkle(engine, 0.0f);
    VORNI_SetWidth(engine, 0.0f);
    VORNI_SetRoom(engine, 0.0f);
    VORNI_SetLimiter(engine, 0.0f);
  }
  std::vector<Sample> buffer(2 * frames);
  for (size_t i = 0; i < buffer.size(); ++i) {
    const double v = 0.5 * std::sin(0.001 * static_cast<double>(i));
    buffer[i] = sampleFormat == 1 ? static_cast<Sample>(v) : static_cast<Sample>(v * 32767.0);
  }
  const auto bytes = static_cast<uint32_t>(buffer.size() * sizeof(Sample));
  for (auto _ : state) {
    VORNI_Process(engine, buffer.data(), bytes, rate, 2, sampleFormat, 8 * sizeof(Sample));
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  state.counters["ns/frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * frames,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  VORNI_Destroy(engine);
}

void BM_Process_Int16Stereo_Bypassed(benchmark::State& state) { ProcessBuffers<int16_t>(state, 0, true); }
void BM_Process_Float32Stereo_Bypassed(benchmark::State& state) { ProcessBuffers<float>(state, 1, true); }
// The whole chain with the default controls and a flat equaliser.
void BM_Process_Int16Stereo_Default(benchmark::State& state) { ProcessBuffers<int16_t>(state, 0, false); }

BENCHMARK(BM_Process_Int16Stereo_Bypassed)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Process_Float32Stereo_Bypassed)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Process_Int16Stereo_Default)->Arg(512)->Arg(4096);

}  // namespace
