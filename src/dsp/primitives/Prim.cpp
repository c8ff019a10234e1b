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

#include "platform/Dispatch.h"
#include "platform/Memory.h"

#if defined(VORNI_AVX_CODE)
#include <immintrin.h>
#endif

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

PrimStatus PrimAddC32fInPlace(int32_t len, float* x, float c) noexcept {
  VORNI_PRIM_CHECK(x);
  for (int32_t i = 0; i < len; ++i) x[i] = x[i] + c;
  return primOk;
}

VORNI_DISPATCH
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

// Two doubles side by side; every operator works lane by lane with the
// rounding of the scalar operation (no contraction: -ffp-contract=off).
using Pair = double __attribute__((vector_size(16)));

inline Pair LoadPair(const double* a, const double* b, int32_t i) noexcept { return Pair{a[i], b[i]}; }
inline void StorePair(double* a, double* b, int32_t i, Pair v) noexcept {
  a[i] = v[0];
  b[i] = v[1];
}
// Float samples in and out: widened exactly on loading, and on storing
// rounded to nearest with PrimConvert64fTo32f's clamp (a value beyond the
// float range gives the largest finite float of its sign, NaN stays NaN).
inline Pair LoadPair(const float* a, const float* b, int32_t i) noexcept {
  return Pair{static_cast<double>(a[i]), static_cast<double>(b[i])};
}
inline Pair ClampToFloatRange(Pair v) noexcept {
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
inline void StorePair(float* a, float* b, int32_t i, Pair v) noexcept {
  const Pair clamped = ClampToFloatRange(v);
#if defined(__SSE2__)
  const __m128 narrowed = _mm_cvtpd_ps(clamped);
  a[i] = _mm_cvtss_f32(narrowed);
  b[i] = _mm_cvtss_f32(_mm_shuffle_ps(narrowed, narrowed, 1));
#else
  a[i] = static_cast<float>(clamped[0]);
  b[i] = static_cast<float>(clamped[1]);
#endif
}
// Both lanes rounded to float as StorePair stores them, widened back.
inline Pair RoundToFloat(Pair v) noexcept {
  const Pair clamped = ClampToFloatRange(v);
#if defined(__SSE2__)
  return _mm_cvtps_pd(_mm_cvtpd_ps(clamped));
#else
  return Pair{static_cast<double>(static_cast<float>(clamped[0])),
              static_cast<double>(static_cast<float>(clamped[1]))};
#endif
}
// Lane 0 of each of the n pairs into delay0, lane 1 into delay1.
inline void StoreDelayPairs(const Pair* d, int32_t n, double* delay0, double* delay1) noexcept {
  for (int32_t k = 0; k < n; ++k) StorePair(delay0, delay1, k, d[k]);
}

bool SameTaps(const PrimIirState* s0, const PrimIirState* s1) noexcept {
  if (s0->cascade != s1->cascade || s0->order != s1->order || s0->sections != s1->sections) return false;
  const auto bCount = static_cast<std::size_t>(s0->cascade ? 3 * s0->sections : s0->order + 1);
  const auto aCount = static_cast<std::size_t>(s0->cascade ? 2 * s0->sections : s0->order + 1);
  return std::memcmp(s0->b, s1->b, bCount * sizeof(double)) == 0 &&
         std::memcmp(s0->a, s1->a, aCount * sizeof(double)) == 0;
}

// RunSection's statements for two channels, lane by lane, one sample per
// Step; a local object, so that its fields stay in registers.
struct SectionLanes {
  double b0, b1, b2, a1, a2;
  Pair d0, d1;

  SectionLanes(const double* b, const double* a, const double* delay0, const double* delay1) noexcept
      : b0(b[0]), b1(b[1]), b2(b[2]), a1(a[0]), a2(a[1]),
        d0(LoadPair(delay0, delay1, 0)), d1(LoadPair(delay0, delay1, 1)) {}

  Pair Step(Pair x) noexcept {
    const Pair y = b0 * x + d0;
    d0 = b1 * x + d1 - a1 * y;
    d1 = b2 * x - a2 * y;
    return y;
  }

  void Save(double* delay0, double* delay1) const noexcept {
    const Pair d[2] = {d0, d1};
    StoreDelayPairs(d, 2, delay0, delay1);
  }
};

// RunSection for two channels at once.
template <class Sample>
void RunSectionPair(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0, Sample* dst1,
                    const double* b, const double* a, double* delay0, double* delay1) noexcept {
  SectionLanes section(b, a, delay0, delay1);
  for (int32_t i = 0; i < len; ++i) StorePair(dst0, dst1, i, section.Step(LoadPair(src0, src1, i)));
  section.Save(delay0, delay1);
}

// Up to this many single sections run in one diagonal pass; a longer chain
// runs in groups, each group's output rounded to float as between any two
// sections of the chain.
constexpr int32_t maxDiagonalSections = 10;

// A chain of M single sections through float for two channels, on the
// diagonal: at step t section k works on sample t - k, taking what section
// k - 1 made of that sample one step earlier. Run band after band, or
// sample after sample, every section waits on the one below it; on the
// diagonal the M sections of one step are independent, so their
// recurrences overlap. Each section's statements are RunSectionPair's, in
// its order, and a value passes to the next section rounded to float with
// StorePair's clamp, exactly as through a float block. The skew fills and
// drains inside each call, so the call boundaries change nothing; only the
// delay lines carry over. The taps are held widened into both lanes, so
// that the products take them from memory without a shuffle when the
// registers run out.
template <int32_t M>
struct DiagonalLanes {
  static constexpr auto size = static_cast<std::size_t>(M);
  Pair b0[size], b1[size], b2[size], a1[size], a2[size];
  Pair d0[size], d1[size];
  Pair in[size];  // section k's next input; for k > 0, section k - 1's last output, rounded

  DiagonalLanes(PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
    for (int32_t k = 0; k < M; ++k) {
      const double* b = states0[k]->b;
      const double* a = states0[k]->a;
      b0[k] = Pair{b[0], b[0]};
      b1[k] = Pair{b[1], b[1]};
      b2[k] = Pair{b[2], b[2]};
      a1[k] = Pair{a[0], a[0]};
      a2[k] = Pair{a[1], a[1]};
      d0[k] = LoadPair(states0[k]->delay, states1[k]->delay, 0);
      d1[k] = LoadPair(states0[k]->delay, states1[k]->delay, 1);
      in[k] = Pair{0.0, 0.0};
    }
  }

  // Step t; at the edges (edge true) only the sections whose sample t - k
  // lies in the block run. Sections go from the top down, so that each
  // takes its input before the section below replaces it; sample t is read
  // before sample t - M + 1 is written, so the arrays may coincide.
  template <bool edge>
  void Step(int32_t t, int32_t len, const float* src0, const float* src1, float* dst0, float* dst1) noexcept {
#pragma GCC unroll 16
    for (int32_t k = M - 1; k >= 0; --k) {
      if (edge && (t - k < 0 || t - k >= len)) continue;
      const Pair x = k == 0 ? LoadPair(src0, src1, t) : in[k];
      const Pair y = b0[k] * x + d0[k];
      d0[k] = b1[k] * x + d1[k] - a1[k] * y;
      d1[k] = b2[k] * x - a2[k] * y;
      if (k == M - 1)
        StorePair(dst0, dst1, t - k, y);
      else
        in[k + 1] = RoundToFloat(y);
    }
  }

  void Save(PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    for (int32_t k = 0; k < M; ++k) {
      const Pair d[2] = {d0[k], d1[k]};
      StoreDelayPairs(d, 2, states0[k]->delay, states1[k]->delay);
    }
  }
};

#if defined(VORNI_AVX_CODE)
// DiagonalLanes with two sections in the four lanes of one register:
// lanes (left, right) of section 2q, then of section 2q + 1. An odd chain
// gets a last section of zero taps whose output nobody reads. At the edges
// a section whose sample lies outside the block keeps its delay line
// through a lane select.
template <int32_t M>
struct DiagonalQuads {
  static constexpr int32_t quads = (M + 1) / 2;
  static constexpr auto size = static_cast<std::size_t>(quads);
  __m256d b0[size], b1[size], b2[size], a1[size], a2[size];
  __m256d d0[size], d1[size];
  __m256d in[size];  // inputs of sections 2q and 2q + 1; the low half of in[0] is read afresh

  VORNI_AVX static double Tap(const double* taps, int32_t k, int32_t i) noexcept { return k < M ? taps[i] : 0.0; }

  VORNI_AVX DiagonalQuads(PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
    for (int32_t q = 0; q < quads; ++q) {
      const int32_t k = 2 * q;
      const int32_t kk = k + 1 < M ? k + 1 : k;  // the zero section reads any state
      const PrimIirState* lo = states0[k];
      const PrimIirState* hi = states0[kk];
      const auto taps = [&](const double* low, const double* high, int32_t i) noexcept VORNI_AVX {
        return _mm256_setr_pd(low[i], low[i], Tap(high, k + 1, i), Tap(high, k + 1, i));
      };
      b0[q] = taps(lo->b, hi->b, 0);
      b1[q] = taps(lo->b, hi->b, 1);
      b2[q] = taps(lo->b, hi->b, 2);
      a1[q] = taps(lo->a, hi->a, 0);
      a2[q] = taps(lo->a, hi->a, 1);
      const auto delays = [&](int32_t i) noexcept VORNI_AVX {
        return _mm256_setr_pd(states0[k]->delay[i], states1[k]->delay[i], Tap(states0[kk]->delay, k + 1, i),
                              Tap(states1[kk]->delay, k + 1, i));
      };
      d0[q] = delays(0);
      d1[q] = delays(1);
      in[q] = _mm256_setzero_pd();
    }
  }

  VORNI_AVX static __m256d Round(__m256d v) noexcept {
    constexpr double top = static_cast<double>(FLT_MAX);
    // As ClampToFloatRange: vminpd and vmaxpd return their second operand
    // when either is NaN.
    const __m256d clamped = _mm256_max_pd(_mm256_set1_pd(-top), _mm256_min_pd(_mm256_set1_pd(top), v));
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(clamped));
  }

  // Lanes of quad q whose sections have their sample t - k in the block.
  VORNI_AVX static __m256d Live(int32_t t, int32_t len, int32_t q) noexcept {
    const auto live = [=](int32_t k) noexcept VORNI_AVX { return t - k >= 0 && t - k < len ? -1.0 : 0.0; };
    const double low = live(2 * q), high = live(2 * q + 1);
    return _mm256_setr_pd(low, low, high, high);
  }

  template <bool edge>
  VORNI_AVX void Step(int32_t t, int32_t len, const float* src0, const float* src1, float* dst0, float* dst1) noexcept {
    const Pair x0 = !edge || t < len ? LoadPair(src0, src1, t) : Pair{0.0, 0.0};
    in[0] = _mm256_insertf128_pd(in[0], x0, 0);
    __m256d rounded[size];
#pragma GCC unroll 8
    for (int32_t q = 0; q < quads; ++q) {
      const __m256d x = in[q];
      const __m256d y = _mm256_add_pd(_mm256_mul_pd(b0[q], x), d0[q]);
      const __m256d e0 = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(b1[q], x), d1[q]), _mm256_mul_pd(a1[q], y));
      const __m256d e1 = _mm256_sub_pd(_mm256_mul_pd(b2[q], x), _mm256_mul_pd(a2[q], y));
      if (edge) {
        const __m256d live = Live(t, len, q);
        d0[q] = _mm256_blendv_pd(d0[q], e0, live);
        d1[q] = _mm256_blendv_pd(d1[q], e1, live);
      } else {
        d0[q] = e0;
        d1[q] = e1;
      }
      if (q == quads - 1 && (!edge || (t - (M - 1) >= 0 && t - (M - 1) < len))) {
        const Pair last = M % 2 == 0 ? _mm256_extractf128_pd(y, 1) : _mm256_castpd256_pd128(y);
        StorePair(dst0, dst1, t - (M - 1), last);
      }
      rounded[q] = Round(y);
    }
    // Section 2q + 1 takes section 2q's output, section 2q takes section
    // 2q - 1's: the halves move up by one.
    in[0] = _mm256_permute2f128_pd(rounded[0], rounded[0], 0x00);
#pragma GCC unroll 8
    for (int32_t q = 1; q < quads; ++q) in[q] = _mm256_permute2f128_pd(rounded[q - 1], rounded[q], 0x21);
  }

  VORNI_AVX void Save(PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    for (int32_t q = 0; q < quads; ++q) {
      double lanes0[4], lanes1[4];
      _mm256_storeu_pd(lanes0, d0[q]);
      _mm256_storeu_pd(lanes1, d1[q]);
      for (int32_t half = 0; half < 2 && 2 * q + half < M; ++half) {
        const auto k = static_cast<std::size_t>(2 * q + half);
        states0[k]->delay[0] = lanes0[2 * half];
        states1[k]->delay[0] = lanes0[2 * half + 1];
        states0[k]->delay[1] = lanes1[2 * half];
        states1[k]->delay[1] = lanes1[2 * half + 1];
      }
    }
  }
};

#endif

template <template <int32_t> class Diagonal, int32_t M>
void RunDiagonalPair(int32_t len, const float* src0, const float* src1, float* dst0, float* dst1,
                     PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
  Diagonal<M> chain(states0, states1);
  int32_t t = 0;
  for (; t < M - 1; ++t) chain.template Step<true>(t, len, src0, src1, dst0, dst1);
  for (; t < len; ++t) chain.template Step<false>(t, len, src0, src1, dst0, dst1);
  for (; t < len + M - 1; ++t) chain.template Step<true>(t, len, src0, src1, dst0, dst1);
  chain.Save(states0, states1);
}

// One group of 1 to maxDiagonalSections sections. Direct calls, not a
// table of pointers: the dispatched caller's clones inline them, each for
// its own target.
template <template <int32_t> class Diagonal>
void RunDiagonalGroupPair(int32_t len, const float* src0, const float* src1, float* dst0, float* dst1,
                          PrimIirState* const* states0, PrimIirState* const* states1,
                          int32_t count) noexcept {
  switch (count) {
    case 1: return RunDiagonalPair<Diagonal, 1>(len, src0, src1, dst0, dst1, states0, states1);
    case 2: return RunDiagonalPair<Diagonal, 2>(len, src0, src1, dst0, dst1, states0, states1);
    case 3: return RunDiagonalPair<Diagonal, 3>(len, src0, src1, dst0, dst1, states0, states1);
    case 4: return RunDiagonalPair<Diagonal, 4>(len, src0, src1, dst0, dst1, states0, states1);
    case 5: return RunDiagonalPair<Diagonal, 5>(len, src0, src1, dst0, dst1, states0, states1);
    case 6: return RunDiagonalPair<Diagonal, 6>(len, src0, src1, dst0, dst1, states0, states1);
    case 7: return RunDiagonalPair<Diagonal, 7>(len, src0, src1, dst0, dst1, states0, states1);
    case 8: return RunDiagonalPair<Diagonal, 8>(len, src0, src1, dst0, dst1, states0, states1);
    case 9: return RunDiagonalPair<Diagonal, 9>(len, src0, src1, dst0, dst1, states0, states1);
    default: return RunDiagonalPair<Diagonal, maxDiagonalSections>(len, src0, src1, dst0, dst1, states0, states1);
  }
}

#if defined(VORNI_AVX_CODE)
// Sections from which a group runs in AVX registers where the CPU has
// them. Each quad's next input comes from its own last output, rounded and
// moved across the register's halves, so every step waits on that path
// whatever the group's length: a 4096-frame block took 8.5 ns a frame for
// one section to ten alike, against 2.5 for one section in SSE2 lanes
// rising to 12.3 for ten, with the lanes still ahead at 7 sections (9.2
// against 9.6) and behind at 8 (10.0 against 9.6).
constexpr int32_t minQuadSections = 8;

// The same group in AVX registers; everything it calls compiled with it.
VORNI_AVX __attribute__((noinline, flatten)) void RunDiagonalGroupQuads(
    int32_t len, const float* src0, const float* src1, float* dst0, float* dst1, PrimIirState* const* states0,
    PrimIirState* const* states1, int32_t count) noexcept {
  RunDiagonalGroupPair<DiagonalQuads>(len, src0, src1, dst0, dst1, states0, states1, count);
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
  RunDiagonalGroupPair<DiagonalLanes>(len, src0, src1, dst0, dst1, states0, states1, count);
}

// Runs step(x, d0, d1, d2, d3) -> y over two channels with a delay line of
// four pairs held in locals, so that it stays in registers: in an array it
// would go through memory on every sample, and the store-to-load round
// trips would lengthen the recurrence.
template <class Sample, class Step>
void RunFourDelayPairs(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0,
                       Sample* dst1, double* delay0, double* delay1, Step step) noexcept {
  Pair d0 = LoadPair(delay0, delay1, 0);
  Pair d1 = LoadPair(delay0, delay1, 1);
  Pair d2 = LoadPair(delay0, delay1, 2);
  Pair d3 = LoadPair(delay0, delay1, 3);
  for (int32_t i = 0; i < len; ++i) StorePair(dst0, dst1, i, step(LoadPair(src0, src1, i), d0, d1, d2, d3));
  const Pair d[4] = {d0, d1, d2, d3};
  StoreDelayPairs(d, 4, delay0, delay1);
}

// Two sections of a cascade for two channels, sample by sample: section 1
// takes section 0's output of the same sample. Run one after the other over
// the block, each section waits on its own recurrence alone; interleaved,
// the two recurrences overlap. Each section's statements are
// RunSectionPair's, in its order. A local object whose address never
// escapes, so that its fields stay in registers.
struct TwoSectionsLanes {
  double p0, p1, p2, q1, q2;  // section 0: b0 b1 b2 a1 a2
  double r0, r1, r2, s1, s2;  // section 1
  Pair d0, d1, e0, e1;        // their delay lines

  TwoSectionsLanes(const double* b, const double* a, const double* delay0, const double* delay1) noexcept
      : p0(b[0]), p1(b[1]), p2(b[2]), q1(a[0]), q2(a[1]),
        r0(b[3]), r1(b[4]), r2(b[5]), s1(a[2]), s2(a[3]),
        d0(LoadPair(delay0, delay1, 0)), d1(LoadPair(delay0, delay1, 1)),
        e0(LoadPair(delay0, delay1, 2)), e1(LoadPair(delay0, delay1, 3)) {}

  Pair Step(Pair x) noexcept {
    const Pair u = p0 * x + d0;
    d0 = p1 * x + d1 - q1 * u;
    d1 = p2 * x - q2 * u;
    const Pair y = r0 * u + e0;
    e0 = r1 * u + e1 - s1 * y;
    e1 = r2 * u - s2 * y;
    return y;
  }

  void Save(double* delay0, double* delay1) const noexcept {
    const Pair d[4] = {d0, d1, e0, e1};
    StoreDelayPairs(d, 4, delay0, delay1);
  }
};

template <class Sample>
void RunTwoSectionsPair(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0,
                        Sample* dst1, const double* b, const double* a, double* delay0,
                        double* delay1) noexcept {
  TwoSectionsLanes cascade(b, a, delay0, delay1);
  for (int32_t i = 0; i < len; ++i) StorePair(dst0, dst1, i, cascade.Step(LoadPair(src0, src1, i)));
  cascade.Save(delay0, delay1);
}

// Two such cascades on the same input (the crossover's low and high bands):
// four recurrences in flight instead of two.
void RunTwoCascadesPair(int32_t len, const float* src0, const float* src1, float* dstA0, float* dstA1,
                        PrimIirState* a0, PrimIirState* a1, float* dstB0, float* dstB1,
                        PrimIirState* b0, PrimIirState* b1) noexcept {
  TwoSectionsLanes first(a0->b, a0->a, a0->delay, a1->delay);
  TwoSectionsLanes second(b0->b, b0->a, b0->delay, b1->delay);
  for (int32_t i = 0; i < len; ++i) {
    const Pair x = LoadPair(src0, src1, i);
    const Pair yA = first.Step(x);
    const Pair yB = second.Step(x);
    StorePair(dstA0, dstA1, i, yA);
    StorePair(dstB0, dstB1, i, yB);
  }
  first.Save(a0->delay, a1->delay);
  second.Save(b0->delay, b1->delay);
}

// RunDirectForm for two channels at once (order n >= 1, at most maxPairOrder).
constexpr int32_t maxPairOrder = 16;

// The crossover's mid band, order 4: RunDirectFormPair's statements for
// n = 4, in its order, with the delay line in registers.
template <class Sample>
void RunDirectForm4Pair(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0,
                        Sample* dst1, const double* b, const double* a, double* delay0,
                        double* delay1) noexcept {
  const double b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3], b4 = b[4];
  const double a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4];
  RunFourDelayPairs(len, src0, src1, dst0, dst1, delay0, delay1,
                    [=](Pair x, Pair& d0, Pair& d1, Pair& d2, Pair& d3) noexcept {
                      const Pair y = b0 * x + d0;
                      d0 = b1 * x + d1 - a1 * y;
                      d1 = b2 * x + d2 - a2 * y;
                      d2 = b3 * x + d3 - a3 * y;
                      d3 = b4 * x - a4 * y;
                      return y;
                    });
}

template <class Sample>
void RunDirectFormPair(int32_t len, const Sample* src0, const Sample* src1, Sample* dst0,
                       Sample* dst1, const double* b, const double* a, double* delay0,
                       double* delay1, int32_t n) noexcept {
  if (n == 4) {
    RunDirectForm4Pair(len, src0, src1, dst0, dst1, b, a, delay0, delay1);
    return;
  }
  Pair d[maxPairOrder];
  for (int32_t k = 0; k < n; ++k) d[k] = Pair{delay0[k], delay1[k]};
  for (int32_t i = 0; i < len; ++i) {
    const Pair x = LoadPair(src0, src1, i);
    const Pair y = b[0] * x + d[0];
    for (int32_t k = 0; k < n - 1; ++k) d[k] = b[k + 1] * x + d[k + 1] - a[k + 1] * y;
    d[n - 1] = b[n] * x - a[n] * y;
    StorePair(dst0, dst1, i, y);
  }
  StoreDelayPairs(d, n, delay0, delay1);
}

// The pair calls' argument checks, in the single call's order.
PrimStatus CheckPair(int32_t len, const void* src0, const void* dst0, const PrimIirState* state0,
                     const void* src1, const void* dst1, const PrimIirState* state1) noexcept {
  if (src0 == nullptr || dst0 == nullptr || state0 == nullptr || src1 == nullptr ||
      dst1 == nullptr || state1 == nullptr)
    return primNullPointer;
  if (len < 1) return primBadLength;
  if (!IsState(state0) || !IsState(state1)) return primNotIirState;
  return primOk;
}

}  // namespace

VORNI_DISPATCH
PrimStatus PrimIir64fPair(int32_t len, const double* src0, double* dst0, PrimIirState* state0,
                          const double* src1, double* dst1, PrimIirState* state1) noexcept {
  const PrimStatus checked = CheckPair(len, src0, dst0, state0, src1, dst1, state1);
  if (checked != primOk) return checked;
  const bool lanes = state0 != state1 && SameTaps(state0, state1) &&
                     (state0->cascade || (state0->order >= 1 && state0->order <= maxPairOrder));
  if (!lanes) {
    PrimIir64f(len, src0, dst0, state0);
    PrimIir64f(len, src1, dst1, state1);
    return primOk;
  }
  if (state0->cascade && state0->sections == 2) {
    RunTwoSectionsPair(len, src0, src1, dst0, dst1, state0->b, state0->a, state0->delay,
                       state1->delay);
  } else if (state0->cascade) {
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

VORNI_DISPATCH
PrimStatus PrimIir32fPair(int32_t len, const float* src0, float* dst0, PrimIirState* state0,
                          const float* src1, float* dst1, PrimIirState* state1) noexcept {
  const PrimStatus checked = CheckPair(len, src0, dst0, state0, src1, dst1, state1);
  if (checked != primOk) return checked;
  // Sections beyond two would pass their signal on through the float
  // output, rounding it between sections; those shapes are refused.
  const bool fused = state0 != state1 && SameTaps(state0, state1) &&
                     (state0->cascade ? state0->sections <= 2
                                      : state0->order >= 1 && state0->order <= maxPairOrder);
  if (!fused) return primBadOrder;
  if (state0->cascade && state0->sections == 2)
    RunTwoSectionsPair(len, src0, src1, dst0, dst1, state0->b, state0->a, state0->delay, state1->delay);
  else if (state0->cascade)
    RunSectionPair(len, src0, src1, dst0, dst1, state0->b, state0->a, state0->delay, state1->delay);
  else
    RunDirectFormPair(len, src0, src1, dst0, dst1, state0->b, state0->a, state0->delay, state1->delay,
                      state0->order);
  return primOk;
}

namespace {

// Four distinct states, two pairs of cascades of `sections` sections, each
// pair holding the same taps.
bool FusablePairs(const PrimIirState* a0, const PrimIirState* a1, const PrimIirState* b0,
                  const PrimIirState* b1, int32_t sections) noexcept {
  const auto lanes = [sections](const PrimIirState* s0, const PrimIirState* s1) {
    return s0 != s1 && s0->cascade && s0->sections == sections && SameTaps(s0, s1);
  };
  const bool distinct = a0 != b0 && a0 != b1 && a1 != b0 && a1 != b1;
  return distinct && lanes(a0, a1) && lanes(b0, b1);
}

}  // namespace

VORNI_DISPATCH
PrimStatus PrimIir32fTwoPairs(int32_t len, const float* src0, const float* src1, float* dstA0,
                             PrimIirState* stateA0, float* dstA1, PrimIirState* stateA1, float* dstB0,
                             PrimIirState* stateB0, float* dstB1, PrimIirState* stateB1) noexcept {
  PrimStatus checked = CheckPair(len, src0, dstA0, stateA0, src1, dstA1, stateA1);
  if (checked == primOk) checked = CheckPair(len, src0, dstB0, stateB0, src1, dstB1, stateB1);
  if (checked != primOk) return checked;
  if (!FusablePairs(stateA0, stateA1, stateB0, stateB1, 2)) return primBadOrder;
  RunTwoCascadesPair(len, src0, src1, dstA0, dstA1, stateA0, stateA1, dstB0, dstB1, stateB0, stateB1);
  return primOk;
}

namespace {

// The split's eight states: low, mid first stage, mid second stage, high,
// for each channel. All distinct, the low and high pairs two-section
// cascades and the mid pairs fourth-order direct forms, each pair with the
// same taps.
bool SplittablePairs(PrimIirState* const* states0, PrimIirState* const* states1) noexcept {
  const auto shaped = [](const PrimIirState* s, bool cascade) {
    return cascade ? s->cascade && s->sections == 2 : !s->cascade && s->order == 4;
  };
  for (int32_t j = 0; j < primSplitStates; ++j) {
    const bool cascade = j == 0 || j == primSplitStates - 1;
    if (!shaped(states0[j], cascade) || !SameTaps(states0[j], states1[j])) return false;
    for (int32_t i = 0; i < primSplitStates; ++i)
      if (states1[i] == states0[j] || (i < j && (states0[i] == states0[j] || states1[i] == states1[j])))
        return false;
  }
  return true;
}

// The split as the crossover's separate passes make it: the low and high
// bands together, each scaled by its gain, then the mid band's two stages
// with its gain applied to the first stage's float output.
void RunSplitLanes(int32_t len, const float* src0, const float* src1, float* const* dst0, float* const* dst1,
                   PrimIirState* const* states0, PrimIirState* const* states1, const float* gains) noexcept {
  RunTwoCascadesPair(len, src0, src1, dst0[0], dst1[0], states0[0], states1[0], dst0[2], dst1[2], states0[3],
                     states1[3]);
  for (float* band : {dst0[0], dst1[0]}) PrimMulC32fInPlace(len, band, gains[0]);
  for (float* band : {dst0[2], dst1[2]}) PrimMulC32fInPlace(len, band, gains[2]);
  for (int32_t stage = 1; stage <= 2; ++stage) {
    const PrimIirState* s = states0[stage];
    RunDirectForm4Pair(len, stage == 1 ? src0 : dst0[1], stage == 1 ? src1 : dst1[1], dst0[1], dst1[1], s->b, s->a,
                       states0[stage]->delay, states1[stage]->delay);
    if (stage == 1)
      for (float* band : {dst0[1], dst1[1]}) PrimMulC32fInPlace(len, band, gains[1]);
  }
}

}  // namespace

#if defined(VORNI_AVX_CODE)
namespace {

// Four doubles; the operators work lane by lane with the scalar rounding,
// as Pair's do.
using Quad = double __attribute__((vector_size(32)));

// The split in one pass, four lanes to a register. The low and high bands
// share one register, lanes (left, right) of the low band, then of the
// high band, both sections of each per sample, as TwoSectionsLanes runs
// them. The mid band's two stages share another, on a diagonal: the first
// stage on sample t, the second on sample t - midLag, which takes the
// first stage's output of that sample rounded to float and scaled by the
// mid gain, as through the band's float buffer. The lag spans the rounding
// (clamp, narrowing, product, widening): were the second stage to take a
// sample the step after the first made it, the whole register would wait
// on that conversion every step. Each filter's statements are its pair
// kernel's, in its order. The skew fills and drains inside each call; only
// the delay lines carry over. A local object whose address never escapes,
// so that its fields stay in registers.
struct SplitQuads {
  static constexpr int32_t midLag = 2;

  // In the kit's layout: b0 b1 b2 of each section, a1 a2 of each section,
  // d[0] d[1] of each section; the direct forms' a0 (1) unused.
  Quad cascadeB[6], cascadeA[4], cascadeDelay[4];  // low | high
  Quad directB[5], directA[5], directDelay[4];     // mid first stage | second stage
  __m128 bandGains, bandKeep;  // low, low, high, high; keep: all ones where the gain is not 0
  __m128 midGain, midKeep;
  Pair queue[midLag];  // queue[k]: the second stage's input made k + 1 steps ago

  VORNI_AVX static Quad Lanes(double low0, double low1, double high0, double high1) noexcept {
    return Quad{low0, low1, high0, high1};
  }

  // A PrimMulC32fInPlace product: c = 0 gives +0 whatever the sample.
  VORNI_AVX static __m128 Scale(__m128 x, __m128 gain, __m128 keep) noexcept {
    return _mm_and_ps(_mm_mul_ps(x, gain), keep);
  }

  // As StorePair rounds: vminpd and vmaxpd return their second operand
  // when either is NaN.
  VORNI_AVX static __m128 Narrow(Quad v) noexcept {
    constexpr double top = static_cast<double>(FLT_MAX);
    return _mm256_cvtpd_ps(_mm256_max_pd(_mm256_set1_pd(-top), _mm256_min_pd(_mm256_set1_pd(top), v)));
  }

  // The low and high bands are states 0 and 3, the mid band's stages
  // states 1 and 2.
  VORNI_AVX SplitQuads(PrimIirState* const* states0, PrimIirState* const* states1, const float* gains) noexcept {
    // Lanes (left, right) of states j and k: the taps of the left ones
    // (each pair holds the same), the delay values of all four.
    const auto taps = [&](int32_t j, int32_t k, bool feedback, int32_t i) noexcept VORNI_AVX {
      const double low = (feedback ? states0[j]->a : states0[j]->b)[i];
      const double high = (feedback ? states0[k]->a : states0[k]->b)[i];
      return Lanes(low, low, high, high);
    };
    const auto delays = [&](int32_t j, int32_t k, int32_t i) noexcept VORNI_AVX {
      return Lanes(states0[j]->delay[i], states1[j]->delay[i], states0[k]->delay[i], states1[k]->delay[i]);
    };
    for (int32_t i = 0; i < 6; ++i) cascadeB[i] = taps(0, 3, false, i);
    for (int32_t i = 0; i < 5; ++i) {
      directB[i] = taps(1, 2, false, i);
      directA[i] = taps(1, 2, true, i);
    }
    for (int32_t i = 0; i < 4; ++i) {
      cascadeA[i] = taps(0, 3, true, i);
      cascadeDelay[i] = delays(0, 3, i);
      directDelay[i] = delays(1, 2, i);
    }
    bandGains = _mm_setr_ps(gains[0], gains[0], gains[2], gains[2]);
    bandKeep = _mm_cmpneq_ps(bandGains, _mm_setzero_ps());
    midGain = _mm_set1_ps(gains[1]);
    midKeep = _mm_cmpneq_ps(midGain, _mm_setzero_ps());
    for (Pair& v : queue) v = Pair{0.0, 0.0};
  }

  // Step t: the low and high bands and the mid band's first stage on
  // sample t, the second stage on sample t - midLag. At the edges (edge
  // true) only what has its sample in the block runs; a mid stage without
  // one keeps its delay line through a lane select.
  template <bool edge>
  VORNI_AVX void Step(int32_t t, int32_t len, const float* src0, const float* src1, float* const* dst0,
                      float* const* dst1) noexcept {
    const bool first = !edge || t < len;
    const bool second = !edge || t >= midLag;
    const Pair x = first ? LoadPair(src0, src1, t) : Pair{0.0, 0.0};
    if (first) {
      const Quad* b = cascadeB;
      const Quad* a = cascadeA;
      Quad* d = cascadeDelay;
      const Quad xx = _mm256_set_m128d(x, x);
      const Quad u = b[0] * xx + d[0];
      d[0] = b[1] * xx + d[1] - a[0] * u;
      d[1] = b[2] * xx - a[1] * u;
      const Quad y = b[3] * u + d[2];
      d[2] = b[4] * u + d[3] - a[2] * y;
      d[3] = b[5] * u - a[3] * y;
      const __m128 bands = Scale(Narrow(y), bandGains, bandKeep);
      dst0[0][t] = _mm_cvtss_f32(bands);
      dst1[0][t] = _mm_cvtss_f32(_mm_shuffle_ps(bands, bands, 1));
      dst0[2][t] = _mm_cvtss_f32(_mm_shuffle_ps(bands, bands, 2));
      dst1[2][t] = _mm_cvtss_f32(_mm_shuffle_ps(bands, bands, 3));
    }
    const Quad* b = directB;
    const Quad* a = directA;
    Quad* d = directDelay;
    const Quad mx = _mm256_set_m128d(queue[midLag - 1], x);
    const Quad y = b[0] * mx + d[0];
    const Quad next[4] = {b[1] * mx + d[1] - a[1] * y, b[2] * mx + d[2] - a[2] * y, b[3] * mx + d[3] - a[3] * y,
                          b[4] * mx - a[4] * y};
    const double low = first ? -1.0 : 0.0, high = second ? -1.0 : 0.0;
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; ++k) d[k] = edge ? _mm256_blendv_pd(d[k], next[k], Lanes(low, low, high, high)) : next[k];
    const __m128 rounded = Narrow(y);
    if (second) {
      dst0[1][t - midLag] = _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, 2));
      dst1[1][t - midLag] = _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, 3));
    }
#pragma GCC unroll 4
    for (int32_t k = midLag - 1; k > 0; --k) queue[k] = queue[k - 1];
    queue[0] = _mm_cvtps_pd(Scale(rounded, midGain, midKeep));
  }

  VORNI_AVX void Save(PrimIirState* const* states0, PrimIirState* const* states1) const noexcept {
    const auto save = [&](int32_t j, int32_t k, const Quad* lanes) noexcept VORNI_AVX {
      for (int32_t i = 0; i < 4; ++i) {
        states0[j]->delay[i] = lanes[i][0];
        states1[j]->delay[i] = lanes[i][1];
        states0[k]->delay[i] = lanes[i][2];
        states1[k]->delay[i] = lanes[i][3];
      }
    };
    save(0, 3, cascadeDelay);
    save(1, 2, directDelay);
  }
};

VORNI_AVX __attribute__((noinline, flatten)) void RunSplitQuads(int32_t len, const float* src0, const float* src1,
                                                                float* const* dst0, float* const* dst1,
                                                                PrimIirState* const* states0,
                                                                PrimIirState* const* states1,
                                                                const float* gains) noexcept {
  SplitQuads split(states0, states1, gains);
  const int32_t steps = len + SplitQuads::midLag;
  int32_t t = 0;
  for (; t < SplitQuads::midLag; ++t) split.Step<true>(t, len, src0, src1, dst0, dst1);
  for (; t < len; ++t) split.Step<false>(t, len, src0, src1, dst0, dst1);
  for (; t < steps; ++t) split.Step<true>(t, len, src0, src1, dst0, dst1);
  split.Save(states0, states1);
}

}  // namespace
#endif

VORNI_DISPATCH
PrimStatus PrimIir32fSplitPair(int32_t len, const float* src0, const float* src1, float* const* dst0,
                               float* const* dst1, PrimIirState* const* states0, PrimIirState* const* states1,
                               const float* gains) noexcept {
  if (dst0 == nullptr || dst1 == nullptr || states0 == nullptr || states1 == nullptr || gains == nullptr)
    return primNullPointer;
  for (int32_t j = 0; j < primSplitStates; ++j) {
    constexpr int32_t bandOf[primSplitStates] = {0, 1, 1, 2};
    const int32_t band = bandOf[j];
    const PrimStatus checked = CheckPair(len, src0, dst0[band], states0[j], src1, dst1[band], states1[j]);
    if (checked != primOk) return checked;
  }
  if (!SplittablePairs(states0, states1)) return primBadOrder;
#if defined(VORNI_AVX_CODE)
  if (AvxRuns()) {
    RunSplitQuads(len, src0, src1, dst0, dst1, states0, states1, gains);
    return primOk;
  }
#endif
  RunSplitLanes(len, src0, src1, dst0, dst1, states0, states1, gains);
  return primOk;
}

VORNI_DISPATCH
PrimStatus PrimIir32fChainPair(int32_t len, const float* src0, float* dst0, const float* src1, float* dst1,
                               PrimIirState* const* states0, PrimIirState* const* states1,
                               int32_t count) noexcept {
  if (states0 == nullptr || states1 == nullptr) return primNullPointer;
  if (count < 1) return primBadOrder;
  for (int32_t j = 0; j < count; ++j) {
    const PrimStatus checked = CheckPair(len, src0, dst0, states0[j], src1, dst1, states1[j]);
    if (checked != primOk) return checked;
  }
  // Every pair one section with the same taps in both lanes, and no state
  // twice: a state met again would run two recurrences on one delay line.
  for (int32_t j = 0; j < count; ++j) {
    const PrimIirState* s0 = states0[j];
    const PrimIirState* s1 = states1[j];
    if (s0 == s1 || !s0->cascade || s0->sections != 1 || !SameTaps(s0, s1)) return primBadOrder;
    for (int32_t i = 0; i < j; ++i)
      if (states0[i] == s0 || states0[i] == s1 || states1[i] == s0 || states1[i] == s1) return primBadOrder;
  }
  const bool avx = AvxRuns();
  const float* in0 = src0;
  const float* in1 = src1;
  for (int32_t j = 0; j < count; j += maxDiagonalSections) {
    const int32_t group = count - j < maxDiagonalSections ? count - j : maxDiagonalSections;
    RunDiagonalGroup(avx, len, in0, in1, dst0, dst1, states0 + j, states1 + j, group);
    in0 = dst0;
    in1 = dst1;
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
