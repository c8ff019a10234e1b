// run() of the LV2 plug-in, loaded as a host loads it, next to the library's
// own VORNI_Process on the same float frames: the difference is the
// plug-in's interleaving, its bypass delay line and its control checks.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <lv2/core/lv2.h>

#include "vorni/vorni.h"

namespace {

constexpr uint32_t rate = 44100;

// A sine of peak 0.5, where step is the phase advance in radians per sample.
std::vector<float> Tone(std::size_t samples, double step) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = static_cast<float>(0.5 * std::sin(step * static_cast<double>(i)));
  return v;
}

// The rate flag divides total frames by elapsed time and the invert flag turns that over, giving
// time per frame: 1,000,000 frames in 0.01 s come out as 10 ns.
void SetFrameCounters(benchmark::State& state, uint32_t frames) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
  state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Lv2Plugin_Run(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  void* library = dlopen(VORNI_BENCH_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
  // A failure at any stage carries a null on to the next, so the single check on plugin covers
  // them all.
  auto entry = library != nullptr ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"))
                                  : nullptr;
  const LV2_Descriptor* d = entry != nullptr ? entry(0) : nullptr;
  // With no feature list the plug-in falls back to chunks of 1024 frames, so blocks of 64 and 512
  // each take one engine call.
  LV2_Handle plugin = d != nullptr ? d->instantiate(d, rate, "", nullptr) : nullptr;
  if (plugin == nullptr) {
    state.SkipWithError("cannot load the LV2 plug-in");
    return;
  }
  // The engine's defaults, as a host reads them from the bundle.
  float controls[15] = {0.5f, 0.3f, 0.75f, 0.4f, 0.2f};
  float enabled = 1.0f, latency = 0.0f;
  std::vector<float> inL = Tone(frames, 0.001), inR = Tone(frames, 0.0013), outL(frames), outR(frames);
  d->connect_port(plugin, 0, inL.data());
  d->connect_port(plugin, 1, inR.data());
  d->connect_port(plugin, 2, outL.data());
  d->connect_port(plugin, 3, outR.data());
  // Ports 4 to 18 are the five controls and then the ten bands, whose entries the short
  // initialiser left at 0 dB.
  for (uint32_t i = 0; i < 15; ++i) d->connect_port(plugin, 4 + i, &controls[i]);
  d->connect_port(plugin, 19, &enabled);
  d->connect_port(plugin, 20, &latency);
  d->activate(plugin);
  for (auto _ : state) {
    d->run(plugin, frames);
    // Makes the compiler treat the output as read, so that the work is not optimised away.
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, frames);
  // The plug-in must go before its library does, as the code of cleanup lives in it.
  d->cleanup(plugin);
  dlclose(library);
}

void BM_Library_Process_Float32Stereo(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  VORNI_Handle engine = VORNI_Init(nullptr);
  std::vector<float> buffer = Tone(2 * static_cast<std::size_t>(frames), 0.001);
  // The engine takes a byte count: 64 stereo frames are 128 floats, or 512 bytes.
  const auto bytes = static_cast<uint32_t>(buffer.size() * sizeof(float));
  for (auto _ : state) {
    VORNI_Process(engine, buffer.data(), bytes, rate, 2, 1, 32);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, frames);
  VORNI_Destroy(engine);
}

BENCHMARK(BM_Lv2Plugin_Run)->Arg(64)->Arg(512);
BENCHMARK(BM_Library_Process_Float32Stereo)->Arg(64)->Arg(512);

}  // namespace
