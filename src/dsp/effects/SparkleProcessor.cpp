#include "dsp/effects/SparkleProcessor.h"

#include <bit>
#include <cstdint>

#include "dsp/primitives/Prim.h"
#include "platform/Maths.h"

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

[[nodiscard]] bool SignBitSet(float value) noexcept {
  return (std::bit_cast<uint32_t>(value) & signBit) != 0;
}

[[nodiscard]] float WithSignBit(float value) noexcept {
  return std::bit_cast<float>(std::bit_cast<uint32_t>(value) | signBit);
}

}  // namespace

SparkleProcessor::SparkleProcessor() noexcept
    : amountDb(primingAmountDb), drive(0.0f), mix(primingMix), dry(0.0f), wet(0.0f) {
  SetAmount(0.0f);
  SetMix(100.0f);
}

void SparkleProcessor::SetAmount(float newAmountDb) noexcept {
  if (!(newAmountDb != amountDb.load(std::memory_order_relaxed))) return;
  amountDb.store(newAmountDb, std::memory_order_relaxed);
  drive = static_cast<float>(Pow(10.0, static_cast<double>(newAmountDb) * 0.05));
}

float SparkleProcessor::GetAmount() const noexcept { return amountDb.load(std::memory_order_relaxed); }

void SparkleProcessor::SetMix(float percent) noexcept {
  if (!(percent != mix)) return;
  mix = percent;
  // The product is formed once, exactly, in double; wet is it rounded and
  // dry is one minus the unrounded product, rounded. At 100 % that leaves
  // wet = 1 and dry a tiny positive residue, not 0.
  const double product = static_cast<double>(percent) * static_cast<double>(0.01f);
  wet = static_cast<float>(product);
  dry = static_cast<float>(1.0 - product);
}

bool SparkleProcessor::Prepare(uint32_t maxFrames) noexcept {
  return shaped.Reserve(maxFrames) && reciprocal.Reserve(maxFrames);
}

void SparkleProcessor::Process(float* first, float* second, uint32_t length) noexcept {
  // Unity is decided on the bit pattern of the rounded drive, so any amount
  // whose drive rounds to 1.0f passes the signal through, and any other,
  // however small, saturates in full.
  if (std::bit_cast<uint32_t>(drive) == unityBits) {
    const float unity = wet + dry;
    const auto n = static_cast<int32_t>(length);
    PrimMulC32fInPlace(n, first, unity);
    PrimMulC32fInPlace(n, second, unity);
    return;
  }

  const bool haveWork = shaped.Reserve(length) && shaped.Resize(length, 0.0f) &&
                        reciprocal.Reserve(length) && reciprocal.Resize(length, 0.0f);
  if (haveWork) {
    Saturate(first, length);
    Saturate(second, length);
  } else {
    SaturateWithoutWork(first, length);
    SaturateWithoutWork(second, length);
  }
}

void SparkleProcessor::Saturate(float* x, uint32_t length) noexcept {
  const auto n = static_cast<int32_t>(length);
  float* s = shaped.Data();
  float* r = reciprocal.Data();
  PrimAbs32f(n, x, s);
  PrimMulC32fInPlace(n, s, drive);
  PrimAddC32fInPlace(n, s, 1.0f);
  // The divisor is at least 1, so the division never meets zero.
  PrimDivCRev32f(n, -1.0f, s, r);
  PrimAddC32f(n, r, 1.0f, s);  // drive·|x| / (1 + drive·|x|), in [0, 1)
  // The sign comes back from the input's sign bit, so -0.0 stays -0.0 and a
  // NaN keeps its sign.
  for (uint32_t i = 0; i < length; ++i)
    if (SignBitSet(x[i])) s[i] = WithSignBit(s[i]);
  PrimMulC32fInPlace(n, s, wet);
  PrimMulC32fInPlace(n, x, dry);
  PrimAdd32fInPlace(n, s, x);
}

void SparkleProcessor::SaturateWithoutWork(float* x, uint32_t length) const noexcept {
  // When the work arrays cannot grow, the same float operations run one
  // sample at a time, so the output does not depend on the memory at hand.
  // The multiplications by a constant of 0 write +0, as the vector forms do.
  for (uint32_t i = 0; i < length; ++i) {
    const float magnitude = std::bit_cast<float>(std::bit_cast<uint32_t>(x[i]) & ~signBit);
    float s = drive == 0.0f ? 0.0f : magnitude * drive;
    s = s + 1.0f;
    const float r = -1.0f / s;
    s = r + 1.0f;
    if (SignBitSet(x[i])) s = WithSignBit(s);
    s = wet == 0.0f ? 0.0f : s * wet;
    const float d = dry == 0.0f ? 0.0f : x[i] * dry;
    x[i] = d + s;
  }
}

}  // namespace vorni
