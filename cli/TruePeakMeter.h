// The tool's meters: a stream's sample peak and its true peak, read by the
// output ceiling's short reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Pcm.h"
#include "TruePeakReader.h"

namespace vorni::cli {

using ceiling::shortPeakTapCount;

/// A stream's sample peak and true peak, the latter read through the short
/// reader at four times the rate, as a loudness meter reads it below
/// 96 kHz. The intervals after the last samples, whose reader would reach
/// past the end, are not read.
class TruePeakMeter {
 public:
  /// Without readBetween, the sample peak alone (TruePeak is then the
  /// sample peak).
  TruePeakMeter(std::uint32_t channels, bool readBetween);

  /// Interleaved samples in the engine's layouts, read with its scale (full
  /// scale is 1.0) straight into the readers' lines.
  void Add(const std::uint8_t* interleaved, SampleLayout layout, std::size_t frameCount);

  /// Linear, at most 1 for full scale.
  [[nodiscard]] double SamplePeak() const { return samplePeak; }
  /// Linear; at least the sample peak.
  [[nodiscard]] double TruePeak() const { return std::max(samplePeak, betweenPeak); }

 private:
  static constexpr std::size_t chunkFrames = 1024;
  static constexpr std::size_t kept = shortPeakTapCount - 1;
  template <typename Sample>
  void AddChunk(const Sample* interleaved, double scale, std::size_t frameCount);
  void Measure(std::size_t frameCount);
  void ReadBetween(const double* line, std::size_t frameCount);

  std::size_t channels;
  bool between;
  std::vector<double> lines;  // per channel: the last kept samples, then a chunk's
  std::vector<double> peaks;  // per point of a chunk
  std::vector<double> widened;  // a chunk of a layout read through SamplesToDouble
  double samplePeak = 0.0;
  double betweenPeak = 0.0;
};

}  // namespace vorni::cli
