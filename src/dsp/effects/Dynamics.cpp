// The look-ahead compressor's setters (each deriving only its own
// coefficients) and its sample loop, where the peaks and target gains of a
// chunk are worked out ahead of the envelope's recursion.
#include "dsp/effects/Dynamics.h"

#include <cmath>
#include <cstring>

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
  constexpr uint32_t chunk = 256;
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
    if (loud != 0) {
      for (uint32_t k = 0; k < loud; ++k) base[k] = base[k] / threshold;
      PowBlock(base, exponent, base, loud);
      for (uint32_t k = 0; k < loud; ++k) target[above[k]] = base[k];
    }

    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t i = start + j;
      // A target equal to the envelope takes the release branch.
      if (target[j] < env)
        env = attackCoefficient * env + attackComplement * target[j];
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
