// Digital IIR filters from the second-order Butterworth prototype: lowpass,
// highpass (one copy: order 2) and bandpass (one copy: order 4), by the
// classical route of pre-warped corners, frequency transformation,
// bilinear transform and expansion of the roots.
//
// A design is left unnormalised: the numerator is the monic polynomial of
// the zeros, and the factor that brings the response to 1 at the reference
// point comes separately and squared, so that an owner can run two copies
// in cascade and apply the factor once afterwards. Reference points: 0 Hz
// for a lowpass, half the sample rate for a highpass, the arithmetic mean
// of the two corners for a bandpass.
#pragma once

#include <cstdint>

namespace vorni {

enum class FilterKind : int32_t { Lowpass = 0, Bandpass = 1, Highpass = 2 };

/// Capacity of a design record: polynomials of degree up to 511 fit.
inline constexpr int32_t maxDesignTaps = 512;

/// Result of DesignFilter. In ascending powers of z:
///   B(z) = Σ numerator[k]·zᵏ (k = 0..zeroCount),
///   A(z) = z^N − Σ feedback[k]·zᵏ (k = 0..N−1, N = poleCount),
/// so the kit's taps of order N are b_j = numerator[N − j], a_0 = 1 and
/// a_j = −feedback[N − j]. Entries beyond zeroCount and N − 1 are not
/// written. One copy of B/A has gain 1/√gain at the reference point.
struct IirDesign {
  double numerator[maxDesignTaps];
  double feedback[maxDesignTaps];
  double gain;  // square of the correcting factor
  int32_t poleCount;
  int32_t zeroCount;
};

/// Designs a filter of the given kind. f1 and f2 are corners in cycles per
/// sample: f1 the lowpass or highpass corner or the lower bandpass corner;
/// f2 the upper bandpass corner, ignored for the other kinds. Meaningful for
/// 0 < f1 < 0.5 (and f1 < f2 < 0.5); other corners still complete but may
/// give non-finite or unstable results, which IsStableDesign detects.
/// Pure and thread-safe; needs well under 1 KB of stack and no heap.
void DesignFilter(IirDesign& out, FilterKind kind, double f1, double f2) noexcept;

/// True when every numerator and feedback value and the gain are finite and
/// every root of A(z) lies strictly inside the unit circle, judged on the
/// stored doubles as the kit will run them. The roots at z = ±1 are judged
/// exactly; the rest by a Schur–Cohn step-down carried in double-double
/// arithmetic, which keeps its verdict right even for the near-degenerate
/// denominators that corners close to 0 or to half the sample rate give.
[[nodiscard]] bool IsStableDesign(const IirDesign& design) noexcept;

}  // namespace vorni
