// Two channels' samples in and out of the lanes of an IIR kernel: lane 0
// the first channel, lane 1 the second. Float samples are widened exactly
// on loading, and on storing rounded to nearest with PrimConvert64fTo32f's
// clamp (a value beyond the float range gives the largest finite float of
// its sign, NaN stays NaN). The four-lane forms are for AVX kernels only.
#pragma once

#include <cfloat>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/primitives/IirStep.h"
#include "platform/Dispatch.h"
#include "platform/Vectors.h"

#if defined(VORNI_AVX_CODE)
#include <immintrin.h>
#endif

namespace vorni::iir {

VORNI_LANE_INLINE F64x2 LoadPair(const double* a, const double* b, int32_t i) noexcept {
  return F64x2{a[i], b[i]};
}
VORNI_LANE_INLINE void StorePair(double* a, double* b, int32_t i, F64x2 v) noexcept {
  a[i] = v[0];
  b[i] = v[1];
}
VORNI_LANE_INLINE F64x2 LoadPair(const float* a, const float* b, int32_t i) noexcept {
  return F64x2{static_cast<double>(a[i]), static_cast<double>(b[i])};
}
VORNI_LANE_INLINE F64x2 ClampToFloatRange(F64x2 v) noexcept {
  constexpr double top = static_cast<double>(FLT_MAX);
#if defined(__SSE2__)
  // minpd and maxpd return their second operand when either is NaN.
  return _mm_max_pd(_mm_set1_pd(-top), _mm_min_pd(_mm_set1_pd(top), v));
#else
  for (int32_t lane = 0; lane < 2; ++lane) {
    v[lane] = v[lane] > top ? top : v[lane];
    v[lane] = v[lane] < -top ? -top : v[lane];
  }
  return v;
#endif
}
VORNI_LANE_INLINE void StorePair(float* a, float* b, int32_t i, F64x2 v) noexcept {
  const F64x2 clamped = ClampToFloatRange(v);
#if defined(__SSE2__)
  const __m128 narrowed = _mm_cvtpd_ps(clamped);
  a[i] = _mm_cvtss_f32(narrowed);
  b[i] = _mm_cvtss_f32(_mm_shuffle_ps(narrowed, narrowed, 1));
#else
  a[i] = static_cast<float>(clamped[0]);
  b[i] = static_cast<float>(clamped[1]);
#endif
}
/// Both lanes rounded to float as StorePair stores them, widened back.
VORNI_LANE_INLINE F64x2 RoundToFloat(F64x2 v) noexcept {
  const F64x2 clamped = ClampToFloatRange(v);
#if defined(__SSE2__)
  return _mm_cvtps_pd(_mm_cvtpd_ps(clamped));
#else
  return F64x2{static_cast<double>(static_cast<float>(clamped[0])),
               static_cast<double>(static_cast<float>(clamped[1]))};
#endif
}
/// Lane 0 of each of the n pairs into delay0, lane 1 into delay1.
VORNI_LANE_INLINE void StoreDelayPairs(const F64x2* d, int32_t n, double* delay0, double* delay1) noexcept {
  for (int32_t k = 0; k < n; ++k) StorePair(delay0, delay1, k, d[k]);
}

#if defined(VORNI_AVX_CODE)
/// Four lanes rounded to float as StorePair rounds them: vminpd and vmaxpd
/// return their second operand when either is NaN.
VORNI_LANE_INLINE VORNI_AVX __m128 NarrowToFloat(F64x4 v) noexcept {
  constexpr double top = static_cast<double>(FLT_MAX);
  return _mm256_cvtpd_ps(_mm256_max_pd(_mm256_set1_pd(-top), _mm256_min_pd(_mm256_set1_pd(top), v)));
}
/// Four lanes rounded to float as StorePair stores them, widened back.
VORNI_LANE_INLINE VORNI_AVX F64x4 RoundToFloat(F64x4 v) noexcept { return _mm256_cvtps_pd(NarrowToFloat(v)); }

/// Two filters of two channels in one register: the (first, second
/// channel) lanes of filter low in the low half, of filter high in the
/// high half. A value the same for both channels, in its filter's half.
VORNI_LANE_INLINE VORNI_AVX F64x4 Halves(double low, double high) noexcept { return F64x4{low, low, high, high}; }
/// Value i of the four channels' arrays in those lanes.
VORNI_LANE_INLINE VORNI_AVX F64x4 HalvesAt(const double* low0, const double* low1, const double* high0,
                                           const double* high1, int32_t i) noexcept {
  return F64x4{low0[i], low1[i], high0[i], high1[i]};
}
/// One section's taps of each filter in its half: b0 b1 b2 at b, a1 a2 at
/// a, as a state lays them out.
VORNI_LANE_INLINE VORNI_AVX SectionTaps<F64x4> SectionTapsInHalves(const double* bLow, const double* aLow,
                                                                   const double* bHigh,
                                                                   const double* aHigh) noexcept {
  return {Halves(bLow[0], bHigh[0]), Halves(bLow[1], bHigh[1]), Halves(bLow[2], bHigh[2]), Halves(aLow[0], aHigh[0]),
          Halves(aLow[1], aHigh[1])};
}
#endif

}  // namespace vorni::iir
