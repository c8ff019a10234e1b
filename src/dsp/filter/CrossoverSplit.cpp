// The crossover's split in one pass: in AVX registers where the CPU has
// them, the low and high bands in one register and the mid band's two
// stages on a diagonal in another; in SSE2 registers, the two channels in
// the lanes of each; elsewhere the primitives' passes.
#include "dsp/filter/CrossoverSplit.h"

#include <cfloat>
#include <cstring>

#include "dsp/primitives/IirLanes.h"
#include "dsp/primitives/IirState.h"
#include "dsp/primitives/IirStep.h"
#include "platform/Dispatch.h"
#include "platform/Vectors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(VORNI_AVX_CODE)
#include <immintrin.h>
#endif

namespace vorni {

namespace {

#if !defined(__SSE2__)

// The split as the separate passes make it: the low and high bands
// together, each scaled by its gain, then the mid band's two stages with
// its gain applied to the first stage's float output.
void RunSplitPasses(int32_t len, const float* src0, const float* src1, float* const* dst0, float* const* dst1,
                    PrimIirState* const* states0, PrimIirState* const* states1, const float* gains) noexcept {
  PrimIir32fTwoPairs(len, src0, src1, dst0[0], states0[0], dst1[0], states1[0], dst0[2], states0[3], dst1[2],
                     states1[3]);
  const auto frameCount = static_cast<uint32_t>(len);
  for (float* band : {dst0[0], dst1[0]}) PrimMulC32fInPlace(frameCount, band, gains[0]);
  for (float* band : {dst0[2], dst1[2]}) PrimMulC32fInPlace(frameCount, band, gains[2]);
  PrimIir32fPair(len, src0, dst0[1], states0[1], src1, dst1[1], states1[1]);
  for (float* band : {dst0[1], dst1[1]}) PrimMulC32fInPlace(frameCount, band, gains[1]);
  PrimIir32fPair(len, dst0[1], dst0[1], states0[2], dst1[1], dst1[1], states1[2]);
}

#else

// What the one-pass schedules below share. A step works on sample t, the
// mid band's second stage on sample t - midLag, and leaves eight floats:
// the mid band's first stage and second stage, then the low band and the
// high band, (left, right) of each. The first stage's pair goes on to the
// second stage; the other six go to the bands, given in the order of
// lanes 2 to 7.
using SplitBands = float* const[6];

// Lanes 2 to 7 of a step's floats out to the bands: stored whole and
// copied out one by one through integer registers, so that no lane is
// moved in a vector register. Only the stages that had a sample (first:
// sample t, second: sample t - midLag) write.
VORNI_LANE_INLINE void PutLanes(const uint32_t (&staged)[8], const SplitBands& bands, int32_t t, int32_t midLag,
                                bool first, bool second) noexcept {
  const volatile uint32_t* out = staged;
  const auto put = [&](int32_t lane, int32_t i) VORNI_LANE_LAMBDA {
    const uint32_t bits = out[lane];
    std::memcpy(bands[lane - 2] + i, &bits, sizeof bits);
  };
  if (second) {
    put(2, t - midLag);
    put(3, t - midLag);
  }
  if (first)
    for (int32_t lane = 4; lane < 8; ++lane) put(lane, t);
}

// Samples i to end - 1 of both inputs into pairs, widened exactly.
VORNI_LANE_INLINE void WidenRest(const float* src0, const float* src1, int32_t i, int32_t end,
                                 double* pairs) noexcept {
  for (; i < end; ++i, pairs += 2) {
    pairs[0] = static_cast<double>(src0[i]);
    pairs[1] = static_cast<double>(src1[i]);
  }
}

// A split's pass over the block: the steps in runs of up to `run`, each
// run's input pairs widened first, (left, right) side by side, so that a
// step takes its pair with one load. The skew between the mid band's
// stages fills and drains inside each call (Step<true> at both ends); only
// the delay lines carry over.
template <class Split>
VORNI_LANE_INLINE void RunSplit(int32_t len, const float* src0, const float* src1, float* const* dst0,
                                float* const* dst1, PrimIirState* const* states0, PrimIirState* const* states1,
                                const float* gains) noexcept {
  Split split(states0, states1, gains);
  // The bands in the order of the step's lanes 2 to 7, in registers for
  // the whole pass.
  SplitBands bands = {dst0[1], dst1[1], dst0[0], dst1[0], dst0[2], dst1[2]};
  constexpr int32_t run = 256;
  alignas(32) double pairs[2 * run];
  const int32_t steps = len + Split::midLag;
  for (int32_t begin = 0; begin < steps; begin += run) {
    const int32_t end = steps - begin < run ? steps : begin + run;
    Split::WidenPairs(src0, src1, begin, end < len ? end : len, pairs);
    const double* pair = pairs;
    const int32_t filled = end < Split::midLag ? end : Split::midLag;
    const int32_t full = end < len ? end : len;
    int32_t t = begin;
    for (; t < filled; ++t, pair += 2) split.template Step<true>(t, len, pair, bands);
    for (; t < full; ++t, pair += 2) split.template Step<false>(t, len, pair, bands);
    for (; t < end; ++t, pair += 2) split.template Step<true>(t, len, pair, bands);
  }
  split.Save(states0, states1);
}

// The split in SSE2 registers, the two channels in the lanes of each: the
// low and high bands' cascades, and the mid band's two stages, the second
// on sample t - midLag. It takes the first stage's output of that sample
// rounded to float and scaled by the mid gain, as through the band's float
// buffer, from a ring in memory: step t reads the one made at step
// t - midLag from queue[t % midLag] and leaves its own there. A local
// object whose address never escapes, so that its fields stay in
// registers as far as they go. With `clears`, for when a gain is 0, the
// lanes of such a gain are cleared after the product.
template <bool clears>
struct SplitPairs {
  static constexpr int32_t midLag = 2;

  iir::SectionTaps<F64x2> low[2], high[2];
  F64x2 lowD0[2], lowD1[2], highD0[2], highD1[2];
  F64x2 firstB[5], firstA[5], secondB[5], secondA[5];  // a[0] unread
  F64x2 firstDelay[4], secondDelay[4];
  // The gains of the step's floats, four to a register: the mid band's
  // stages (the second by 1, exact), then the low and high bands. Each
  // float is multiplied as the gain pass multiplies it; where a gain is 0
  // the pass writes +0 whatever the sample, and `keep` (all ones where the
  // gain is not 0) clears those lanes.
  __m128 midGains, bandGains, midKeep, bandKeep;
  F64x2 queue[midLag];

  // The low and high bands are states 0 and 3, the mid band's stages
  // states 1 and 2.
  SplitPairs(PrimIirState* const* states0, PrimIirState* const* states1, const float* gainOf) noexcept {
    for (int32_t s = 0; s < 2; ++s) {
      low[s] = iir::SectionTapsAt<F64x2>(states0[0]->b + 3 * s, states0[0]->a + 2 * s);
      high[s] = iir::SectionTapsAt<F64x2>(states0[3]->b + 3 * s, states0[3]->a + 2 * s);
      lowD0[s] = iir::LoadPair(states0[0]->delay, states1[0]->delay, 2 * s);
      lowD1[s] = iir::LoadPair(states0[0]->delay, states1[0]->delay, 2 * s + 1);
      highD0[s] = iir::LoadPair(states0[3]->delay, states1[3]->delay, 2 * s);
      highD1[s] = iir::LoadPair(states0[3]->delay, states1[3]->delay, 2 * s + 1);
    }
    for (int32_t i = 0; i < 5; ++i) {
      firstB[i] = iir::TapOf<F64x2>(states0[1]->b[i]);
      firstA[i] = iir::TapOf<F64x2>(states0[1]->a[i]);
      secondB[i] = iir::TapOf<F64x2>(states0[2]->b[i]);
      secondA[i] = iir::TapOf<F64x2>(states0[2]->a[i]);
    }
    for (int32_t k = 0; k < 4; ++k) {
      firstDelay[k] = iir::LoadPair(states0[1]->delay, states1[1]->delay, k);
      secondDelay[k] = iir::LoadPair(states0[2]->delay, states1[2]->delay, k);
    }
    midGains = _mm_setr_ps(gainOf[1], gainOf[1], 1.0f, 1.0f);
    bandGains = _mm_setr_ps(gainOf[0], gainOf[0], gainOf[2], gainOf[2]);
    midKeep = _mm_cmpneq_ps(midGains, _mm_setzero_ps());
    bandKeep = _mm_cmpneq_ps(bandGains, _mm_setzero_ps());
    for (F64x2& v : queue) v = F64x2{0.0, 0.0};
  }

  static void WidenPairs(const float* src0, const float* src1, int32_t begin, int32_t end,
                         double* pairs) noexcept {
    int32_t i = begin;
    for (; i + 4 <= end; i += 4, pairs += 8) {
      const __m128 left = _mm_loadu_ps(src0 + i), right = _mm_loadu_ps(src1 + i);
      const __m128 early = _mm_unpacklo_ps(left, right), late = _mm_unpackhi_ps(left, right);
      _mm_store_pd(pairs, _mm_cvtps_pd(early));
      _mm_store_pd(pairs + 2, _mm_cvtps_pd(_mm_movehl_ps(early, early)));
      _mm_store_pd(pairs + 4, _mm_cvtps_pd(late));
      _mm_store_pd(pairs + 6, _mm_cvtps_pd(_mm_movehl_ps(late, late)));
    }
    WidenRest(src0, src1, i, end, pairs);
  }

  // Two pairs rounded to float as StorePair rounds them, then scaled: the
  // clamp after the narrowing gives the same bits as before it (see
  // SplitQuads::Narrow).
  static __m128 NarrowScaled(F64x2 a, F64x2 b, __m128 gains, __m128 keep) noexcept {
    const __m128 top = _mm_set1_ps(FLT_MAX);
    const __m128 narrowed = _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b));
    const __m128 clamped = _mm_max_ps(_mm_set1_ps(-FLT_MAX), _mm_min_ps(top, narrowed));
    const __m128 scaled = _mm_mul_ps(clamped, gains);
    return clears ? _mm_and_ps(scaled, keep) : scaled;
  }

  // Step t. At the edges (edge true) only the stages that have their
  // sample in the block run.
  template <bool edge>
  void Step(int32_t t, int32_t len, const double* pair, const SplitBands& bands) noexcept {
    const bool first = !edge || t < len;
    const bool second = !edge || t >= midLag;
    F64x2 lowY{0.0, 0.0}, highY{0.0, 0.0}, midY{0.0, 0.0}, secondY{0.0, 0.0};
    F64x2& slot = queue[t % midLag];
    if (first) {
      const F64x2 x = _mm_load_pd(pair);
      lowY = iir::SectionStep(low[1], iir::SectionStep(low[0], x, lowD0[0], lowD1[0]), lowD0[1], lowD1[1]);
      highY = iir::SectionStep(high[1], iir::SectionStep(high[0], x, highD0[0], highD1[0]), highD0[1], highD1[1]);
      midY = iir::DirectFormStep(firstB, firstA, firstDelay, 4, x);
    }
    if (second) secondY = iir::DirectFormStep(secondB, secondA, secondDelay, 4, slot);
    const __m128 mids = NarrowScaled(midY, secondY, midGains, midKeep);
    const __m128 outs = NarrowScaled(lowY, highY, bandGains, bandKeep);
    slot = _mm_cvtps_pd(mids);
    alignas(16) uint32_t staged[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(staged), _mm_castps_si128(mids));
    _mm_store_si128(reinterpret_cast<__m128i*>(staged + 4), _mm_castps_si128(outs));
    PutLanes(staged, bands, t, midLag, first, second);
  }

  void Save(PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    for (int32_t s = 0; s < 2; ++s) {
      const F64x2 lowLine[2] = {lowD0[s], lowD1[s]}, highLine[2] = {highD0[s], highD1[s]};
      iir::StoreDelayPairs(lowLine, 2, states0[0]->delay + 2 * s, states1[0]->delay + 2 * s);
      iir::StoreDelayPairs(highLine, 2, states0[3]->delay + 2 * s, states1[3]->delay + 2 * s);
    }
    iir::StoreDelayPairs(firstDelay, 4, states0[1]->delay, states1[1]->delay);
    iir::StoreDelayPairs(secondDelay, 4, states0[2]->delay, states1[2]->delay);
  }
};

// The split in SSE2 registers, its product-and-clear form only where a
// gain is 0: the clearing costs 3 % of the pass.
__attribute__((noinline, flatten)) void RunSplitPairs(int32_t len, const float* src0, const float* src1,
                                                      float* const* dst0, float* const* dst1,
                                                      PrimIirState* const* states0, PrimIirState* const* states1,
                                                      const float* gains) noexcept {
  if (gains[0] != 0.0f && gains[1] != 0.0f && gains[2] != 0.0f)
    RunSplit<SplitPairs<false>>(len, src0, src1, dst0, dst1, states0, states1, gains);
  else
    RunSplit<SplitPairs<true>>(len, src0, src1, dst0, dst1, states0, states1, gains);
}

#endif

#if defined(VORNI_AVX_CODE)

// The split in one pass, four lanes to a register. The low and high bands
// share one register, lanes (left, right) of the low band, then of the
// high band, both sections of each per sample. The mid band's two stages
// share another, on a diagonal: the first stage on sample t, the second on
// sample t - midLag, which takes the first stage's output of that sample
// rounded to float and scaled by the mid gain, as through the band's float
// buffer. The lag spans that value's way (narrowing, clamp, product,
// widening, the ring in memory): were the second stage to take it sooner,
// the whole register would wait on it. On the AMD EPYC measured, 4096
// frames took 4.8 ns a frame at a lag of 2, 3.8 at 3 and 3.7 at 4. The
// skew fills and drains inside each call; only the delay lines carry
// over. A local object whose address never escapes, so that its fields
// stay in registers.
struct SplitQuads {
  static constexpr int32_t midLag = 4;

  iir::SectionTaps<F64x4> cascade[2];          // low | high, section by section
  F64x4 cascadeD0[2], cascadeD1[2];
  F64x4 directB[5], directA[5], directDelay[4];  // mid first stage | second stage; a[0] unread
  // The step's eight floats: the mid band's first stage and second stage,
  // then the low band and the high band, (left, right) of each. Every one
  // is rounded with the clamp and multiplied as the gain pass multiplies
  // it, the second stage by 1 (exact). The gains are not 0 (the pass would
  // write +0 whatever the sample).
  __m256 gains;
  // The second stage's inputs on their way, a ring: step t reads the one
  // made at step t - midLag from queue[t % midLag] and leaves its own
  // there. Held in memory: its values have midLag steps to arrive.
  F64x2 queue[midLag];

  // The low and high bands are states 0 and 3, the mid band's stages
  // states 1 and 2.
  VORNI_AVX SplitQuads(PrimIirState* const* states0, PrimIirState* const* states1, const float* gainOf) noexcept {
    // Lanes (left, right) of states j and k: the taps of the left ones
    // (each pair holds the same), the delay values of all four.
    const auto delays = [&](int32_t j, int32_t k, int32_t i) noexcept VORNI_AVX {
      return iir::HalvesAt(states0[j]->delay, states1[j]->delay, states0[k]->delay, states1[k]->delay, i);
    };
    for (int32_t s = 0; s < 2; ++s) {
      cascade[s] = iir::SectionTapsInHalves(states0[0]->b + 3 * s, states0[0]->a + 2 * s, states0[3]->b + 3 * s,
                                            states0[3]->a + 2 * s);
      cascadeD0[s] = delays(0, 3, 2 * s);
      cascadeD1[s] = delays(0, 3, 2 * s + 1);
    }
    for (int32_t i = 0; i < 5; ++i) {
      directB[i] = iir::Halves(states0[1]->b[i], states0[2]->b[i]);
      directA[i] = iir::Halves(states0[1]->a[i], states0[2]->a[i]);
    }
    for (int32_t i = 0; i < 4; ++i) directDelay[i] = delays(1, 2, i);
    gains = _mm256_setr_ps(gainOf[1], gainOf[1], 1.0f, 1.0f, gainOf[0], gainOf[0], gainOf[2], gainOf[2]);
    for (F64x2& v : queue) v = F64x2{0.0, 0.0};
  }

  // Samples begin to end - 1 of both inputs into pairs, widened exactly:
  // pairs[2i], pairs[2i + 1] = sample begin + i of src0, of src1.
  VORNI_AVX static void WidenPairs(const float* src0, const float* src1, int32_t begin, int32_t end,
                                   double* pairs) noexcept {
    int32_t i = begin;
    for (; i + 4 <= end; i += 4, pairs += 8) {
      const __m128 left = _mm_loadu_ps(src0 + i), right = _mm_loadu_ps(src1 + i);
      _mm256_store_pd(pairs, _mm256_cvtps_pd(_mm_unpacklo_ps(left, right)));
      _mm256_store_pd(pairs + 4, _mm256_cvtps_pd(_mm_unpackhi_ps(left, right)));
    }
    WidenRest(src0, src1, i, end, pairs);
  }

  // Eight lanes rounded to float as StorePair rounds them. Clamping after
  // the narrowing gives the same bits as before it: a value beyond the
  // float range narrows to the largest float or to an infinity of its
  // sign, and either clamps to the largest float; NaN passes both ways
  // (vminps and vmaxps return their second operand when either is NaN).
  VORNI_AVX static __m256 Narrow(F64x4 mid, F64x4 lowHigh) noexcept {
    const __m256 top = _mm256_set1_ps(FLT_MAX);
    const __m256 narrowed = _mm256_set_m128(_mm256_cvtpd_ps(lowHigh), _mm256_cvtpd_ps(mid));
    return _mm256_max_ps(-top, _mm256_min_ps(top, narrowed));
  }

  // Step t: the low and high bands and the mid band's first stage on
  // sample t, the second stage on sample t - midLag. At the edges (edge
  // true) only what has its sample in the block runs; a mid stage without
  // one keeps its delay line through a lane select.
  template <bool edge>
  VORNI_AVX void Step(int32_t t, int32_t len, const double* pair, const SplitBands& bands) noexcept {
    const bool first = !edge || t < len;
    const bool second = !edge || t >= midLag;
    const F64x4 x = first ? _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pair)) : F64x4{0.0, 0.0, 0.0, 0.0};
    F64x4 lowHigh = F64x4{0.0, 0.0, 0.0, 0.0};
    if (first) {
      const F64x4 u = iir::SectionStep(cascade[0], x, cascadeD0[0], cascadeD1[0]);
      lowHigh = iir::SectionStep(cascade[1], u, cascadeD0[1], cascadeD1[1]);
    }
    F64x2& slot = queue[t % midLag];
    const F64x4 midX = _mm256_insertf128_pd(x, slot, 1);
    F64x4 next[4] = {directDelay[0], directDelay[1], directDelay[2], directDelay[3]};
    const F64x4 mid = iir::DirectFormStep(directB, directA, next, 4, midX);
    const double low = first ? -1.0 : 0.0, high = second ? -1.0 : 0.0;
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; ++k)
      directDelay[k] = edge ? _mm256_blendv_pd(directDelay[k], next[k], iir::Halves(low, high)) : next[k];
    const __m256 scaled = _mm256_mul_ps(Narrow(mid, lowHigh), gains);
    slot = _mm_cvtps_pd(_mm256_castps256_ps128(scaled));
    alignas(32) uint32_t staged[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(staged), _mm256_castps_si256(scaled));
    PutLanes(staged, bands, t, midLag, first, second);
  }

  // The steps past the block's last sample, when the block is at least
  // midLag long: only the second stage has samples left, so it runs alone
  // in two lanes, as its half of the register would. Its output goes
  // straight to the band: StorePair rounds as Narrow does, and the stage's
  // gain is 1.
  VORNI_AVX void Drain(int32_t len, float* const (&bands)[6]) noexcept {
    F64x2 b[5], a[5], d[4];
    for (int32_t i = 0; i < 5; ++i) {
      b[i] = _mm256_extractf128_pd(directB[i], 1);
      a[i] = _mm256_extractf128_pd(directA[i], 1);
    }
    for (int32_t k = 0; k < 4; ++k) d[k] = _mm256_extractf128_pd(directDelay[k], 1);
    for (int32_t t = len; t < len + midLag; ++t) {
      const F64x2 y = iir::DirectFormStep(b, a, d, 4, queue[t % midLag]);
      iir::StorePair(bands[0], bands[1], t - midLag, y);
    }
    for (int32_t k = 0; k < 4; ++k) directDelay[k] = _mm256_insertf128_pd(directDelay[k], d[k], 1);
  }

  VORNI_AVX void Save(PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    const auto save = [&](int32_t j, int32_t k, int32_t i, F64x4 lanes) noexcept VORNI_AVX {
      states0[j]->delay[i] = lanes[0];
      states1[j]->delay[i] = lanes[1];
      states0[k]->delay[i] = lanes[2];
      states1[k]->delay[i] = lanes[3];
    };
    for (int32_t s = 0; s < 2; ++s) {
      save(0, 3, 2 * s, cascadeD0[s]);
      save(0, 3, 2 * s + 1, cascadeD1[s]);
    }
    for (int32_t i = 0; i < 4; ++i) save(1, 2, i, directDelay[i]);
  }
};

VORNI_AVX __attribute__((noinline, flatten)) void RunSplitQuads(int32_t len, const float* src0, const float* src1,
                                                                float* const* dst0, float* const* dst1,
                                                                PrimIirState* const* states0,
                                                                PrimIirState* const* states1,
                                                                const float* gains) noexcept {
  // RunSplit's loop written out: that template, compiled for the baseline
  // and inlined here, leaves the steps to the late inliner, and the pass
  // came out 1 to 2 % slower.
  SplitQuads split(states0, states1, gains);
  float* const bands[6] = {dst0[1], dst1[1], dst0[0], dst1[0], dst0[2], dst1[2]};
  constexpr int32_t run = 256;
  alignas(32) double pairs[2 * run];
  // A block of midLag or more ends in Drain; a shorter one fills and
  // drains in the same edge steps.
  const int32_t steps = len >= SplitQuads::midLag ? len : len + SplitQuads::midLag;
  for (int32_t begin = 0; begin < steps; begin += run) {
    const int32_t end = steps - begin < run ? steps : begin + run;
    SplitQuads::WidenPairs(src0, src1, begin, end < len ? end : len, pairs);
    const double* pair = pairs;
    const int32_t filled = end < SplitQuads::midLag ? end : SplitQuads::midLag;
    const int32_t full = end < len ? end : len;
    int32_t t = begin;
    for (; t < filled; ++t, pair += 2) split.Step<true>(t, len, pair, bands);
    for (; t < full; ++t, pair += 2) split.Step<false>(t, len, pair, bands);
    for (; t < end; ++t, pair += 2) split.Step<true>(t, len, pair, bands);
  }
  if (len >= SplitQuads::midLag) split.Drain(len, bands);
  split.Save(states0, states1);
}

#endif

}  // namespace

PrimStatus SplitThreeBands(int32_t len, const float* src0, const float* src1, float* const* dst0,
                           float* const* dst1, PrimIirState* const* states0, PrimIirState* const* states1,
                           const float* gains) noexcept {
  if (dst0 == nullptr || dst1 == nullptr || states0 == nullptr || states1 == nullptr || gains == nullptr)
    return primNullPointer;
  for (int32_t j = 0; j < splitStates; ++j) {
    constexpr int32_t bandOf[splitStates] = {0, 1, 1, 2};
    const int32_t band = bandOf[j];
    const PrimStatus checked = iir::CheckPair(len, src0, dst0[band], states0[j], src1, dst1[band], states1[j]);
    if (checked != primOk) return checked;
  }
  if (!SplittablePairs(states0, states1)) return primBadOrder;
  SplitSplittable(len, src0, src1, dst0, dst1, states0, states1, gains);
  return primOk;
}

// The split's eight states: low, mid first stage, mid second stage, high,
// for each channel. All distinct, the low and high pairs two-section
// cascades and the mid pairs fourth-order direct forms, each pair with the
// same taps.
bool SplittablePairs(PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
  using iir::LaneShape;
  for (int32_t j = 0; j < splitStates; ++j) {
    if (states0[j] == nullptr || states1[j] == nullptr || !iir::IsState(states0[j]) || !iir::IsState(states1[j]))
      return false;
    const bool cascade = j == 0 || j == splitStates - 1;
    const LaneShape shape = iir::LaneShapeOf(states0[j], states1[j]);
    if (!(cascade ? shape.Is(LaneShape::cascade, 2) : shape.Is(LaneShape::directForm, 4))) return false;
    for (int32_t i = 0; i < splitStates; ++i)
      if (states1[i] == states0[j] || (i < j && (states0[i] == states0[j] || states1[i] == states1[j])))
        return false;
  }
  return true;
}

void SplitSplittable(int32_t len, const float* src0, const float* src1, float* const* dst0, float* const* dst1,
                     PrimIirState* const* states0, PrimIirState* const* states1, const float* gains) noexcept {
#if defined(VORNI_AVX_CODE)
  if (AvxRuns() && gains[0] != 0.0f && gains[1] != 0.0f && gains[2] != 0.0f) {
    RunSplitQuads(len, src0, src1, dst0, dst1, states0, states1, gains);
    return;
  }
#endif
#if defined(__SSE2__)
  RunSplitPairs(len, src0, src1, dst0, dst1, states0, states1, gains);
#else
  RunSplitPasses(len, src0, src1, dst0, dst1, states0, states1, gains);
#endif
}

}  // namespace vorni
