// The IIR kernels: the schedules that run the steps of IirStep.h over a
// block, one filter at a time, two channels side by side in the lanes of a
// vector when their taps agree, and a chain of sections on a diagonal (in
// AVX registers, two sections to a register, where the CPU has them and
// the chain is long enough).
#include <cstddef>

#include "dsp/primitives/IirLanes.h"
#include "dsp/primitives/IirState.h"
#include "dsp/primitives/IirStep.h"
#include "dsp/primitives/Prim.h"
#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/Vectors.h"

#if defined(VORNI_AVX_CODE)
#include <immintrin.h>
#endif

namespace vorni {

using iir::CheckPair;
using iir::DirectFormStep;
using iir::IsState;
using iir::LoadPair;
using iir::SameTaps;
using iir::SectionStep;
using iir::SectionTaps;
using iir::SectionTapsAt;
using iir::StoreDelayPairs;
using iir::StorePair;

namespace {

// One second-order section over a block, the delay values in locals for
// the whole block.
void RunSection(int32_t len, const double* src, double* dst, const double* b, const double* a,
                double* d) noexcept {
  const SectionTaps<double> taps = SectionTapsAt(b, a);
  double d0 = d[0], d1 = d[1];
  for (int32_t i = 0; i < len; ++i) dst[i] = SectionStep(taps, src[i], d0, d1);
  d[0] = d0;
  d[1] = d1;
}

void RunDirectForm(int32_t len, const double* src, double* dst, const double* b, const double* a,
                   double* d, int32_t n) noexcept {
  for (int32_t i = 0; i < len; ++i) dst[i] = n == 0 ? b[0] * src[i] : DirectFormStep(b, a, d, n, src[i]);
}

}  // namespace

VORNI_DISPATCH
PrimStatus PrimIir64f(int32_t len, const double* src, double* dst, PrimIirState* state) noexcept {
  if (src == nullptr || dst == nullptr || state == nullptr) return primNullPointer;
  if (len < 1) return primBadLength;
  if (!IsState(state)) return primNotIirState;
  if (state->cascade) {
    // Section j reads what section j - 1 wrote into dst; the first reads src.
    const double* in = src;
    for (int32_t j = 0; j < state->sections; ++j) {
      RunSection(len, in, dst, state->b + 3 * j, state->a + 2 * j, state->delay + 2 * j);
      in = dst;
    }
  } else {
    RunDirectForm(len, src, dst, state->b, state->a, state->delay, state->order);
  }
  return primOk;
}

namespace {

using iir::LaneShape;
using iir::LaneShapeOf;
using iir::maxLaneOrder;

// Cascades of up to this many sections run two channels side by side in
// one pass; a longer one would pass its signal on through the float
// output between sections.
constexpr int32_t maxPairSections = 2;

// M second-order sections for two channels, lanes (left, right) of a
// vector: each section's taps, the same in both lanes and held widened so
// that the products take them from memory without a shuffle when the
// registers run out, and its delay line. The schedules below arrange
// their steps: a cascade, every section on the same sample, or a chain on
// the diagonal. A local object whose address never escapes, so that its
// fields stay in registers.
template <int32_t M>
struct SectionLanes {
  static constexpr auto size = static_cast<std::size_t>(M);
  SectionTaps<F64x2> taps[size];
  F64x2 d0[size], d1[size];

  // Section k: taps b0 b1 b2 at b, a1 a2 at a, the delay line of each
  // channel at delay0 and delay1.
  void Load(int32_t k, const double* b, const double* a, const double* delay0, const double* delay1) noexcept {
    taps[k] = SectionTapsAt<F64x2>(b, a);
    d0[k] = LoadPair(delay0, delay1, 0);
    d1[k] = LoadPair(delay0, delay1, 1);
  }

  F64x2 Step(int32_t k, F64x2 x) noexcept { return SectionStep(taps[k], x, d0[k], d1[k]); }

  void Save(int32_t k, double* delay0, double* delay1) const noexcept {
    const F64x2 d[2] = {d0[k], d1[k]};
    StoreDelayPairs(d, 2, delay0, delay1);
  }
};

// A cascade of S (1 or 2) sections of one state for two channels, sample
// by sample: section 1 takes section 0's output of the same sample. Run
// one after the other over the block, each section waits on its own
// recurrence alone; interleaved, the two recurrences overlap.
template <int32_t S>
struct CascadeLanes : SectionLanes<S> {
  CascadeLanes(const double* b, const double* a, const double* delay0, const double* delay1) noexcept {
    for (int32_t j = 0; j < S; ++j) this->Load(j, b + 3 * j, a + 2 * j, delay0 + 2 * j, delay1 + 2 * j);
  }

  F64x2 Step(F64x2 x) noexcept {
    for (int32_t j = 0; j < S; ++j) x = SectionLanes<S>::Step(j, x);
    return x;
  }

  void Save(double* delay0, double* delay1) const noexcept {
    for (int32_t j = 0; j < S; ++j) SectionLanes<S>::Save(j, delay0 + 2 * j, delay1 + 2 * j);
  }
};

template <int32_t S, class Sample>
void RunCascadePair(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0, Sample* dst1,
                    const double* b, const double* a, double* delay0, double* delay1) noexcept {
  CascadeLanes<S> cascade(b, a, delay0, delay1);
  for (int32_t i = 0; i < len; ++i) StorePair(dst0, dst1, i, cascade.Step(LoadPair(src0, src1, i)));
  cascade.Save(delay0, delay1);
}

// A direct form of order N for two channels, its delay line a local array
// that stays in registers (N a constant), or of order n (N = 0), the
// array then in memory.
template <int32_t N, class Sample>
void RunDirectFormPair(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0, Sample* dst1,
                       const double* b, const double* a, double* delay0, double* delay1, int32_t n) noexcept {
  const int32_t order = N > 0 ? N : n;
  F64x2 d[static_cast<std::size_t>(N > 0 ? N : maxLaneOrder)];
  for (int32_t k = 0; k < order; ++k) d[k] = LoadPair(delay0, delay1, k);
  for (int32_t i = 0; i < len; ++i)
    StorePair(dst0, dst1, i, DirectFormStep(b, a, d, order, LoadPair(src0, src1, i)));
  StoreDelayPairs(d, order, delay0, delay1);
}

// The two-channel kernel for a state of `order` 1 to maxLaneOrder or a
// cascade of 1 or 2 sections; order 4 (a band-pass of two sections
// multiplied out) with its delay line in registers.
template <class Sample>
void RunPair(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0, Sample* dst1,
             const PrimIirState* s0, const PrimIirState* s1) noexcept {
  if (s0->cascade && s0->sections == 2)
    RunCascadePair<2>(len, src0, src1, dst0, dst1, s0->b, s0->a, s0->delay, s1->delay);
  else if (s0->cascade)
    RunCascadePair<1>(len, src0, src1, dst0, dst1, s0->b, s0->a, s0->delay, s1->delay);
  else if (s0->order == 4)
    RunDirectFormPair<4>(len, src0, src1, dst0, dst1, s0->b, s0->a, s0->delay, s1->delay, 4);
  else
    RunDirectFormPair<0>(len, src0, src1, dst0, dst1, s0->b, s0->a, s0->delay, s1->delay, s0->order);
}

}  // namespace

VORNI_DISPATCH
PrimStatus PrimIir64fPair(int32_t len, const double* src0, double* dst0, PrimIirState* state0,
                          const double* src1, double* dst1, PrimIirState* state1) noexcept {
  const PrimStatus checked = CheckPair(len, src0, dst0, state0, src1, dst1, state1);
  if (checked != primOk) return checked;
  const LaneShape shape = LaneShapeOf(state0, state1);
  if (shape.kind == LaneShape::none) {
    PrimIir64f(len, src0, dst0, state0);
    PrimIir64f(len, src1, dst1, state1);
    return primOk;
  }
  if (shape.kind == LaneShape::cascade && shape.size > maxPairSections) {
    const double* in0 = src0;
    const double* in1 = src1;
    for (int32_t j = 0; j < state0->sections; ++j) {
      RunCascadePair<1>(len, in0, in1, dst0, dst1, state0->b + 3 * j, state0->a + 2 * j, state0->delay + 2 * j,
                        state1->delay + 2 * j);
      in0 = dst0;
      in1 = dst1;
    }
    return primOk;
  }
  RunPair(len, src0, src1, dst0, dst1, state0, state1);
  return primOk;
}

VORNI_DISPATCH
PrimStatus PrimIir32fPair(int32_t len, const float* src0, float* dst0, PrimIirState* state0,
                          const float* src1, float* dst1, PrimIirState* state1) noexcept {
  const PrimStatus checked = CheckPair(len, src0, dst0, state0, src1, dst1, state1);
  if (checked != primOk) return checked;
  const LaneShape shape = LaneShapeOf(state0, state1);
  if (shape.kind == LaneShape::none || (shape.kind == LaneShape::cascade && shape.size > maxPairSections))
    return primBadOrder;
  RunPair(len, src0, src1, dst0, dst1, state0, state1);
  return primOk;
}

VORNI_DISPATCH
PrimStatus PrimIir32fTwoPairs(int32_t len, const float* src0, const float* src1, float* dstA0,
                             PrimIirState* stateA0, float* dstA1, PrimIirState* stateA1, float* dstB0,
                             PrimIirState* stateB0, float* dstB1, PrimIirState* stateB1) noexcept {
  PrimStatus checked = CheckPair(len, src0, dstA0, stateA0, src1, dstA1, stateA1);
  if (checked == primOk) checked = CheckPair(len, src0, dstB0, stateB0, src1, dstB1, stateB1);
  if (checked != primOk) return checked;
  const auto twoSections = [](const PrimIirState* s0, const PrimIirState* s1) {
    return LaneShapeOf(s0, s1).Is(LaneShape::cascade, 2);
  };
  const bool distinct = stateA0 != stateB0 && stateA0 != stateB1 && stateA1 != stateB0 && stateA1 != stateB1;
  if (!distinct || !twoSections(stateA0, stateA1) || !twoSections(stateB0, stateB1)) return primBadOrder;
  // Two cascades on the same input: four recurrences in flight instead of
  // two.
  CascadeLanes<2> first(stateA0->b, stateA0->a, stateA0->delay, stateA1->delay);
  CascadeLanes<2> second(stateB0->b, stateB0->a, stateB0->delay, stateB1->delay);
  for (int32_t i = 0; i < len; ++i) {
    const F64x2 x = LoadPair(src0, src1, i);
    const F64x2 yA = first.Step(x);
    const F64x2 yB = second.Step(x);
    StorePair(dstA0, dstA1, i, yA);
    StorePair(dstB0, dstB1, i, yB);
  }
  first.Save(stateA0->delay, stateA1->delay);
  second.Save(stateB0->delay, stateB1->delay);
  return primOk;
}

namespace {

// Up to this many single sections run in one diagonal pass; a longer chain
// runs in groups, each group's output rounded to float as between any two
// sections of the chain.
constexpr int32_t maxDiagonalSections = 10;

// A chain of M single sections through float for two channels, on the
// diagonal: at step t section k works on sample t - lag k, taking what
// section k - 1 made of that sample lag steps earlier. Run band after band, or
// sample after sample, every section waits on the one below it; on the
// diagonal the M sections of one step are independent, so their
// recurrences overlap. A value passes to the next section rounded to float
// with StorePair's clamp, exactly as through a float block. The skew fills
// and drains inside each call, so the call boundaries change nothing; only
// the delay lines carry over. While it drains, a section stores its delay
// line at the step that takes the block's last sample; where two sections
// share a register (DiagonalQuads) both run on after that, and what they
// make is never read.
enum class StepKind : int32_t {
  inner,  // every section on a sample of the block
  fill,   // the skew filling in a block at least as long: only the sections whose sample is not before it
  edge,   // only the sections whose sample lies in the block
  drain,  // past the block's last sample: those that still have one (quads: all, section 0 on zeros)
};

template <int32_t M>
struct DiagonalLanes : SectionLanes<M> {
  static constexpr int32_t lag = 1;  // steps from a section to the next on one sample
  static constexpr bool fills = false;  // no step of its own while the skew fills a long block
  F64x2 in[SectionLanes<M>::size];  // section k's next input; for k > 0, section k - 1's last output, rounded

  DiagonalLanes(PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
    for (int32_t k = 0; k < M; ++k) {
      this->Load(k, states0[k]->b, states0[k]->a, states0[k]->delay, states1[k]->delay);
      in[k] = F64x2{0.0, 0.0};
    }
  }

  // Step t. Sections go from the top down, so that each takes its input
  // before the section below replaces it; sample t is read before sample
  // t - lag (M - 1) is written, so the arrays may coincide.
  template <StepKind kind>
  void Step(int32_t t, int32_t len, const float* src0, const float* src1, float* dst0, float* dst1,
            PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
#pragma GCC unroll 16
    for (int32_t k = M - 1; k >= 0; --k) {
      if (kind == StepKind::edge && (t - k < 0 || t - k >= len)) continue;
      if (kind == StepKind::drain && t - k >= len) continue;
      const F64x2 x = k > 0 ? in[k] : kind == StepKind::drain ? F64x2{0.0, 0.0} : LoadPair(src0, src1, t);
      const F64x2 y = SectionLanes<M>::Step(k, x);
      if (k < M - 1)
        in[k + 1] = iir::RoundToFloat(y);
      else if (kind != StepKind::drain || t - k >= 0)
        StorePair(dst0, dst1, t - k, y);
      if (kind == StepKind::drain && t - k == len - 1) SaveSection(k, states0, states1);
    }
  }

  void SaveSection(int32_t k, PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    SectionLanes<M>::Save(k, states0[k]->delay, states1[k]->delay);
  }

  void Save(PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    for (int32_t k = 0; k < M; ++k) SaveSection(k, states0, states1);
  }
};

#if defined(VORNI_AVX_CODE)
// DiagonalLanes with two sections in the four lanes of one register, the
// chain folded in two: register q holds lanes (left, right) of section q,
// then of section q + quads. Section q + 1 takes section q's output from
// the same lanes of the next register, so only the fold, section
// quads - 1 to section quads, moves across the halves of a register. The
// skew is two steps a section: at step t section k works on sample
// t - 2k, taking what section k - 1 made of it two steps earlier, so that
// each output has two steps to pass through its rounding to float before
// the next section needs it. An odd chain gets a last section of zero
// taps whose output nobody reads. While the skew fills, a section whose
// sample lies outside the block keeps its delay line through a lane
// select; in a block at least as long as the skew, the upper section of
// a register runs on what the sections below make before the block
// instead, and takes its delay line afresh from its state at its first
// sample.
template <int32_t M>
struct DiagonalQuads {
  static constexpr int32_t lag = 2;
  static constexpr bool fills = true;
  static constexpr int32_t quads = (M + 1) / 2;
  static constexpr auto size = static_cast<std::size_t>(quads);
  // The register whose upper lanes hold the last section.
  static constexpr int32_t lastQuad = M - 1 - quads;
  SectionTaps<F64x4> taps[size];
  F64x4 d0[size], d1[size];
  // What register q made at the last two steps, rounded to float, in the
  // slot of the step's parity: the inputs of the next register two steps
  // on. In memory, not registers, which the delay lines need more: a
  // value waits there two steps.
  F32x4 made[2][size];

  VORNI_AVX DiagonalQuads(PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
    for (int32_t q = 0; q < quads; ++q) {
      const int32_t high = q + quads;
      const bool zero = high >= M;  // the zero section reads any state
      // the zero section's taps and delay values
      static constexpr double zeros[3] = {};
      const PrimIirState* lo = states0[q];
      const PrimIirState* hi = states0[zero ? q : high];
      taps[q] = iir::SectionTapsInHalves(lo->b, lo->a, zero ? zeros : hi->b, zero ? zeros : hi->a);
      const auto delays = [&](int32_t i) noexcept VORNI_AVX {
        return iir::HalvesAt(states0[q]->delay, states1[q]->delay, zero ? zeros : states0[high]->delay,
                             zero ? zeros : states1[high]->delay, i);
      };
      d0[q] = delays(0);
      d1[q] = delays(1);
      made[0][q] = F32x4{0.0f, 0.0f, 0.0f, 0.0f};
      made[1][q] = made[0][q];
    }
  }

  // Lanes of register q whose sections have their sample t - 2k in the block.
  VORNI_AVX static F64x4 Live(int32_t t, int32_t len, int32_t q) noexcept {
    const auto live = [=](int32_t k) noexcept VORNI_AVX {
      return t - lag * k >= 0 && t - lag * k < len ? -1.0 : 0.0;
    };
    return iir::Halves(live(q), live(q + quads));
  }

  // Whether neither section of register q has its sample t - 2k in the block.
  VORNI_AVX static bool Idle(int32_t t, int32_t len, int32_t q) noexcept {
    const int32_t low = t - lag * q, high = low - lag * quads;
    return (low < 0 || low >= len) && (high < 0 || high >= len);
  }

  template <StepKind kind>
  VORNI_AVX void Step(int32_t t, int32_t len, const float* src0, const float* src1, float* dst0, float* dst1,
                      PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
    constexpr bool edge = kind == StepKind::edge;
    constexpr bool fill = kind == StepKind::fill;
    const bool fresh = kind == StepKind::inner || fill || (edge && t < len);
    const F64x2 x0 = fresh ? LoadPair(src0, src1, t) : F64x2{0.0, 0.0};
    // Section k takes what section k - 1 made two steps ago: register q
    // the whole of register q - 1's output, register 0 above its fresh
    // sample the lower half of the last register's. Each register reads
    // its slot before the register below replaces it.
    F32x4* slot = made[t & 1];
    const F64x4 first = _mm256_insertf128_pd(_mm256_castpd128_pd256(x0), _mm_cvtps_pd(slot[quads - 1]), 1);
#pragma GCC unroll 8
    for (int32_t q = quads - 1; q >= 0; --q) {
      // A register with neither sample in the block, while the skew fills
      // or drains, would keep its delay lines and make what no section
      // reads (the sections it feeds then have no sample either): it
      // passes zeros on instead.
      if (kind != StepKind::inner && Idle(t, len, q)) {
        slot[q] = F32x4{0.0f, 0.0f, 0.0f, 0.0f};
        continue;
      }
      const F64x4 x = q > 0 ? _mm256_cvtps_pd(slot[q - 1]) : first;
      F64x4 e0 = d0[q], e1 = d1[q];
      const F64x4 y = SectionStep(taps[q], x, e0, e1);
      if (edge) {
        const F64x4 live = Live(t, len, q);
        d0[q] = _mm256_blendv_pd(d0[q], e0, live);
        d1[q] = _mm256_blendv_pd(d1[q], e1, live);
      } else {
        d0[q] = e0;
        d1[q] = e1;
      }
      // While the skew fills, register q's lower section waits (the
      // register idle), then its upper section runs on ahead of its first
      // sample, and takes its delay line afresh just before it.
      if (fill && q + quads < M && t + 1 == lag * (q + quads)) {
        const int32_t k = q + quads;
        d0[q] = _mm256_insertf128_pd(d0[q], LoadPair(states0[k]->delay, states1[k]->delay, 0), 1);
        d1[q] = _mm256_insertf128_pd(d1[q], LoadPair(states0[k]->delay, states1[k]->delay, 1), 1);
      }
      const F32x4 rounded = iir::NarrowToFloat(y);
      slot[q] = rounded;
      const int32_t last = t - lag * (M - 1);  // the sample the last section takes
      if (q == lastQuad && (kind == StepKind::inner || (last >= 0 && last < len))) {
        dst0[last] = rounded[2];
        dst1[last] = rounded[3];
      }
      if (kind == StepKind::drain) {
        if (t - lag * q == len - 1) SaveSection(q, states0, states1);
        if (q + quads < M && t - lag * (q + quads) == len - 1) SaveSection(q + quads, states0, states1);
      }
    }
  }

  VORNI_AVX void SaveSection(int32_t k, PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    const auto q = static_cast<std::size_t>(k % quads);
    const int32_t lane = 2 * (k / quads);
    states0[k]->delay[0] = d0[q][lane];
    states1[k]->delay[0] = d0[q][lane + 1];
    states0[k]->delay[1] = d1[q][lane];
    states1[k]->delay[1] = d1[q][lane + 1];
  }

  VORNI_AVX void Save(PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    for (int32_t k = 0; k < M; ++k) SaveSection(k, states0, states1);
  }
};

#endif

template <template <int32_t> class Diagonal, int32_t M>
void RunDiagonalPair(int32_t len, const float* src0, const float* src1, float* dst0, float* dst1,
                     PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
  Diagonal<M> chain(states0, states1);
  constexpr int32_t skew = Diagonal<M>::lag * (M - 1);  // steps from the first section to the last
  int32_t t = 0;
  if (Diagonal<M>::fills && len >= skew)
    for (; t < skew; ++t) chain.template Step<StepKind::fill>(t, len, src0, src1, dst0, dst1, states0, states1);
  else
    for (; t < skew; ++t) chain.template Step<StepKind::edge>(t, len, src0, src1, dst0, dst1, states0, states1);
  for (; t < len; ++t) chain.template Step<StepKind::inner>(t, len, src0, src1, dst0, dst1, states0, states1);
  // Every section that has taken the block's last sample (more than section
  // 0 when the block is shorter than the skew) stores its delay line now;
  // the others store theirs again as they take it.
  chain.Save(states0, states1);
  for (; t < len + skew; ++t)
    chain.template Step<StepKind::drain>(t, len, src0, src1, dst0, dst1, states0, states1);
}

// One group of `count` sections, First to M of them. Direct calls, not a
// table of pointers: the dispatched caller's clones inline them, each for
// its own target.
template <template <int32_t> class Diagonal, int32_t First, int32_t M = maxDiagonalSections>
void RunDiagonalGroupPair(int32_t len, const float* src0, const float* src1, float* dst0, float* dst1,
                          PrimIirState* const* states0, PrimIirState* const* states1, int32_t count) noexcept {
  if constexpr (M > First)
    if (count < M)
      return RunDiagonalGroupPair<Diagonal, First, M - 1>(len, src0, src1, dst0, dst1, states0, states1, count);
  RunDiagonalPair<Diagonal, M>(len, src0, src1, dst0, dst1, states0, states1);
}

#if defined(VORNI_AVX_CODE)
// Sections from which a group runs in AVX registers where the CPU has
// them (vorni_prim_bench BM_Prim_Iir32fChainPair, ns a frame): at 4096
// frames the quads take 3.7 for 3 or 4 sections, 4.1 for 5 or 6, 4.7 for 7
// or 8 and 5.6 for 10, the SSE2 lanes 1.9 for one section, 2.5 for two,
// 3.8 for 3, 4.9 for 4, rising to 6.8 for 7; at 64 frames the lanes still
// lead at 3 sections (3.9 against 4.2).
// Shorter groups are built in SSE2 lanes only.
constexpr int32_t minQuadSections = 4;

// A group of minQuadSections or more in AVX registers; everything it calls
// compiled with it.
VORNI_AVX __attribute__((noinline, flatten)) void RunDiagonalGroupQuads(
    int32_t len, const float* src0, const float* src1, float* dst0, float* dst1, PrimIirState* const* states0,
    PrimIirState* const* states1, int32_t count) noexcept {
  RunDiagonalGroupPair<DiagonalQuads, minQuadSections>(len, src0, src1, dst0, dst1, states0, states1, count);
}
#endif

// One group in AVX registers when avx (from AvxRuns()) and it is long
// enough, else in SSE2 lanes.
void RunDiagonalGroup([[maybe_unused]] bool avx, int32_t len, const float* src0, const float* src1, float* dst0,
                      float* dst1, PrimIirState* const* states0, PrimIirState* const* states1,
                      int32_t count) noexcept {
#if defined(VORNI_AVX_CODE)
  if (avx && count >= minQuadSections)
    return RunDiagonalGroupQuads(len, src0, src1, dst0, dst1, states0, states1, count);
#endif
  RunDiagonalGroupPair<DiagonalLanes, 1>(len, src0, src1, dst0, dst1, states0, states1, count);
}

// Every argument there, every pair two distinct states of one section
// with the same taps, and no state twice (a state met again would run two
// recurrences on one delay line): the chain's checks in one pass, without
// calls, for they run on every block.
bool RunsAsChain(int32_t len, const float* src0, const float* dst0, const float* src1, const float* dst1,
                 PrimIirState* const* states0, PrimIirState* const* states1, int32_t count) noexcept {
  if (src0 == nullptr || dst0 == nullptr || src1 == nullptr || dst1 == nullptr || len < 1) return false;
  for (int32_t j = 0; j < count; ++j) {
    const PrimIirState* s0 = states0[j];
    const PrimIirState* s1 = states1[j];
    bool again = false;
    for (int32_t i = 0; i < j; ++i)
      again |= (states0[i] == s0) | (states0[i] == s1) | (states1[i] == s0) | (states1[i] == s1);
    if (!iir::ChainsAsPair(s0, s1) || again) return false;
  }
  return true;
}

}  // namespace

namespace iir {

bool ChainsAsPair(const PrimIirState* s0, const PrimIirState* s1) noexcept {
  if (s0 == nullptr || s1 == nullptr || !IsState(s0) || !IsState(s1) || s0 == s1) return false;
  if (!s0->cascade || !s1->cascade || s0->sections != 1 || s1->sections != 1) return false;
  // b0 b1 b2 a1 a2, side by side.
  uint64_t differ = 0;
  for (int32_t k = 0; k < 5; ++k) differ |= BitCast<uint64_t>(s0->b[k]) ^ BitCast<uint64_t>(s1->b[k]);
  return differ == 0;
}

}  // namespace iir

PrimStatus PrimIir32fChainPair(int32_t len, const float* src0, float* dst0, const float* src1, float* dst1,
                               PrimIirState* const* states0, PrimIirState* const* states1,
                               int32_t count) noexcept {
  if (states0 == nullptr || states1 == nullptr) return primNullPointer;
  if (count < 1) return primBadOrder;
  if (!RunsAsChain(len, src0, dst0, src1, dst1, states0, states1, count)) {
    // Which check fails, in the pair calls' order.
    for (int32_t j = 0; j < count; ++j) {
      const PrimStatus checked = CheckPair(len, src0, dst0, states0[j], src1, dst1, states1[j]);
      if (checked != primOk) return checked;
    }
    return primBadOrder;
  }
  iir::RunChainPair(len, src0, dst0, src1, dst1, states0, states1, count);
  return primOk;
}

VORNI_DISPATCH
void iir::RunChainPair(int32_t len, const float* src0, float* dst0, const float* src1, float* dst1,
                       PrimIirState* const* states0, PrimIirState* const* states1, int32_t count) noexcept {
  const bool avx = AvxRuns();
  const float* in0 = src0;
  const float* in1 = src1;
  for (int32_t j = 0; j < count; j += maxDiagonalSections) {
    const int32_t group = count - j < maxDiagonalSections ? count - j : maxDiagonalSections;
    RunDiagonalGroup(avx, len, in0, in1, dst0, dst1, states0 + j, states1 + j, group);
    in0 = dst0;
    in1 = dst1;
  }
}

}  // namespace vorni
