// Three-band split of a stereo block at 125 Hz and 2932 Hz. Every band is a
// filter of its own, not the complement of the others: the low band is the
// squared second-order Butterworth lowpass (two identical sections), the
// high band the squared highpass, the mid band two identical fourth-order
// Butterworth bandpass filters in cascade. The designs are unnormalised,
// so each band is multiplied by its design's gain after filtering: the low
// band is then exactly 1 at 0 Hz, the high band 1 at half the sample rate
// and the mid band 1 at the arithmetic mean of the corners; the low band is
// 0.5 at 125 Hz and the high band 0.5 at 2932 Hz.
//
// Filters, by index: 0/1 low band of channel 0/1; 2/3 first mid stage of
// channel 0/1; 4/5 second mid stage; 6/7 high band.
//
// Not thread-safe; the engine calls every member under its parameter lock.
#pragma once

#include <cstdint>

#include "dsp/filter/FilterDesign.h"
#include "dsp/filter/IirFilter.h"
#include "platform/Memory.h"

namespace vorni {

class Crossover {
 public:
  /// How a band is produced at the current sample rate.
  enum class BandMode : int32_t {
    Filtered = 0,  // its design, run as described above
    Unity = 1,     // the input itself (design unusable, band reaching Nyquist)
    Silent = 2,    // zeros (design unusable otherwise)
  };

  /// 44100 Hz, corners 125 Hz and 2932 Hz; creates the eight filters, clears
  /// them and designs. Allocates; check IsReady.
  Crossover() noexcept;
  Crossover(const Crossover&) = delete;
  Crossover& operator=(const Crossover&) = delete;

  /// False when memory was refused for a filter or for loading one; bands
  /// that could not be loaded are then silent.
  [[nodiscard]] bool IsReady() const noexcept { return ready; }

  /// Re-designs for a new rate in Hz and restarts every filter from zero;
  /// an equal rate changes nothing (the memories carry on). Allocates.
  void SetSampleRate(uint32_t rate) noexcept;
  [[nodiscard]] uint32_t SampleRate() const noexcept { return sampleRate; }

  /// Zeroes every filter's memory; designs are kept.
  void Reset() noexcept;

  /// Grows all eight filters' work buffers so that Split of up to maxFrames
  /// allocates nothing. False when memory is refused.
  [[nodiscard]] bool Prepare(uint32_t maxFrames) noexcept;

  /// Splits length frames of in0 and in1 into the six band arrays (each of
  /// at least length floats, all distinct from each other and from the
  /// inputs; the high arrays double as scratch for the mid bands). Real-time
  /// safe after Prepare(length). For finite input every output is finite.
  void Split(uint32_t length, const float* in0, const float* in1, float* low0, float* low1,
             float* mid0, float* mid1, float* high0, float* high1) noexcept;

  [[nodiscard]] const IirDesign& LowDesign() const noexcept { return lowDesign; }
  [[nodiscard]] const IirDesign& MidDesign() const noexcept { return midDesign; }
  [[nodiscard]] const IirDesign& HighDesign() const noexcept { return highDesign; }
  [[nodiscard]] BandMode LowMode() const noexcept { return lowMode; }
  [[nodiscard]] BandMode MidMode() const noexcept { return midMode; }
  [[nodiscard]] BandMode HighMode() const noexcept { return highMode; }

 private:
  void Design() noexcept;

  // Parameters.
  uint32_t sampleRate = 44100;
  float lowCorner = 125.0f;
  float highCorner = 2932.0f;

  // Coefficients: the designs (Split reads their gains on every block) and
  // how each band runs.
  IirDesign lowDesign{};
  IirDesign midDesign{};
  IirDesign highDesign{};
  float lowGain = 0.0f;
  float midGain = 0.0f;
  float highGain = 0.0f;
  BandMode lowMode = BandMode::Silent;
  BandMode midMode = BandMode::Silent;
  BandMode highMode = BandMode::Silent;
  bool ready = false;

  // State: the filters and their memories.
  Owned<IirFilter> filters[8];
};

}  // namespace vorni
