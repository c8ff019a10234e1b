// Vector types, named by element and width, through GCC's vector
// extension. Their operators work lane by lane with the rounding of the
// scalar operation (the engine is built with -ffp-contract=off, so a
// product and a sum never fuse); a scalar operand stands for itself in
// every lane. F64x2 and F32x4 fill one SSE2 (or NEON) register, F64x4 and
// F32x8 one AVX register, F64x8 one AVX-512 register; code compiled
// without them holds a wider vector in narrower parts.
#pragma once

#include <cstdint>

namespace vorni {

#if defined(__GNUC__)
using F64x2 = double __attribute__((vector_size(16)));
using I64x2 = int64_t __attribute__((vector_size(16)));
using U64x2 = uint64_t __attribute__((vector_size(16)));
using F64x4 = double __attribute__((vector_size(32)));
using I64x4 = int64_t __attribute__((vector_size(32)));
using U64x4 = uint64_t __attribute__((vector_size(32)));
using F64x8 = double __attribute__((vector_size(64)));
using I64x8 = int64_t __attribute__((vector_size(64)));
using U64x8 = uint64_t __attribute__((vector_size(64)));
using F32x4 = float __attribute__((vector_size(16)));
using F32x8 = float __attribute__((vector_size(32)));
#endif

}  // namespace vorni
