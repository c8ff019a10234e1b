#include "dsp/effects/RoomProcessor.h"

#include <cmath>

#include "platform/Maths.h"
#include "platform/Module.h"

namespace vorni {

namespace {

// Getters read these fields from any thread without the lock.
static_assert(std::atomic<float>::is_always_lock_free);

constexpr uint32_t sectionOrder = 2;

[[nodiscard]] float ClampPercent(float level) noexcept {
  // A NaN fails both tests and passes through.
  if (level < 0.0f) return 0.0f;
  if (level > 100.0f) return 100.0f;
  return level;
}

// Percent to a factor: the exact product with the float 0.01, rounded once.
[[nodiscard]] float PercentToFactor(float level) noexcept {
  return static_cast<float>(static_cast<double>(level) * static_cast<double>(0.01f));
}

struct SectionShape {
  double c;      // cos ω0
  double alpha;  // sin ω0 / 2Q
};

[[nodiscard]] SectionShape Shape(float frequency, float q, uint32_t rate) noexcept {
  // 2π is the float nearest 2π here, widened: these two sections were tuned
  // with it, and the filters must keep their exact corners.
  const double omega = static_cast<double>(static_cast<float>(twoPi)) * static_cast<double>(frequency) /
                       static_cast<double>(rate);
  return {Cos(omega), Sin(omega) / (2.0 * static_cast<double>(q))};
}

// Normalises [b0, b1, b2, a0, a1, a2] by a0 into the taps the kit loads.
void Normalise(const double (&raw)[6], double (&taps)[6]) noexcept {
  const double a0 = raw[3];
  taps[0] = raw[0] / a0;
  taps[1] = raw[1] / a0;
  taps[2] = raw[2] / a0;
  taps[3] = 1.0;
  taps[4] = raw[4] / a0;
  taps[5] = raw[5] / a0;
}

}  // namespace

RoomProcessor::RoomProcessor() noexcept {
  sampleRate = roomTuning::designRateHz;
  highpassFrequency = roomTuning::highpassHz;
  highpassQ = roomTuning::highpassQ;
  lowpassFrequency = roomTuning::lowpassHz;
  lowpassQ = roomTuning::lowpassQ;
  for (auto& filter : lowpass) filter = MakeOwned<IirFilter>();
  for (auto& filter : highpass) filter = MakeOwned<IirFilter>();

  float* line = delayStorage;
  for (int32_t k = 0; k < combCount; ++k) {
    const int32_t left = roomTuning::combDelaySamples[k];
    const int32_t right = left + roomTuning::stereoSpreadSamples;
    combLeft[k].buffer = line;
    combLeft[k].size = left;
    line += left;
    combRight[k].buffer = line;
    combRight[k].size = right;
    line += right;
  }
  for (int32_t k = 0; k < allpassCount; ++k) {
    const int32_t left = roomTuning::allpassDelaySamples[k];
    const int32_t right = left + roomTuning::stereoSpreadSamples;
    allpassLeft[k].buffer = line;
    allpassLeft[k].size = left;
    allpassLeft[k].feedback = roomTuning::allpassFeedback;
    line += left;
    allpassRight[k].buffer = line;
    allpassRight[k].size = right;
    allpassRight[k].feedback = roomTuning::allpassFeedback;
    line += right;
  }

  SetWetLevel(roomTuning::initialWetPercent);
  SetRoomSize(roomTuning::initialRoomSize);
  SetDryLevel(roomTuning::initialDryPercent);
  SetDamping(roomTuning::initialDamping);
  SetWidth(roomTuning::initialWidth);
  Reset();
  // These reload the same sections keeping the zero state that Reset left.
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
  // In double, rounded once: the feedback sets the decay of every comb and
  // is matched bit for bit.
  combFeedback = static_cast<float>(static_cast<double>(roomTuning::roomScale) * static_cast<double>(size) +
                                    static_cast<double>(roomTuning::roomOffset));
  UpdateMix();
}

void RoomProcessor::SetWetLevel(float percent) noexcept {
  wet.store(PercentToFactor(ClampPercent(percent)), std::memory_order_relaxed);
  UpdateMix();
}

float RoomProcessor::GetWetLevel() const noexcept {
  return static_cast<float>(static_cast<double>(wet.load(std::memory_order_relaxed)) * 100.0);
}

void RoomProcessor::SetWidth(float newWidth) noexcept {
  width = newWidth;
  UpdateMix();
}

void RoomProcessor::SetDamping(float setting) noexcept {
  damping = static_cast<float>(roomTuning::dampingScale * static_cast<double>(setting));
  UpdateMix();
}

void RoomProcessor::SetDryLevel(float percent) noexcept { dry = PercentToFactor(ClampPercent(percent)); }

void RoomProcessor::SetHighpassFrequency(float frequency) noexcept {
  highpassFrequency = frequency;
  UpdateFilters(true);
}

void RoomProcessor::SetLowpassFrequency(float frequency) noexcept {
  lowpassFrequency = frequency;
  UpdateFilters(true);
}

void RoomProcessor::UpdateMix() noexcept {
  const double w = static_cast<double>(width);
  const double wetFactor = static_cast<double>(wet.load(std::memory_order_relaxed));
  wetDirect = static_cast<float>((w + 1.0) * 0.5 * wetFactor);
  wetCross = static_cast<float>((1.0 - w) * 0.5 * wetFactor);
  inputGain = roomTuning::inputGain;
  for (int32_t k = 0; k < combCount; ++k) {
    combLeft[k].feedback = combFeedback;
    combRight[k].feedback = combFeedback;
  }
  const float complement = static_cast<float>(1.0 - static_cast<double>(damping));
  for (int32_t k = 0; k < combCount; ++k) {
    combLeft[k].damp1 = damping;
    combLeft[k].damp2 = complement;
    combRight[k].damp1 = damping;
    combRight[k].damp2 = complement;
  }
}

void RoomProcessor::UpdateFilters(bool keepState) noexcept {
  // Audio EQ Cookbook high-pass and low-pass sections, in double.
  const SectionShape high = Shape(highpassFrequency, highpassQ, sampleRate);
  const double highRaw[6] = {(1.0 + high.c) / 2.0, -(1.0 + high.c), (1.0 + high.c) / 2.0,
                             1.0 + high.alpha,     -2.0 * high.c,   1.0 - high.alpha};
  const SectionShape low = Shape(lowpassFrequency, lowpassQ, sampleRate);
  const double lowRaw[6] = {(1.0 - low.c) / 2.0, 1.0 - low.c,    (1.0 - low.c) / 2.0,
                            1.0 + low.alpha,     -2.0 * low.c,   1.0 - low.alpha};
  double highTaps[6];
  double lowTaps[6];
  Normalise(highRaw, highTaps);
  Normalise(lowRaw, lowTaps);

  auto load = [keepState](IirFilter* filter, const double* taps) noexcept {
    if (filter == nullptr) return;
    // A refused reload keeps the previous section, which has these very
    // taps (the design never changes after construction); a fresh start
    // then only needs its memory cleared.
    if (!filter->SetTaps(taps, sectionOrder, keepState) && !keepState) filter->Reset();
  };
  load(highpass[0].get(), highTaps);
  load(highpass[1].get(), highTaps);
  load(lowpass[0].get(), lowTaps);
  load(lowpass[1].get(), lowTaps);
}

void RoomProcessor::Reset() noexcept {
  UpdateFilters(false);
  for (float& sample : delayStorage) sample = 0.0f;
}

bool RoomProcessor::Prepare(uint32_t maxFrames) noexcept {
  bool ok = work.Reserve(maxFrames);
  for (auto& filter : lowpass) ok = filter != nullptr && filter->Prepare(maxFrames) && ok;
  for (auto& filter : highpass) ok = filter != nullptr && filter->Prepare(maxFrames) && ok;
  return ok;
}

bool RoomProcessor::FiltersCover(uint32_t length) noexcept {
  // A filter whose work buffers cannot grow would leave its destination
  // unwritten; such a block is better heard dry than half filtered.
  for (auto& filter : lowpass)
    if (!filter->Prepare(length)) return false;
  for (auto& filter : highpass)
    if (!filter->Prepare(length)) return false;
  return true;
}

void RoomProcessor::Process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                            uint32_t length) noexcept {
  if (length == 0) return;
  const float wetFactor = wet.load(std::memory_order_relaxed);
  // Decided once per call. A NaN wet level is not negligible.
  const bool audible = !(std::fabs(wetFactor) < roomTuning::negligibleWet) && IsReady();

  // The lines run whether or not the reverberation is heard, so the tail
  // keeps building and decaying underneath a negligible wet level.
  for (uint32_t i = 0; i < length; ++i) {
    const float x = (inLeft[i] + inRight[i]) * inputGain;
    float sL = 0.0f;
    float sR = 0.0f;
    for (int32_t k = 0; k < combCount; ++k) {
      sL += combLeft[k].Run(x);
      sR += combRight[k].Run(x);
    }
    for (int32_t k = 0; k < allpassCount; ++k) {
      sL = allpassLeft[k].Run(sL);
      sR = allpassRight[k].Run(sR);
    }
    if (audible) {
      outLeft[i] = sL * wetDirect + sR * wetCross;
      outRight[i] = sR * wetDirect + sL * wetCross;
    }
  }

  if (work.Size() < length) (void)work.Resize(length, 0.0f);

  if (audible && FiltersCover(length)) {
    // The filters read their whole source before writing, so when the
    // scratch cannot grow they run in place with the same result.
    float* scratchLeft = work.Size() >= length ? work.Data() : outLeft;
    float* scratchRight = work.Size() >= length ? work.Data() : outRight;
    lowpass[0]->Process(length, outLeft, scratchLeft);
    highpass[0]->Process(length, scratchLeft, outLeft);
    lowpass[1]->Process(length, outRight, scratchRight);
    highpass[1]->Process(length, scratchRight, outRight);
    for (uint32_t i = 0; i < length; ++i) outLeft[i] += dry * inLeft[i];
    for (uint32_t i = 0; i < length; ++i) outRight[i] += dry * inRight[i];
  } else {
    // The band-limiting filters do not run: they resume from their stored
    // state when the wet level returns. (Also the way out when the filters
    // are missing or cannot hold the block.)
    for (uint32_t i = 0; i < length; ++i) outLeft[i] = dry * inLeft[i];
    for (uint32_t i = 0; i < length; ++i) outRight[i] = dry * inRight[i];
  }
}

}  // namespace vorni
