// Double-precision complex arithmetic for filter design. Each operation is
// written out term by term in a fixed order rather than left to
// std::complex, whose product and quotient differ between standard
// libraries (scaling, NaN recovery) and so would change the last bit of a
// designed coefficient from one target to the next. Every file that
// computes with these must be built without GCC's vectoriser (see
// src/CMakeLists.txt): it fuses a product's multiply and add/subtract on FMA
// targets, even under -ffp-contract=off.
#pragma once

#include <cstdint>

#include "platform/Maths.h"

namespace vorni {

/// A complex number of two doubles; default (0, 0).
struct Complex {
  double re = 0.0;
  double im = 0.0;
};

/// a + b, part by part.
[[nodiscard]] inline Complex Sum(Complex a, Complex b) noexcept { return {a.re + b.re, a.im + b.im}; }

/// a − b, part by part.
[[nodiscard]] inline Complex Difference(Complex a, Complex b) noexcept {
  return {a.re - b.re, a.im - b.im};
}

/// a·b = (a.re·b.re − a.im·b.im, a.re·b.im + a.im·b.re).
[[nodiscard]] inline Complex Product(Complex a, Complex b) noexcept {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

/// x / y through the reciprocal of |y|²: k = 1/(y.re² + y.im²), then
/// ((x.re·y.re + x.im·y.im)·k, (y.re·x.im − x.re·y.im)·k). No scaling: a
/// zero y gives infinities or NaNs.
[[nodiscard]] inline Complex Quotient(Complex x, Complex y) noexcept {
  const double k = 1.0 / (y.re * y.re + y.im * y.im);
  return {(x.re * y.re + x.im * y.im) * k, (y.re * x.im - x.re * y.im) * k};
}

/// |z| = hypot(z.re, z.im).
[[nodiscard]] inline double Magnitude(Complex z) noexcept { return Hypot(z.re, z.im); }

/// √x for x ≥ 0; 0 for a negative or NaN x. Rounding can leave the
/// half-sums of SquareRoot a hair below zero; they stand for zero.
[[nodiscard]] inline double Sqrt0(double x) noexcept { return x >= 0.0 ? Sqrt(x) : 0.0; }

/// Principal square root: r = |z|, re = √((r + z.re)/2), im = √((r − z.re)/2),
/// im negated when z.im < 0. Never NaN for a finite z.
[[nodiscard]] inline Complex SquareRoot(Complex z) noexcept {
  const double r = Magnitude(z);
  const double re = Sqrt0((r + z.re) * 0.5);
  double im = Sqrt0((r - z.re) * 0.5);
  if (z.im < 0.0) im = -im;
  return {re, im};
}

/// (cos θ, sin θ).
[[nodiscard]] inline Complex UnitPhasor(double theta) noexcept { return {Cos(theta), Sin(theta)}; }

/// c[0] + c[1]·z + … + c[n]·zⁿ by Horner's rule from the highest
/// coefficient (acc = acc·z + c[k] for k = n down to 0); 0 for n < 0.
[[nodiscard]] inline Complex EvaluatePolynomial(const Complex* c, int32_t n, Complex z) noexcept {
  Complex acc;
  for (int32_t k = n; k >= 0; --k) acc = Sum(Product(acc, z), c[k]);
  return acc;
}

/// p(z) / q(z) with the quotient above; np and nq are the degrees.
[[nodiscard]] inline Complex EvaluateRational(const Complex* p, int32_t np, const Complex* q,
                                              int32_t nq, Complex z) noexcept {
  return Quotient(EvaluatePolynomial(p, np, z), EvaluatePolynomial(q, nq, z));
}

}  // namespace vorni
