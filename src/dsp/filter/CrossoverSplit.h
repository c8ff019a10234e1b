// The crossover's three bands of a stereo block in one pass, with the
// filters' states as the IIR primitives hold them.
#pragma once

#include <cstdint>

#include "dsp/primitives/Prim.h"

namespace vorni {

/// The bands of the split, in SplitThreeBands' arrays.
constexpr int32_t splitBands = 3;   // low, mid, high
constexpr int32_t splitStates = 4;  // low, mid first stage, mid second stage, high

/// A three-band split of (src0, src1), bit for bit as these calls (channel
/// c's outputs in dstc[band], its states in statesc[j]):
///   PrimIir32fTwoPairs(len, src0, src1, low through states 0, high
///   through states 3), each low output scaled by PrimMulC32fInPlace with
///   gains[0], each high output with gains[2];
///   PrimIir32fPair(len, src0 -> mid0, states0[1], src1 -> mid1,
///   states1[1]), each mid output scaled with gains[1], then
///   PrimIir32fPair in place on the mid outputs through states 2.
/// On x86 in one pass: in AVX registers where the CPU runs AVX and no
/// gain is 0, else in SSE2 registers; elsewhere as those calls. Only for eight
/// distinct states, the low and high pairs two-section cascades, the mid
/// pairs direct forms of order 4, each pair holding the same taps; anything
/// else is refused with primBadOrder (nothing written). The six outputs and
/// the two inputs must not overlap.
PrimStatus SplitThreeBands(int32_t len, const float* src0, const float* src1, float* const* dst0,
                           float* const* dst1, PrimIirState* const* states0, PrimIirState* const* states1,
                           const float* gains) noexcept;

/// Whether SplitThreeBands takes these eight states: all live and
/// distinct, of the shapes above. It stays so until one of them is
/// replaced or freed (new taps of the same shape keep it), so that an
/// owner can check once when it loads its filters.
bool SplittablePairs(PrimIirState* const* states0, PrimIirState* const* states1) noexcept;

/// SplitThreeBands without its checks, for states SplittablePairs took:
/// len at least 1, every pointer valid.
void SplitSplittable(int32_t len, const float* src0, const float* src1, float* const* dst0, float* const* dst1,
                     PrimIirState* const* states0, PrimIirState* const* states1, const float* gains) noexcept;

}  // namespace vorni
