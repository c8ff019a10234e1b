// The cookbook sections, each a few lines of double arithmetic in the
// cookbook's own order.
#include "dsp/filter/Biquad.h"

#include "platform/Levels.h"
#include "platform/Maths.h"
#include "platform/Module.h"

namespace vorni {

namespace {

// The raw cookbook coefficients b0 b1 b2 a0 a1 a2, divided by a0.
BiquadCoefficients Normalised(double b0, double b1, double b2, double a0, double a1,
                              double a2) noexcept {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

void BiquadCoefficients::ToTaps(double (&taps)[6]) const noexcept {
  taps[0] = b0;
  taps[1] = b1;
  taps[2] = b2;
  taps[3] = 1.0;
  taps[4] = a1;
  taps[5] = a2;
}

bool BiquadCoefficients::IsFinite() const noexcept {
  return vorni::IsFinite(b0) && vorni::IsFinite(b1) && vorni::IsFinite(b2) && vorni::IsFinite(a1) &&
         vorni::IsFinite(a2);
}

double AngularFrequency(double frequencyHz, double sampleRateHz) noexcept {
  return static_cast<double>(static_cast<float>(twoPi)) * frequencyHz / sampleRateHz;
}

BiquadCoefficients DesignPeaking(double centreHz, double q, double gainDb, double sampleRateHz) noexcept {
  if (sampleRateHz * 0.5 - 10.0 < centreHz) return {};
  // The amplitude is the square root of the gain: half the level in dB.
  // Halving is exact, so this is 10^(dB · 0.025) to the last bit.
  const double a = DecibelsToGain(gainDb * 0.5);
  const double omega0 = AngularFrequency(centreHz, sampleRateHz);
  const double alpha = Sin(omega0) / (2.0 * q);
  const double cosOmega0 = Cos(omega0);
  return Normalised(1.0 + alpha * a, -2.0 * cosOmega0, 1.0 - alpha * a, 1.0 + alpha / a,
                    -2.0 * cosOmega0, 1.0 - alpha / a);
}

BiquadCoefficients DesignLowpass(double cornerHz, double q, double sampleRateHz) noexcept {
  const double omega0 = AngularFrequency(cornerHz, sampleRateHz);
  const double c = Cos(omega0);
  const double alpha = Sin(omega0) / (2.0 * q);
  return Normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoefficients DesignHighpass(double cornerHz, double q, double sampleRateHz) noexcept {
  const double omega0 = AngularFrequency(cornerHz, sampleRateHz);
  const double c = Cos(omega0);
  const double alpha = Sin(omega0) / (2.0 * q);
  return Normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

}  // namespace vorni
