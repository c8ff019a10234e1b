// The output ceiling beside the engine it follows, through the public
// interfaces, on 44.1 kHz float stereo in blocks of 1024 frames:
//
//   BM_Ceiling_Engine  VORNI_Process at the default controls on the music
//                      (MusicInput.h): the time the ceiling is weighed
//                      against
//   BM_Ceiling_Loud    VORNI_CeilingProcess at -1 dBTP on the engine's
//                      default output of that music (peaks near +5 dBFS:
//                      most frames need reduction)
//   BM_Ceiling_Quiet   the same on that output 14 dB down (peaks near
//                      -9 dBFS: nothing needs reduction)
//
// The engine's output is computed before timing, a loop of about 6 s; each
// iteration copies the next block in (about 0.1 ns per frame, counted in
// every figure alike). ns/frame is per stereo frame on one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "MusicInput.h"
#include "vorni/vorni.h"
#include "vorni/vorni_ceiling.h"

namespace {

constexpr std::uint32_t rate = 44100, block = 1024, loopFrames = 256 * block;

std::vector<float> MusicLoop() {
  vorni::bench::MusicInput music(loopFrames);
  std::vector<float> x(2 * loopFrames);
  music.NextInterleaved(reinterpret_cast<unsigned char*>(x.data()), loopFrames, 4);
  return x;
}

// The engine's default output of the music, as a host hands it on.
const std::vector<float>& EngineOutput() {
  static const std::vector<float> out = [] {
    std::vector<float> x = MusicLoop();
    VORNI_Handle engine = VORNI_Init(nullptr);
    for (std::uint32_t done = 0; done < loopFrames; done += block) {
      VORNI_Process(engine, x.data() + 2 * done, 2 * block * sizeof(float), rate, 2, 1, 32);
    }
    VORNI_Destroy(engine);
    return x;
  }();
  return out;
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * block);
  state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * block,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Ceiling_Engine(benchmark::State& state) {
  const std::vector<float> music = MusicLoop();
  std::vector<float> buffer(2 * block);
  VORNI_Handle engine = VORNI_Init(nullptr);
  std::size_t position = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), music.data() + 2 * position, buffer.size() * sizeof(float));
    position = (position + block) % loopFrames;
    VORNI_Process(engine, buffer.data(), 2 * block * sizeof(float), rate, 2, 1, 32);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  VORNI_Destroy(engine);
  Report(state);
}

void RunCeiling(benchmark::State& state, float scale) {
  std::vector<float> input = EngineOutput();
  for (float& v : input) v *= scale;
  std::vector<float> buffer(2 * block);
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(rate, 2, -1.0f);
  std::size_t position = 0;
  const std::uint64_t reducedBefore = VORNI_CeilingReducedFrames(ceiling);
  for (auto _ : state) {
    std::memcpy(buffer.data(), input.data() + 2 * position, buffer.size() * sizeof(float));
    position = (position + block) % loopFrames;
    VORNI_CeilingProcess(ceiling, buffer.data(), block);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.counters["reduced%"] = benchmark::Counter(
      100.0 * static_cast<double>(VORNI_CeilingReducedFrames(ceiling) - reducedBefore) /
      (static_cast<double>(state.iterations()) * block));
  VORNI_CeilingDestroy(ceiling);
  Report(state);
}

void BM_Ceiling_Loud(benchmark::State& state) { RunCeiling(state, 1.0f); }
void BM_Ceiling_Quiet(benchmark::State& state) { RunCeiling(state, 0.2f); }

BENCHMARK(BM_Ceiling_Engine);
BENCHMARK(BM_Ceiling_Loud);
BENCHMARK(BM_Ceiling_Quiet);

}  // namespace
