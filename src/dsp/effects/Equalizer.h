// Ten-band graphic equaliser: fixed peaking sections at 30 Hz to 16 kHz,
// octave-spaced, Q 0.8, one chain per channel. A band at exactly 0 dB is
// not run at all, so a flat equaliser costs ten comparisons per block.
//
// Threads: SetGain, SetSampleRate, Reset, Prepare and Process must not
// overlap (the engine holds its parameter lock around each); GetGain may
// run on any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/filter/IirFilter.h"
#include "platform/Memory.h"

namespace vorni {

/// The peaking section of the Audio EQ Cookbook, normalised to a0 = 1, in
/// the order b0 b1 b2 a0 a1 a2: centre f0 in Hz, gain in dB, quality q, at
/// rate Hz. A centre above 10 Hz below Nyquist (rate/2 − 10 < f0) gives the
/// unity section 1 0 0 1 0 0. Computed in double throughout; ω0 uses 2π
/// rounded to float.
void ComputePeakingCoefficients(double (&out)[6], uint32_t rate, double f0, double gain,
                                double q) noexcept;

class Equalizer {
 public:
  static constexpr uint32_t bandCount = 10;

  /// All bands at 0 dB, 44100 Hz. Allocates its 20 filters; check IsReady.
  Equalizer() noexcept;
  Equalizer(const Equalizer&) = delete;
  Equalizer& operator=(const Equalizer&) = delete;

  /// False when memory was refused for a filter or for loading a section;
  /// a band whose filter could not be loaded is then passed over.
  [[nodiscard]] bool IsReady() const noexcept { return ready; }

  /// Sets band (0..9) to gainDb, keeping the band's filter memory so that a
  /// gain move does not restart it. An equal gain changes nothing. Ignored:
  /// a band outside 0..9, a NaN or infinite gain, a gain whose section at
  /// the current rate would have a non-finite coefficient (e.g. 1e6 dB),
  /// and a load refused for memory; the band then keeps its gain, section
  /// and memory. Allocates.
  void SetGain(float gainDb, uint32_t band) noexcept;

  /// The gain last stored for band, exactly; 0 for a band outside 0..9.
  /// Lock-free; any thread.
  [[nodiscard]] float GetGain(uint32_t band) const noexcept;

  /// Recomputes every band for a new rate in Hz and restarts every filter
  /// from zero; an equal rate changes nothing. Allocates.
  void SetSampleRate(uint32_t rate) noexcept;

  /// Restarts every filter from zero; sections unchanged. Allocates.
  void Reset() noexcept;

  /// Grows the 20 filters' work buffers so that Process of up to maxFrames
  /// allocates nothing. False when memory is refused.
  [[nodiscard]] bool Prepare(uint32_t maxFrames) noexcept;

  /// Equalises length samples of channel 0 or 1. first holds the input;
  /// second is scratch of at least length floats. The bands ping-pong
  /// between the two arrays: true means the output lies in second, false
  /// in first (also when no band ran; first is then untouched). A channel
  /// other than 0 or 1 does nothing and returns false. Real-time safe after
  /// Prepare(length).
  bool Process(float* first, uint32_t length, float* second, uint32_t channel) noexcept;
  /// Process(left, length, scratchLeft, 0) and then Process(right, length,
  /// scratchRight, 1), bit for bit, with the two channels of each band run
  /// side by side. Returns the left channel's result (both are the same).
  bool ProcessStereo(float* left, float* right, uint32_t length, float* scratchLeft,
                     float* scratchRight) noexcept;

 private:
  struct Band {
    float centreHz = 0.0f;
    float q = 0.0f;
    std::atomic<float> gainDb{0.0f};  // read lock-free by GetGain
    double coefficients[6] = {};      // b0 b1 b2 a0 a1 a2, a0 = 1
  };

  [[nodiscard]] bool LoadBand(uint32_t band, bool keepState) noexcept;
  void UpdateBand(uint32_t band, bool keepState) noexcept;

  // Parameters: the rate, and each band's gain beside its fixed centre and
  // Q. Coefficients: each band's section, also loaded into its two filters.
  uint32_t sampleRate = 44100;
  Band bands[bandCount];
  bool ready = false;
  // State: one filter per channel and band, holding the band's memory.
  Owned<IirFilter> filters[2][bandCount];
};

}  // namespace vorni
