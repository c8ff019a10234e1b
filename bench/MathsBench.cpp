// ns per call of the engine's correctly rounded maths next to the C
// runtime's, on arguments from the ranges the engine uses.
// Pow is on the audio path (the gain computers raise a level ratio to a
// fixed power per sample); the others run when coefficients change.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/Maths.h"
#include "platform/maths/Accurate.h"

namespace {

// Must stay a power of two, because RunUnary and RunBinary wrap their index by masking with
// argumentCount - 1: 4095 + 1 = 4096, and 4096 & 4095 = 0. With 4000 the mask 3999 would turn
// index 32 into 0, so only the first 32 arguments would ever be used.
constexpr size_t argumentCount = 4096;  // fits in L1 with its results

// Values lie in [lo, hi). The seed is fixed, so a repeated run of the same build times the same
// arguments.
std::vector<double> Uniform(double lo, double hi, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> distribution(lo, hi);
  std::vector<double> values(argumentCount);
  for (double& v : values) v = distribution(engine);
  return values;
}

// The callable is a template parameter so that the compiler can inline the lambda into the timed
// loop. No result feeds the next call, so calls may overlap in the processor: the figure is
// throughput, not the latency of a dependent chain. The load and the index step are timed too,
// alike for both libraries.
template <typename Function>
void RunUnary(benchmark::State& state, const std::vector<double>& args, Function function) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(function(args[i]));
    i = (i + 1) & (argumentCount - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Pairs a[i] with b[i] under one index, so both tables need argumentCount entries; nothing here
// checks it.
template <typename Function>
void RunBinary(benchmark::State& state, const std::vector<double>& a, const std::vector<double>& b,
               Function function) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(function(a[i], b[i]));
    i = (i + 1) & (argumentCount - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Like the tables below, built on the first call and kept for the rest of the run. The benchmarks
// fetch it before their timed loop starts, so filling it is never measured, and both libraries get
// the same values.
const std::vector<double>& GainRatios() {
  static const std::vector<double> v = Uniform(1.0, 8.0, 1);
  return v;
}
const std::vector<double>& GainExponents() {
  static const std::vector<double> v = Uniform(-1.0, 0.0, 2);
  return v;
}
// Used with base 10, so results run from 1e-20 to 1e20.
const std::vector<double>& DecibelExponents() {
  static const std::vector<double> v = Uniform(-20.0, 20.0, 3);
  return v;
}
const std::vector<double>& GeneralBases() {
  static const std::vector<double> v = Uniform(0.0, 1e6, 4);
  return v;
}
// Keeps results normal and finite: e^700 is about 1e304 and e^-700 about 1e-304, short of double's
// overflow and subnormal limits.
const std::vector<double>& ExpArguments() {
  static const std::vector<double> v = Uniform(-700.0, 700.0, 5);
  return v;
}
// Ten radians is about 1.6 turns, so every quadrant occurs.
const std::vector<double>& Angles() {
  static const std::vector<double> v = Uniform(0.0, 10.0, 6);
  return v;
}
// Uniform on a linear scale, so about nine in ten values exceed 1e299 and the lower bound hardly
// matters. Reducing such angles takes far more bits of pi than a double holds.
const std::vector<double>& HugeAngles() {
  static const std::vector<double> v = Uniform(1e20, 1e300, 7);
  return v;
}
const std::vector<double>& Legs() {
  static const std::vector<double> v = Uniform(-1e6, 1e6, 8);
  return v;
}
// Same range as Legs, so the seed must differ: with an equal one both tables would be identical
// and every pair would have x == y.
const std::vector<double>& OtherLegs() {
  static const std::vector<double> v = Uniform(-1e6, 1e6, 9);
  return v;
}

void BM_Maths_Pow_GainComputer(benchmark::State& state) {
  RunBinary(state, GainRatios(), GainExponents(), [](double x, double y) { return vorni::Pow(x, y); });
}
void BM_CRuntime_Pow_GainComputer(benchmark::State& state) {
  RunBinary(state, GainRatios(), GainExponents(), [](double x, double y) { return std::pow(x, y); });
}
void BM_Maths_Pow_Decibels(benchmark::State& state) {
  RunUnary(state, DecibelExponents(), [](double y) { return vorni::Pow(10.0, y); });
}
void BM_CRuntime_Pow_Decibels(benchmark::State& state) {
  RunUnary(state, DecibelExponents(), [](double y) { return std::pow(10.0, y); });
}
void BM_Maths_Pow_General(benchmark::State& state) {
  RunBinary(state, GeneralBases(), GainExponents(), [](double x, double y) { return vorni::Pow(x, y); });
}
void BM_CRuntime_Pow_General(benchmark::State& state) {
  RunBinary(state, GeneralBases(), GainExponents(), [](double x, double y) { return std::pow(x, y); });
}

// The block form over a block of level ratios with one exponent, as the
// gain computer calls it; items are samples. The argument is the count per
// call: the whole table, or a few (the samples above the threshold in a
// short block), each call taking the next ones of the table.
void BM_Maths_PowBlock(benchmark::State& state) {
  const std::vector<double>& bases = GainRatios();
  std::vector<double> out(argumentCount);
  const auto count = static_cast<uint32_t>(state.range(0));
  size_t start = 0;
  for (auto _ : state) {
    // There is no bounds check on the first call, so count must not exceed argumentCount.
    vorni::PowBlock(bases.data() + start, -0.75, out.data() + start, count);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    // Moves on only if another full call fits, otherwise starts again. With count 13 the last
    // start is 4082, since 4082 + 26 = 4108 is past 4096; entry 4095 is then never used. With 4096
    // start stays 0.
    start = start + 2 * count <= argumentCount ? start + count : 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
}
void BM_CRuntime_PowBlock(benchmark::State& state) {
  const std::vector<double>& bases = GainRatios();
  std::vector<double> out(argumentCount);
  for (auto _ : state) {
    // One call per element over the whole table, so this compares with the 4096 case of
    // BM_Maths_PowBlock.
    for (size_t i = 0; i < argumentCount; ++i) out[i] = std::pow(bases[i], -0.75);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(argumentCount));
}

void BM_Maths_Exp(benchmark::State& state) {
  RunUnary(state, ExpArguments(), [](double x) { return vorni::Exp(x); });
}
void BM_CRuntime_Exp(benchmark::State& state) {
  RunUnary(state, ExpArguments(), [](double x) { return std::exp(x); });
}
void BM_Maths_Sin(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return vorni::Sin(x); });
}
void BM_CRuntime_Sin(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return std::sin(x); });
}
void BM_Maths_Cos(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return vorni::Cos(x); });
}
void BM_CRuntime_Cos(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return std::cos(x); });
}
void BM_Maths_Tan(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return vorni::Tan(x); });
}
void BM_CRuntime_Tan(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return std::tan(x); });
}
void BM_Maths_Sin_Huge(benchmark::State& state) {
  RunUnary(state, HugeAngles(), [](double x) { return vorni::Sin(x); });
}
void BM_CRuntime_Sin_Huge(benchmark::State& state) {
  RunUnary(state, HugeAngles(), [](double x) { return std::sin(x); });
}
void BM_Maths_Hypot(benchmark::State& state) {
  RunBinary(state, Legs(), OtherLegs(), [](double x, double y) { return vorni::Hypot(x, y); });
}
void BM_CRuntime_Hypot(benchmark::State& state) {
  RunBinary(state, Legs(), OtherLegs(), [](double x, double y) { return std::hypot(x, y); });
}

// The accurate paths on their own: what a hard case costs when the rounding
// test sends it there (rarely: about once in 2^14 calls or less).
void BM_Maths_Pow_AccuratePath(benchmark::State& state) {
  // Takes the same tables as BM_Maths_Pow_GainComputer but sends every pair down the accurate
  // path, so the two figures compare directly.
  RunBinary(state, GainRatios(), GainExponents(),
            [](double x, double y) { return vorni::maths::PowAccurate(x, y); });
}
void BM_Maths_Exp_AccuratePath(benchmark::State& state) {
  RunUnary(state, ExpArguments(), [](double x) { return vorni::maths::ExpAccurate(x); });
}
void BM_Maths_Sin_AccuratePath(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return vorni::maths::SinAccurate(x); });
}
void BM_Maths_Tan_AccuratePath(benchmark::State& state) {
  RunUnary(state, Angles(), [](double x) { return vorni::maths::TanAccurate(x); });
}

}  // namespace

BENCHMARK(BM_Maths_Pow_AccuratePath);
BENCHMARK(BM_Maths_Exp_AccuratePath);
BENCHMARK(BM_Maths_Sin_AccuratePath);
BENCHMARK(BM_Maths_Tan_AccuratePath);
BENCHMARK(BM_Maths_Pow_GainComputer);
BENCHMARK(BM_CRuntime_Pow_GainComputer);
BENCHMARK(BM_Maths_Pow_Decibels);
BENCHMARK(BM_CRuntime_Pow_Decibels);
BENCHMARK(BM_Maths_Pow_General);
BENCHMARK(BM_CRuntime_Pow_General);
// Items are samples, so the rates of the three sizes compare directly and show how the cost of a
// call weighs on short blocks.
BENCHMARK(BM_Maths_PowBlock)->Arg(4096)->Arg(13)->Arg(5);
BENCHMARK(BM_CRuntime_PowBlock);
BENCHMARK(BM_Maths_Exp);
BENCHMARK(BM_CRuntime_Exp);
BENCHMARK(BM_Maths_Sin);
BENCHMARK(BM_CRuntime_Sin);
BENCHMARK(BM_Maths_Cos);
BENCHMARK(BM_CRuntime_Cos);
BENCHMARK(BM_Maths_Tan);
BENCHMARK(BM_CRuntime_Tan);
BENCHMARK(BM_Maths_Sin_Huge);
BENCHMARK(BM_CRuntime_Sin_Huge);
BENCHMARK(BM_Maths_Hypot);
BENCHMARK(BM_CRuntime_Hypot);
