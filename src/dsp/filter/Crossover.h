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
// The crossover keeps the three bands it produces; the stages after it work
// on them in place, and the width stage mixes them back into the block.
//
// Not thread-safe; the engine calls every member under its parameter lock.
#pragma once

#include <cstdint>

#include "dsp/buffers/StereoBuffer.h"
#include "dsp/filter/CrossoverSplit.h"
#include "dsp/filter/FilterDesign.h"
#include "dsp/filter/IirFilter.h"
#include "platform/Memory.h"

namespace vorni {

/// The three bands of one stereo block, each a pair of channel arrays.
struct BandSplit {
  StereoBuffer low;
  StereoBuffer mid;
  StereoBuffer high;
};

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

  /// Grows the bands and all eight filters' work buffers so that Process of
  /// up to maxFrameCount frames allocates nothing. False when memory is
  /// refused.
  [[nodiscard]] bool Prepare(uint32_t maxFrameCount) noexcept;

  /// Splits frameCount frames of left and right into Bands(). A band whose
  /// filters cannot hold the block (memory refused; never after
  /// Prepare(frameCount)) is silent; if the bands themselves cannot, nothing
  /// is written. Real-time safe after Prepare(frameCount). For finite input
  /// every output is finite.
  void Process(const float* left, const float* right, uint32_t frameCount) noexcept;

  /// The bands of the last block, for the stages that follow to work on in
  /// place; valid for the frameCount of that block.
  [[nodiscard]] BandSplit& Bands() noexcept { return bands; }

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

  // Coefficients: the designs (Process reads their gains on every block) and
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

  // State: the filters and their memories, and the bands of the last block.
  // The mid band runs two stages of the same design in cascade.
  struct FilterPair {
    Owned<IirFilter> left;
    Owned<IirFilter> right;
  };
  FilterPair lowFilters;
  FilterPair midFirstFilters;
  FilterPair midSecondFilters;
  FilterPair highFilters;
  BandSplit bands;
  // The eight filters' states as Design left them, for the one-pass split
  // (splittable: they have its shapes, checked once there rather than on
  // every block), and the longest block every filter has room for.
  PrimIirState* states0[splitStates] = {};
  PrimIirState* states1[splitStates] = {};
  bool splittable = false;
  uint32_t filterFrames = 0;

  [[nodiscard]] bool LoadPair(FilterPair& pair, const double* taps, bool sections) noexcept;
  [[nodiscard]] bool PrepareFilters(uint32_t frameCount) noexcept;
};

}  // namespace vorni
