// The room's construction (24 lines carved from one array), its setters,
// each recomputing only what depends on it, and the sample loop of the
// combs and allpasses followed by the band-limiting of the wet signal.
#include "dsp/effects/RoomProcessor.h"

#include <cmath>
#include <cstddef>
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

// Sub-blocks of the room are no longer than this, and end wherever a line
// wraps.
constexpr uint32_t subBlockFrames = 256;

// CombFilter::Run on one sample, its memory in a local and its line
// position given.
inline float CombStep(const CombFilter& comb, float* line, float& store, float x) noexcept {
  const float y = *line;
  store = y * comb.damp2 + store * comb.damp1;
  *line = x + store * comb.feedback;
  return y;
}

// Two combs of each channel over n samples of a sub-block in which none of
// their lines wraps: the four recurrences side by side, each comb exactly
// CombFilter::Run, and each channel's sum taken in comb order (the first
// comb's output is added before the second's, as the per-sample loop did).
// The combs' fields are held in locals for the sub-block, where no store
// into a line can reach them.
void RunCombQuad(CombFilter& a, CombFilter& b, CombFilter& c, CombFilter& d, const float* input,
                 float* sumLeft, float* sumRight, uint32_t n) noexcept {
  float* lineA = a.buffer + a.index;
  float* lineB = b.buffer + b.index;
  float* lineC = c.buffer + c.index;
  float* lineD = d.buffer + d.index;
  float storeA = a.filterStore, storeB = b.filterStore, storeC = c.filterStore, storeD = d.filterStore;
  for (uint32_t i = 0; i < n; ++i) {
    const float x = input[i];
    const float yA = CombStep(a, lineA + i, storeA, x);
    const float yB = CombStep(b, lineB + i, storeB, x);
    const float yC = CombStep(c, lineC + i, storeC, x);
    const float yD = CombStep(d, lineD + i, storeD, x);
    sumLeft[i] = sumLeft[i] + yA + yB;
    sumRight[i] = sumRight[i] + yC + yD;
  }
  a.filterStore = storeA;
  b.filterStore = storeB;
  c.filterStore = storeC;
  d.filterStore = storeD;
  for (CombFilter* comb : {&a, &b, &c, &d}) {
    comb->index += static_cast<int32_t>(n);
    if (comb->index == comb->size) comb->index = 0;
  }
}

// One allpass over n samples of a sub-block in which its line does not
// wrap, exactly AllpassFilter::Run on each in turn. No sample depends on
// another within the sub-block (each reads a line value written a full
// line length before), so the loop may run in vector lanes.
void RunAllpassBlock(AllpassFilter& allpass, float* s, uint32_t n) noexcept {
  float* line = allpass.buffer + allpass.index;
  const float feedback = allpass.feedback;
  for (uint32_t i = 0; i < n; ++i) {
    const float b = line[i];
    line[i] = s[i] + b * feedback;
    s[i] = b - s[i];
  }
  allpass.index += static_cast<int32_t>(n);
  if (allpass.index == allpass.size) allpass.index = 0;
}

// The longest sub-block of at most `remaining` frames in which no line
// wraps.
template <class Line, std::size_t count>
uint32_t Unwrapped(const Line (&lines)[count], uint32_t n) noexcept {
  for (const Line& line : lines) {
    const auto untilWrap = static_cast<uint32_t>(line.size - line.index);
    if (untilWrap < n) n = untilWrap;
  }
  return n;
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

VORNI_DISPATCH
void RoomProcessor::Process(float* left, float* right, uint32_t frameCount) noexcept {
  if (frameCount == 0) return;
  const float wetFactor = wet.load(std::memory_order_relaxed);
  // Decided once per call. A NaN wet level is not negligible.
  const bool audible = !(std::fabs(wetFactor) < roomTuning::negligibleWet) && IsReady() &&
                       wetSignal.Prepare(frameCount);
  float* wetLeft = wetSignal.Left();
  float* wetRight = wetSignal.Right();

  // Time-blocked: each sub-block ends before any line wraps, so within it
  // each comb and allpass can run over the whole sub-block in turn. Every
  // sample still meets the same operations in the same order as in a
  // sample-by-sample loop: a line value read in a sub-block was written at
  // least a line length earlier, never within it, and the comb sums are
  // taken in comb order. The lines run whether or not the reverberation is
  // heard, so the tail keeps building and decaying underneath a negligible
  // wet level.
  static_assert(combCount % 2 == 0, "the combs run two per channel at a time");
  float input[subBlockFrames];
  float sumLeft[subBlockFrames];
  float sumRight[subBlockFrames];
  for (uint32_t start = 0; start < frameCount;) {
    uint32_t n = frameCount - start < subBlockFrames ? frameCount - start : subBlockFrames;
    for (const auto* lines : {&combLeft, &combRight}) n = Unwrapped(*lines, n);
    for (const auto* lines : {&allpassLeft, &allpassRight}) n = Unwrapped(*lines, n);
    for (uint32_t i = 0; i < n; ++i) {
      input[i] = (left[start + i] + right[start + i]) * inputGain;
      sumLeft[i] = 0.0f;
      sumRight[i] = 0.0f;
    }
    for (int32_t k = 0; k < combCount; k += 2)
      RunCombQuad(combLeft[k], combLeft[k + 1], combRight[k], combRight[k + 1], input, sumLeft, sumRight, n);
    for (int32_t k = 0; k < allpassCount; ++k) {
      RunAllpassBlock(allpassLeft[k], sumLeft, n);
      RunAllpassBlock(allpassRight[k], sumRight, n);
    }
    if (audible) {
      for (uint32_t i = 0; i < n; ++i) {
        wetLeft[start + i] = sumLeft[i] * wetDirect + sumRight[i] * wetCross;
        wetRight[start + i] = sumRight[i] * wetDirect + sumLeft[i] * wetCross;
      }
    }
    start += n;
  }

  if (audible && FiltersCover(frameCount)) {
    // Each filter reads its block whole before writing it: they run in
    // place. The two channels' filters hold the same section, so each pair
    // runs side by side in vector lanes.
    IirFilter::ProcessPair(*lowpass[0], *lowpass[1], wetLeft, wetLeft, wetRight, wetRight, frameCount);
    IirFilter::ProcessPair(*highpass[0], *highpass[1], wetLeft, wetLeft, wetRight, wetRight, frameCount);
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
