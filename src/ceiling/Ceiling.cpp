// The output ceiling's gain computer and its delay line.
#include "Ceiling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "TruePeakReader.h"
#include "platform/Dispatch.h"
#include "platform/Maths.h"
#include "platform/Memory.h"

namespace vorni::ceiling {

static_assert(Ceiling::keptSamples == truePeakTapCount - 1);

namespace {

// The most either reader's float kernel can read from samples no louder
// than 1, rounding included.
constexpr double readerGainBound =
    std::max(ReadingBound(truePeakPhases), ReadingBound(shortPeakPhases)) + floatReadingSlack;

#if defined(VORNI_AVX_CODE)
// The float kernel's AVX form: sixteen points in the lanes of two
// eight-float vectors, each tap from the scalar table broadcast. Every
// point's sum is the same chain of float products and additions as in
// RaiseFloatPhasePeaks, so both forms give the same bits.
template <std::size_t Taps>
VORNI_AVX void RaiseFloatPhasePeaksAvx(const FloatTaps<Taps>& phases, const float* line, std::size_t count,
                                       float* peaks) {
  using Oct = float __attribute__((vector_size(8 * sizeof(float))));
  using OctBits = std::uint32_t __attribute__((vector_size(8 * sizeof(std::uint32_t))));
  auto tap = [&](std::size_t k, std::size_t t) { return phases.taps[k][t][0]; };
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Oct s[3][2] = {};
    for (std::size_t t = 0; t < Taps; ++t) {
      Oct x0, x1;
      std::memcpy(&x0, line + i + t, sizeof x0);
      std::memcpy(&x1, line + i + t + 8, sizeof x1);
      for (std::size_t k = 0; k < 3; ++k) {
        s[k][0] += tap(k, t) * x0;
        s[k][1] += tap(k, t) * x1;
      }
    }
    for (std::size_t h = 0; h < 2; ++h) {
      Oct most;
      std::memcpy(&most, peaks + i + 8 * h, sizeof most);
      for (std::size_t k = 0; k < 3; ++k) {
        OctBits b;
        std::memcpy(&b, &s[k][h], sizeof b);
        b &= 0x7fffffffu;
        Oct m;
        std::memcpy(&m, &b, sizeof m);
        most = most > m ? most : m;
      }
      std::memcpy(peaks + i + 8 * h, &most, sizeof most);
    }
  }
  for (; i < count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < Taps; ++t) sum += tap(k, t) * line[i + t];
      peaks[i] = std::max(peaks[i], std::fabs(sum));
    }
  }
}
#endif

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
  releaseDecay = Exp(-1.0 / (releaseSeconds * static_cast<double>(sampleRate)));
  // The history holds a chunk beyond the delay, so that a run's frames all
  // go in before the oldest of them is due out.
  const std::size_t historyFrames = PowerOfTwoAtLeast(delayFrames + chunkFrames);
  historyMask = historyFrames - 1;
  minimumFrames = attackFrames + truePeakTapCount;

  const std::size_t historyBytes = RoundedUp(historyFrames * channels * sizeof(float));
  const std::size_t linesBytes = RoundedUp(channels * (keptSamples + chunkFrames) * sizeof(float));
  const std::size_t requiredBytes = RoundedUp(chunkFrames * sizeof(double));
  const std::size_t needsBytes = RoundedUp(minimumFrames * sizeof(double));
  const std::size_t tailMinimaBytes = RoundedUp((minimumFrames + 1) * sizeof(double));
  const std::size_t blockBytes = RoundedUp(attackFrames * sizeof(double));
  const std::size_t tailBytes = RoundedUp((attackFrames + 1) * sizeof(double));
  auto* base = static_cast<unsigned char*>(
      AlignedAllocate(historyBytes + linesBytes + requiredBytes + needsBytes + tailMinimaBytes + blockBytes + tailBytes));
  if (base == nullptr) return false;
  memory = base;
  history = reinterpret_cast<float*>(base);
  base += historyBytes;
  lines = reinterpret_cast<float*>(base);
  base += linesBytes;
  required = reinterpret_cast<double*>(base);
  base += requiredBytes;
  blockNeeds = reinterpret_cast<double*>(base);
  base += needsBytes;
  tailMinima = reinterpret_cast<double*>(base);
  base += tailMinimaBytes;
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
    std::fill(lines, lines + channels * (keptSamples + chunkFrames), 0.0f);
    off = false;
  }
}

void Ceiling::RestAtUnity() noexcept {
  // The running minimum's blocks all at 1 (1 is no constraint: no gain is
  // above it).
  std::fill(blockNeeds, blockNeeds + minimumFrames, 1.0);
  std::fill(tailMinima, tailMinima + minimumFrames + 1, 1.0);
  headMinimum = 1.0;
  lastNeedBelowOne = 0;
  releaseDepth = 0.0;
  lastBelowOne = 0;
  // The average's blocks all at 1, as if it had rested there.
  std::fill(blockGains, blockGains + attackFrames, 1.0);
  headSum = static_cast<double>(blockPosition);
  tailSums[attackFrames] = 0.0;
  for (std::size_t j = attackFrames; j-- > 0;) tailSums[j] = 1.0 + tailSums[j + 1];
}

void Ceiling::Reset() noexcept {
  std::fill(history, history + (historyMask + 1) * channels, 0.0f);
  std::fill(lines, lines + channels * (keptSamples + chunkFrames), 0.0f);
  framesIn = 0;
  blockPosition = 0;
  minimumPosition = 0;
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
                            float* lines, std::size_t lineStride, double* required) noexcept {
  // A frame's interval to its successor is read once the interpolator has
  // the samples after it: the frame judged with the newest is
  // truePeakTapCount - truePeakTapsBefore - 1 frames before it.
  constexpr std::size_t kept = keptSamples;
  constexpr std::size_t shortOffset = truePeakTapsBefore - shortPeakTapsBefore;
#if defined(VORNI_AVX_CODE)
  const bool avx = AvxRuns();
#endif
  // Each frame's peak over the channels, first in float (the samples and
  // the float readings, exact as they are) and then, where a group's
  // samples are too loud for float, in double.
  float peaks[chunkFrames];
  std::fill(peaks, peaks + frameCount, 0.0f);
  std::fill(required, required + frameCount, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    float* line = lines + c * lineStride;
    for (std::size_t i = 0; i < frameCount; ++i) line[kept + i] = data[i * channels + c];
    for (std::size_t g = 0; g < frameCount; g += readingGroupFrames) {
      const std::size_t n = std::min(readingGroupFrames, frameCount - g);
      const float* at = line + g;
      float* groupPeaks = peaks + g;
      const float loudest = LoudestFloat(at, n + kept);
      for (std::size_t j = 0; j < n; ++j) groupPeaks[j] = std::max(groupPeaks[j], std::fabs(at[j + truePeakTapsBefore]));
      // Where no reading of these points can pass the target, their gain
      // is 1 whatever the readings are: they need not be read.
      if (!(static_cast<double>(loudest) * readerGainBound > target)) continue;
      if (loudest <= floatReadingLimit) {
#if defined(VORNI_AVX_CODE)
        if (avx) {
          RaiseFloatPhasePeaksAvx(truePeakFloatTaps, at, n, groupPeaks);
          RaiseFloatPhasePeaksAvx(shortPeakFloatTaps, at + shortOffset, n, groupPeaks);
          continue;
        }
#endif
        RaiseFloatPhasePeaks(truePeakFloatTaps, at, n, groupPeaks);
        RaiseFloatPhasePeaks(shortPeakFloatTaps, at + shortOffset, n, groupPeaks);
      } else {
        // Samples near float's limit are read in double: their readings may
        // pass it.
        double wide[readingGroupFrames + kept];
        for (std::size_t j = 0; j < n + kept; ++j) wide[j] = static_cast<double>(at[j]);
        RaisePhasePeaks(truePeakPhases, truePeakNearBound, wide, n, required + g, 0.0);
        RaisePhasePeaks(shortPeakPhases, shortPeakNearBound, wide + shortOffset, n, required + g, 0.0);
      }
    }
    std::memmove(line, line + frameCount, kept * sizeof(float));
  }
  // target / target is exactly 1: frames at or under the target need no
  // reduction. Without a condition the divisions run in lanes.
  for (std::size_t i = 0; i < frameCount; ++i) {
    required[i] = target / std::max(std::max(required[i], static_cast<double>(peaks[i])), target);
  }
}

void Ceiling::CompleteMinimumBlock() noexcept {
  // The block's minima from each frame to its end, for the windows that
  // start inside it.
  tailMinima[minimumFrames] = 1.0;
  for (std::size_t j = minimumFrames; j-- > 0;) tailMinima[j] = std::min(blockNeeds[j], tailMinima[j + 1]);
  minimumPosition = 0;
  headMinimum = 1.0;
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
  const std::uint64_t next = historyMask + 1 + framesIn;
  return lastBelowOne + attackFrames <= next && releaseDepth < snapDepth && lastNeedBelowOne + minimumFrames <= next;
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
  // The running minimum's blocks take the run's needs of 1.
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, minimumFrames - minimumPosition);
    std::fill(blockNeeds + minimumPosition, blockNeeds + minimumPosition + n, 1.0);
    minimumPosition += n;
    headMinimum = 1.0;
    done += n;
    if (minimumPosition == minimumFrames) CompleteMinimumBlock();
  }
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
  for (std::size_t i = 0; i < frameCount;) {
    if (required[i] == 1.0 && AtUnity()) {
      std::size_t end = i + 1;
      while (end < frameCount && required[end] == 1.0) ++end;
      PassUnityRun(data, i, end);
      i = end;
    } else {
      i = ReduceRun(data, i, frameCount);
    }
  }
}

std::size_t Ceiling::ReduceRun(float* data, std::size_t i, std::size_t frameCount) noexcept {
  // Mono and stereo with their channel count known to the compiler.
  if (channels == 1) return ReduceRunOf<1>(data, i, frameCount);
  if (channels == 2) return ReduceRunOf<2>(data, i, frameCount);
  return ReduceRunOf<0>(data, i, frameCount);
}

template <std::size_t Channels>
std::size_t Ceiling::ReduceRunOf(float* data, std::size_t i, std::size_t frameCount) noexcept {
  // The state in locals for the run, so that the compiler keeps it in
  // registers rather than storing it through every write to the frames.
  const std::size_t ch = Channels != 0 ? Channels : channels, attack = attackFrames, delay = delayFrames, span = minimumFrames;
  const std::size_t frameMask = historyMask;
  const double decay = releaseDecay, inverse = inverseAttack;
  float* const frames = history;
  double* const needs = blockNeeds;
  const double* const minima = tailMinima;
  double* const block = blockGains;
  double* const tails = tailSums;
  std::uint64_t newest = historyMask + 1 + framesIn;
  std::size_t position = blockPosition, minimumAt = minimumPosition;
  double head = headSum, depth = releaseDepth;
  std::uint64_t below = lastBelowOne, needBelow = lastNeedBelowOne, reduced = reducedFrames;
  double headLeast = headMinimum;
  for (; i < frameCount; ++i, ++newest) {
    const double need = required[i];
    // At rest at unity (see AtUnity), a frame that needs nothing starts a
    // run passed whole.
    if (need == 1.0 && below + attack <= newest && depth < snapDepth && needBelow + span <= newest) break;
    float* frame = data + i * ch;
    std::memcpy(frames + (newest & frameMask) * ch, frame, ch * sizeof(float));

    // The running minimum of the required gain over one attack, widened by
    // the interpolator's reach on either side: every sample that a peak
    // between samples is read from gets that peak's gain, so the gain's
    // ramp cannot raise the peak again. As the average: the last block's
    // minima from the window's start, and this block's so far, with no
    // branch on the signal.
    needs[minimumAt] = need;
    headLeast = std::min(headLeast, need);
    if (need < 1.0) needBelow = newest;
    const double minimum = std::min(minima[minimumAt + 1], headLeast);
    if (++minimumAt == span) {
      minimumPosition = minimumAt;
      CompleteMinimumBlock();
      minimumAt = 0;
      headLeast = 1.0;
    }

    // Release: the gain falls at once but rises only slowly. Kept as its
    // depth below 1, which decays by one product a frame (the one chain
    // from frame to frame, short), and snaps to 1 once within a millionth
    // of it, so that unity comes back exactly. The minimum is applied
    // exactly, however small: 1 - (1 - minimum) would lose it.
    depth = std::max(depth * decay, 1.0 - minimum);
    const double gain = std::min(depth < snapDepth ? 1.0 : 1.0 - depth, minimum);

    // Moving average over one attack, the tail of the last block plus the
    // head of this one; exactly 1 where the window is all 1.
    block[position] = gain;
    head += gain;
    if (gain < 1.0) below = newest;
    const double sum = tails[position + 1] + head;
    if (++position == attack) {
      blockPosition = position;
      CompleteBlock();
      position = 0;
      head = 0.0;
    }
    const double smoothed = below + attack <= newest ? 1.0 : std::min(1.0, sum * inverse);

    const float* delayed = frames + ((newest - delay) & frameMask) * ch;
    if (smoothed < 1.0) {
      ++reduced;
      for (std::size_t c = 0; c < ch; ++c) frame[c] = static_cast<float>(static_cast<double>(delayed[c]) * smoothed);
    } else {
      std::memcpy(frame, delayed, ch * sizeof(float));
    }
  }
  framesIn = newest - (historyMask + 1);
  minimumPosition = minimumAt;
  headMinimum = headLeast;
  lastNeedBelowOne = needBelow;
  blockPosition = position;
  headSum = head;
  releaseDepth = depth;
  lastBelowOne = below;
  reducedFrames = reduced;
  return i;
}

}  // namespace vorni::ceiling
