// The object behind a handle: every stage of the enhancement chain, the work
// buffers of the PCM conversion and the parameter lock.
//
// Threads: the setters, SetEQGain and Reset hold the lock for their whole
// body; ProcessBuffer holds it around a sample-rate change and around each
// processor stage of the chain; the getters take no lock and read one
// relaxed atomic float. One ProcessBuffer at a time per engine.
// Real time: once a buffer as long as the current one has been seen,
// ProcessBuffer and Reset allocate nothing (a sample-rate change re-designs
// filters, which does).
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/buffers/FloatVector.h"
#include "dsp/effects/Dynamics.h"
#include "dsp/effects/Equalizer.h"
#include "dsp/effects/RoomProcessor.h"
#include "dsp/effects/SparkleProcessor.h"
#include "dsp/effects/StereoWidth.h"
#include "dsp/filter/Crossover.h"
#include "platform/Memory.h"
#include "platform/ParamLock.h"

namespace vorni {

class Engine {
 public:
  /// A fully built engine with the default controls, or null when any part
  /// of it could not be allocated (then nothing is left allocated).
  [[nodiscard]] static Owned<Engine> Create() noexcept;

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() = default;  // members go in reverse order: buffers, processors, lock

  // Controls, each normalised to [0, 1]: clamped; a NaN is ignored.
  void SetBassBoost(float value) noexcept;
  void SetSparkle(float value) noexcept;
  void SetWidth(float value) noexcept;
  void SetRoom(float value) noexcept;
  void SetLimiter(float value) noexcept;
  [[nodiscard]] float GetBassBoost() const noexcept;
  [[nodiscard]] float GetSparkle() const noexcept;
  [[nodiscard]] float GetWidth() const noexcept;
  [[nodiscard]] float GetRoom() const noexcept;
  [[nodiscard]] float GetLimiter() const noexcept;

  void SetEQGain(uint32_t band, float gainDb) noexcept;
  [[nodiscard]] float GetEQGain(uint32_t band) const noexcept;

  /// Clears every processor's state and restarts the anti-denormal phase
  /// with the next buffer; keeps controls, band gains, the sample rate and
  /// the buffers. Allocates nothing. A Reset that overlaps a buffer in
  /// flight takes effect between two of its stages: the stages that already
  /// ran on it keep their output, the later ones start from a clear state.
  void Reset() noexcept;

  /// Enhances one buffer of interleaved PCM in place (see vorni.h).
  void ProcessBuffer(void* buffer, uint32_t byteCount, uint32_t sampleRate, uint32_t channelCount,
                     uint32_t sampleFormat, uint32_t bitsPerSample) noexcept;

  /// The stereo chain over frameCount frames of left and right, in place.
  /// False, with the arrays untouched, when the stages' buffers could not
  /// be grown to the block. A block whose output holds an infinity or a NaN
  /// is returned as computed and every stage then restarts, so that no
  /// such value outlives it.
  [[nodiscard]] bool ProcessBlock(float* left, float* right, uint32_t frameCount) noexcept;

  /// Bass-boost gain in dB (0..22) to the bass compressor's threshold in dB,
  /// interpolated linearly in a six-point table.
  [[nodiscard]] static float BassBoostThreshold(float gainDb) noexcept;

  // Read-only views for tests.
  [[nodiscard]] const Dynamics& BassCompressor() const noexcept { return *bassCompressor; }
  [[nodiscard]] const Dynamics& Limiter() const noexcept { return *limiter; }
  [[nodiscard]] const SparkleProcessor& Sparkle() const noexcept { return *sparkle; }
  [[nodiscard]] const RoomProcessor& Room() const noexcept { return *room; }
  [[nodiscard]] float WidthFactor() const noexcept { return width.GetFactor(); }
  [[nodiscard]] uint32_t SampleRate() const noexcept { return sampleRate; }

 private:
  Engine() noexcept = default;
  [[nodiscard]] bool Build() noexcept;
  /// Grows every buffer of the engine and its processors for blocks of up to
  /// frameCount frames, so that processing itself never allocates.
  [[nodiscard]] bool PrepareFor(uint32_t frameCount) noexcept;
  void ChangeSampleRate(uint32_t rate) noexcept;
  /// Every control practically off: only the equaliser runs.
  [[nodiscard]] bool Bypassed() const noexcept;
  void RunChain(float* left, float* right, uint32_t frameCount) noexcept;
  /// Every processor's Reset, under the caller's lock.
  void ResetStages() noexcept;

  // Fields in construction order; C++ destroys them in reverse.
  Owned<ParamLock> paramLock;
  Owned<Dynamics> bassCompressor;  // look-ahead 50: the low band
  Owned<Crossover> crossover;
  Owned<Equalizer> equalizer;
  Owned<SparkleProcessor> sparkle;
  Owned<RoomProcessor> room;
  Owned<Dynamics> limiter;  // look-ahead 200: the finished output
  StereoWidth width;  // no memory of its own to allocate
  uint32_t sampleRate = 0;  // of the last buffer; 0 until the first
  FloatVector left;
  FloatVector right;
  uint8_t denormalPhase = 0;          // the decode's, outside the lock
  std::atomic<bool> phaseRestart{false};  // set by Reset for the next buffer
  uint32_t preparedFrames = 0;  // the largest block every buffer has room for
};

}  // namespace vorni
