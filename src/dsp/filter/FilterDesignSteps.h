// The steps DesignFilter chains, one function each, declared here so that
// the tests can check every step against its own closed form:
//
//   ButterworthPrototype → TransformFrequency (Lowpass-, Highpass-,
//   BandpassTransform on PrewarpCorner's corners) → BilinearTransform →
//   ExpandTransferFunction → Normalise.
//
// Each step is pure and writes its result in a fixed order of operations:
// DesignFilter's bits are these steps' bits. Internal to dsp/filter; the
// rest of the engine designs through DesignFilter.
#pragma once

#include <cstdint>

#include "dsp/filter/Complex.h"
#include "dsp/filter/FilterDesign.h"

namespace vorni::filterdesign {

/// Roots a design can hold: the second-order prototype's two poles, doubled
/// by the bandpass transformation.
inline constexpr int32_t maxRoots = 4;
static_assert(maxRoots < maxDesignTaps, "a design record holds every expanded polynomial");

/// Poles and zeros of one stage of the design, in the s-plane before the
/// bilinear transform and in the z-plane after it. Entries past the counts
/// are zero.
struct FilterRoots {
  Complex poles[maxRoots];
  Complex zeros[maxRoots];
  int32_t poleCount = 0;
  int32_t zeroCount = 0;
};

/// B(z) and A(z) as complex coefficients in ascending powers, degrees
/// zeroCount and poleCount (monic: the leading coefficients are 1).
struct TransferFunction {
  Complex numerator[maxRoots + 1];
  Complex denominator[maxRoots + 1];
  int32_t zeroCount = 0;
  int32_t poleCount = 0;
};

/// The analogue Butterworth prototype of order 2 with its corner at 1 rad/s:
/// of the four candidates e^{i(k + ½)π/2}, the left-half-plane two, at 3π/4
/// and 5π/4 in that order. No zeros.
[[nodiscard]] FilterRoots ButterworthPrototype() noexcept;

/// Ω = 2·tan(π·f) for a corner f in cycles per sample: the analogue corner
/// that the bilinear transform below (sampling interval 1) maps onto f.
[[nodiscard]] double PrewarpCorner(double f) noexcept;

/// s → s·Ω: poles scaled by the corner, no zeros.
[[nodiscard]] FilterRoots LowpassTransform(const FilterRoots& prototype, double omega) noexcept;

/// s → Ω/s: each pole p goes to Ω/p, and one zero at s = 0 per pole.
[[nodiscard]] FilterRoots HighpassTransform(const FilterRoots& prototype, double omega) noexcept;

/// s → (s² + Ω1·Ω2)/((Ω2 − Ω1)·s): each pole p goes to the two roots of
/// s² − p·(Ω2 − Ω1)·s + Ω1·Ω2 = 0, the first n poles with the + root and the
/// next n with the − root; one zero at s = 0 per prototype pole.
[[nodiscard]] FilterRoots BandpassTransform(const FilterRoots& prototype, double omega1,
                                            double omega2) noexcept;

/// The transformation for kind; omega2 matters only for a bandpass. A kind
/// outside the enumeration leaves the prototype as it is.
[[nodiscard]] FilterRoots TransformFrequency(const FilterRoots& prototype, FilterKind kind,
                                             double omega1, double omega2) noexcept;

/// z = (2 + s)/(2 − s), written out with the squared magnitude of the
/// denominator as one reciprocal: s = 0 goes to z = 1, the imaginary axis to
/// the unit circle and the left half-plane inside it.
[[nodiscard]] Complex Bilinear(Complex s) noexcept;

/// Every root through Bilinear, then the zeros at infinity (one per pole
/// beyond the zeros) onto z = −1.
[[nodiscard]] FilterRoots BilinearTransform(const FilterRoots& analogue) noexcept;

/// Monic polynomial of `count` roots into c[0..count], ascending powers.
/// The inner loop always runs over the full length, whatever degree the
/// partial product has reached: the extra terms add exact zeros but keep
/// the order of operations fixed.
void ExpandRoots(const Complex* roots, int32_t count, Complex* c) noexcept;

/// B(z) from the zeros and A(z) from the poles.
[[nodiscard]] TransferFunction ExpandTransferFunction(const FilterRoots& digital) noexcept;

/// The point where a design of kind has unit response once its gain is
/// applied: z = 1 for a lowpass (and any kind outside the enumeration),
/// z = −1 for a highpass, e^{iπ(f1 + f2)} for a bandpass, the arithmetic
/// mean of the corners rather than the geometric one.
[[nodiscard]] Complex ReferencePoint(FilterKind kind, double f1, double f2) noexcept;

/// The design record: real parts of B and −A divided by A's leading
/// coefficient, and the gain 1/|B/A|² at the reference point.
void Normalise(const TransferFunction& h, Complex reference, IirDesign& out) noexcept;

}  // namespace vorni::filterdesign
