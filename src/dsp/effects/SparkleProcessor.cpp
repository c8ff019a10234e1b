// The exciter's drive and mix, and its one-pass saturation curve.
#include "dsp/effects/SparkleProcessor.h"

#include <cstdint>

#include "dsp/primitives/Prim.h"
#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/Levels.h"

namespace vorni {

namespace {

// Getters read these fields from any thread without the lock.
static_assert(std::atomic<float>::is_always_lock_free);

constexpr uint32_t signBit = 0x80000000u;
constexpr uint32_t unityBits = 0x3F800000u;  // 1.0f

// Provisional values that differ from the defaults, so that the setters'
// change tests pass and the derived fields come from their one code path.
constexpr float primingAmountDb = 16.0f;
constexpr float primingMix = 101.0f;

}  // namespace

SparkleProcessor::SparkleProcessor() noexcept
    : amountDb(primingAmountDb), drive(0.0f), mix(primingMix), dry(0.0f), wet(0.0f) {
  SetAmount(0.0f);
  SetMix(100.0f);
}

void SparkleProcessor::SetAmount(float newAmountDb) noexcept {
  if (!(newAmountDb != amountDb.load(std::memory_order_relaxed))) return;
  amountDb.store(newAmountDb, std::memory_order_relaxed);
  drive = static_cast<float>(DecibelsToGain(static_cast<double>(newAmountDb)));
}

float SparkleProcessor::GetAmount() const noexcept { return amountDb.load(std::memory_order_relaxed); }

void SparkleProcessor::SetMix(float percent) noexcept {
  if (!(percent != mix)) return;
  mix = percent;
  // The product is formed once, exactly, in double; wet is it rounded and
  // dry is one minus the unrounded product, rounded. At 100 % that leaves
  // wet = 1 and dry a tiny positive residue, not 0.
  const double product = PercentToFactor(percent);
  wet = static_cast<float>(product);
  dry = static_cast<float>(1.0 - product);
}

VORNI_DISPATCH
void SparkleProcessor::Process(float* left, float* right, uint32_t frameCount) noexcept {
  // Unity is decided on the bit pattern of the rounded drive, so any amount
  // whose drive rounds to 1.0f passes the signal through, and any other,
  // however small, saturates in full.
  if (BitCast<uint32_t>(drive) == unityBits) {
    const float unity = wet + dry;
    PrimMulC32fInPlace(frameCount, left, unity);
    PrimMulC32fInPlace(frameCount, right, unity);
    return;
  }
  Saturate(left, frameCount);
  Saturate(right, frameCount);
}

void SparkleProcessor::Saturate(float* x, uint32_t sampleCount) const noexcept {
  // One pass, every operation rounded to float in this order:
  //   s = 1 + (−1 / (1 + drive·|x|)),  which is drive·|x| / (1 + drive·|x|) in [0, 1);
  //   x = dry·x + wet·(±s), the sign taken from the input's sign bit,
  // so −0.0 stays −0.0 and a NaN keeps its sign. The divisor is at least 1,
  // so the division never meets zero. A factor of exactly 0 writes +0
  // whatever it multiplies, as the kit's multiply by a constant does.
  const float driveFactor = drive;
  const float wetFactor = wet;
  const float dryFactor = dry;
  for (uint32_t i = 0; i < sampleCount; ++i) {
    const uint32_t bits = BitCast<uint32_t>(x[i]);
    const float magnitude = BitCast<float>(bits & ~signBit);
    float s = driveFactor == 0.0f ? 0.0f : magnitude * driveFactor;
    s = s + 1.0f;
    const float r = -1.0f / s;
    s = r + 1.0f;
    s = BitCast<float>(BitCast<uint32_t>(s) | (bits & signBit));
    s = wetFactor == 0.0f ? 0.0f : s * wetFactor;
    const float d = dryFactor == 0.0f ? 0.0f : x[i] * dryFactor;
    x[i] = d + s;
  }
}

}  // namespace vorni
