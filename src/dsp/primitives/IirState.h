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

/// The pair calls' argument checks, in the single call's order.
PrimStatus CheckPair(int32_t len, const void* src0, const void* dst0, const PrimIirState* state0,
                     const void* src1, const void* dst1, const PrimIirState* state1) noexcept;

}  // namespace iir
}  // namespace vorni
