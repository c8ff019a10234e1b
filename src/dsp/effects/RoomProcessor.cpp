// The room's construction (24 lines carved from one array), its setters,
// each recomputing only what depends on it, and the sample loop of the
// combs and allpasses followed by the band-limiting of the wet signal.
#include "dsp/effects/RoomProcessor.h"

#include <cmath>
#include <limits>

#include "dsp/filter/Biquad.h"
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
  for (int32_t k = 0; k < combCount; ++k) {
    combLeft[k].feedback = combFeedback;
    combRight[k].feedback = combFeedback;
  }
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
  const auto complement = static_cast<float>(1.0 - static_cast<double>(damping));
  for (int32_t k = 0; k < combCount; ++k) {
    combLeft[k].damp1 = damping;
    combLeft[k].damp2 = complement;
    combRight[k].damp1 = damping;
    combRight[k].damp2 = complement;
  }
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
  for (float& sample : delayStorage) sample = 0.0f;
  for (auto* combs : {&combLeft, &combRight})
    for (CombFilter& comb : *combs)
      if (!IsFinite(static_cast<double>(comb.filterStore))) comb.filterStore = 0.0f;
}

void RoomProcessor::Clear() noexcept {
  Reset();
  for (auto* combs : {&combLeft, &combRight})
    for (CombFilter& comb : *combs) comb.filterStore = 0.0f;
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

void RoomProcessor::Process(float* left, float* right, uint32_t frameCount) noexcept {
  if (frameCount == 0) return;
  const float wetFactor = wet.load(std::memory_order_relaxed);
  // Decided once per call. A NaN wet level is not negligible.
  const bool audible = !(std::fabs(wetFactor) < roomTuning::negligibleWet) && IsReady() &&
                       wetSignal.Prepare(frameCount);
  float* wetLeft = wetSignal.Left();
  float* wetRight = wetSignal.Right();

  // The lines run whether or not the reverberation is heard, so the tail
  // keeps building and decaying underneath a negligible wet level.
  for (uint32_t i = 0; i < frameCount; ++i) {
    const float x = (left[i] + right[i]) * inputGain;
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
      wetLeft[i] = sL * wetDirect + sR * wetCross;
      wetRight[i] = sR * wetDirect + sL * wetCross;
    }
  }

  if (audible && FiltersCover(frameCount)) {
    // Each filter reads its block whole before writing it: they run in place.
    lowpass[0]->Process(wetLeft, wetLeft, frameCount);
    highpass[0]->Process(wetLeft, wetLeft, frameCount);
    lowpass[1]->Process(wetRight, wetRight, frameCount);
    highpass[1]->Process(wetRight, wetRight, frameCount);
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

}  // namespace vorni
