// The tool's meters: a stream's sample peak and its true peak, read by the
// output ceiling's short reader.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TruePeakReader.h"

namespace vorni::cli {

/// A stream's sample peak and true peak, the latter read at four times the
/// rate through the short reader, as a loudness meter reads it, or the
/// sharp one, flat to 0.4 of the rate, for high rates whose broadband
/// content the short one reads low (1 dB on white noise at 96 kHz). The
/// intervals after the last samples, whose reader would reach past the end,
/// are not read. Stretches whose samples bound every reading below the peak
/// so far are not read either: they cannot change it.
class TruePeakMeter {
 public:
  TruePeakMeter(std::uint32_t channels, bool sharpReader);

  /// Interleaved samples, full scale 1.0.
  void Add(const double* interleaved, std::size_t frameCount);

  /// For a caller that widens its samples straight into the meter: where
  /// the next chunkFrames frames at most go, interleaved, full scale 1.0;
  /// MeasureChunk then measures the first frameCount of them. (Add is this
  /// with a copy.)
  static constexpr std::size_t chunkFrames = 1024;
  [[nodiscard]] double* NextChunk();
  void MeasureChunk(std::size_t frameCount);

  /// Linear, at most 1 for full scale.
  [[nodiscard]] double SamplePeak() const { return samplePeak; }
  /// Linear; at least the sample peak.
  [[nodiscard]] double TruePeak() const { return std::max(samplePeak, betweenPeak); }

 private:
  /// What the readings of the points whose windows hold samples no louder
  /// than `loudest`, with second differences no larger than `curvature`,
  /// can reach at most.
  [[nodiscard]] static double ReadingBound(bool sharpReader, double loudest, double curvature);
  template <std::size_t Taps>
  void ReadBetween(const std::array<std::array<double, Taps>, 3>& phases, const ceiling::NearReadingBound<Taps>& nearBound,
                   double coarseBound, const double* line, std::size_t frameCount);

  template <std::size_t Taps>
  void ReadStereo(const std::array<std::array<double, Taps>, 3>& phases, const ceiling::NearReadingBound<Taps>& nearBound,
                  double coarseBound, std::size_t frameCount);

  std::size_t channels;
  bool sharp;
  std::size_t kept;  // samples before a chunk that its first points read
  std::vector<double> lines;  // per channel: the last kept samples, then a chunk's (stereo: as frames)
  std::vector<double> chunk;  // other than stereo: the next chunk, interleaved
  double samplePeak = 0.0;
  double betweenPeak = 0.0;
};

}  // namespace vorni::cli
