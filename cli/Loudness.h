// Loudness and peak measurement: EBU R 128 loudness and the peaks, by the
// tool's own meters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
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

/// A LoudnessMeter fed from a thread of its own, so that measuring (the true
/// peak's oversampling above all) runs beside
/// the engine instead of after it. Blocks are copied and measured in the
/// order they were added, so the figures equal a LoudnessMeter's. A
/// process held to one processor measures on the caller's thread.
class BackgroundMeter {
 public:
  BackgroundMeter(std::uint32_t channels, std::uint32_t sampleRate);
  ~BackgroundMeter();
  BackgroundMeter(const BackgroundMeter&) = delete;
  BackgroundMeter& operator=(const BackgroundMeter&) = delete;

  /// Copies the block and queues it; waits while many blocks are queued.
  void Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount);
  /// Waits for every queued block, then returns the figures.
  [[nodiscard]] LoudnessFigures Result();

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    SampleLayout layout;
    std::size_t frames = 0;
  };
  void Run();
  void Finish();

  LoudnessMeter meter;
  std::size_t bytesPerFrameUnit;  // channel count, for sizing the copies
  std::mutex mutex;
  std::condition_variable ready;  // blocks to measure, or closing
  std::condition_variable space;  // room in the queue
  std::deque<Block> queue;
  std::vector<std::vector<std::uint8_t>> spare;  // storage of measured blocks, reused
  bool closing = false;
  bool finished = false;
  bool onCaller;  // one processor: measured on the caller's thread
  std::thread worker;
};

}  // namespace vorni::cli
