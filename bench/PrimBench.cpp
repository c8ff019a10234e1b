// Speed of the primitives the chain calls on every block, at a small, a
// typical and a large block length. Items are samples; "xRealtime" is how
// many seconds of one 44.1 kHz channel one second of work gets through.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "dsp/primitives/Prim.h"

namespace vorni {
namespace {

constexpr double channelRateHz = 44100.0;

// Aligned storage from the kit allocator, as the engine's buffers have.
template <class T>
class Block {
 public:
  explicit Block(int32_t n) : data(Allocate(n)), length(n) {}
  ~Block() { PrimFree(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  T* Data() { return data; }
  T& operator[](int32_t i) { return data[i]; }
  int32_t Length() const { return length; }

 private:
  static T* Allocate(int32_t n) {
    if constexpr (sizeof(T) == sizeof(float)) return PrimAlloc32f(n);
    else return PrimAlloc64f(n);
  }
  T* data;
  int32_t length;
};

// Deterministic audio-like input: a cheap LCG noise in [-0.5, 0.5).
template <class T>
void FillNoise(Block<T>& block) {
  uint32_t seed = 12345u;
  for (int32_t i = 0; i < block.Length(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    block[i] = static_cast<T>(static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  }
}

void Report(benchmark::State& state, int32_t n) {
  const auto samples = static_cast<int64_t>(state.iterations()) * n;
  state.SetItemsProcessed(samples);
  state.counters["xRealtime"] =
      benchmark::Counter(static_cast<double>(samples) / channelRateHz, benchmark::Counter::kIsRate);
}

void BM_Prim_AddC32f(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Block<float> src(n);
  Block<float> dst(n);
  FillNoise(src);
  for (auto _ : state) {
    PrimAddC32f(static_cast<uint32_t>(n), src.Data(), 0.25f, dst.Data());
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  Report(state, n);
}
BENCHMARK(BM_Prim_AddC32f)->Arg(64)->Arg(512)->Arg(4096);

void BM_Prim_MulC32fInPlace(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Block<float> x(n);
  FillNoise(x);
  // Alternating factors whose product is one keep the data in range.
  float c = 0.5f;
  for (auto _ : state) {
    PrimMulC32fInPlace(static_cast<uint32_t>(n), x.Data(), c);
    c = c == 0.5f ? 2.0f : 0.5f;
    benchmark::DoNotOptimize(x.Data());
    benchmark::ClobberMemory();
  }
  Report(state, n);
}
BENCHMARK(BM_Prim_MulC32fInPlace)->Arg(64)->Arg(512)->Arg(4096);

void BM_Prim_Convert32fTo64f(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Block<float> src(n);
  Block<double> dst(n);
  FillNoise(src);
  for (auto _ : state) {
    PrimConvert32fTo64f(static_cast<uint32_t>(n), src.Data(), dst.Data());
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  Report(state, n);
}
BENCHMARK(BM_Prim_Convert32fTo64f)->Arg(64)->Arg(512)->Arg(4096);

void BM_Prim_Convert64fTo32f(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  Block<double> src(n);
  Block<float> dst(n);
  FillNoise(src);
  for (auto _ : state) {
    PrimConvert64fTo32f(static_cast<uint32_t>(n), src.Data(), dst.Data());
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  Report(state, n);
}
BENCHMARK(BM_Prim_Convert64fTo32f)->Arg(64)->Arg(512)->Arg(4096);

// Three peaking-style sections, the shape of the equaliser's and the
// crossover's cascades. With `silent` the input is one impulse and then
// zeros, so the delay lines decay towards subnormal values: a slow case on
// processors that take a microcode path for them.
void IirCascade(benchmark::State& state, bool silent) {
  const auto n = static_cast<int32_t>(state.range(0));
  const double taps[] = {
      1.0120, -1.9430, 0.9350, 1.0, -1.9430, 0.9470,
      1.0310, -1.6900, 0.7100, 1.0, -1.6900, 0.7410,
      0.9800, -1.2100, 0.5100, 1.0, -1.2100, 0.4900,
  };
  PrimIirState* iir = nullptr;
  if (PrimIirInitBiquad(&iir, taps, 3, nullptr) != primOk) {
    state.SkipWithError("no IIR state");
    return;
  }
  Block<double> src(n);
  Block<double> dst(n);
  if (silent) {
    for (int32_t i = 0; i < n; ++i) src[i] = 0.0;
    src[0] = 1.0;
    PrimIir64f(n, src.Data(), dst.Data(), iir);
    src[0] = 0.0;
  } else {
    FillNoise(src);
  }
  for (auto _ : state) {
    PrimIir64f(n, src.Data(), dst.Data(), iir);
    benchmark::DoNotOptimize(dst.Data());
    benchmark::ClobberMemory();
  }
  Report(state, n);
  PrimIirFree(iir);
}

void BM_Prim_Iir64fCascade(benchmark::State& state) { IirCascade(state, false); }
BENCHMARK(BM_Prim_Iir64fCascade)->Arg(64)->Arg(512)->Arg(4096);

void BM_Prim_Iir64fCascadeSilentTail(benchmark::State& state) { IirCascade(state, true); }
BENCHMARK(BM_Prim_Iir64fCascadeSilentTail)->Arg(64)->Arg(512)->Arg(4096);

// A chain of single sections through float for two channels, as the
// equaliser runs its active bands: arguments the number of sections (the
// three above in turn) and the block length. Items are samples of both
// channels.
void BM_Prim_Iir32fChainPair(benchmark::State& state) {
  const auto sections = static_cast<int32_t>(state.range(0));
  const auto n = static_cast<int32_t>(state.range(1));
  const double taps[3][6] = {
      {1.0120, -1.9430, 0.9350, 1.0, -1.9430, 0.9470},
      {1.0310, -1.6900, 0.7100, 1.0, -1.6900, 0.7410},
      {0.9800, -1.2100, 0.5100, 1.0, -1.2100, 0.4900},
  };
  constexpr int32_t most = 10;
  PrimIirState* states[2][most] = {};
  bool made = sections <= most;
  for (int32_t c = 0; c < 2; ++c)
    for (int32_t k = 0; k < sections && made; ++k)
      made = PrimIirInitBiquad(&states[c][k], taps[k % 3], 1, nullptr) == primOk;
  Block<float> src0(n), src1(n), dst0(n), dst1(n);
  FillNoise(src0);
  FillNoise(src1);
  for (auto _ : state) {
    if (!made) break;
    PrimIir32fChainPair(n, src0.Data(), dst0.Data(), src1.Data(), dst1.Data(), states[0], states[1], sections);
    benchmark::DoNotOptimize(dst0.Data());
    benchmark::DoNotOptimize(dst1.Data());
    benchmark::ClobberMemory();
  }
  if (!made) state.SkipWithError("no IIR states");
  Report(state, 2 * n);
  for (auto& channel : states)
    for (PrimIirState* st : channel) PrimIirFree(st);
}
BENCHMARK(BM_Prim_Iir32fChainPair)->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {64, 4096}});

}  // namespace
}  // namespace vorni
