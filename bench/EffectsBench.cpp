// Throughput of the effect processors on blocks of 512 and 4096 frames,
// reported per frame and as a multiple of real time at 44.1 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dsp/effects/Dynamics.h"
#include "dsp/effects/RoomProcessor.h"
#include "dsp/effects/SparkleProcessor.h"

namespace {

constexpr double realTimeRate = 44100.0;

std::vector<float> Noise(int64_t n, uint32_t seed, float level) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, level);
  std::vector<float> out(static_cast<size_t>(n));
  for (float& v : out) v = noise(random);
  return out;
}

void Report(benchmark::State& state, int64_t frames) {
  const int64_t total = static_cast<int64_t>(state.iterations()) * frames;
  state.SetItemsProcessed(total);
  state.counters["xRealtime"] =
      benchmark::Counter(static_cast<double>(total) / realTimeRate, benchmark::Counter::kIsRate);
}

// Level 0.1 stays below a 0 dB threshold (no power per sample); level 4
// keeps most samples above it.
void DynamicsProcess(benchmark::State& state, float level) {
  const int64_t frames = state.range(0);
  const auto n = static_cast<uint32_t>(frames);
  vorni::Dynamics dynamics(200);
  dynamics.Reset();
  const std::vector<float> left = Noise(frames, 1, level);
  const std::vector<float> right = Noise(frames, 2, level);
  std::vector<float> a = left;
  std::vector<float> b = right;
  for (auto _ : state) {
    // The input is restored each time so that the level stays what it is.
    state.PauseTiming();
    a = left;
    b = right;
    state.ResumeTiming();
    dynamics.Process(a.data(), b.data(), n);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  Report(state, frames);
}

void BM_Dynamics_Process_BelowThreshold(benchmark::State& state) { DynamicsProcess(state, 0.1f); }
void BM_Dynamics_Process_AboveThreshold(benchmark::State& state) { DynamicsProcess(state, 4.0f); }
BENCHMARK(BM_Dynamics_Process_BelowThreshold)->Arg(512)->Arg(4096);
BENCHMARK(BM_Dynamics_Process_AboveThreshold)->Arg(512)->Arg(4096);

void BM_SparkleProcessor_Process(benchmark::State& state) {
  const int64_t frames = state.range(0);
  const auto n = static_cast<uint32_t>(frames);
  vorni::SparkleProcessor sparkle;
  sparkle.SetAmount(3.0f);
  std::vector<float> a = Noise(frames, 3, 0.2f);
  std::vector<float> b = Noise(frames, 4, 0.2f);
  const std::vector<float> left = a;
  const std::vector<float> right = b;
  for (auto _ : state) {
    state.PauseTiming();
    a = left;
    b = right;
    state.ResumeTiming();
    sparkle.Process(a.data(), b.data(), n);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  Report(state, frames);
}
BENCHMARK(BM_SparkleProcessor_Process)->Arg(512)->Arg(4096);

void RoomProcess(benchmark::State& state, bool silentTail) {
  const int64_t frames = state.range(0);
  const auto n = static_cast<uint32_t>(frames);
  auto room = std::make_unique<vorni::RoomProcessor>();
  room->SetWetLevel(8.0f);
  room->SetWidth(2.125f);
  room->SetRoomSize(0.73f);
  if (!room->Prepare(n)) state.SkipWithError("no memory");
  const std::vector<float> loud = Noise(frames, 5, 0.5f);
  std::vector<float> left = loud;
  std::vector<float> right = loud;
  // A silent tail: a loud passage, then silence for long enough that the
  // decaying lines reach the subnormal range, where a processor without
  // flush-to-zero may slow down.
  const std::vector<float> silence(static_cast<size_t>(frames), 0.0f);
  if (silentTail) {
    room->Process(left.data(), right.data(), n);
    for (int k = 0; k < 3000000 / static_cast<int>(frames) + 1; ++k) {
      left = silence;
      right = silence;
      room->Process(left.data(), right.data(), n);
    }
  }
  const std::vector<float>& input = silentTail ? silence : loud;
  for (auto _ : state) {
    // The room works in place: the input is restored each time.
    state.PauseTiming();
    left = input;
    right = input;
    state.ResumeTiming();
    room->Process(left.data(), right.data(), n);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  Report(state, frames);
}

void BM_RoomProcessor_Process(benchmark::State& state) { RoomProcess(state, false); }
void BM_RoomProcessor_Process_SilentTail(benchmark::State& state) { RoomProcess(state, true); }
BENCHMARK(BM_RoomProcessor_Process)->Arg(512)->Arg(4096);
BENCHMARK(BM_RoomProcessor_Process_SilentTail)->Arg(512)->Arg(4096);

void BM_Dynamics_Process_SilentTail(benchmark::State& state) {
  // The limiter after a loud passage, fed silence: the envelope recovers
  // towards 1 and the delay lines hold zeros.
  const int64_t frames = state.range(0);
  const auto n = static_cast<uint32_t>(frames);
  vorni::Dynamics dynamics(200);
  std::vector<float> a = Noise(frames, 6, 5.0f);
  std::vector<float> b = Noise(frames, 7, 5.0f);
  dynamics.Process(a.data(), b.data(), n);
  std::vector<float> silence(static_cast<size_t>(frames), 0.0f);
  for (auto _ : state) {
    dynamics.Process(silence.data(), silence.data(), n);
    benchmark::DoNotOptimize(silence.data());
    benchmark::ClobberMemory();
  }
  Report(state, frames);
}
BENCHMARK(BM_Dynamics_Process_SilentTail)->Arg(512)->Arg(4096);

}  // namespace
