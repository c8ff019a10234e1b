// A small binary floating-point arithmetic of 320-bit significands on 32-bit
// limbs (products in uint64_t, so the i686 build needs no 128-bit type). It
// backs the accurate path of the maths functions: slow, but with about 300
// correct bits it decides every case that the double-double path leaves open.
// Every operation truncates, so each adds a relative error below 2^-316.
#pragma once

#include <cstdint>

namespace vorni::maths {

inline constexpr int mpLimbs = 10;

/// sign * 0.limb[0] limb[1] ... (base 2^32) * 2^exponent, with the top bit of
/// limb[0] set; zero has limb[0] == 0.
struct Mp {
  bool negative = false;
  int exponent = 0;
  uint32_t limb[mpLimbs] = {};
};

[[nodiscard]] bool MpIsZero(const Mp& a) noexcept;
/// Exact conversion of a finite double.
[[nodiscard]] Mp MpFromDouble(double x) noexcept;
/// A constant from its limbs (at least mpLimbs of them) and exponent.
[[nodiscard]] Mp MpFromLimbs(const uint32_t* limbs, int exponent) noexcept;
[[nodiscard]] Mp MpNeg(Mp a) noexcept;
[[nodiscard]] Mp MpAdd(const Mp& a, const Mp& b) noexcept;
[[nodiscard]] Mp MpSub(const Mp& a, const Mp& b) noexcept;
[[nodiscard]] Mp MpMul(const Mp& a, const Mp& b) noexcept;
[[nodiscard]] Mp MpMulSmall(const Mp& a, uint32_t k) noexcept;
[[nodiscard]] Mp MpDivSmall(const Mp& a, uint32_t k) noexcept;
/// a * 2^k, exact.
[[nodiscard]] Mp MpScale(Mp a, int k) noexcept;
/// 1/a from Newton's iteration, relative error below 2^-310.
[[nodiscard]] Mp MpReciprocal(const Mp& a) noexcept;
/// A double within a few ulps of a (for choosing reductions, never a result).
[[nodiscard]] double MpApprox(const Mp& a) noexcept;

/// a rounded to the nearest double (ties to even), with subnormal results
/// rounded on their own grid and overflow to infinity. nearMidpoint is set
/// when a lies within 2^-160 ulp of a midpoint between two doubles: no error
/// of the accurate path is that large, so it means the true value is the
/// midpoint itself (only possible for exact powers), and then the tie is
/// broken to even whichever side of it a lies.
[[nodiscard]] double MpRound(const Mp& a, bool& nearMidpoint) noexcept;

/// e^a for |a| < 2^11; relative error below 2^-300.
[[nodiscard]] Mp MpExp(const Mp& a) noexcept;

/// sin a and cos a for |a| <= 1; relative errors below 2^-300.
void MpSinCos(const Mp& a, Mp& sine, Mp& cosine) noexcept;

}  // namespace vorni::maths
