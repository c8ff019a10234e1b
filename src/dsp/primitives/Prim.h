// Signal-processing primitives: aligned storage, float vector arithmetic,
// float/double conversion and double-precision IIR filtering. Each is a
// plain loop over pointer and count in its scalar definition's order; the
// element-wise ones are written so that the compiler can vectorise them
// without changing a single rounding. The element count always comes first.
//
// The element-wise operations cannot fail and return nothing; their
// arrays hold frameCount elements. The IIR operations check their
// arguments and return a PrimStatus; on an error nothing is written.
#pragma once

#include <cstdint>

namespace vorni {

enum PrimStatus : int {
  primOk = 0,
  primNullPointer = -8,
  primBadLength = -6,
  primBadOrder = -25,
  primRefusedTaps = -10,
  primNotIirState = -17,
};

/// n floats (doubles), 32-byte aligned; null if n < 1 or no memory.
[[nodiscard]] float* PrimAlloc32f(int32_t n) noexcept;
[[nodiscard]] double* PrimAlloc64f(int32_t n) noexcept;
/// Frees storage from PrimAlloc32f / PrimAlloc64f; null is ignored.
void PrimFree(void* p) noexcept;

/// dst = src (they may overlap).
void PrimCopy32f(uint32_t frameCount, const float* src, float* dst) noexcept;
void PrimCopy64f(uint32_t frameCount, const double* src, double* dst) noexcept;
/// dst = src widened (exact).
void PrimConvert32fTo64f(uint32_t frameCount, const float* src, double* dst) noexcept;
/// dst = src rounded to nearest; values beyond the float range (infinities
/// included) give the largest finite float of their sign; NaN stays NaN.
void PrimConvert64fTo32f(uint32_t frameCount, const double* src, float* dst) noexcept;
/// dst = src + c.
void PrimAddC32f(uint32_t frameCount, const float* src, float c, float* dst) noexcept;
/// x *= c; c = 0 writes +0.0 whatever x holds.
void PrimMulC32fInPlace(uint32_t frameCount, float* x, float c) noexcept;

/// One IIR filter in transposed direct form II, in double precision:
///   y = b0 x + d[0];  d[k] = b[k+1] x + d[k+1] - a[k+1] y;  d[N-1] = b[N] x - a[N] y.
/// Either one direct form of order N (taps b0..bN, a0..aN) or a cascade of
/// K second-order sections (six taps each, b0 b1 b2 a0 a1 a2, applied in
/// array order). All taps are divided by their a0 when loaded.
struct PrimIirState;

/// Creates a direct form of order N >= 0 from 2N + 2 taps; delay holds the N
/// starting values of the delay line (null: zeros). a0 = 0 is refused.
PrimStatus PrimIirInit(PrimIirState** state, const double* taps, int32_t order,
                       const double* delay) noexcept;
/// Creates a cascade of K >= 1 sections from 6K taps; delay holds 2K values
/// (d[0], d[1] of each section in order; null: zeros). A section with a0 = 0
/// or b0 = 0 is refused.
PrimStatus PrimIirInitBiquad(PrimIirState** state, const double* taps, int32_t sections,
                             const double* delay) noexcept;
/// Loads new taps of the state's own shape (2N + 2 for a direct form, 6K for
/// a cascade) into it, divided by their a0 as on creation; the delay line
/// stays. Refused as on creation, the state then unchanged. Allocates
/// nothing.
PrimStatus PrimIirSetTaps(PrimIirState* state, const double* taps) noexcept;
/// Copies the delay line out (N or 2K doubles).
PrimStatus PrimIirGetDelayLine(const PrimIirState* state, double* delay) noexcept;
/// Loads the delay line; null zeroes it.
PrimStatus PrimIirSetDelayLine(PrimIirState* state, const double* delay) noexcept;
/// Filters len samples from src into dst (they may be the same array); the
/// delay line carries over, so blocks equal one long call.
PrimStatus PrimIir64f(int32_t len, const double* src, double* dst, PrimIirState* state) noexcept;
/// Two filters over two arrays of the same length: exactly PrimIir64f on
/// (src0, dst0, state0) and on (src1, dst1, state1). When both states hold
/// the same taps (the two channels of one stage), the channels run side by
/// side in the two lanes of a vector, each lane computing what the single
/// call computes.
PrimStatus PrimIir64fPair(int32_t len, const double* src0, double* dst0, PrimIirState* state0,
                          const double* src1, double* dst1, PrimIirState* state1) noexcept;
/// PrimIir64fPair on float arrays: each sample widened as by
/// PrimConvert32fTo64f, filtered, and narrowed as by PrimConvert64fTo32f,
/// bit for bit the three passes, in one. Only for two states holding the
/// same taps, either a cascade of one or two sections or a direct form of
/// order 1 to 16; anything else is refused with primBadOrder (nothing
/// written), for the caller to take the three passes. Sample i of both
/// inputs is read before sample i of either output is written, so the
/// arrays may coincide index for index.
PrimStatus PrimIir32fPair(int32_t len, const float* src0, float* dst0, PrimIirState* state0,
                          const float* src1, float* dst1, PrimIirState* state1) noexcept;
/// Two PrimIir32fPair calls on the same input pair, (src0, src1) through
/// states A into dstA and through states B into dstB, bit for bit, in one
/// pass. Only for two pairs of two-section cascades, each pair holding the
/// same taps, four distinct states; anything else is refused with
/// primBadOrder (nothing written). Sample i of the inputs is read before
/// sample i of any output is written.
PrimStatus PrimIir32fTwoPairs(int32_t len, const float* src0, const float* src1, float* dstA0,
                             PrimIirState* stateA0, float* dstA1, PrimIirState* stateA1, float* dstB0,
                             PrimIirState* stateB0, float* dstB1, PrimIirState* stateB1) noexcept;
/// PrimIir32fPair through the pairs (states0[j], states1[j]), j = 0 ..
/// count - 1, in turn: the first from (src0, src1) into (dst0, dst1), each
/// further one in place on (dst0, dst1), bit for bit, in one pass (the
/// float rounding and clamp between the pairs kept). Only for pairs of
/// single sections, each pair holding the same taps, no state met twice;
/// anything else is refused with primBadOrder (nothing written). Sample i
/// of the inputs is read before sample i of an output is written.
PrimStatus PrimIir32fChainPair(int32_t len, const float* src0, float* dst0, const float* src1, float* dst1,
                               PrimIirState* const* states0, PrimIirState* const* states1,
                               int32_t count) noexcept;
/// Destroys a state; null is ignored.
PrimStatus PrimIirFree(PrimIirState* state) noexcept;

}  // namespace vorni
