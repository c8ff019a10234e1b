// The one door through which the engine reaches transcendental maths.
// Nothing else in the engine may call the C runtime's maths functions: their
// last bit differs between platforms, and a one-ulp change in a filter
// coefficient changes every later sample. These are the engine's own, each
// correctly rounded to nearest (the exact result rounded once, subnormal
// results included) with the IEEE special values of C's Annex F, computed
// with plain double operations in a fixed order so that every target
// returns the same bits. They never call the C runtime.
#pragma once

#include <cstdint>

#include "platform/maths/Bits.h"

namespace vorni {

/// x^y. Negative x with integer y gives the signed power, with other finite
/// y NaN; exact powers (10^2, 4^0.5) are exact, exact midpoints round to even.
/// Thread-safe, real-time safe (a rare hard case takes some microseconds).
[[nodiscard]] double Pow(double x, double y) noexcept;
/// out[i] = Pow(bases[i], exponent) for i < count, bit for bit, with the
/// work that depends on the exponent alone done once. out may equal bases.
void PowBlock(const double* bases, double exponent, double* out, uint32_t count) noexcept;
/// e^x.
[[nodiscard]] double Exp(double x) noexcept;
/// Sine, cosine and tangent of x in radians, for every finite x (large
/// arguments are reduced exactly).
[[nodiscard]] double Sin(double x) noexcept;
[[nodiscard]] double Cos(double x) noexcept;
[[nodiscard]] double Tan(double x) noexcept;
/// sqrt(x^2 + y^2) without intermediate overflow or underflow.
[[nodiscard]] double Hypot(double x, double y) noexcept;

/// True for every value but an infinity or a NaN: x − x is 0 exactly then.
/// Written on the arithmetic, not the C runtime, so it stays a plain compare.
[[nodiscard]] inline bool IsFinite(double x) noexcept { return x - x == 0.0; }

/// Square root is an exact IEEE operation: with -fno-math-errno the builtin
/// is the SSE2 instruction at every optimisation level, never a call.
[[nodiscard]] inline double Sqrt(double x) noexcept { return __builtin_sqrt(x); }

/// Largest integer not above x, exact. Done on the bits because without
/// SSE4.1 some compilers turn the builtin into a call to the C runtime.
[[nodiscard]] inline double Floor(double x) noexcept {
  const uint64_t bits = maths::Bits(x);
  const int exponent = maths::BiasedExponent(bits) - maths::exponentBias;
  if (exponent >= maths::fractionBits) return x;  // integers, infinities and NaN
  const bool negative = maths::IsNegativeBits(bits);
  if (exponent < 0) {
    // |x| < 1: +0 or -0 stay, other negatives go to -1
    if (maths::Magnitude(bits) == 0 || !negative) return maths::FromBits(bits & maths::signBit);
    return -1.0;
  }
  const uint64_t fraction = maths::fractionMask >> exponent;
  if ((bits & fraction) == 0) return x;
  const double truncated = maths::FromBits(bits & ~fraction);
  return negative ? truncated - 1.0 : truncated;
}

}  // namespace vorni
