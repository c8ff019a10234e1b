// The room's construction, its setters, each recomputing only what depends
// on it, and the time-blocked run of the combs and allpasses followed by
// the band-limiting of the wet signal.
#include "dsp/effects/RoomProcessor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/filter/Biquad.h"
#include "platform/Dispatch.h"
#include "platform/Levels.h"
#include "platform/Maths.h"

namespace vorni {

namespace {

// Getters read these fields from any thread without the lock.
static_assert(std::atomic<float>::is_always_lock_free);

constexpr uint32_t sectionOrder = 2;

// Every parameter starts as a NaN, which no value equals, so that each
// setting the constructor makes counts as a change and fills in its derived
// fields through the setter's own code path.
constexpr float unset = std::numeric_limits<float>::quiet_NaN();

[[nodiscard]] float ClampPercent(float level) noexcept {
  // A NaN fails both tests and passes through.
  if (level < 0.0f) return 0.0f;
  if (level > 100.0f) return 100.0f;
  return level;
}

// Loads one band-limiting section into both channels' filters. The memory
// carries over (an empty filter starts from zeros); a refused load keeps
// the filter's previous section.
void LoadSection(Owned<IirFilter> (&filters)[2], const BiquadCoefficients& section) noexcept {
  double taps[6];
  section.ToTaps(taps);
  for (Owned<IirFilter>& filter : filters)
    if (filter != nullptr) (void)filter->SetTaps(taps, sectionOrder, true);
}

// Four floats side by side in one vector register (SSE2 on x86, NEON on
// aarch64; where the target has no exact float vectors the compiler splits
// them into scalars). A lane holds one comb of four, or one sample of four
// consecutive ones: lanes never meet in a sum.
using Quad = float __attribute__((vector_size(16)));

inline Quad LoadQuad(const float* from) noexcept {
  Quad q;
  std::memcpy(&q, from, sizeof q);
  return q;
}

inline void StoreQuad(float* to, Quad q) noexcept { std::memcpy(to, &q, sizeof q); }

inline Quad Splat(float value) noexcept { return Quad{value, value, value, value}; }

// Rows become columns: four combs' four samples turn into four samples'
// four combs, and back.
inline void Transpose(Quad& a, Quad& b, Quad& c, Quad& d) noexcept {
  const Quad ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const Quad ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Quad cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const Quad cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab01, cd01, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7);
}

struct CombGains {
  Quad damp1;
  Quad damp2;
  Quad feedback;
};

// Four combs of one channel over four samples. Only the low-pass store is a
// recurrence within a sub-block (every line value read was written before
// it), so the products that feed it and the values written back are taken
// along each comb's line, four samples at a time, and just the store runs
// with the four combs in lanes, sample after sample. Each comb's output is
// added to the channel's sum as it is read, in comb order.
inline void CombQuadStep(const float* const* read, float* const* write, uint32_t i, Quad x, const CombGains& gains,
                         Quad& store, Quad& sum) noexcept {
  const Quad y0 = LoadQuad(read[0] + i);
  const Quad y1 = LoadQuad(read[1] + i);
  const Quad y2 = LoadQuad(read[2] + i);
  const Quad y3 = LoadQuad(read[3] + i);
  sum = sum + y0;
  sum = sum + y1;
  sum = sum + y2;
  sum = sum + y3;
  Quad s0 = y0 * gains.damp2;
  Quad s1 = y1 * gains.damp2;
  Quad s2 = y2 * gains.damp2;
  Quad s3 = y3 * gains.damp2;
  Transpose(s0, s1, s2, s3);
  store = s0 + store * gains.damp1;
  s0 = store;
  store = s1 + store * gains.damp1;
  s1 = store;
  store = s2 + store * gains.damp1;
  s2 = store;
  store = s3 + store * gains.damp1;
  s3 = store;
  Transpose(s0, s1, s2, s3);
  StoreQuad(write[0] + i, x + s0 * gains.feedback);
  StoreQuad(write[1] + i, x + s1 * gains.feedback);
  StoreQuad(write[2] + i, x + s2 * gains.feedback);
  StoreQuad(write[3] + i, x + s3 * gains.feedback);
}

constexpr int32_t spread = roomTuning::stereoSpreadSamples;

[[nodiscard]] constexpr uint32_t CombLength(int32_t line) noexcept {
  return static_cast<uint32_t>(roomTuning::combDelaySamples[line % roomTuning::combCount] +
                               line / roomTuning::combCount * spread);
}

[[nodiscard]] constexpr uint32_t AllpassLength(int32_t line) noexcept {
  return static_cast<uint32_t>(roomTuning::allpassDelaySamples[line % roomTuning::allpassCount] +
                               line / roomTuning::allpassCount * spread);
}

}  // namespace

RoomProcessor::RoomProcessor() noexcept
    : roomSize(unset),
      dampingSetting(unset),
      wet(unset),
      dry(unset),
      width(unset),
      highpassHz(unset),
      lowpassHz(unset) {
  for (auto& filter : lowpass) filter = MakeOwned<IirFilter>();
  for (auto& filter : highpass) filter = MakeOwned<IirFilter>();

  SetWetLevel(roomTuning::initialWetPercent);
  SetRoomSize(roomTuning::initialRoomSize);
  SetDryLevel(roomTuning::initialDryPercent);
  SetDamping(roomTuning::initialDamping);
  SetWidth(roomTuning::initialWidth);
  Reset();
  // The band-limiting sections load from the zero memory of a new filter.
  SetHighpassFrequency(roomTuning::highpassHz);
  SetLowpassFrequency(roomTuning::lowpassHz);
}

bool RoomProcessor::IsReady() const noexcept {
  for (const auto& filter : lowpass)
    if (filter == nullptr || !filter->IsReady()) return false;
  for (const auto& filter : highpass)
    if (filter == nullptr || !filter->IsReady()) return false;
  return true;
}

void RoomProcessor::SetRoomSize(float size) noexcept {
  if (!(size != roomSize)) return;
  roomSize = size;
  // In double, rounded once: the feedback sets the decay of every comb and
  // is matched bit for bit.
  combFeedback = static_cast<float>(static_cast<double>(roomTuning::roomScale) * static_cast<double>(size) +
                                    static_cast<double>(roomTuning::roomOffset));
}

void RoomProcessor::SetWetLevel(float percent) noexcept {
  const auto factor = static_cast<float>(PercentToFactor(ClampPercent(percent)));
  if (!(factor != wet.load(std::memory_order_relaxed))) return;
  wet.store(factor, std::memory_order_relaxed);
  UpdateWetMix();
}

float RoomProcessor::GetWetLevel() const noexcept {
  return static_cast<float>(static_cast<double>(wet.load(std::memory_order_relaxed)) * 100.0);
}

void RoomProcessor::SetWidth(float newWidth) noexcept {
  if (!(newWidth != width)) return;
  width = newWidth;
  UpdateWetMix();
}

void RoomProcessor::SetDamping(float setting) noexcept {
  if (!(setting != dampingSetting)) return;
  dampingSetting = setting;
  damping = static_cast<float>(roomTuning::dampingScale * static_cast<double>(setting));
  dampComplement = static_cast<float>(1.0 - static_cast<double>(damping));
}

void RoomProcessor::SetDryLevel(float percent) noexcept {
  dry = static_cast<float>(PercentToFactor(ClampPercent(percent)));
}

void RoomProcessor::SetHighpassFrequency(float frequencyHz) noexcept {
  if (!(frequencyHz != highpassHz)) return;
  highpassHz = frequencyHz;
  LoadSection(highpass, DesignHighpass(static_cast<double>(frequencyHz),
                                       static_cast<double>(roomTuning::highpassQ),
                                       static_cast<double>(sampleRate)));
}

void RoomProcessor::SetLowpassFrequency(float frequencyHz) noexcept {
  if (!(frequencyHz != lowpassHz)) return;
  lowpassHz = frequencyHz;
  LoadSection(lowpass, DesignLowpass(static_cast<double>(frequencyHz),
                                     static_cast<double>(roomTuning::lowpassQ),
                                     static_cast<double>(sampleRate)));
}

void RoomProcessor::UpdateWetMix() noexcept {
  const double w = static_cast<double>(width);
  const double wetFactor = static_cast<double>(wet.load(std::memory_order_relaxed));
  wetDirect = static_cast<float>((w + 1.0) * 0.5 * wetFactor);
  wetCross = static_cast<float>((1.0 - w) * 0.5 * wetFactor);
}

void RoomProcessor::Reset() noexcept {
  for (auto* pair : {&lowpass, &highpass})
    for (Owned<IirFilter>& filter : *pair)
      if (filter != nullptr) filter->Reset();
  for (auto& line : combLines)
    for (float& sample : line) sample = 0.0f;
  for (auto& line : allpassLines)
    for (float& sample : line) sample = 0.0f;
  for (float& store : combStore)
    if (!IsFinite(static_cast<double>(store))) store = 0.0f;
}

void RoomProcessor::Clear() noexcept {
  Reset();
  for (float& store : combStore) store = 0.0f;
}

bool RoomProcessor::Prepare(uint32_t maxFrameCount) noexcept {
  bool ok = wetSignal.Prepare(maxFrameCount);
  for (auto& filter : lowpass) ok = filter != nullptr && filter->Prepare(maxFrameCount) && ok;
  for (auto& filter : highpass) ok = filter != nullptr && filter->Prepare(maxFrameCount) && ok;
  return ok;
}

bool RoomProcessor::FiltersCover(uint32_t frameCount) noexcept {
  // A filter whose work buffers cannot grow would leave its block
  // unfiltered; such a block is better heard dry than half filtered.
  for (auto& filter : lowpass)
    if (!filter->Prepare(frameCount)) return false;
  for (auto& filter : highpass)
    if (!filter->Prepare(frameCount)) return false;
  return true;
}

VORNI_DISPATCH
void RoomProcessor::Process(float* left, float* right, uint32_t frameCount) noexcept {
  if (frameCount == 0) return;
  const float wetFactor = wet.load(std::memory_order_relaxed);
  // Decided once per call. A NaN wet level is not negligible.
  const bool audible = !(std::fabs(wetFactor) < roomTuning::negligibleWet) && IsReady() &&
                       wetSignal.Prepare(frameCount);
  float* wetLeft = wetSignal.Left();
  float* wetRight = wetSignal.Right();

  // Time-blocked: within a sub-block every line value read was written
  // before it, so each sample still meets the same operations in the same
  // order as in a sample-by-sample loop. The lines run whether or not the
  // reverberation is heard, so the tail keeps building and decaying
  // underneath a negligible wet level.
  for (uint32_t start = 0; start < frameCount;) {
    const uint32_t untilBoundary = laneBlockFrames - position % laneBlockFrames;
    const uint32_t n = frameCount - start < untilBoundary ? frameCount - start : untilBoundary;
    RunLines(left + start, right + start, wetLeft + start, wetRight + start, n, audible);
    start += n;
  }

  if (audible && FiltersCover(frameCount)) {
    // Each filter reads a sample before writing it: they run in place. The
    // two channels' filters hold the same section, so each pair runs side by
    // side in vector lanes, and the high-pass takes each low-passed sample
    // in the same pass.
    IirFilter* const lefts[] = {lowpass[0].get(), highpass[0].get()};
    IirFilter* const rights[] = {lowpass[1].get(), highpass[1].get()};
    if (!IirFilter::ProcessChainPair(lefts, rights, 2, wetLeft, wetLeft, wetRight, wetRight, frameCount)) {
      IirFilter::ProcessPair(*lowpass[0], *lowpass[1], wetLeft, wetLeft, wetRight, wetRight, frameCount);
      IirFilter::ProcessPair(*highpass[0], *highpass[1], wetLeft, wetLeft, wetRight, wetRight, frameCount);
    }
    for (uint32_t i = 0; i < frameCount; ++i) left[i] = wetLeft[i] + dry * left[i];
    for (uint32_t i = 0; i < frameCount; ++i) right[i] = wetRight[i] + dry * right[i];
  } else {
    // The band-limiting filters do not run: they resume from their stored
    // state when the wet level returns. (Also the way out when the filters
    // are missing or cannot hold the block.)
    for (uint32_t i = 0; i < frameCount; ++i) left[i] = dry * left[i];
    for (uint32_t i = 0; i < frameCount; ++i) right[i] = dry * right[i];
  }
}

void RoomProcessor::RunLines(const float* left, const float* right, float* wetLeft, float* wetRight,
                             uint32_t frameCount, bool audible) noexcept {
  static_assert(combCount == 8 && allpassCount == 4, "the combs run four to a vector, two vectors per channel");
  // A sub-block must not read what it writes, and a ring must hold its
  // longest line.
  static_assert([] {
    for (int32_t line = 0; line < 2 * combCount; ++line)
      if (CombLength(line) < laneBlockFrames || CombLength(line) > combRingFrames) return false;
    for (int32_t line = 0; line < 2 * allpassCount; ++line)
      if (AllpassLength(line) < laneBlockFrames || AllpassLength(line) > allpassRingFrames) return false;
    return true;
  }());
  static_assert(combRingFrames % laneBlockFrames == 0 && allpassRingFrames % laneBlockFrames == 0);

  const uint32_t combAt = position;
  const uint32_t allpassAt = position % allpassRingFrames;
  const float* combRead[2 * combCount];
  float* combWrite[2 * combCount];
  for (int32_t line = 0; line < 2 * combCount; ++line) {
    combRead[line] = combLines[line] + (combAt + combRingFrames - CombLength(line)) % combRingFrames;
    combWrite[line] = combLines[line] + combAt;
  }
  const float* allpassRead[2 * allpassCount];
  float* allpassWrite[2 * allpassCount];
  for (int32_t line = 0; line < 2 * allpassCount; ++line) {
    allpassRead[line] = allpassLines[line] + (allpassAt + allpassRingFrames - AllpassLength(line)) % allpassRingFrames;
    allpassWrite[line] = allpassLines[line] + allpassAt;
  }

  const CombGains gains{Splat(damping), Splat(dampComplement), Splat(combFeedback)};
  const Quad allpassFeedback = Splat(roomTuning::allpassFeedback);
  const Quad gain = Splat(inputGain);
  const Quad direct = Splat(wetDirect);
  const Quad cross = Splat(wetCross);
  Quad store[2 * combCount / 4];
  for (int32_t q = 0; q < 2 * combCount / 4; ++q) store[q] = LoadQuad(combStore + 4 * q);

  // One channel at a time, so that its two stores and the gains stay in
  // registers; the width matrix then meets the two channels' sums.
  const uint32_t vectorFrames = frameCount / 4 * 4;
  alignas(16) float sums[2][laneBlockFrames];
  for (int32_t channel = 0; channel < 2; ++channel) {
    Quad storeLow = store[2 * channel];
    Quad storeHigh = store[2 * channel + 1];
    const float* const* readLow = combRead + 8 * channel;
    float* const* writeLow = combWrite + 8 * channel;
    for (uint32_t i = 0; i < vectorFrames; i += 4) {
      const Quad x = (LoadQuad(left + i) + LoadQuad(right + i)) * gain;
      Quad s = Splat(0.0f);
      CombQuadStep(readLow, writeLow, i, x, gains, storeLow, s);
      CombQuadStep(readLow + 4, writeLow + 4, i, x, gains, storeHigh, s);
      for (int32_t k = 0; k < allpassCount; ++k) {
        const int32_t line = channel * allpassCount + k;
        const Quad b = LoadQuad(allpassRead[line] + i);
        StoreQuad(allpassWrite[line] + i, s + b * allpassFeedback);
        s = b - s;
      }
      StoreQuad(sums[channel] + i, s);
    }
    store[2 * channel] = storeLow;
    store[2 * channel + 1] = storeHigh;
  }
  if (audible) {
    for (uint32_t i = 0; i < vectorFrames; i += 4) {
      const Quad sumLeft = LoadQuad(sums[0] + i);
      const Quad sumRight = LoadQuad(sums[1] + i);
      StoreQuad(wetLeft + i, sumLeft * direct + sumRight * cross);
      StoreQuad(wetRight + i, sumRight * direct + sumLeft * cross);
    }
  }
  uint32_t i = vectorFrames;

  // The last frames of an uneven sub-block, one at a time.
  for (int32_t q = 0; q < 2 * combCount / 4; ++q) StoreQuad(combStore + 4 * q, store[q]);
  for (; i < frameCount; ++i) {
    const float x = (left[i] + right[i]) * inputGain;
    float sum[2];
    for (int32_t channel = 0; channel < 2; ++channel) {
      float s = 0.0f;
      for (int32_t k = 0; k < combCount; ++k) {
        const int32_t line = channel * combCount + k;
        const float y = combRead[line][i];
        combStore[line] = y * dampComplement + combStore[line] * damping;
        combWrite[line][i] = x + combStore[line] * combFeedback;
        s = s + y;
      }
      for (int32_t k = 0; k < allpassCount; ++k) {
        const int32_t line = channel * allpassCount + k;
        const float b = allpassRead[line][i];
        allpassWrite[line][i] = s + b * roomTuning::allpassFeedback;
        s = b - s;
      }
      sum[channel] = s;
    }
    if (audible) {
      wetLeft[i] = sum[0] * wetDirect + sum[1] * wetCross;
      wetRight[i] = sum[1] * wetDirect + sum[0] * wetCross;
    }
  }

  // The copies behind each ring follow its first samples.
  if (combAt < laneBlockFrames)
    for (int32_t line = 0; line < 2 * combCount; ++line)
      std::memcpy(combLines[line] + combRingFrames + combAt, combWrite[line], frameCount * sizeof(float));
  if (allpassAt < laneBlockFrames)
    for (int32_t line = 0; line < 2 * allpassCount; ++line)
      std::memcpy(allpassLines[line] + allpassRingFrames + allpassAt, allpassWrite[line], frameCount * sizeof(float));
  position = (combAt + frameCount) % combRingFrames;
}

}  // namespace vorni
