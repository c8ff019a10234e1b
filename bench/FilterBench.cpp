// Speed of the equaliser and the crossover on stereo blocks. Items are
// frames; time_per_frame is the inverse rate (seconds per stereo frame) and
// x_realtime the speed relative to 44.1 kHz playback.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/effects/Equalizer.h"
#include "dsp/filter/Crossover.h"

namespace {

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

void SetFrameCounters(benchmark::State& state, int64_t frames) {
  state.SetItemsProcessed(state.iterations() * frames);
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 44100.0,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// All ten bands active, both channels, fed noise and its own output in turn
// (so the signal stays realistic and never settles to denormal silence).
void BM_Equalizer_Process(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  vorni::Equalizer eq;
  for (uint32_t band = 0; band < vorni::Equalizer::bandCount; ++band)
    eq.SetGain(band, band % 2 == 0 ? 3.0f : -3.0f);
  if (!eq.IsReady() || !eq.Prepare(frames)) state.SkipWithError("no memory");
  const std::vector<float> left = Noise(frames, 1), right = Noise(frames, 2);
  std::vector<float> l(frames), r(frames);
  for (auto _ : state) {
    l = left;
    r = right;
    eq.Process(l.data(), r.data(), frames);
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, frames);
}
BENCHMARK(BM_Equalizer_Process)->Arg(512)->Arg(4096);

void BM_Crossover_Process(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  vorni::Crossover crossover;
  if (!crossover.IsReady() || !crossover.Prepare(frames)) state.SkipWithError("no memory");
  const std::vector<float> left = Noise(frames, 3), right = Noise(frames, 4);
  for (auto _ : state) {
    crossover.Process(left.data(), right.data(), frames);
    benchmark::DoNotOptimize(crossover.Bands().high.Left());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, frames);
}
BENCHMARK(BM_Crossover_Process)->Arg(512)->Arg(4096);

}  // namespace
