// The primitives as plain loops, and the IIR states: one allocation holding
// the normalised taps and the delay line, run in transposed direct form II,
// two channels side by side in SSE2 lanes when their taps agree.
#include "dsp/primitives/Prim.h"

#include <cfloat>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

PrimStatus PrimConvert32fTo64f(int32_t len, const float* src, double* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  for (int32_t i = 0; i < len; ++i) dst[i] = static_cast<double>(src[i]);
  return primOk;
}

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

PrimStatus PrimAddC32fInPlace(int32_t len, float* x, float c) noexcept {
  VORNI_PRIM_CHECK(x);
  for (int32_t i = 0; i < len; ++i) x[i] = x[i] + c;
  return primOk;
}

PrimStatus PrimAddC32f(int32_t len, const float* src, float c, float* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  for (int32_t i = 0; i < len; ++i) dst[i] = src[i] + c;
  return primOk;
}

PrimStatus PrimAdd32fInPlace(int32_t len, const float* src, float* srcdst) noexcept {
  VORNI_PRIM_CHECK(src, srcdst);
  for (int32_t i = 0; i < len; ++i) srcdst[i] = srcdst[i] + src[i];
  return primOk;
}

PrimStatus PrimSub32fInPlace(int32_t len, const float* src, float* srcdst) noexcept {
  VORNI_PRIM_CHECK(src, srcdst);
  for (int32_t i = 0; i < len; ++i) srcdst[i] = srcdst[i] - src[i];
  return primOk;
}

PrimStatus PrimMulC32fInPlace(int32_t len, float* x, float c) noexcept {
  VORNI_PRIM_CHECK(x);
  if (c == 0.0f) {
    for (int32_t i = 0; i < len; ++i) x[i] = 0.0f;
    return primOk;
  }
  for (int32_t i = 0; i < len; ++i) x[i] = x[i] * c;
  return primOk;
}

PrimStatus PrimDivCRev32f(int32_t len, float c, const float* src, float* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  if (c == 0.0f) {
    for (int32_t i = 0; i < len; ++i) dst[i] = 0.0f;
    return primOk;
  }
  for (int32_t i = 0; i < len; ++i) dst[i] = c / src[i];
  return primOk;
}

PrimStatus PrimAbs32f(int32_t len, const float* src, float* dst) noexcept {
  VORNI_PRIM_CHECK(src, dst);
  for (int32_t i = 0; i < len; ++i) dst[i] = __builtin_fabsf(src[i]);
  return primOk;
}

#undef VORNI_PRIM_CHECK

// ---------------------------------------------------------------------------
// IIR

namespace {
constexpr uint32_t iirMagic = 0x56494952u;  // tells a live state from garbage
}

struct PrimIirState {
  uint32_t magic;
  bool cascade;    // true: `sections` second-order sections; false: one direct form
  int32_t order;   // N of the direct form, or 2K for a cascade: the delay length
  int32_t sections;
  double* b;       // direct form: b0..bN; cascade: b0 b1 b2 of each section
  double* a;       // direct form: a0..aN (a0 = 1); cascade: a1 a2 of each section
  double* delay;   // order values
  // storage follows the header
};

namespace {

PrimIirState* NewState(bool cascade, int32_t order, int32_t sections, std::size_t bCount,
                       std::size_t aCount) noexcept {
  std::size_t doubles = bCount + aCount + static_cast<std::size_t>(order);
  std::size_t header = (sizeof(PrimIirState) + sizeof(double) - 1) / sizeof(double) * sizeof(double);
  void* memory = AlignedAllocate(header + doubles * sizeof(double));
  if (memory == nullptr) return nullptr;
  auto* state = static_cast<PrimIirState*>(memory);
  auto* storage = reinterpret_cast<double*>(static_cast<unsigned char*>(memory) + header);
  state->magic = iirMagic;
  state->cascade = cascade;
  state->order = order;
  state->sections = sections;
  state->b = storage;
  state->a = storage + bCount;
  state->delay = storage + bCount + aCount;
  return state;
}

inline bool IsState(const PrimIirState* state) noexcept { return state->magic == iirMagic; }

void LoadDelay(PrimIirState* state, const double* delay) noexcept {
  for (int32_t k = 0; k < state->order; ++k) state->delay[k] = delay != nullptr ? delay[k] : 0.0;
}

}  // namespace

namespace {

// A direct form's taps are refused when a0 is 0; a cascade's when any
// section's a0 or b0 is.
bool RefusesTaps(bool cascade, int32_t orderOrSections, const double* taps) noexcept {
  if (!cascade) return taps[orderOrSections + 1] == 0.0;
  for (int32_t j = 0; j < orderOrSections; ++j) {
    const double* t = taps + 6 * j;
    if (t[3] == 0.0 || t[0] == 0.0) return true;
  }
  return false;
}

// Writes the taps into a state of their shape, each divided by its a0.
void LoadTaps(PrimIirState* s, const double* taps) noexcept {
  if (!s->cascade) {
    const auto count = static_cast<std::size_t>(s->order) + 1;
    const double a0 = taps[count];
    for (std::size_t k = 0; k < count; ++k) {
      s->b[k] = taps[k] / a0;
      s->a[k] = taps[count + k] / a0;
    }
    return;
  }
  for (std::size_t j = 0; j < static_cast<std::size_t>(s->sections); ++j) {
    const double* t = taps + 6 * j;
    const double a0 = t[3];
    s->b[3 * j + 0] = t[0] / a0;
    s->b[3 * j + 1] = t[1] / a0;
    s->b[3 * j + 2] = t[2] / a0;
    s->a[2 * j + 0] = t[4] / a0;
    s->a[2 * j + 1] = t[5] / a0;
  }
}

}  // namespace

PrimStatus PrimIirInit(PrimIirState** state, const double* taps, int32_t order,
                       const double* delay) noexcept {
  if (state == nullptr || taps == nullptr) return primNullPointer;
  if (order < 0) return primBadOrder;
  if (RefusesTaps(false, order, taps)) return primRefusedTaps;
  const auto count = static_cast<std::size_t>(order) + 1;
  PrimIirState* s = NewState(false, order, 0, count, count);
  if (s == nullptr) return primNullPointer;
  LoadTaps(s, taps);
  LoadDelay(s, delay);
  *state = s;
  return primOk;
}

PrimStatus PrimIirInitBiquad(PrimIirState** state, const double* taps, int32_t sections,
                             const double* delay) noexcept {
  if (state == nullptr || taps == nullptr) return primNullPointer;
  if (sections < 1) return primBadOrder;
  if (RefusesTaps(true, sections, taps)) return primRefusedTaps;
  const auto count = static_cast<std::size_t>(sections);
  PrimIirState* s = NewState(true, 2 * sections, sections, 3 * count, 2 * count);
  if (s == nullptr) return primNullPointer;
  LoadTaps(s, taps);
  LoadDelay(s, delay);
  *state = s;
  return primOk;
}

PrimStatus PrimIirSetTaps(PrimIirState* state, const double* taps) noexcept {
  if (state == nullptr || taps == nullptr) return primNullPointer;
  if (!IsState(state)) return primNotIirState;
  if (RefusesTaps(state->cascade, state->cascade ? state->sections : state->order, taps))
    return primRefusedTaps;
  LoadTaps(state, taps);
  return primOk;
}

PrimStatus PrimIirGetDelayLine(const PrimIirState* state, double* delay) noexcept {
  if (state == nullptr || delay == nullptr) return primNullPointer;
  if (!IsState(state)) return primNotIirState;
  for (int32_t k = 0; k < state->order; ++k) delay[k] = state->delay[k];
  return primOk;
}

PrimStatus PrimIirSetDelayLine(PrimIirState* state, const double* delay) noexcept {
  if (state == nullptr) return primNullPointer;
  if (!IsState(state)) return primNotIirState;
  LoadDelay(state, delay);
  return primOk;
}

namespace {

// One second-order section over a block. The delay values live in locals
// for the whole block; the statements are the transposed direct form II in
// its defining order (each product rounded, then the sums left to right).
void RunSection(int32_t len, const double* src, double* dst, const double* b, const double* a,
                double* d) noexcept {
  const double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[0], a2 = a[1];
  double d0 = d[0], d1 = d[1];
  for (int32_t i = 0; i < len; ++i) {
    const double x = src[i];
    const double y = b0 * x + d0;
    d0 = b1 * x + d1 - a1 * y;
    d1 = b2 * x - a2 * y;
    dst[i] = y;
  }
  d[0] = d0;
  d[1] = d1;
}

void RunDirectForm(int32_t len, const double* src, double* dst, const double* b, const double* a,
                   double* d, int32_t n) noexcept {
  for (int32_t i = 0; i < len; ++i) {
    const double x = src[i];
    if (n == 0) {
      dst[i] = b[0] * x;
      continue;
    }
    const double y = b[0] * x + d[0];
    for (int32_t k = 0; k < n - 1; ++k) d[k] = b[k + 1] * x + d[k + 1] - a[k + 1] * y;
    d[n - 1] = b[n] * x - a[n] * y;
    dst[i] = y;
  }
}

}  // namespace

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

// Two doubles side by side; every operator works lane by lane with the
// rounding of the scalar operation (no contraction: -ffp-contract=off).
using Pair = double __attribute__((vector_size(16)));

inline Pair LoadPair(const double* a, const double* b, int32_t i) noexcept { return Pair{a[i], b[i]}; }
inline void StorePair(double* a, double* b, int32_t i, Pair v) noexcept {
  a[i] = v[0];
  b[i] = v[1];
}

bool SameTaps(const PrimIirState* s0, const PrimIirState* s1) noexcept {
  if (s0->cascade != s1->cascade || s0->order != s1->order || s0->sections != s1->sections) return false;
  const auto bCount = static_cast<std::size_t>(s0->cascade ? 3 * s0->sections : s0->order + 1);
  const auto aCount = static_cast<std::size_t>(s0->cascade ? 2 * s0->sections : s0->order + 1);
  return std::memcmp(s0->b, s1->b, bCount * sizeof(double)) == 0 &&
         std::memcmp(s0->a, s1->a, aCount * sizeof(double)) == 0;
}

// RunSection for two channels at once: the same statements, lane by lane.
void RunSectionPair(int32_t len, const double* src0, const double* src1, double* dst0, double* dst1,
                    const double* b, const double* a, double* delay0, double* delay1) noexcept {
  const double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[0], a2 = a[1];
  Pair d0 = {delay0[0], delay1[0]};
  Pair d1 = {delay0[1], delay1[1]};
  for (int32_t i = 0; i < len; ++i) {
    const Pair x = LoadPair(src0, src1, i);
    const Pair y = b0 * x + d0;
    d0 = b1 * x + d1 - a1 * y;
    d1 = b2 * x - a2 * y;
    StorePair(dst0, dst1, i, y);
  }
  delay0[0] = d0[0];
  delay1[0] = d0[1];
  delay0[1] = d1[0];
  delay1[1] = d1[1];
}

// RunDirectForm for two channels at once (order n >= 1, at most maxPairOrder).
constexpr int32_t maxPairOrder = 16;

void RunDirectFormPair(int32_t len, const double* src0, const double* src1, double* dst0,
                       double* dst1, const double* b, const double* a, double* delay0,
                       double* delay1, int32_t n) noexcept {
  Pair d[maxPairOrder];
  for (int32_t k = 0; k < n; ++k) d[k] = Pair{delay0[k], delay1[k]};
  for (int32_t i = 0; i < len; ++i) {
    const Pair x = LoadPair(src0, src1, i);
    const Pair y = b[0] * x + d[0];
    for (int32_t k = 0; k < n - 1; ++k) d[k] = b[k + 1] * x + d[k + 1] - a[k + 1] * y;
    d[n - 1] = b[n] * x - a[n] * y;
    StorePair(dst0, dst1, i, y);
  }
  for (int32_t k = 0; k < n; ++k) {
    delay0[k] = d[k][0];
    delay1[k] = d[k][1];
  }
}

}  // namespace

PrimStatus PrimIir64fPair(int32_t len, const double* src0, double* dst0, PrimIirState* state0,
                          const double* src1, double* dst1, PrimIirState* state1) noexcept {
  if (src0 == nullptr || dst0 == nullptr || state0 == nullptr || src1 == nullptr ||
      dst1 == nullptr || state1 == nullptr)
    return primNullPointer;
  if (len < 1) return primBadLength;
  if (!IsState(state0) || !IsState(state1)) return primNotIirState;
  const bool lanes = state0 != state1 && SameTaps(state0, state1) &&
                     (state0->cascade || (state0->order >= 1 && state0->order <= maxPairOrder));
  if (!lanes) {
    PrimIir64f(len, src0, dst0, state0);
    PrimIir64f(len, src1, dst1, state1);
    return primOk;
  }
  if (state0->cascade) {
    const double* in0 = src0;
    const double* in1 = src1;
    for (int32_t j = 0; j < state0->sections; ++j) {
      RunSectionPair(len, in0, in1, dst0, dst1, state0->b + 3 * j, state0->a + 2 * j,
                     state0->delay + 2 * j, state1->delay + 2 * j);
      in0 = dst0;
      in1 = dst1;
    }
  } else {
    RunDirectFormPair(len, src0, src1, dst0, dst1, state0->b, state0->a, state0->delay,
                      state1->delay, state0->order);
  }
  return primOk;
}

PrimStatus PrimIirFree(PrimIirState* state) noexcept {
  if (state == nullptr) return primNullPointer;
  if (!IsState(state)) return primNotIirState;
  state->magic = 0;
  AlignedRelease(state);
  return primOk;
}

}  // namespace vorni
