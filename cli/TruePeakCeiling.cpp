// The true-peak ceiling's gain computer and its delay line.
#include "TruePeakCeiling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorni::cli {

TruePeakCeiling::TruePeakCeiling(double ceilingDbtp, std::uint32_t sampleRate, std::uint32_t channelCount,
                                 Path path)
    : target(std::pow(10.0, (ceilingDbtp - ceilingMarginDb) / 20.0)),
      channels(channelCount),
      attackFrames(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(ceilingAttackSeconds * sampleRate)))),
      // The required gain of a frame is known once the interpolator has the
      // samples after it, and the running minimum looks one attack and the
      // interpolator's reach ahead.
      delayFrames((truePeakTapCount - truePeakTapsBefore - 1) + attackFrames - 1 + truePeakTapCount / 2),
      releaseStep(1.0 - std::exp(-1.0 / (ceilingReleaseSeconds * sampleRate))),
      historyFrames(delayFrames + chunkFrames),
      history(historyFrames * channels, 0.0f),
      lines(channels * (truePeakTapCount - 1 + chunkFrames), 0.0),
      required(chunkFrames),
      candidates(attackFrames + truePeakTapCount + 1),
      minimumFrames(attackFrames + truePeakTapCount),
      released(attackFrames, 1.0),
      releasedSum(static_cast<double>(attackFrames)),
      framesToDrop(delayFrames),
      unityRuns(path == Path::unityRuns) {}

namespace {

constexpr double readerGainBound = std::max(ReadingBound(truePeakPhases), ReadingBound(shortPeakPhases));

}  // namespace

void TruePeakCeiling::RequiredGains(const float* data, std::size_t frameCount) {
  // A frame's interval to its successor is read once the interpolator has
  // the samples after it: the frame judged with the newest is
  // truePeakTapCount - truePeakTapsBefore - 1 frames before it.
  constexpr std::size_t kept = truePeakTapCount - 1;
  const std::size_t stride = kept + chunkFrames;
  std::fill(required.begin(), required.begin() + static_cast<std::ptrdiff_t>(frameCount), 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    double* line = &lines[c * stride];
    for (std::size_t i = 0; i < frameCount; ++i) line[kept + i] = static_cast<double>(data[i * channels + c]);
    for (std::size_t i = 0; i < frameCount; ++i) required[i] = std::max(required[i], std::fabs(line[i + truePeakTapsBefore]));
    for (std::size_t g = 0; g < frameCount; g += readingGroupFrames) {
      const std::size_t n = std::min(readingGroupFrames, frameCount - g);
      // Where no reading of these points can pass the target, their gain
      // is 1 whatever the readings are: they need not be read.
      if (Loudest(line + g, n + kept) * readerGainBound <= target) continue;
      // Readings at or below the target leave the gain at 1 whatever they
      // are, and under a sample above it they do not raise its need.
      RaisePhasePeaks(truePeakPhases, truePeakNearBound, line + g, n, &required[g], target);
      RaisePhasePeaks(shortPeakPhases, shortPeakNearBound, line + g + (truePeakTapsBefore - shortPeakTapsBefore), n,
                      &required[g], target);
    }
    std::memmove(line, line + frameCount, kept * sizeof(double));
  }
  for (std::size_t i = 0; i < frameCount; ++i) required[i] = required[i] > target ? target / required[i] : 1.0;
}

double TruePeakCeiling::RunningMinimum(std::size_t index, double gain) {
  const std::size_t capacity = candidates.size();
  // A later gain no larger than an earlier one outlasts it in every window.
  while (candidatesCount > 0 && candidates[(candidatesFirst + candidatesCount - 1) % capacity].second >= gain) {
    --candidatesCount;
  }
  candidates[(candidatesFirst + candidatesCount) % capacity] = {index, gain};
  ++candidatesCount;
  while (candidates[candidatesFirst].first + minimumFrames <= index) {
    candidatesFirst = (candidatesFirst + 1) % capacity;
    --candidatesCount;
  }
  return candidates[candidatesFirst].second;
}

std::size_t TruePeakCeiling::Process(float* data, std::size_t frameCount) {
  std::size_t produced = 0;
  for (std::size_t done = 0; done < frameCount; done += chunkFrames) {
    // Output never overtakes input, so each chunk's frames go where the
    // ones before them went.
    const std::size_t n = std::min(chunkFrames, frameCount - done);
    const std::size_t out = ProcessChunk(data + done * channels, n);
    if (out > 0 && produced * channels != done * channels) {
      std::memmove(data + produced * channels, data + done * channels, out * channels * sizeof(float));
    }
    produced += out;
  }
  return produced;
}

bool TruePeakCeiling::AtUnity() const {
  // Every released gain in the average's window is 1, the release rests at
  // 1 and the running minimum holds a single 1: a frame whose required gain
  // is 1 then leaves all of it as it is.
  return releasedBelowOne == 0 && lastReleased == 1.0 && candidatesCount == 1 &&
         candidates[candidatesFirst].second == 1.0;
}

std::size_t TruePeakCeiling::PassUnityRun(float* data, std::size_t first, std::size_t end, std::size_t produced) {
  // What the frame-by-frame path does to such frames, a run at a time: the
  // running minimum comes to hold the run's last frame alone, the release
  // and the average stay at 1, and each frame leaves the delay line as it
  // was. The history holds a chunk beyond the delay, so a run's frames all
  // go in before the oldest of them is due out.
  const std::size_t frameBytes = channels * sizeof(float);
  const std::size_t newestFirst = historyFrames + framesIn;
  const std::size_t count = end - first;
  for (std::size_t done = 0; done < count;) {
    const std::size_t index = newestFirst + done;
    const std::size_t n = std::min(count - done, historyFrames - index % historyFrames);
    std::memcpy(Frame(index), data + (first + done) * channels, n * frameBytes);
    done += n;
  }
  framesIn += count;
  candidates[candidatesFirst] = {newestFirst + count - 1, 1.0};
  std::size_t skip = std::min(framesToDrop, count);
  framesToDrop -= skip;
  for (std::size_t done = skip; done < count;) {
    const std::size_t index = newestFirst + done - delayFrames;
    const std::size_t n = std::min(count - done, historyFrames - index % historyFrames);
    std::memmove(data + produced * channels, Frame(index), n * frameBytes);
    produced += n;
    done += n;
  }
  return produced;
}

std::size_t TruePeakCeiling::ProcessChunk(float* data, std::size_t frameCount) {
  RequiredGains(data, frameCount);
  std::size_t produced = 0;
  for (std::size_t i = 0; i < frameCount; ++i) {
    if (unityRuns && required[i] == 1.0 && AtUnity()) {
      std::size_t end = i + 1;
      while (end < frameCount && required[end] == 1.0) ++end;
      produced = PassUnityRun(data, i, end, produced);
      i = end - 1;
      continue;
    }
    // Indices start at historyFrames, so that the frames before the first
    // (silence) are addressed without going below zero.
    const std::size_t newest = historyFrames + framesIn++;
    std::memcpy(Frame(newest), data + i * channels, channels * sizeof(float));

    // The running minimum of the required gain over one attack, widened by
    // the interpolator's reach on either side: every sample that a peak
    // between samples is read from gets that peak's gain, so the gain's
    // ramp cannot raise the peak again.
    const double minimum = RunningMinimum(newest, required[i]);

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
