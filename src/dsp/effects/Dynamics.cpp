// The look-ahead compressor's setters (each deriving only its own
// coefficients) and its sample loop, where the peaks and target gains of a
// chunk are worked out ahead of the envelope's recursion.
#include "dsp/effects/Dynamics.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/Levels.h"
#include "platform/Maths.h"
#include "platform/maths/Lanes.h"

namespace vorni {

namespace {

// Getters read these fields from any thread without the lock.
static_assert(std::atomic<float>::is_always_lock_free);

// Every parameter starts one above its largest value, so that each default
// below counts as a change and fills in its derived fields through the one
// code path that the setters own.
constexpr float primingThresholdDb = 0.0f + 1.0f;
constexpr float primingAttackMs = 500.0f + 1.0f;
constexpr float primingRatio = 30.0f + 1.0f;
constexpr float primingReleaseMs = 5000.0f + 1.0f;
constexpr float primingMakeupDb = 20.0f + 1.0f;

constexpr uint32_t chunk = Dynamics::chunkFrames;

// Fewer samples above the threshold than this in a chunk go to the power
// without the release test first: the test's own two scalar powers would
// cost more than it saves. Four or eight lanes make each skipped power
// cheaper, so the test then waits for more.
uint32_t MinimumLoudForTest() noexcept { return AvxRuns() ? 32u : 16u; }

// The exact target of one frame, as the chunk's PowBlock would give it.
double ExactTarget(float left, float right, double threshold, double exponent) noexcept {
  const double l = static_cast<double>(std::fabs(left));
  const double r = static_cast<double>(std::fabs(right));
  return Pow((l > r ? l : r) / threshold, exponent);
}

// peak[j] = the larger magnitude of left[j] and right[j], widened; the right
// one when they tie or either is NaN, as the plain compare decides. In its
// own pass and two frames at a time in lanes, the compare a mask and the
// choice bit operations: GCC keeps the scalar choice a branch (the compare
// may trap), and mispredicted on the signal that cost more than the pass.
void Peaks(const float* left, const float* right, uint32_t count, double* peak) noexcept {
  uint32_t j = 0;
#if defined(__GNUC__)
  for (; j + 2 <= count; j += 2) {
    const F64x2 l = {static_cast<double>(std::fabs(left[j])), static_cast<double>(std::fabs(left[j + 1]))};
    const F64x2 r = {static_cast<double>(std::fabs(right[j])), static_cast<double>(std::fabs(right[j + 1]))};
    const I64x2 leftLarger = l > r;
    const I64x2 larger = (BitCast<I64x2>(l) & leftLarger) | (BitCast<I64x2>(r) & ~leftLarger);
    std::memcpy(peak + j, &larger, sizeof larger);
  }
#endif
  for (; j < count; ++j) {
    const double l = static_cast<double>(std::fabs(left[j]));
    const double r = static_cast<double>(std::fabs(right[j]));
    peak[j] = l > r ? l : r;
  }
}

}  // namespace

Dynamics::Dynamics(uint32_t lookAheadSamples) noexcept
    : lookAhead(lookAheadSamples),
      sampleRate(44100),
      attackMs(primingAttackMs),
      ratio(primingRatio),
      releaseMs(primingReleaseMs),
      thresholdDb(primingThresholdDb),
      makeupDb(primingMakeupDb),
      inverseRatio(1.0),
      makeupGain(0.0),
      thresholdLevel(0.0),
      attackCoefficient(0.0),
      attackComplement(0.0),
      releaseCoefficient(0.0),
      releaseComplement(0.0),
      releaseReach(0.0),
      limitEnvelope(-1.0),
      limitBound(0.0),
      limitBase(0.0),
      leftDelay(lookAheadSamples, 0.0f),
      rightDelay(lookAheadSamples, 0.0f),
      writeIndex(0),
      // The envelope starts at 0, not 1: a fresh compressor fades in from
      // silence at the release rate, while one that is Reset starts at unity.
      envelope(0.0) {
  SetThreshold(0.0f);
  SetAttack(50.0f);
  SetRatio(4.5f);
  SetRelease(500.0f);
  SetMakeupGain(0.0f);
}

bool Dynamics::IsReady() const noexcept {
  return lookAhead != 0 && leftDelay.Size() == lookAhead && rightDelay.Size() == lookAhead;
}

void Dynamics::SetThreshold(float dB) noexcept {
  if (!(dB != thresholdDb.load(std::memory_order_relaxed))) return;
  thresholdDb.store(dB, std::memory_order_relaxed);
  thresholdLevel = DecibelsToGain(static_cast<double>(dB));
}

void Dynamics::SetAttack(float ms) noexcept {
  if (!(ms != attackMs)) return;
  attackMs = ms;
  UpdateAttack();
}

void Dynamics::SetRatio(float newRatio) noexcept {
  if (!(newRatio != ratio)) return;
  ratio = newRatio;
  inverseRatio = 1.0 / static_cast<double>(newRatio);
  limitEnvelope = -1.0;
}

void Dynamics::SetRelease(float ms) noexcept {
  if (!(ms != releaseMs)) return;
  releaseMs = ms;
  UpdateRelease();
}

void Dynamics::SetMakeupGain(float dB) noexcept {
  if (!(dB != makeupDb.load(std::memory_order_relaxed))) return;
  makeupDb.store(dB, std::memory_order_relaxed);
  makeupGain = DecibelsToGain(static_cast<double>(dB));
}

void Dynamics::SetSampleRate(uint32_t rate) noexcept {
  if (rate == sampleRate) return;
  sampleRate = rate;
  UpdateAttack();
  UpdateRelease();
}

float Dynamics::GetThreshold() const noexcept { return thresholdDb.load(std::memory_order_relaxed); }

float Dynamics::GetMakeupGain() const noexcept { return makeupDb.load(std::memory_order_relaxed); }

double Dynamics::Coefficient(float ms) const noexcept {
  // exp(-2000 / (ms · rate)) in this grouping: the smoothing time constant
  // is half the nominal time. A time of 0 or below (or NaN) follows at once.
  if (!(ms > 0.0f)) return 0.0;
  return Exp((-1000.0 / static_cast<double>(ms)) / (static_cast<double>(sampleRate) * 0.5));
}

void Dynamics::UpdateAttack() noexcept {
  attackCoefficient = Coefficient(attackMs);
  attackComplement = 1.0 - attackCoefficient;
}

void Dynamics::UpdateRelease() noexcept {
  releaseCoefficient = Coefficient(releaseMs);
  releaseComplement = 1.0 - releaseCoefficient;
  // r^256 by eight squarings is within 255 ulps of the exact power (each
  // squaring doubles the relative error so far and adds its own rounding);
  // 2^-30 below it is surely below, so releaseReach is surely above
  // 1 - r^256.
  static_assert(chunk == 256);
  double power = releaseCoefficient;
  for (int k = 0; k < 8; ++k) power = power * power;
  releaseReach = 1.0 - power * (1.0 - 0x1p-30);
  limitEnvelope = -1.0;
}

double Dynamics::ReleaseLimit(double env, double exponent, double& bound) const noexcept {
  // The envelope before step j of a chunk that starts at env in [0, 1] is
  // at most env + (1 - env)(1 - r^j), times (1 + 2^-53)^(3j) for the
  // roundings: a release step r e + (1 - r) moves it at most that far
  // towards 1, an attack step a e + (1 - a) t with t < e does not raise it
  // but by its roundings (a + (1 - a) rounded is at most 1 + 2^-53). Over
  // 256 steps those roundings stay under 2^-43, and the sum below (of terms
  // of one sign) is rounded within a few ulps: 2^-30 more covers both.
  if (!(exponent < 0.0 && IsFinite(exponent) && env >= 0.0 && env <= 1.0)) return 0.0;
  const double ceiling = (env + (1.0 - env) * releaseReach) * (1.0 + 0x1p-30);
  // A target of a base above the threshold is at most 1 when the exponent
  // is negative: none clears a ceiling of 1 or more.
  if (!(ceiling < 1.0)) return 0.0;
  // The largest base whose power clears the ceiling is near
  // ceiling^(1/exponent). Pow is correctly rounded, so it falls with the
  // base: a limit whose own power clears the ceiling covers every smaller
  // base, however the estimate was rounded. The estimate is taken a little
  // low so that the first check nearly always holds.
  const double estimate = Pow(ceiling, 1.0 / exponent);
  double limit = estimate * (1.0 - 0x1p-40);
  if (!(Pow(limit, exponent) >= ceiling)) {
    limit = estimate * (1.0 - 0x1p-20);
    if (!(Pow(limit, exponent) >= ceiling)) return 0.0;
  }
  bound = ceiling;
  return limit;
}

void Dynamics::Reset() noexcept {
  envelope = 1.0;
  if (!IsReady()) return;
  // Within the capacity the lines were built with: no allocation, no failure.
  (void)leftDelay.Assign(lookAhead, 0.0f);
  (void)rightDelay.Assign(lookAhead, 0.0f);
}

VORNI_DISPATCH
void Dynamics::Process(float* left, float* right, uint32_t frameCount) noexcept {
  if (frameCount == 0 || !IsReady()) return;
  float* leftLine = leftDelay.Data();
  float* rightLine = rightDelay.Data();
  const double threshold = thresholdLevel;
  const double exponent = inverseRatio - 1.0;
  const double gain = makeupGain;
  double env = envelope;
  uint32_t index = writeIndex;

  // The target gains depend on the input alone, not on the envelope, so they
  // are worked out a chunk at a time ahead of the envelope's recursion: the
  // powers of the samples above the threshold then go through PowBlock in
  // one call, which gives the same bits as one Pow per sample.
  //
  // A target is read only where it falls below the envelope (the attack);
  // elsewhere only the compare counts. When the power falls with the base,
  // the envelope's rise over a chunk has a ceiling, and a base no larger
  // than ReleaseLimit's limit has a target at or above it: that sample
  // takes the release, and its target is left at the ceiling instead of
  // worked out. Should the envelope ever pass the ceiling, such a sample
  // gets its exact target in the loop, so the output never depends on the
  // bound being right.
  const uint32_t minimumLoud = MinimumLoudForTest();
  double target[chunk];
  double base[chunk];
  uint32_t above[chunk];

  for (uint32_t start = 0; start < frameCount; start += chunk) {
    const uint32_t count = frameCount - start < chunk ? frameCount - start : chunk;
    // One detector for both channels keeps their balance: a peak in either
    // lowers both by the same factor.
    Peaks(left + start, right + start, count, target);
    uint32_t loud = 0;
    for (uint32_t j = 0; j < count; ++j) {
      const double peak = target[j];
      // The power only above the threshold: below it the target is exactly
      // 1 and costs nothing. A NaN threshold fails the test, so nothing is
      // reduced. Every peak is written and only those above kept, without
      // a branch: on music the signal crosses the threshold too often for
      // one to be predicted.
      target[j] = 1.0;
      base[loud] = peak;
      above[loud] = j;
      loud += peak > threshold ? 1u : 0u;
    }
    // A NaN ceiling matches no target: no sample is then looked at again.
    double bound = std::numeric_limits<double>::quiet_NaN();
    if (loud != 0) {
      for (uint32_t k = 0; k < loud; ++k) base[k] = base[k] / threshold;
      // The ceiling rises with the envelope it starts from, so the last
      // limit worked out holds for every later chunk that starts no higher
      // (at the same ratio and release): those reuse it for free, while a
      // chunk with enough to skip works out its own, closer one.
      double limit = 0.0;
      if (loud >= minimumLoud) {
        limit = ReleaseLimit(env, exponent, bound);
        if (limit > 0.0) {
          limitEnvelope = env;
          limitBound = bound;
          limitBase = limit;
        }
      } else if (env >= 0.0 && env <= limitEnvelope) {
        limit = limitBase;
        bound = limitBound;
      }
      if (limit > 0.0) {
        // Every base above the limit is kept for the power, in order, again
        // without a branch; the others keep the ceiling as their target.
        uint32_t kept = 0;
        for (uint32_t k = 0; k < loud; ++k) {
          const double b = base[k];
          const uint32_t j = above[k];
          target[j] = bound;
          base[kept] = b;
          above[kept] = j;
          kept += b > limit ? 1u : 0u;
        }
        loud = kept;
      }
      PowBlock(base, exponent, base, loud);
      for (uint32_t k = 0; k < loud; ++k) target[above[k]] = base[k];
    }

    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t i = start + j;
      // A target equal to the envelope takes the release branch.
      double t = target[j];
      bool attack = t < env;
      // A target left at the ceiling equals it (an exact one that happens
      // to is worked out again, to the same bits); if the envelope has
      // passed the ceiling there, the exact target decides. The compare
      // comes second, where it is never true, so that it is predicted.
      if (attack && t == bound) [[unlikely]] {
        t = ExactTarget(left[i], right[i], threshold, exponent);
        attack = t < env;
      }
      if (attack)
        env = attackCoefficient * env + attackComplement * t;
      else
        env = releaseCoefficient * env + releaseComplement;

      const float leftDelayed = leftLine[index];
      const float rightDelayed = rightLine[index];
      leftLine[index] = left[i];
      rightLine[index] = right[i];
      index = index + 1 == lookAhead ? 0 : index + 1;

      const double g = env * gain;
      left[i] = static_cast<float>(static_cast<double>(leftDelayed) * g);
      right[i] = static_cast<float>(static_cast<double>(rightDelayed) * g);
    }
  }

  envelope = env;
  writeIndex = index;
}

}  // namespace vorni
