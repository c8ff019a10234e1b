// The true-peak ceiling's gain computer and its delay line.
#include "TruePeakCeiling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorni::cli {

TruePeakCeiling::TruePeakCeiling(double ceilingDbtp, std::uint32_t sampleRate, std::uint32_t channelCount)
    : target(std::pow(10.0, (ceilingDbtp - ceilingMarginDb) / 20.0)),
      channels(channelCount),
      attackFrames(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(ceilingAttackSeconds * sampleRate)))),
      // The required gain of a frame is known once the interpolator has the
      // samples after it, and the running minimum looks one attack and the
      // interpolator's reach ahead.
      delayFrames((truePeakTapCount - truePeakTapsBefore - 1) + attackFrames - 1 + truePeakTapCount / 2),
      releaseStep(1.0 - std::exp(-1.0 / (ceilingReleaseSeconds * sampleRate))),
      historyFrames(delayFrames + truePeakTapCount + 1),
      history(historyFrames * channels, 0.0f),
      required(attackFrames + truePeakTapCount, 1.0),
      released(attackFrames, 1.0),
      releasedSum(static_cast<double>(attackFrames)),
      framesToDrop(delayFrames) {}

double TruePeakCeiling::RequiredGain(std::size_t newest) const {
  // The frame whose interval to its successor is read: the interpolator
  // needs truePeakTapCount - truePeakTapsBefore - 1 frames after it. Frames
  // before the first are the lead-in's silence (history starts zeroed, and
  // indices are offset by historyFrames so they never go below zero).
  const std::size_t at = newest - (truePeakTapCount - truePeakTapsBefore - 1);
  double peak = 0.0;
  for (std::size_t c = 0; c < channels; ++c) {
    peak = std::max(peak, std::fabs(static_cast<double>(Frame(at)[c])));
    for (const auto& taps : truePeakPhases) {
      double sum = 0.0;
      for (std::size_t t = 0; t < truePeakTapCount; ++t) {
        sum += taps[t] * static_cast<double>(Frame(at - truePeakTapsBefore + t)[c]);
      }
      peak = std::max(peak, std::fabs(sum));
    }
    for (const auto& taps : shortPeakPhases) {
      double sum = 0.0;
      for (std::size_t t = 0; t < shortPeakTapCount; ++t) {
        sum += taps[t] * static_cast<double>(Frame(at - shortPeakTapsBefore + t)[c]);
      }
      peak = std::max(peak, std::fabs(sum));
    }
  }
  return peak > target ? target / peak : 1.0;
}

std::size_t TruePeakCeiling::Process(float* data, std::size_t frameCount) {
  std::size_t produced = 0;
  for (std::size_t i = 0; i < frameCount; ++i) {
    // Indices start at historyFrames, so that the frames before the first
    // (silence) are addressed without going below zero.
    const std::size_t newest = historyFrames + framesIn++;
    std::memcpy(Frame(newest), data + i * channels, channels * sizeof(float));

    // The running minimum of the required gain over one attack, widened by
    // the interpolator's reach on either side: every sample that a peak
    // between samples is read from gets that peak's gain, so the gain's
    // ramp cannot raise the peak again.
    const std::size_t requiredSlot = newest % required.size();
    if (required[requiredSlot] < 1.0) --requiredBelowOne;
    required[requiredSlot] = RequiredGain(newest);
    if (required[requiredSlot] < 1.0) ++requiredBelowOne;
    const double minimum = requiredBelowOne == 0 ? 1.0 : *std::min_element(required.begin(), required.end());

    // Release: the gain falls at once but rises only slowly; it snaps to 1
    // once within a millionth of it, so that unity comes back exactly.
    double gain = lastReleased + (1.0 - lastReleased) * releaseStep;
    if (1.0 - gain < 1e-6) gain = 1.0;
    gain = std::min(gain, minimum);
    lastReleased = gain;

    // Moving average over one attack; exactly 1 where the window is all 1.
    const std::size_t slot = newest % attackFrames;
    if (released[slot] < 1.0) --releasedBelowOne;
    releasedSum += gain - released[slot];
    released[slot] = gain;
    if (gain < 1.0) ++releasedBelowOne;
    if (releasedBelowOne == 0) releasedSum = static_cast<double>(attackFrames);
    const double smoothed = releasedBelowOne == 0 ? 1.0 : std::min(1.0, releasedSum / static_cast<double>(attackFrames));

    const float* delayed = Frame(newest - delayFrames);
    if (framesToDrop > 0) {
      --framesToDrop;
      continue;
    }
    float* out = data + produced * channels;
    if (smoothed < 1.0) {
      ++reducedFrames;
      for (std::size_t c = 0; c < channels; ++c) out[c] = static_cast<float>(static_cast<double>(delayed[c]) * smoothed);
    } else {
      std::memmove(out, delayed, channels * sizeof(float));
    }
    ++produced;
  }
  return produced;
}

std::size_t TruePeakCeiling::Flush(std::vector<float>& data) {
  data.assign(delayFrames * channels, 0.0f);
  return Process(data.data(), delayFrames);
}

}  // namespace vorni::cli
