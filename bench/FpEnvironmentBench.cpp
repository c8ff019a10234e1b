// What the floating-point environment guard adds to every exported call:
// the guard on its own, and a getter through the shared library, which is
// little more than the guard and a load.
#include <benchmark/benchmark.h>

#include "platform/FpEnvironment.h"
#include "vorni/vorni.h"

namespace {

void BM_FpEnvironmentGuard(benchmark::State& state) {
  for (auto _ : state) {
    const vorni::FpEnvironmentGuard environment;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FpEnvironmentGuard);

void BM_Exports_GetBassBoost(benchmark::State& state) {
  VORNI_Handle handle = VORNI_Init(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(VORNI_GetBassBoost(handle));
  VORNI_Destroy(handle);
}
BENCHMARK(BM_Exports_GetBassBoost);

}  // namespace
