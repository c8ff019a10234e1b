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

inline bool Bad(const void* a) noexcept { return a == nullptr; }

}  // namespace

float* PrimAlloc32f(int32_t n) noexcept { return AllocateArray<float>(n); }
double* PrimAlloc64f(int32_t n) noexcept { return AllocateArray<double>(n); }
void PrimFree(void* p) noexcept { AlignedRelease(p); }

// The checks below come first in the kit's own order: null pointers, then
// the length.
#define VORNI_PRIM_CHECK(...)                                        \
  do {                                                               \
    const void* pointers[] = {__VA_ARGS__};                          \
    for (const void* p : pointers)                                   \
      if (Bad(p)) return primNullPointer;                            \
    if (len < 1) return primBadLength;                               \
  } while (false)

PrimStatus PrimCopy32f(int32_t len, const float* src, float* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  std::memmove(dst, src, static_cast<std::size_t>(len) * sizeof(float));
  return primOk;
}

PrimStatus PrimCopy64f(int32_t len, const double* src, double* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  std::memmove(dst, src, static_cast<std::size_t>(len) * sizeof(double));
  return primOk;
}

VORNI_DISPATCH
PrimStatus PrimConvert32fTo64f(int32_t len, const float* src, double* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  for (int32_t i = 0; i < len; ++i) dst[i] = static_cast<double>(src[i]);
  return primOk;
}

VORNI_DISPATCH
PrimStatus PrimConvert64fTo32f(int32_t len, const double* src, float* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  // Clamp in double first: the clamp is exact, and a clamped value converts
  // to FLT_MAX or below. NaN passes both clamps and converts to NaN.
  constexpr double top = static_cast<double>(FLT_MAX);
  int32_t i = 0;
#if defined(__SSE2__)
  // The compiler will not vectorise the NaN-keeping clamps below, so they
  // are spelled out here: minpd and maxpd return their second operand when
  // either is NaN, which keeps the NaN of v. Same bits as the scalar loop.
  const __m128d high = _mm_set1_pd(top);
  const __m128d low = _mm_set1_pd(-top);
  for (; i + 4 <= len; i += 4) {
    const __m128d a = _mm_max_pd(low, _mm_min_pd(high, _mm_loadu_pd(src + i)));
    const __m128d b = _mm_max_pd(low, _mm_min_pd(high, _mm_loadu_pd(src + i + 2)));
    _mm_storeu_ps(dst + i, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
  }
#endif
  for (; i < len; ++i) {
    double v = src[i];
    v = v > top ? top : v;
    v = v < -top ? -top : v;
    dst[i] = static_cast<float>(v);
  }
  return primOk;
}

VORNI_DISPATCH
PrimStatus PrimAddC32f(int32_t len, const float* src, float c, float* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  for (int32_t i = 0; i < len; ++i) dst[i] = src[i] + c;
  return primOk;
}

VORNI_DISPATCH
PrimStatus PrimMulC32fInPlace(int32_t len, float* x, float c) noexcept {
  VORNI_PRIM_CHECK(x);
  if (c == 0.0f) {
    for (int32_t i = 0; i < len; ++i) x[i] = 0.0f;
    return primOk;
  }
  for (int32_t i = 0; i < len; ++i) x[i] = x[i] * c;
  return primOk;
}

#undef VORNI_PRIM_CHECK

}  // namespace vorni
