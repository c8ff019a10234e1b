// Second-order sections of the Audio EQ Cookbook, designed apart from the
// filters that run them: pure functions from a centre or corner frequency,
// a quality and (for a peak) a gain to the normalised coefficients
//   y = b0·x + b1·x[-1] + b2·x[-2] − a1·y[-1] − a2·y[-2].
// Every value is computed in double, in the cookbook's order.
#pragma once

#include <cstdint>

namespace vorni {

/// Coefficients of one section, divided by a0.
struct BiquadCoefficients {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;

  /// The kit's layout of one section: b0 b1 b2 a0 a1 a2, a0 = 1.
  void ToTaps(double (&taps)[6]) const noexcept;
  /// False when any coefficient is an infinity or a NaN.
  [[nodiscard]] bool IsFinite() const noexcept;
};

/// ω0 = 2π·f / rate with 2π rounded to float and widened: every section of
/// the engine was tuned with that rounding, and its corners depend on it.
[[nodiscard]] double AngularFrequency(double frequencyHz, double sampleRateHz) noexcept;

/// Peaking section: gainDb at centreHz, bandwidth set by q. A centre less
/// than 10 Hz below Nyquist gives the unity section (a peak there would not
/// make sense).
[[nodiscard]] BiquadCoefficients DesignPeaking(double centreHz, double q, double gainDb,
                                               double sampleRateHz) noexcept;
/// Second-order lowpass and highpass with their corner at cornerHz.
[[nodiscard]] BiquadCoefficients DesignLowpass(double cornerHz, double q, double sampleRateHz) noexcept;
[[nodiscard]] BiquadCoefficients DesignHighpass(double cornerHz, double q, double sampleRateHz) noexcept;

}  // namespace vorni
