// The accurate paths of the maths functions on their own: what each
// function falls back to when its double-double result is too close to a
// rounding boundary to be decided. Declared for the tests, which check them
// against MPFR directly (the public functions reach them only rarely).
#pragma once

namespace vorni::maths {

/// Correctly rounded results by the multi-precision path, for finite
/// arguments within each function's reduced domain: ExpAccurate for
/// |x| <= 746, PowAccurate for finite x > 0 and finite y with |y log x|
/// <= 746, the trigonometric ones for any finite x.
[[nodiscard]] double ExpAccurate(double x) noexcept;
[[nodiscard]] double PowAccurate(double x, double y) noexcept;
[[nodiscard]] double SinAccurate(double x) noexcept;
[[nodiscard]] double CosAccurate(double x) noexcept;
[[nodiscard]] double TanAccurate(double x) noexcept;

}  // namespace vorni::maths
