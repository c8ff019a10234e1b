// The high-pass before the engine: two bilinear-transformed biquads whose
// coefficients come from +, -, *, / alone.
#include "DcFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace vorni::cli {

namespace {

// tan(x) for 0 <= x <= 0.0315 (10 Hz at 1 kHz and up) by its series, which
// to the x^11 term is within double's rounding there; plain arithmetic, so
// that no C library's tan decides the last bit.
double SmallTan(double x) {
  const double x2 = x * x;
  // x + x^3/3 + 2x^5/15 + 17x^7/315 + 62x^9/2835 + 1382x^11/155925
  double sum = 1382.0 / 155925.0;
  sum = sum * x2 + 62.0 / 2835.0;
  sum = sum * x2 + 17.0 / 315.0;
  sum = sum * x2 + 2.0 / 15.0;
  sum = sum * x2 + 1.0 / 3.0;
  sum = sum * x2 + 1.0;
  return sum * x;
}

// The two sections' Q of a fourth-order Butterworth: 1 / (2 cos(pi/8)) and
// 1 / (2 cos(3 pi/8)), as the nearest doubles.
constexpr double sectionQ[2] = {0.54119610014619701, 1.3065629648763766};
constexpr double pi = 3.14159265358979323846;

}  // namespace

DcFilter::DcFilter(std::uint32_t sampleRate, std::uint32_t channels)
    : rate(sampleRate), channelCount(channels), filtered(std::min<std::uint32_t>(channels, 2)) {
  const double k = SmallTan(pi * dcFilterCornerHz / static_cast<double>(sampleRate));
  const double k2 = k * k;
  for (std::size_t s = 0; s < 2; ++s) {
    const double norm = 1.0 / (1.0 + k / sectionQ[s] + k2);
    sections[s] = Section{norm, -2.0 * norm, norm, 2.0 * (k2 - 1.0) * norm, (1.0 - k / sectionQ[s] + k2) * norm};
  }
}

void DcFilter::Process(float* frames, std::size_t frameCount) {
  for (std::size_t i = 0; i < frameCount; ++i) {
    float* frame = frames + i * channelCount;
    for (std::uint32_t c = 0; c < filtered; ++c) {
      double x = static_cast<double>(frame[c]);
      for (std::size_t s = 0; s < 2; ++s) {
        const Section& q = sections[s];
        std::array<double, 2>& z = state[c][s];
        const double y = q.b0 * x + z[0];
        z[0] = q.b1 * x - q.a1 * y + z[1];
        z[1] = q.b2 * x - q.a2 * y;
        x = y;
      }
      frame[c] = static_cast<float>(x);
    }
  }
}

double DcFilter::MagnitudeAt(double frequencyHz) const {
  const std::complex<double> z = std::polar(1.0, 2.0 * pi * frequencyHz / static_cast<double>(rate));
  const std::complex<double> z1 = 1.0 / z, z2 = z1 * z1;
  double magnitude = 1.0;
  for (const Section& q : sections) magnitude *= std::abs((q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2));
  return magnitude;
}

}  // namespace vorni::cli
