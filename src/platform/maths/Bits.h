// The fields of an IEEE binary64 double, named once. The maths functions
// classify and take apart their arguments on the bits rather than through
// the C runtime's fpclassify and frexp, which are calls on some targets and
// x87 code on i686.
#pragma once

#include <cstdint>

#include "platform/BitCast.h"

namespace vorni::maths {

/// sign (1) | biased exponent (11) | fraction (52)
inline constexpr int fractionBits = 52;
inline constexpr int exponentBias = 1023;
inline constexpr uint64_t signBit = 0x8000000000000000ULL;
inline constexpr uint64_t magnitudeMask = 0x7fffffffffffffffULL;
inline constexpr uint64_t fractionMask = 0x000fffffffffffffULL;
/// The implicit leading bit of a normal double's significand, which is
/// also the bits of the smallest normal double, 2^-1022.
inline constexpr uint64_t implicitBit = 0x0010000000000000ULL;
/// The bits of +infinity: every exponent bit set, fraction zero.
inline constexpr uint64_t infinityBits = 0x7ff0000000000000ULL;

/// The bits of a double and back.
inline uint64_t Bits(double x) noexcept { return BitCast<uint64_t>(x); }
inline double FromBits(uint64_t bits) noexcept { return BitCast<double>(bits); }

/// The bits of 2^k for a normal power, -1022 <= k <= 1023.
constexpr uint64_t PowerOfTwoBits(int k) noexcept {
  return static_cast<uint64_t>(k + exponentBias) << fractionBits;
}

/// The bits of |x|: they order the magnitudes as the doubles do, with
/// infinity above every finite value and NaNs above infinity.
constexpr uint64_t Magnitude(uint64_t bits) noexcept { return bits & magnitudeMask; }
constexpr bool IsNaNBits(uint64_t bits) noexcept { return Magnitude(bits) > infinityBits; }
constexpr bool IsInfinityBits(uint64_t bits) noexcept { return Magnitude(bits) == infinityBits; }
/// Infinity or NaN.
constexpr bool IsNonFiniteBits(uint64_t bits) noexcept { return Magnitude(bits) >= infinityBits; }
/// The sign bit, set for -0 and negative NaNs too.
constexpr bool IsNegativeBits(uint64_t bits) noexcept { return (bits >> 63) != 0; }
/// Positive, normal and finite: 2^-1022 <= x < infinity, in one unsigned
/// compare (everything below wraps round to the top).
constexpr bool IsPositiveNormalBits(uint64_t bits) noexcept {
  return bits - implicitBit < infinityBits - implicitBit;
}
/// The 11-bit biased exponent: 0 for zeros and subnormals, 2047 for
/// infinities and NaNs.
constexpr int BiasedExponent(uint64_t bits) noexcept {
  return static_cast<int>((bits >> fractionBits) & 0x7ff);
}
constexpr uint64_t Fraction(uint64_t bits) noexcept { return bits & fractionMask; }

}  // namespace vorni::maths
