// Loudness and peak measurement: EBU R 128 loudness and the peaks, by the
// tool's own meters.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KWeightedMeter.h"
#include "Pcm.h"
#include "TruePeakMeter.h"

namespace vorni::cli {

struct LoudnessFigures {
  double integratedLufs = 0.0;  ///< -inf for silence
  double rangeLu = 0.0;
  double samplePeakDbfs = 0.0;
  double truePeakDbtp = 0.0;
  /// False when the meter could not be set up for the stream's layout (no
  /// channels, or a rate under 4 kHz, below the K-weighting's shelf); the
  /// figures are then meaningless.
  bool measurable = true;
};

/// A stream the meter cannot measure is still enhanced: such a meter
/// measures nothing and its Result says so.
class LoudnessMeter {
 public:
  /// What is measured: the integrated loudness alone costs a fraction of
  /// every figure (the peaks read every sample), and is all that levelling
  /// needs.
  enum class Scope { all, integrated };
  LoudnessMeter(std::uint32_t channels, std::uint32_t sampleRate, Scope scope = Scope::all);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  void Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount);
  /// Figures outside the meter's scope are left at their defaults.
  [[nodiscard]] LoudnessFigures Result() const;

 private:
  static constexpr std::size_t chunkFrames = TruePeakMeter::chunkFrames;
  template <typename Sample>
  static void Widen(const Sample* interleaved, double scale, double* out, std::size_t sampleCount);

  std::uint32_t channelCount;
  Scope scope;
  std::optional<KWeightedMeter> loudness;
  std::optional<TruePeakMeter> peaks;
  std::vector<double> widened;  // without the peaks: a chunk of frames as doubles
};

}  // namespace vorni::cli
