// The tool's loudness and peak meters beside libebur128, the meter they
// replaced, on the music of MusicInput.h as 44.1 kHz 16-bit stereo in
// blocks of 4096 frames (the tool's default block):
//
//   BM_Meter_Vorni/all          LoudnessMeter: integrated loudness, range,
//                               sample and true peak (what a report shows)
//   BM_Meter_Libebur128/all     libebur128 for the same figures (its
//                               histogram mode, its 4x true peak)
//   BM_Meter_Vorni/integrated   the integrated loudness alone (levelling's
//                               first pass)
//   BM_Meter_Libebur128/integrated
//   BM_Meter_VorniSilentTail    every figure on a second of music and five
//                               of digital silence: the K-weighting ringing
//                               down must not stall on subnormal numbers
//
// ns/frame is per stereo frame on one thread.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cstdint>
#include <vector>

#include "Loudness.h"
#include "MusicInput.h"

namespace {

using vorni::cli::LoudnessMeter;
using vorni::cli::SampleLayout;

constexpr std::uint32_t rate = 44100;
constexpr std::size_t block = 4096, loopFrames = 64 * block;

std::vector<std::int16_t> MusicLoop() {
  vorni::bench::MusicInput music(loopFrames);
  std::vector<std::int16_t> x(2 * loopFrames);
  music.NextInterleaved(reinterpret_cast<unsigned char*>(x.data()), loopFrames, 2);
  return x;
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(block));
  state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * block,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * block / rate, benchmark::Counter::kIsRate);
}

void RunVorni(benchmark::State& state, LoudnessMeter::Scope scope, const std::vector<std::int16_t>& input) {
  LoudnessMeter meter(2, rate, scope);
  std::size_t position = 0;
  const std::size_t frames = input.size() / 2;
  for (auto _ : state) {
    meter.Add(reinterpret_cast<const std::uint8_t*>(input.data() + 2 * position), SampleLayout{false, 16}, block);
    position = (position + block) % frames;
  }
  benchmark::DoNotOptimize(meter.Result());
  Report(state);
}

void BM_Meter_Vorni(benchmark::State& state, LoudnessMeter::Scope scope) { RunVorni(state, scope, MusicLoop()); }

void BM_Meter_Libebur128(benchmark::State& state, LoudnessMeter::Scope scope) {
  const std::vector<std::int16_t> input = MusicLoop();
  const int mode = scope == LoudnessMeter::Scope::all
                       ? EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM
                       : EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM;
  ebur128_state* meter = ebur128_init(2, rate, mode);
  std::size_t position = 0;
  for (auto _ : state) {
    ebur128_add_frames_short(meter, input.data() + 2 * position, block);
    position = (position + block) % loopFrames;
  }
  double figure = 0.0;
  ebur128_loudness_global(meter, &figure);
  benchmark::DoNotOptimize(figure);
  ebur128_destroy(&meter);
  Report(state);
}

void BM_Meter_VorniSilentTail(benchmark::State& state) {
  std::vector<std::int16_t> input = MusicLoop();
  const std::size_t music = rate;  // a second, then silence to six
  input.resize(2 * 6 * rate / block * block, 0);
  std::fill(input.begin() + 2 * music, input.end(), std::int16_t{0});
  RunVorni(state, LoudnessMeter::Scope::all, input);
}

BENCHMARK_CAPTURE(BM_Meter_Vorni, all, LoudnessMeter::Scope::all);
BENCHMARK_CAPTURE(BM_Meter_Libebur128, all, LoudnessMeter::Scope::all);
BENCHMARK_CAPTURE(BM_Meter_Vorni, integrated, LoudnessMeter::Scope::integrated);
BENCHMARK_CAPTURE(BM_Meter_Libebur128, integrated, LoudnessMeter::Scope::integrated);
BENCHMARK(BM_Meter_VorniSilentTail);

}  // namespace
