// The output ceiling's gain computer and its delay line.
#include "Ceiling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "TruePeakReader.h"
#include "platform/Maths.h"
#include "platform/Memory.h"

namespace vorni::ceiling {

static_assert(Ceiling::keptSamples == truePeakTapCount - 1);

namespace {

constexpr double readerGainBound = std::max(ReadingBound(truePeakPhases), ReadingBound(shortPeakPhases));

std::size_t PowerOfTwoAtLeast(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

std::size_t RoundedUp(std::size_t bytes) { return (bytes + memoryAlignment - 1) / memoryAlignment * memoryAlignment; }

double TargetOf(double ceilingDbtp) { return Pow(10.0, (ceilingDbtp - marginDb) / 20.0); }

}  // namespace

std::uint32_t AttackFrames(std::uint32_t sampleRate) noexcept {
  return std::max<std::uint32_t>(1, (sampleRate + attackDivisor / 2) / attackDivisor);
}

std::uint32_t LatencyFrames(std::uint32_t sampleRate) noexcept {
  // A frame's required gain is known once the interpolator has the samples
  // after it, and the running minimum looks one attack and the
  // interpolator's reach ahead.
  return static_cast<std::uint32_t>(truePeakTapCount - truePeakTapsBefore - 1) + AttackFrames(sampleRate) - 1 +
         static_cast<std::uint32_t>(truePeakTapCount / 2);
}

Ceiling::~Ceiling() { AlignedRelease(memory); }

bool Ceiling::Init(std::uint32_t sampleRate, std::uint32_t channelCount, double ceilingDbtp) noexcept {
  if (sampleRate < 1 || sampleRate > maxRate || channelCount < 1 || channelCount > maxChannels) return false;
  if (std::isnan(ceilingDbtp) || ceilingDbtp == -HUGE_VAL) return false;
  channels = channelCount;
  attackFrames = AttackFrames(sampleRate);
  inverseAttack = 1.0 / static_cast<double>(attackFrames);
  delayFrames = LatencyFrames(sampleRate);
  releaseStep = 1.0 - Exp(-1.0 / (releaseSeconds * static_cast<double>(sampleRate)));
  // The history holds a chunk beyond the delay, so that a run's frames all
  // go in before the oldest of them is due out.
  const std::size_t historyFrames = PowerOfTwoAtLeast(delayFrames + chunkFrames);
  historyMask = historyFrames - 1;
  minimumFrames = attackFrames + truePeakTapCount;
  const std::size_t candidateCount = PowerOfTwoAtLeast(minimumFrames + 1);
  candidatesMask = candidateCount - 1;

  const std::size_t historyBytes = RoundedUp(historyFrames * channels * sizeof(float));
  const std::size_t linesBytes = RoundedUp(channels * (keptSamples + chunkFrames) * sizeof(double));
  const std::size_t requiredBytes = RoundedUp(chunkFrames * sizeof(double));
  const std::size_t candidatesBytes = RoundedUp(candidateCount * sizeof(Candidate));
  const std::size_t blockBytes = RoundedUp(attackFrames * sizeof(double));
  const std::size_t tailBytes = RoundedUp((attackFrames + 1) * sizeof(double));
  auto* base = static_cast<unsigned char*>(
      AlignedAllocate(historyBytes + linesBytes + requiredBytes + candidatesBytes + blockBytes + tailBytes));
  if (base == nullptr) return false;
  memory = base;
  history = reinterpret_cast<float*>(base);
  base += historyBytes;
  lines = reinterpret_cast<double*>(base);
  base += linesBytes;
  required = reinterpret_cast<double*>(base);
  base += requiredBytes;
  candidates = reinterpret_cast<Candidate*>(base);
  base += candidatesBytes;
  blockGains = reinterpret_cast<double*>(base);
  base += blockBytes;
  tailSums = reinterpret_cast<double*>(base);
  SetCeiling(ceilingDbtp);
  Reset();
  return true;
}

void Ceiling::SetCeiling(double ceilingDbtp) noexcept {
  if (std::isnan(ceilingDbtp)) return;
  if (ceilingDbtp == HUGE_VAL) {
    ceilingDb = ceilingDbtp;
    target = HUGE_VAL;
    // Every frame from the next call on passes as it went in.
    if (!off) RestAtUnity();
    off = true;
    return;
  }
  ceilingDb = std::clamp(ceilingDbtp, lowestDbtp, highestDbtp);
  target = TargetOf(ceilingDb);
  if (off) {
    // The samples that went by while off were not kept for the readers:
    // they start again from silence, as at the stream's start.
    std::fill(lines, lines + channels * (keptSamples + chunkFrames), 0.0);
    off = false;
  }
}

void Ceiling::RestAtUnity() noexcept {
  candidates[0] = {historyMask + 1 + framesIn, 1.0};
  candidatesFirst = 0;
  candidatesCount = 1;
  lastReleased = 1.0;
  lastBelowOne = 0;
  // The average's blocks all at 1, as if it had rested there.
  std::fill(blockGains, blockGains + attackFrames, 1.0);
  headSum = static_cast<double>(blockPosition);
  tailSums[attackFrames] = 0.0;
  for (std::size_t j = attackFrames; j-- > 0;) tailSums[j] = 1.0 + tailSums[j + 1];
}

void Ceiling::Reset() noexcept {
  std::fill(history, history + (historyMask + 1) * channels, 0.0f);
  std::fill(lines, lines + channels * (keptSamples + chunkFrames), 0.0);
  framesIn = 0;
  blockPosition = 0;
  reducedFrames = 0;
  RestAtUnity();
}

void Ceiling::MakeFinite(float* samples, std::size_t count) noexcept {
  // By the bits: no floating-point comparison, no exception flag.
  constexpr std::uint32_t exponent = 0x7f800000u, sign = 0x80000000u;
  constexpr float largestFloat = FLT_MAX;
  std::uint32_t largest;
  std::memcpy(&largest, &largestFloat, sizeof largest);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    if ((bits & exponent) != exponent) continue;
    bits = (bits & ~sign) != exponent ? 0u : (bits & sign) | largest;
    std::memcpy(&samples[i], &bits, sizeof bits);
  }
}

void Ceiling::RequiredGains(double target, std::size_t channels, const float* data, std::size_t frameCount,
                            double* lines, std::size_t lineStride, double* required) noexcept {
  // A frame's interval to its successor is read once the interpolator has
  // the samples after it: the frame judged with the newest is
  // truePeakTapCount - truePeakTapsBefore - 1 frames before it.
  constexpr std::size_t kept = keptSamples;
  std::fill(required, required + frameCount, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    double* line = lines + c * lineStride;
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

double Ceiling::RunningMinimum(std::uint64_t index, double gain) noexcept {
  // A later gain no larger than an earlier one outlasts it in every window.
  while (candidatesCount > 0 && candidates[(candidatesFirst + candidatesCount - 1) & candidatesMask].gain >= gain) {
    --candidatesCount;
  }
  candidates[(candidatesFirst + candidatesCount) & candidatesMask] = {index, gain};
  ++candidatesCount;
  while (candidates[candidatesFirst].index + minimumFrames <= index) {
    candidatesFirst = (candidatesFirst + 1) & candidatesMask;
    --candidatesCount;
  }
  return candidates[candidatesFirst].gain;
}

void Ceiling::CompleteBlock() noexcept {
  // The block becomes the last one: its sums from each frame to its end, in
  // that order, for the windows that start inside it.
  tailSums[attackFrames] = 0.0;
  for (std::size_t j = attackFrames; j-- > 0;) tailSums[j] = blockGains[j] + tailSums[j + 1];
  blockPosition = 0;
  headSum = 0.0;
}

void Ceiling::Process(float* data, std::size_t frameCount) noexcept {
  for (std::size_t done = 0; done < frameCount; done += chunkFrames) {
    const std::size_t n = std::min(chunkFrames, frameCount - done);
    float* chunk = data + done * channels;
    if (off) {
      PassChunk(chunk, n);
    } else {
      MakeFinite(chunk, n * channels);
      ProcessChunk(chunk, n);
    }
  }
}

bool Ceiling::AtUnity() const noexcept {
  // Every released gain in the average's window is 1, the release rests at
  // 1 and the running minimum holds a single 1: a frame whose required gain
  // is 1 then leaves all of it as it is.
  return lastBelowOne + attackFrames <= historyMask + 1 + framesIn && lastReleased == 1.0 && candidatesCount == 1 &&
         candidates[candidatesFirst].gain == 1.0;
}

void Ceiling::PassUnityRun(float* data, std::size_t first, std::size_t end) noexcept {
  // What the frame-by-frame path does to such frames, a run at a time: the
  // running minimum comes to hold the run's last frame alone, the release
  // and the average stay at 1, and each frame leaves the delay line as it
  // was.
  const std::size_t frameBytes = channels * sizeof(float);
  const std::size_t historyFrames = historyMask + 1;
  const std::uint64_t newestFirst = historyFrames + framesIn;
  const std::size_t count = end - first;
  for (std::size_t done = 0; done < count;) {
    const std::uint64_t index = newestFirst + done;
    const std::size_t n = std::min(count - done, historyFrames - static_cast<std::size_t>(index & historyMask));
    std::memcpy(Frame(index), data + (first + done) * channels, n * frameBytes);
    done += n;
  }
  framesIn += count;
  candidates[candidatesFirst] = {newestFirst + count - 1, 1.0};
  // The average's blocks take the run's gains of 1; the sums of 1s are
  // whole numbers, exact in any order.
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, attackFrames - blockPosition);
    std::fill(blockGains + blockPosition, blockGains + blockPosition + n, 1.0);
    blockPosition += n;
    headSum = static_cast<double>(blockPosition);
    done += n;
    if (blockPosition == attackFrames) CompleteBlock();
  }
  for (std::size_t done = 0; done < count;) {
    const std::uint64_t index = newestFirst + done - delayFrames;
    const std::size_t n = std::min(count - done, historyFrames - static_cast<std::size_t>(index & historyMask));
    std::memcpy(data + (first + done) * channels, Frame(index), n * frameBytes);
    done += n;
  }
}

void Ceiling::PassChunk(float* data, std::size_t frameCount) noexcept { PassUnityRun(data, 0, frameCount); }

void Ceiling::ProcessChunk(float* data, std::size_t frameCount) noexcept {
  RequiredGains(target, channels, data, frameCount, lines, keptSamples + chunkFrames, required);
  for (std::size_t i = 0; i < frameCount; ++i) {
    if (required[i] == 1.0 && AtUnity()) {
      std::size_t end = i + 1;
      while (end < frameCount && required[end] == 1.0) ++end;
      PassUnityRun(data, i, end);
      i = end - 1;
      continue;
    }
    const std::uint64_t newest = historyMask + 1 + framesIn++;
    float* frame = data + i * channels;
    std::memcpy(Frame(newest), frame, channels * sizeof(float));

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

    // Moving average over one attack, the tail of the last block plus the
    // head of this one; exactly 1 where the window is all 1.
    blockGains[blockPosition] = gain;
    headSum += gain;
    if (gain < 1.0) lastBelowOne = newest;
    const double sum = tailSums[blockPosition + 1] + headSum;
    if (++blockPosition == attackFrames) CompleteBlock();
    const double smoothed = lastBelowOne + attackFrames <= newest ? 1.0 : std::min(1.0, sum * inverseAttack);

    const float* delayed = Frame(newest - delayFrames);
    if (smoothed < 1.0) {
      ++reducedFrames;
      for (std::size_t c = 0; c < channels; ++c) {
        frame[c] = static_cast<float>(static_cast<double>(delayed[c]) * smoothed);
      }
    } else {
      std::memcpy(frame, delayed, channels * sizeof(float));
    }
  }
}

}  // namespace vorni::ceiling
