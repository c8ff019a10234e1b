// Loudness and peak measurement: EBU R 128 loudness through libebur128,
// the peaks through the tool's own reader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <ebur128.h>

#include "Pcm.h"
#include "TruePeakMeter.h"



namespace vorni::cli {

struct LoudnessFigures {
  double integratedLufs = 0.0;  ///< -inf for silence
  double rangeLu = 0.0;
  double samplePeakDbfs = 0.0;
  double truePeakDbtp = 0.0;
  /// False when the meter could not be set up for the stream's layout
  /// (libebur128 takes at most 64 channels and only some rates); the
  /// figures are then meaningless.
  bool measurable = true;
};

/// A stream libebur128 cannot measure is still enhanced: such a meter
/// measures nothing and its Result says so.
class LoudnessMeter {
 public:
  /// What is measured: the integrated loudness alone costs a fraction of
  /// every figure (the range keeps every short-term block; the peaks read
  /// every sample), and is all that levelling needs.
  enum class Scope { all, integrated };
  LoudnessMeter(std::uint32_t channels, std::uint32_t sampleRate, Scope scope = Scope::all);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  void Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount);
  /// Figures outside the meter's scope are left at their defaults.
  [[nodiscard]] LoudnessFigures Result() const;

 private:
  ebur128_state* state = nullptr;
  std::uint32_t channelCount;
  Scope scope;
  std::optional<TruePeakMeter> peaks;  // the peaks are read here, libebur128 measures loudness
  std::unique_ptr<double[]> scratch;
  std::size_t scratchSize = 0;
};

/// A LoudnessMeter fed from a thread of its own, so that measuring (the true
/// peak's oversampling above all) runs beside
/// the engine instead of after it. Blocks are copied and measured in the
/// order they were added, so the figures equal a LoudnessMeter's.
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
  std::condition_variable changed;
  std::deque<Block> queue;
  std::vector<std::vector<std::uint8_t>> spare;  // storage of measured blocks, reused
  bool closing = false;
  bool finished = false;
  std::thread worker;
};

}  // namespace vorni::cli
