// Tuning of the room reverberator. The delay lengths were chosen by ear at
// 44.1 kHz and are kept as sample counts at every stream rate: the room is
// never told the rate. The combs spread over 25 to 37 ms so that their echo
// patterns interleave instead of piling up; the right channel adds a fixed
// spread to every line, so the two reverberant signals are decorrelated.
#pragma once

#include <cstdint>

namespace vorni::roomTuning {

inline constexpr int32_t combCount = 8;
inline constexpr int32_t allpassCount = 4;

/// Left-channel comb lengths in samples, shortest first.
inline constexpr int32_t combDelaySamples[combCount] = {1116, 1188, 1277, 1356,
                                                        1422, 1491, 1557, 1617};
/// Left-channel allpass lengths in samples, in the order they run.
inline constexpr int32_t allpassDelaySamples[allpassCount] = {556, 441, 341, 225};
/// Added to every left length to give the right channel's.
inline constexpr int32_t stereoSpreadSamples = 23;

/// Scale of the mono input (left + right) that feeds the combs: sixteen combs
/// summing into a feedback of up to 0.9 need this much headroom.
inline constexpr float inputGain = 0.015f;
/// Comb feedback = roomScale × room size + roomOffset.
inline constexpr float roomScale = 0.28f;
inline constexpr float roomOffset = 0.7f;
/// Damping = dampingScale × damping setting; the scale is a double on
/// purpose, the product being rounded to float once.
inline constexpr double dampingScale = 0.4;
/// Every allpass runs with this feedback.
inline constexpr float allpassFeedback = 0.5f;

/// Construction settings: room size, damping setting, wet and dry percent,
/// width of the reverberant image.
inline constexpr float initialRoomSize = 0.36f;
inline constexpr float initialDamping = 0.73f;
inline constexpr float initialWetPercent = 0.0f;
inline constexpr float initialDryPercent = 100.0f;
inline constexpr float initialWidth = 1.0f;

/// Band-limiting of the reverberant signal, designed at a fixed 44.1 kHz
/// (the corners therefore scale with the stream rate).
inline constexpr uint32_t designRateHz = 44100;
inline constexpr float highpassHz = 100.0f;
inline constexpr float highpassQ = 2.0f;
inline constexpr float lowpassHz = 7000.0f;
inline constexpr float lowpassQ = 2.0f;

/// Below this wet factor the reverberation is not heard: the outputs are the
/// dry signal alone.
inline constexpr float negligibleWet = 0.0001f;

/// Total length of the 24 delay lines held inside the processor.
[[nodiscard]] constexpr int32_t TotalDelaySamples() noexcept {
  int32_t total = 0;
  for (int32_t k = 0; k < combCount; ++k)
    total += combDelaySamples[k] + combDelaySamples[k] + stereoSpreadSamples;
  for (int32_t k = 0; k < allpassCount; ++k)
    total += allpassDelaySamples[k] + allpassDelaySamples[k] + stereoSpreadSamples;
  return total;
}

}  // namespace vorni::roomTuning
