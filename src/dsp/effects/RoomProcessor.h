// Room reverberator: eight parallel damped combs and four series allpasses
// per channel, fed one mono input, with a width matrix and a band-limited
// wet path added to the dry signal.
//
// A comb of length L reads y, the value it wrote L samples before, then
//   store = y·damp2 + store·damp1;  writes x + store·feedback;  gives y.
// An allpass of length L reads b, the value it wrote L samples before, then
//   writes x + b·feedback;  gives b - x.
// Each channel sums its combs' outputs in comb order, from 0, and runs the
// sum through its allpasses in order.
//
// The right channel's lines are the left's plus a fixed spread, so the two
// reverberant signals are decorrelated. Each output's reverberant part is
//   wetDirect · own + wetCross · other,
// low-passed at 7 kHz and high-passed at 100 Hz (both designed at 44.1 kHz
// whatever the stream rate), then dry · input is added. The sample loop runs
// in float, every operation rounded to float.
//
// Threads: everything but GetWetLevel runs under the engine's parameter
// lock; GetWetLevel may be called from any thread at any time.
// Real time: the 24 delay lines live inside the object; Process and Reset
// allocate nothing once Prepare has covered the block length.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/buffers/StereoBuffer.h"
#include "dsp/effects/RoomTuning.h"
#include "dsp/filter/IirFilter.h"
#include "platform/Memory.h"

namespace vorni {

class RoomProcessor {
 public:
  /// Room size 0.36, wet 0 %, dry 100 %, width 1, all lines and filters
  /// cleared. Allocates the four band-limiting filters.
  RoomProcessor() noexcept;
  RoomProcessor(const RoomProcessor&) = delete;
  RoomProcessor& operator=(const RoomProcessor&) = delete;

  /// False when a band-limiting filter could not be allocated or loaded;
  /// Process then gives the dry signal alone (the lines still run).
  [[nodiscard]] bool IsReady() const noexcept;

  /// Each setter stores its argument and recomputes what depends on it;
  /// only an argument that is the stored value bit for bit is skipped, so
  /// that -0 after +0 (or the reverse) is stored and the wet level's getter
  /// shows the zero last set. Changes are heard from the next block on,
  /// without clearing the tail.
  /// Comb feedback = 0.28 · size + 0.7; not limited.
  void SetRoomSize(float size) noexcept;
  /// Wet level in percent, clamped to 0..100 (a NaN passes).
  void SetWetLevel(float percent) noexcept;
  /// The wet level in percent as held (after clamping); lock-free.
  [[nodiscard]] float GetWetLevel() const noexcept;
  /// Width of the reverberant image: 1 gives each output only its own
  /// channel's reverberation, above 1 the other channel's is subtracted.
  /// Not limited.
  void SetWidth(float newWidth) noexcept;

  /// Clears every delay line and both filter pairs' memories, in place. The
  /// combs' finite low-pass stores and every line's position stay, so a loud
  /// passage leaves a small decaying residue after a reset; a store that is
  /// not finite is cleared, or it would never leave. Allocates nothing.
  void Reset() noexcept;
  /// Reset, and every comb's low-pass store cleared as well.
  void Clear() noexcept;

  /// Grows the wet signal's buffer and the filters' work buffers for blocks
  /// of up to maxFrameCount frames. False when memory is refused.
  [[nodiscard]] bool Prepare(uint32_t maxFrameCount) noexcept;

  /// Reverberates frameCount frames of both channels in place. With a
  /// negligible wet level the output is dry · input and the band-limiting
  /// filters keep their state for the next audible block; the lines run on
  /// regardless. A block for which the wet signal's memory cannot be had
  /// (never after a Prepare covering it) is likewise dry only.
  void Process(float* left, float* right, uint32_t frameCount) noexcept;

  /// For tests: the mix factors and the comb feedback as held.
  [[nodiscard]] float WetDirect() const noexcept { return wetDirect; }
  [[nodiscard]] float WetCross() const noexcept { return wetCross; }
  [[nodiscard]] float CombFeedback() const noexcept { return combFeedback; }

 private:
  void SetDamping(float setting) noexcept;
  void SetDryLevel(float percent) noexcept;
  void SetHighpassFrequency(float frequencyHz) noexcept;
  void SetLowpassFrequency(float frequencyHz) noexcept;
  void UpdateWetMix() noexcept;
  [[nodiscard]] bool FiltersCover(uint32_t frameCount) noexcept;
  // After every load: whether both pairs run fused (IirFilter::Chainable).
  void NoteChainable() noexcept;

  static constexpr int32_t combCount = roomTuning::combCount;
  static constexpr int32_t allpassCount = roomTuning::allpassCount;

  // Parameters as set.
  float roomSize;
  float dampingSetting;
  std::atomic<float> wet;  // the wet level as a factor
  float dry;               // the dry level as a factor
  float width;
  uint32_t sampleRate = roomTuning::designRateHz;
  float highpassHz;
  float lowpassHz;

  // Coefficients.
  float inputGain = roomTuning::inputGain;
  float combFeedback = 0.0f;
  float damping = 0.0f;
  float dampComplement = 0.0f;
  float wetDirect = 0.0f;
  float wetCross = 0.0f;

  // The reverberant signal of the block, before it joins the dry one.
  StereoBuffer wetSignal;
  // Band-limiting sections, left and right.
  Owned<IirFilter> lowpass[2];
  Owned<IirFilter> highpass[2];
  bool chainable = false;      // as NoteChainable last found the four filters
  uint32_t coveredFrames = 0;  // the longest block all four have room for

  // Every line is a ring written at one position shared by all lines and
  // read its own length behind it; a comb ring holds any comb's length, an
  // allpass ring any allpass's. Sub-blocks never cross a multiple of
  // laneBlockFrames, so a sub-block's writes never wrap; each ring is
  // followed by a copy of its first laneBlockFrames samples, so its reads
  // never wrap either.
  static constexpr uint32_t laneBlockFrames = 128;
  static constexpr uint32_t combRingFrames = 2048;
  static constexpr uint32_t allpassRingFrames = 1024;
  static constexpr uint32_t combLineFloats = combRingFrames + laneBlockFrames;
  static constexpr uint32_t allpassLineFloats = allpassRingFrames + laneBlockFrames;

  void RunLines(const float* left, const float* right, float* wetLeft, float* wetRight, uint32_t frameCount,
                bool audible, bool avx) noexcept;

  // State. Lines and stores are indexed channel · count + filter, left first.
  uint32_t position = 0;  // in the comb ring; the allpass ring's is this modulo its length
  float combStore[2 * combCount] = {};
  // Every line of a kind in one array, line k at k · (its line's floats), so
  // that one write position and a fixed stride reach them all.
  alignas(16) float combLines[2 * combCount * combLineFloats] = {};
  alignas(16) float allpassLines[2 * allpassCount * allpassLineFloats] = {};
  [[nodiscard]] float* CombLine(int32_t line) noexcept {
    return combLines + static_cast<uint32_t>(line) * combLineFloats;
  }
  [[nodiscard]] float* AllpassLine(int32_t line) noexcept {
    return allpassLines + static_cast<uint32_t>(line) * allpassLineFloats;
  }
};

}  // namespace vorni
