// The tool's meters: a stream's sample peak and its true peak, read by the
// output ceiling's short reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TruePeakReader.h"

namespace vorni::cli {

using ceiling::shortPeakTapCount;

/// A stream's sample peak and true peak, the latter read through the short
/// reader at four times the rate, as a loudness meter reads it. The
/// intervals after the last samples, whose reader would reach past the end,
/// are not read. Stretches whose samples bound every reading below the peak
/// so far are not read either: they cannot change it.
class TruePeakMeter {
 public:
  explicit TruePeakMeter(std::uint32_t channels);

  /// Interleaved samples, full scale 1.0.
  void Add(const double* interleaved, std::size_t frameCount);

  /// Linear, at most 1 for full scale.
  [[nodiscard]] double SamplePeak() const { return samplePeak; }
  /// Linear; at least the sample peak.
  [[nodiscard]] double TruePeak() const { return std::max(samplePeak, betweenPeak); }

  /// What the readings of the points whose windows hold samples no louder
  /// than `loudest`, with second differences no larger than `curvature`,
  /// can reach at most.
  [[nodiscard]] static double ReadingBound(double loudest, double curvature);

 private:
  static constexpr std::size_t chunkFrames = 1024;
  static constexpr std::size_t kept = shortPeakTapCount - 1;
  void AddChunk(const double* interleaved, std::size_t frameCount);
  void ReadBetween(const double* line, std::size_t frameCount);

  std::size_t channels;
  std::vector<double> lines;  // per channel: the last kept samples, then a chunk's
  double samplePeak = 0.0;
  double betweenPeak = 0.0;
};

}  // namespace vorni::cli
