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

// The long reader's window and one sample before it, for the reading a
// quarter frame before each frame.
static_assert(Ceiling::keptSamples == longPeakTapCount);
static_assert(Ceiling::minimumReach == longPeakTapCount / 2);

namespace {

// The most the sharp and short readers' float kernels can read from
// samples no louder than 1, rounding included; and the long reader's.
constexpr double sharpGainBound =
    std::max(RefinedReadingBound(truePeakPhases), ReadingBound(shortPeakPhases)) + 2.0 * floatReadingSlack;
constexpr double longGainBound =
    RefinedReadingBound<longPeakTapCount, longPeakTapsBefore>(longPeakPhases) + 2.0 * longFloatReadingSlack;
static_assert(longGainBound > sharpGainBound);

// Where the long reader reads. Content just below half the rate keeps the
// sign pattern of half the rate, +, -, +, ..., over many samples, and it is
// that pattern, cut off at once, that rings between the samples beyond the
// sharp reader's sixteen. The detector is the alternating sum of first
// differences over blocks of eight,
//
//   a = sum_{i<8} (-1)^i (x[s+i] - x[s+i+1]) = x[s] - 2 x[s+1] + 2 x[s+2] - ... - 2 x[s+7] + x[s+8],
//
// on blocks that start at multiples of eight frames from the stream's
// start, so that it is the same for every frame however the stream is cut
// into calls. A component of amplitude A and frequency f (of the rate) gives
// at most 2 sin(pi f) |sin(8 pi (1/2 - f)) / sin(pi (1/2 - f))| A: 16 A at
// half the rate, 12 A at 0.45, 3.6 A at 0.4, none at a quarter or at DC, so
// the bass and the middle of loud music, however loud, do not select it.
// Every frame's readings are taken with the long reader as well where some
// block starting within its window, x[n - 48] ... x[n + 48], has |a| at or
// above the target: near half the rate that is a component of a sixteenth
// of the target (-24 dB) or more. The level rests on measurement, as the
// margin does: over tone bursts from 0.44 of the rate to half of it, short
// and long, what the long reader's bound reads above the sharp one's was at
// most 0.033 |a| plus 0.005 of the loudest sample, and bursts just under
// the level on a loud bass hold the ceiling by a 128-tap reader. On the engine's default output of loud
// music 0.13 % of the groups of points are selected.
constexpr std::size_t alternationBlock = 8;
constexpr double longReaderSelect = 1.0;
// The blocks are summed from the samples scaled by 1/16, exactly (a power
// of two), so that no sum overflows whatever the samples.
constexpr float alternationScale = 0.0625f;

// |a| / 16 of the block from x[0] ... x[8], in float: with
// d_i = x[i] / 16 - x[i + 1] / 16 and l_j = d_j + d_{j + 4},
// a / 16 = (l_0 - l_1) + (l_2 - l_3). Alternations computes the same in
// lanes, with the same bits.
float Alternation(const float* x) {
  float d[alternationBlock];
  for (std::size_t i = 0; i < alternationBlock; ++i) d[i] = x[i] * alternationScale - x[i + 1] * alternationScale;
  float l[4];
  for (std::size_t j = 0; j < 4; ++j) l[j] = d[j] + d[j + 4];
  return std::fabs((l[0] - l[1]) + (l[2] - l[3]));
}

// Alternation of the four blocks from x, x + 8, x + 16 and x + 24 (x[0] ...
// x[32]) into out[0] ... out[3].
void Alternations(const float* x, float* out) {
  const FloatQuad scale = {alternationScale, alternationScale, alternationScale, alternationScale};
  FloatQuad l[4];
  for (std::size_t q = 0; q < 4; ++q) {
    const float* p = x + alternationBlock * q;
    const FloatQuad d0 = LoadQuad(p) * scale - LoadQuad(p + 1) * scale;
    const FloatQuad d1 = LoadQuad(p + 4) * scale - LoadQuad(p + 5) * scale;
    l[q] = d0 + d1;
  }
  const FloatQuad u = __builtin_shufflevector(l[0], l[1], 0, 2, 4, 6) - __builtin_shufflevector(l[0], l[1], 1, 3, 5, 7);
  const FloatQuad w = __builtin_shufflevector(l[2], l[3], 0, 2, 4, 6) - __builtin_shufflevector(l[2], l[3], 1, 3, 5, 7);
  const FloatQuad a = QuadMagnitude(__builtin_shufflevector(u, w, 0, 2, 4, 6) + __builtin_shufflevector(u, w, 1, 3, 5, 7));
  std::memcpy(out, &a, sizeof a);
}

#if defined(VORNI_AVX_CODE)
// The float kernel's AVX forms: sixteen points in the lanes of two
// eight-float vectors, each folded tap from the table broadcast, the same
// chain of float sums and products for every point as the plain forms: the
// same bits.
using FloatOct = float __attribute__((vector_size(8 * sizeof(float))));

template <std::size_t Taps>
VORNI_AVX void RaiseFloatPhasePeaksAvx(const FloatTaps<Taps>& phases, const float* line, std::size_t count,
                                       float* peaks) {
  FloatPhaseKernel<FloatOct, false>(phases, line, count, nullptr, peaks);
}

template <std::size_t Taps>
VORNI_AVX void FloatPhaseSumsAvx(const FloatTaps<Taps>& phases, const float* line, std::size_t count,
                                 float* const* sums) {
  FloatPhaseKernel<FloatOct, true>(phases, line, count, sums, nullptr);
}

// RaiseRefined with eight lanes: element-wise, the same bits.
VORNI_AVX void RaiseRefinedAvx(const float* samples, const float* before, const float* s1, const float* s2,
                               const float* s3, std::size_t count, float* refined) {
  RaiseRefined(samples, before, s1, s2, s3, count, refined);
}
#endif

// A reader's three phases in double, signed, plainly: for samples too loud
// for float, rare enough that speed does not matter.
template <std::size_t Taps>
void PhaseSums(const std::array<std::array<double, Taps>, 3>& phases, const double* line, std::size_t count,
               double* const* sums) {
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      double sum = 0.0;
      for (std::size_t t = 0; t < Taps; ++t) sum += phases[k][t] * line[i + t];
      sums[k][i] = sum;
    }
  }
}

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
  // A frame's required gain is known once the long reader has the samples
  // after it, and the running minimum looks one attack and that reader's
  // reach ahead.
  return static_cast<std::uint32_t>(longPeakTapCount - longPeakTapsBefore - 1) + AttackFrames(sampleRate) - 1 +
         static_cast<std::uint32_t>(Ceiling::minimumReach);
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
  minimumFrames = attackFrames + 2 * minimumReach;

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
  auto fix = [&](float& sample) {
    std::uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    if ((bits & exponent) != exponent) return;
    bits = (bits & ~sign) != exponent ? 0u : (bits & sign) | largest;
    std::memcpy(&sample, &bits, sizeof bits);
  };
  // Four at a time, looked at one by one only where one of them is not
  // finite: an exponent of all ones, plus its lowest bit, carries into the
  // sign bit's place.
  using Words = std::uint32_t __attribute__((vector_size(4 * sizeof(std::uint32_t))));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Words bits;
    std::memcpy(&bits, samples + i, sizeof bits);
    const Words carried = (bits & exponent) + 0x00800000u;
    std::uint64_t halves[2];
    std::memcpy(halves, &carried, sizeof halves);
    if (((halves[0] | halves[1]) & 0x8000000080000000u) == 0) continue;
    for (std::size_t j = 0; j < 4; ++j) fix(samples[i + j]);
  }
  for (; i < count; ++i) fix(samples[i]);
}

void Ceiling::RequiredGains(double target, std::size_t channels, const float* data, std::size_t frameCount,
                            std::uint64_t firstFrame, float* lines, std::size_t lineStride,
                            double* required) noexcept {
  // A frame's interval to its successor is read once the long reader has
  // the samples after it: the frame judged with the newest is
  // longPeakTapCount - longPeakTapsBefore - 1 frames before it. Within a
  // group the long reader's window starts at at[j - 1] (the extra sample
  // for the third phase's reading a quarter frame before), the point is
  // at[j + longPeakTapsBefore], and the other readers start later.
  constexpr std::size_t kept = keptSamples, reach = longPeakTapCount / 2;
  constexpr std::size_t sharpOffset = longPeakTapsBefore - truePeakTapsBefore;
  constexpr std::size_t shortOffset = longPeakTapsBefore - shortPeakTapsBefore;
  constexpr std::size_t block = alternationBlock;
#if defined(VORNI_AVX_CODE)
  const bool avx = AvxRuns();
#endif
  // line[i] is stream frame firstFrame - kept + i: blocks start at the line
  // indices o, o + 8, ... that fall on multiples of eight frames.
  const std::size_t o = static_cast<std::size_t>((block - (firstFrame - kept) % block) % block);
  const double limit = target * longReaderSelect * static_cast<double>(alternationScale);
  const float alternationLimit = static_cast<float>(std::min(limit, static_cast<double>(FLT_MAX)));
  // Each frame's peak over the channels, first in float (the samples and
  // the float readings, exact as they are) and then, where a group's
  // samples are too loud for float, in double.
  float peaks[chunkFrames];
  // required holds the double readings once a group needs them.
  bool wideRead = false;
  for (std::size_t c = 0; c < channels; ++c) {
    float* line = lines + c * lineStride;
    for (std::size_t i = 0; i < frameCount; ++i) line[kept + i] = data[i * channels + c];
    // The blocks' |a| / 16, taken as the groups come to them, four at a
    // time while the line holds them.
    float alternation[(keptSamples + chunkFrames) / block + 4];
    const std::size_t blocksHeld = (kept + frameCount - 1 - block - o) / block + 1;
    std::size_t blocksTaken = 0;
    // The blocks that start within the window of the point at line index
    // reach + p: from line index p to p + 2 * reach - block.
    auto firstBlock = [&](std::size_t p) { return p <= o ? 0 : (p - o + block - 1) / block; };
    auto lastBlock = [&](std::size_t p) { return (p + 2 * reach - block - o) / block; };
    auto strongest = [&](std::size_t first, std::size_t last) {
      while (blocksTaken <= last) {
        if (blocksTaken + 4 <= blocksHeld) {
          Alternations(line + o + block * blocksTaken, alternation + blocksTaken);
          blocksTaken += 4;
        } else {
          alternation[blocksTaken] = Alternation(line + o + block * blocksTaken);
          ++blocksTaken;
        }
      }
      float most = 0.0f;
      for (std::size_t q = first; q <= last; ++q) most = std::max(most, alternation[q]);
      return most;
    };
    for (std::size_t g = 0; g < frameCount; g += readingGroupFrames) {
      const std::size_t n = std::min(readingGroupFrames, frameCount - g);
      const float* at = line + 1 + g;
      float* groupPeaks = peaks + g;
      const float loudest = LoudestFloat(at - 1, n + kept);
      for (std::size_t j = 0; j < n; ++j) {
        const float sample = std::fabs(at[j + longPeakTapsBefore]);
        groupPeaks[j] = c == 0 ? sample : std::max(groupPeaks[j], sample);
      }
      // Where no reading of these points can pass the target, their gain
      // is 1 whatever the readings are: they need not be read.
      if (!(static_cast<double>(loudest) * longGainBound > target)) continue;
      const bool sharpMayPass = static_cast<double>(loudest) * sharpGainBound > target;
      // Whether any point of the group reads with the long reader: the
      // strongest block of their windows' union against the limit.
      const bool strong = strongest(firstBlock(g), lastBlock(g + n - 1)) >= alternationLimit;
      if (!sharpMayPass && !strong) continue;
      // Each point's own selection, the same for that frame in any group.
      bool selected[readingGroupFrames] = {};
      for (std::size_t j = 0; strong && j < n; ++j) {
        selected[j] = strongest(firstBlock(g + j), lastBlock(g + j)) >= alternationLimit;
      }
      if (loudest <= floatReadingLimit) {
        // The phases from a frame before the group on: sums[k][j + 1] is
        // frame j's, sums[2][j] the third phase's of the frame before it.
        float s1[readingGroupFrames + 1], s2[readingGroupFrames + 1], s3[readingGroupFrames + 1];
        float* const sums[3] = {s1, s2, s3};
        const float* sharpAt = at + sharpOffset;
        const float* points = at + longPeakTapsBefore;
        if (sharpMayPass) {
#if defined(VORNI_AVX_CODE)
          if (avx) {
            FloatPhaseSumsAvx(truePeakFloatTaps, sharpAt - 1, n + 1, sums);
            RaiseFloatPhasePeaksAvx(shortPeakFloatTaps, at + shortOffset, n, groupPeaks);
            RaiseRefinedAvx(points, s3, s1 + 1, s2 + 1, s3 + 1, n, groupPeaks);
          } else
#endif
          {
            FloatPhaseSums(truePeakFloatTaps, sharpAt - 1, n + 1, sums);
            RaiseFloatPhasePeaks(shortPeakFloatTaps, at + shortOffset, n, groupPeaks);
            RaiseRefined(points, s3, s1 + 1, s2 + 1, s3 + 1, n, groupPeaks);
          }
        }
        if (strong) {
          float longPeaks[readingGroupFrames] = {};
#if defined(VORNI_AVX_CODE)
          if (avx) {
            FloatPhaseSumsAvx(longPeakFloatTaps, at - 1, n + 1, sums);
            RaiseRefinedAvx(points, s3, s1 + 1, s2 + 1, s3 + 1, n, longPeaks);
          } else
#endif
          {
            FloatPhaseSums(longPeakFloatTaps, at - 1, n + 1, sums);
            RaiseRefined(points, s3, s1 + 1, s2 + 1, s3 + 1, n, longPeaks);
          }
          for (std::size_t j = 0; j < n; ++j) {
            if (selected[j]) groupPeaks[j] = std::max(groupPeaks[j], longPeaks[j]);
          }
        }
      } else {
        // Samples near float's limit are read in double: their readings may
        // pass it.
        if (!wideRead) std::fill(required, required + frameCount, 0.0);
        wideRead = true;
        double wide[readingGroupFrames + kept];
        for (std::size_t j = 0; j < n + kept; ++j) wide[j] = static_cast<double>(at[j - 1]);
        double s1[readingGroupFrames + 1], s2[readingGroupFrames + 1], s3[readingGroupFrames + 1];
        double* const sums[3] = {s1, s2, s3};
        const double* points = wide + 1 + longPeakTapsBefore;
        PhaseSums(truePeakPhases, wide + sharpOffset, n + 1, sums);
        RaiseRefined(points, s3, s1 + 1, s2 + 1, s3 + 1, n, required + g);
        RaisePhasePeaks(shortPeakPhases, shortPeakNearBound, wide + 1 + shortOffset, n, required + g, 0.0);
        if (strong) {
          double longPeaks[readingGroupFrames] = {};
          PhaseSums(longPeakPhases, wide, n + 1, sums);
          RaiseRefined(points, s3, s1 + 1, s2 + 1, s3 + 1, n, longPeaks);
          for (std::size_t j = 0; j < n; ++j) {
            if (selected[j]) required[g + j] = std::max(required[g + j], longPeaks[j]);
          }
        }
      }
    }
    std::memmove(line, line + frameCount, kept * sizeof(float));
  }
  // target / target is exactly 1: frames at or under the target need no
  // reduction. Without a condition the divisions run in lanes.
  if (wideRead) {
    for (std::size_t i = 0; i < frameCount; ++i) {
      required[i] = target / std::max(std::max(required[i], static_cast<double>(peaks[i])), target);
    }
  } else {
    for (std::size_t i = 0; i < frameCount; ++i) required[i] = target / std::max(static_cast<double>(peaks[i]), target);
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
  RequiredGains(target, channels, data, frameCount, framesIn, lines, keptSamples + chunkFrames, required);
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
