// Every stage of the chain alone, on blocks of 64, 512 and 4096 frames of
// fresh music-like input (MusicInput.h), with settings near the engine's
// defaults. Items are frames; the label gives ns/frame (always in
// nanoseconds: a counter would be printed with an SI prefix of its own per
// row, picoseconds for the cheap stages) and xRealtime (44.1 kHz) is a
// counter. Each iteration copies its next input block in (about 0.1 ns per
// frame, counted). The SilentTail cases feed silence after a loud passage:
// the decaying memories reach the subnormal range there, and a processor
// running without flush-to-zero would slow down.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "MusicInput.h"
#include "dsp/effects/Dynamics.h"
#include "dsp/effects/Equalizer.h"
#include "dsp/effects/RoomProcessor.h"
#include "dsp/effects/SparkleProcessor.h"
#include "dsp/effects/StereoWidth.h"
#include "dsp/filter/Crossover.h"

namespace {

constexpr double realTimeRate = 44100.0;

// The wall time of what a benchmark times: Start and Stop around the timed
// part of each iteration, or once around the whole loop.
class TimedSpan {
 public:
  void Start() { start = std::chrono::steady_clock::now(); }
  void Stop() { seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
  [[nodiscard]] double Seconds() const { return seconds; }

 private:
  std::chrono::steady_clock::time_point start;
  double seconds = 0.0;
};

void Report(benchmark::State& state, int64_t frames, const TimedSpan& timed) {
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(frames);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  char label[48];
  std::snprintf(label, sizeof label, "%.3f ns/frame", total > 0.0 ? timed.Seconds() * 1e9 / total : 0.0);
  state.SetLabel(label);
  state.counters["xRealtime"] = benchmark::Counter(total / realTimeRate, benchmark::Counter::kIsRate);
}

// Runs process(left, right, frameCount) on fresh input every iteration.
template <class Stage>
void RunStage(benchmark::State& state, Stage&& process) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  vorni::bench::MusicInput music;
  std::vector<float> left(frames), right(frames);
  TimedSpan timed;
  timed.Start();
  for (auto _ : state) {
    music.Next(left.data(), right.data(), frames);
    process(left.data(), right.data(), frames);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  timed.Stop();
  Report(state, frames, timed);
}

void BM_Equalizer_Process(benchmark::State& state) {
  vorni::Equalizer eq;
  for (uint32_t band = 0; band < vorni::Equalizer::bandCount; ++band) eq.SetGain(band, band % 2 == 0 ? 6.0f : -6.0f);
  if (!eq.IsReady() || !eq.Prepare(static_cast<uint32_t>(state.range(0)))) state.SkipWithError("no memory");
  RunStage(state, [&](float* l, float* r, uint32_t n) { eq.Process(l, r, n); });
}

void BM_Crossover_Process(benchmark::State& state) {
  auto crossover = std::make_unique<vorni::Crossover>();
  if (!crossover->IsReady() || !crossover->Prepare(static_cast<uint32_t>(state.range(0))))
    state.SkipWithError("no memory");
  RunStage(state, [&](float* l, float* r, uint32_t n) {
    crossover->Process(l, r, n);
    benchmark::DoNotOptimize(crossover->Bands().high.Left());
  });
}

void SetDynamics(vorni::Dynamics& dynamics, float thresholdDb, float makeupDb) {
  dynamics.SetThreshold(thresholdDb);
  dynamics.SetRatio(4.5f);
  dynamics.SetAttack(50.0f);
  dynamics.SetRelease(500.0f);
  dynamics.SetMakeupGain(makeupDb);
}

// The bass compressor as the engine sets it by default (boost 0.5): the
// low band of the music, 50 samples of look-ahead.
void BM_Dynamics_Process_Bass(benchmark::State& state) {
  auto crossover = std::make_unique<vorni::Crossover>();
  if (!crossover->Prepare(static_cast<uint32_t>(state.range(0)))) state.SkipWithError("no memory");
  vorni::Dynamics dynamics(50);
  SetDynamics(dynamics, -15.45f, 11.0f);
  // The low band is filtered outside the timing: only the compressor counts.
  const auto frames = static_cast<uint32_t>(state.range(0));
  vorni::bench::MusicInput music;
  std::vector<float> left(frames), right(frames);
  TimedSpan timed;
  for (auto _ : state) {
    state.PauseTiming();
    music.Next(left.data(), right.data(), frames);
    crossover->Process(left.data(), right.data(), frames);
    state.ResumeTiming();
    timed.Start();
    vorni::BandSplit& bands = crossover->Bands();
    dynamics.Process(bands.low.Left(), bands.low.Right(), frames);
    benchmark::DoNotOptimize(bands.low.Left());
    benchmark::ClobberMemory();
    timed.Stop();
  }
  Report(state, frames, timed);
}

// The output limiter at its default (-2 dB, 200 samples of look-ahead) on
// the full-band music lifted by 6 dB, so that it works.
void BM_Dynamics_Process_Limiter(benchmark::State& state) {
  vorni::Dynamics dynamics(200);
  SetDynamics(dynamics, -2.0f, 0.2f);
  RunStage(state, [&](float* l, float* r, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      l[i] *= 2.0f;
      r[i] *= 2.0f;
    }
    dynamics.Process(l, r, n);
  });
}

void BM_SparkleProcessor_Process(benchmark::State& state) {
  vorni::SparkleProcessor sparkle;
  sparkle.SetAmount(3.0f);
  RunStage(state, [&](float* l, float* r, uint32_t n) { sparkle.Process(l, r, n); });
}

void BM_StereoWidth_Process(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  auto crossover = std::make_unique<vorni::Crossover>();
  if (!crossover->Prepare(frames)) state.SkipWithError("no memory");
  vorni::bench::MusicInput music;
  std::vector<float> left(frames), right(frames);
  music.Next(left.data(), right.data(), frames);
  crossover->Process(left.data(), right.data(), frames);
  vorni::StereoWidth width;
  width.SetFactor(1.75f);
  // Width has no branch on the signal: the bands of one block serve.
  RunStage(state, [&](float* l, float* r, uint32_t n) { width.Process(crossover->Bands(), l, r, n); });
}

void RoomSettings(vorni::RoomProcessor& room) {
  room.SetWetLevel(8.0f);
  room.SetWidth(2.125f);
  room.SetRoomSize(0.73f);
}

void BM_RoomProcessor_Process(benchmark::State& state) {
  auto room = std::make_unique<vorni::RoomProcessor>();
  RoomSettings(*room);
  if (!room->Prepare(static_cast<uint32_t>(state.range(0)))) state.SkipWithError("no memory");
  RunStage(state, [&](float* l, float* r, uint32_t n) { room->Process(l, r, n); });
}

// After a loud passage, silence for long enough that the decaying lines
// reach the subnormal range.
void BM_RoomProcessor_Process_SilentTail(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  auto room = std::make_unique<vorni::RoomProcessor>();
  RoomSettings(*room);
  if (!room->Prepare(frames)) state.SkipWithError("no memory");
  vorni::bench::MusicInput music;
  std::vector<float> left(frames), right(frames);
  music.Next(left.data(), right.data(), frames);
  room->Process(left.data(), right.data(), frames);
  for (uint32_t k = 0; k < 3000000 / frames + 1; ++k) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    room->Process(left.data(), right.data(), frames);
  }
  TimedSpan timed;
  timed.Start();
  for (auto _ : state) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    room->Process(left.data(), right.data(), frames);
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  timed.Stop();
  Report(state, frames, timed);
}

void BM_Dynamics_Process_SilentTail(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  vorni::Dynamics dynamics(200);
  vorni::bench::MusicInput music;
  std::vector<float> left(frames), right(frames);
  music.Next(left.data(), right.data(), frames);
  for (uint32_t i = 0; i < frames; ++i) left[i] *= 5.0f, right[i] *= 5.0f;
  dynamics.Process(left.data(), right.data(), frames);
  TimedSpan timed;
  timed.Start();
  for (auto _ : state) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    dynamics.Process(left.data(), right.data(), frames);
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
  }
  timed.Stop();
  Report(state, frames, timed);
}

BENCHMARK(BM_Equalizer_Process)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Crossover_Process)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Dynamics_Process_Bass)->Arg(512)->Arg(4096);
BENCHMARK(BM_Dynamics_Process_Limiter)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_SparkleProcessor_Process)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_StereoWidth_Process)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_RoomProcessor_Process)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_RoomProcessor_Process_SilentTail)->Arg(512)->Arg(4096);
BENCHMARK(BM_Dynamics_Process_SilentTail)->Arg(512)->Arg(4096);

}  // namespace
