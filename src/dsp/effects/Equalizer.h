// Ten-band graphic equaliser: fixed peaking sections at 30 Hz to 16 kHz,
// octave-spaced, Q 0.8, one chain per channel, run in place. A band at
// exactly 0 dB is not run at all, so a flat equaliser costs one test per
// block.
//
// Threads: SetGain, SetSampleRate, Reset, Prepare and Process must not
// overlap (the engine holds its parameter lock around each); GetGain may
// run on any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/filter/Biquad.h"
#include "dsp/filter/IirFilter.h"
#include "platform/Memory.h"

namespace vorni {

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
  void SetGain(uint32_t band, float gainDb) noexcept;

  /// The gain last stored for band, exactly; 0 for a band outside 0..9.
  /// Lock-free; any thread.
  [[nodiscard]] float GetGain(uint32_t band) const noexcept;

  /// Recomputes every band for a new rate in Hz and restarts every filter
  /// from zero; an equal rate changes nothing. A band whose section is not
  /// finite at the new rate runs the unity section there, keeping its gain.
  /// Allocates nothing once every filter is loaded.
  void SetSampleRate(uint32_t rate) noexcept;

  /// Restarts every filter from zero in place; sections unchanged. Real-time
  /// safe: allocates nothing.
  void Reset() noexcept;

  /// Grows the 20 filters' work buffers so that Process of up to
  /// maxFrameCount frames allocates nothing. False when memory is refused.
  [[nodiscard]] bool Prepare(uint32_t maxFrameCount) noexcept;

  /// Equalises frameCount frames of both channels in place, band by band,
  /// the two channels of a band side by side. A band whose filter is
  /// missing, unloaded or cannot hold the block (memory refused; never after
  /// Prepare(frameCount)) is passed over on that channel. Real-time safe
  /// after Prepare(frameCount).
  void Process(float* left, float* right, uint32_t frameCount) noexcept;

 private:
  // One band on both channels, as Process runs a band it cannot pair.
  void RunBand(uint32_t band, float* left, float* right, uint32_t frameCount) noexcept;
  // A run of active bands whose channels both have their filters, in one
  // pass where the kit can, else band by band.
  // held: every band of the run chainable.
  void RunChain(IirFilter* const* leftRun, IirFilter* const* rightRun, const uint32_t* runBands,
                uint32_t runLength, bool held, float* left, float* right, uint32_t frameCount) noexcept;

  struct Band {
    float centreHz = 0.0f;
    float q = 0.0f;
    std::atomic<float> gainDb{0.0f};  // read lock-free by GetGain
  };

  [[nodiscard]] BiquadCoefficients Design(uint32_t band, float gainDb) const noexcept;
  [[nodiscard]] bool LoadBand(uint32_t band, bool keepState) noexcept;
  // Stores band's gain and whether Process runs it.
  void StoreGain(uint32_t band, float gainDb) noexcept;
  void UpdateBand(uint32_t band, bool keepState) noexcept;

  // Parameters: the rate, and each band's gain beside its fixed centre and Q.
  uint32_t sampleRate = 44100;
  Band bands[bandCount];
  // Coefficients: each band's section, also loaded into its two filters.
  BiquadCoefficients sections[bandCount];
  bool ready = false;
  // State: one filter per channel and band, holding the band's memory.
  Owned<IirFilter> leftFilters[bandCount];
  Owned<IirFilter> rightFilters[bandCount];
  // Each band's two filters as their last load left them: true when they
  // run fused in a chain (IirFilter::Chainable).
  bool chainable[bandCount] = {};
  // Bit b set while band b's gain is not 0 dB: the bands Process runs.
  uint32_t activeBands = 0;
};

}  // namespace vorni
