// The IIR state's layout, for the kernels that run it: one allocation
// holding the normalised taps and the delay line.
#pragma once

#include <cstdint>

#include "dsp/primitives/Prim.h"

namespace vorni {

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

namespace iir {

constexpr uint32_t stateMagic = 0x56494952u;  // tells a live state from garbage

inline bool IsState(const PrimIirState* state) noexcept { return state->magic == stateMagic; }

/// Same shape and the same taps, bit for bit.
bool SameTaps(const PrimIirState* s0, const PrimIirState* s1) noexcept;

/// Direct forms of order 1 to this run two channels side by side.
constexpr int32_t maxLaneOrder = 16;

/// What two states are to the kernels that run them side by side, one in
/// each lane: the one check of every such kernel's shape.
struct LaneShape {
  enum Kind : int32_t { none, cascade, directForm };
  Kind kind = none;  // none: not two distinct states with the same taps, a lane form's shape
  int32_t size = 0;  // sections of the cascade, or the direct form's order

  [[nodiscard]] bool Is(Kind k, int32_t n) const noexcept { return kind == k && size == n; }
};
LaneShape LaneShapeOf(const PrimIirState* s0, const PrimIirState* s1) noexcept;

/// Two distinct live states of one second-order section each, with the
/// same taps: a pair PrimIir32fChainPair takes. Stays so until either
/// state is freed or given other taps.
bool ChainsAsPair(const PrimIirState* s0, const PrimIirState* s1) noexcept;

/// PrimIir32fChainPair without its checks, for callers that hold pairs
/// ChainsAsPair took, no state twice, len at least 1 and valid arrays.
void RunChainPair(int32_t len, const float* src0, float* dst0, const float* src1, float* dst1,
                  PrimIirState* const* states0, PrimIirState* const* states1, int32_t count) noexcept;

/// The pair calls' argument checks, in the single call's order.
PrimStatus CheckPair(int32_t len, const void* src0, const void* dst0, const PrimIirState* state0,
                     const void* src1, const void* dst1, const PrimIirState* state1) noexcept;

}  // namespace iir
}  // namespace vorni
