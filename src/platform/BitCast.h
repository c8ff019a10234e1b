// The bits of one trivially copyable value as another type of the same
// size. std::bit_cast would do, but the libc++ that emscripten 3.1.6 ships
// lacks it; the compilers' builtin, which it wraps, is in GCC 11 and
// Clang 9 onwards and is constexpr like it.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorni {

// Always inlined: a kernel compiled for AVX (Dispatch.h) that called an
// out-of-line copy, built for the baseline, would hand it four-lane
// vectors by another calling convention than the copy expects.
template <class To, class From>
[[gnu::always_inline]] constexpr To BitCast(const From& from) noexcept {
  static_assert(sizeof(To) == sizeof(From), "BitCast between types of different sizes");
  static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>,
                "BitCast of a type that is not trivially copyable");
  return __builtin_bit_cast(To, from);
}

/// True when two floats are the same bits: the test for a setter that may
/// skip recomputing only what could not change. Unlike ==, it tells −0 from
/// +0, which a getter shows; a NaN it finds the same as the same NaN, whose
/// recomputation would change nothing either.
[[gnu::always_inline]] constexpr bool SameBits(float a, float b) noexcept {
  return BitCast<uint32_t>(a) == BitCast<uint32_t>(b);
}

}  // namespace vorni
