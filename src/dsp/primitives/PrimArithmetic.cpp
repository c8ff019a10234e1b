// The primitives' storage and float arithmetic, as plain loops.
#include "dsp/primitives/Prim.h"

#include <cfloat>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/Dispatch.h"
#include "platform/Memory.h"

namespace vorni {

namespace {

template <class T>
T* AllocateArray(int32_t n) noexcept {
  if (n < 1) return nullptr;
  return static_cast<T*>(AlignedAllocate(static_cast<std::size_t>(n) * sizeof(T)));
}

}  // namespace

float* PrimAlloc32f(int32_t n) noexcept { return AllocateArray<float>(n); }
double* PrimAlloc64f(int32_t n) noexcept { return AllocateArray<double>(n); }
void PrimFree(void* p) noexcept { AlignedRelease(p); }

void PrimCopy32f(uint32_t frameCount, const float* src, float* dst) noexcept {
  std::memmove(dst, src, std::size_t{frameCount} * sizeof(float));
}

void PrimCopy64f(uint32_t frameCount, const double* src, double* dst) noexcept {
  std::memmove(dst, src, std::size_t{frameCount} * sizeof(double));
}

VORNI_DISPATCH
void PrimConvert32fTo64f(uint32_t frameCount, const float* src, double* dst) noexcept {
  for (uint32_t i = 0; i < frameCount; ++i) dst[i] = static_cast<double>(src[i]);
}

VORNI_DISPATCH
void PrimConvert64fTo32f(uint32_t frameCount, const double* src, float* dst) noexcept {
  // Clamp in double first: the clamp is exact, and a clamped value converts
  // to FLT_MAX or below. NaN passes both clamps and converts to NaN.
  constexpr double top = static_cast<double>(FLT_MAX);
  uint32_t i = 0;
#if defined(__SSE2__)
  // The compiler will not vectorise the NaN-keeping clamps below, so they
  // are spelled out here: minpd and maxpd return their second operand when
  // either is NaN, which keeps the NaN of v. Same bits as the scalar loop.
  const __m128d high = _mm_set1_pd(top);
  const __m128d low = _mm_set1_pd(-top);
  for (; frameCount - i >= 4; i += 4) {
    const __m128d a = _mm_max_pd(low, _mm_min_pd(high, _mm_loadu_pd(src + i)));
    const __m128d b = _mm_max_pd(low, _mm_min_pd(high, _mm_loadu_pd(src + i + 2)));
    _mm_storeu_ps(dst + i, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
  }
#endif
  for (; i < frameCount; ++i) {
    double v = src[i];
    v = v > top ? top : v;
    v = v < -top ? -top : v;
    dst[i] = static_cast<float>(v);
  }
}

VORNI_DISPATCH
void PrimAddC32f(uint32_t frameCount, const float* src, float c, float* dst) noexcept {
  for (uint32_t i = 0; i < frameCount; ++i) dst[i] = src[i] + c;
}

VORNI_DISPATCH
void PrimMulC32fInPlace(uint32_t frameCount, float* x, float c) noexcept {
  if (c == 0.0f) {
    for (uint32_t i = 0; i < frameCount; ++i) x[i] = 0.0f;
    return;
  }
  for (uint32_t i = 0; i < frameCount; ++i) x[i] = x[i] * c;
}

}  // namespace vorni
