// What comes before the engine: DC and sub-audio content taken out, so
// that the engine's bass boost and limiter do not amplify an offset or a
// rumble nobody hears. A fourth-order Butterworth high-pass, far below the
// audio band, on the channels the engine processes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorni::cli {

/// The corner of the high-pass, in Hz: -3 dB there, -0.02 dB at 20 Hz.
inline constexpr double dcFilterCornerHz = 10.0;
/// Below this rate the filter is not used (its corner would be no longer
/// far below anything the file holds).
inline constexpr std::uint32_t dcFilterMinimumRateHz = 1000;

class DcFilter {
 public:
  /// Filters the first min(2, channels) channels of interleaved frames.
  DcFilter(std::uint32_t sampleRate, std::uint32_t channels);

  /// In place. Every operation is a double one in a fixed order, with no
  /// library function, so any target gives the same bytes.
  void Process(float* frames, std::size_t frameCount);

  /// The filter's response magnitude at frequencyHz, from its coefficients
  /// (for tests and the report).
  [[nodiscard]] double MagnitudeAt(double frequencyHz) const;

 private:
  struct Section {
    double b0, b1, b2, a1, a2;
  };
  std::array<Section, 2> sections{};
  std::uint32_t rate;
  std::uint32_t channelCount;
  std::uint32_t filtered;
  // Transposed direct form II state: [channel][section][2].
  std::array<std::array<std::array<double, 2>, 2>, 2> state{};
};

}  // namespace vorni::cli
