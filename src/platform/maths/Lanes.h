// Two doubles side by side in one SSE2 register, through GCC's vector
// extension, for PowBlock's two-lane path. The kernels are templates on
// T = double or Lanes: arithmetic written once serves both, each lane
// computing exactly what the scalar form computes. What cannot be written
// once (integer lanes, table look-ups) is overloaded beside each kernel.
#pragma once

#include <cstdint>

#include "platform/BitCast.h"
#include "platform/maths/Bits.h"
#include "platform/maths/DoubleDouble.h"

namespace vorni::maths {

/// The integer that goes with a lane type: int for a double, a vector of
/// int64_t for Lanes.
template <class T>
struct LaneInteger {
  using type = int;
};

#if defined(__GNUC__)
using Lanes = double __attribute__((vector_size(16)));
using LaneInts = int64_t __attribute__((vector_size(16)));
using LaneBits = uint64_t __attribute__((vector_size(16)));

template <>
struct LaneInteger<Lanes> {
  using type = LaneInts;
};

inline Lanes LanesOf(LaneBits b) noexcept { return BitCast<Lanes>(b); }
inline LaneBits BitsOf(Lanes a) noexcept { return BitCast<LaneBits>(a); }

/// |a| in each lane, by clearing the sign bits.
inline Lanes Abs(Lanes a) noexcept { return LanesOf(BitsOf(a) & magnitudeMask); }
#endif

}  // namespace vorni::maths
