// The equaliser's band records, their loading into the twenty filters, and
// the in-place pass over the active bands.
#include "dsp/effects/Equalizer.h"

#include "platform/Maths.h"

namespace vorni {

namespace {

// Octave-spaced centres; one Q for all bands, stored as the float nearest
// 0.8 and widened when the section is designed.
constexpr float centresHz[Equalizer::bandCount] = {30.0f,   60.0f,   120.0f,  250.0f,  500.0f,
                                                   1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};
constexpr float bandQ = 0.8f;

}  // namespace

// The filters start empty; every band then gets its section from a zero
// memory. A filter that cannot be made or loaded leaves IsReady false.
Equalizer::Equalizer() noexcept {
  for (uint32_t band = 0; band < bandCount; ++band) {
    bands[band].centreHz = centresHz[band];
    bands[band].q = bandQ;
  }
  ready = true;
  for (auto* channel : {&leftFilters, &rightFilters})
    for (Owned<IirFilter>& filter : *channel) {
      filter = MakeOwned<IirFilter>();
      if (filter == nullptr) ready = false;
    }
  sampleRate = 44100;
  for (uint32_t band = 0; band < bandCount; ++band) UpdateBand(band, false);
}

BiquadCoefficients Equalizer::Design(uint32_t band, float gainDb) const noexcept {
  const Band& b = bands[band];
  return DesignPeaking(static_cast<double>(b.centreHz), static_cast<double>(b.q),
                       static_cast<double>(gainDb), static_cast<double>(sampleRate));
}

bool Equalizer::LoadBand(uint32_t band, bool keepState) noexcept {
  double taps[6];
  sections[band].ToTaps(taps);
  bool loaded = true;
  IirFilter* leftFilter = leftFilters[band].get();
  IirFilter* rightFilter = rightFilters[band].get();
  for (IirFilter* filter : {leftFilter, rightFilter})
    if (filter == nullptr || !filter->SetTaps(taps, 2, keepState)) loaded = false;
  // Asked after every load, refused ones included: a filter that kept its
  // old section no longer pairs with one that took the new.
  chainable[band] = leftFilter != nullptr && rightFilter != nullptr && IirFilter::Chainable(*leftFilter, *rightFilter);
  return loaded;
}

void Equalizer::UpdateBand(uint32_t band, bool keepState) noexcept {
  sections[band] = Design(band, bands[band].gainDb.load(std::memory_order_relaxed));
  // A gain accepted at another rate can give a section that is not finite
  // here (a huge gain on a band that was past Nyquist there): the band then
  // passes the signal unchanged at this rate and keeps its gain for a rate
  // where the section is finite again.
  if (!sections[band].IsFinite()) sections[band] = BiquadCoefficients{};
  if (LoadBand(band, keepState)) return;
  // A refused load leaves that filter on its previous section. The memory
  // must still restart where the caller asked for it; the section then no
  // longer matches the record, which IsReady reports.
  ready = false;
  if (!keepState)
    for (IirFilter* filter : {leftFilters[band].get(), rightFilters[band].get()})
      if (filter != nullptr) filter->Reset();
}

void Equalizer::SetGain(uint32_t band, float gainDb) noexcept {
  if (band >= bandCount || !IsFinite(static_cast<double>(gainDb))) return;
  Band& b = bands[band];
  const float previousGain = b.gainDb.load(std::memory_order_relaxed);
  if (!(gainDb != previousGain)) return;

  const BiquadCoefficients trial = Design(band, gainDb);
  if (!trial.IsFinite()) return;

  const BiquadCoefficients previous = sections[band];
  sections[band] = trial;
  StoreGain(band, gainDb);
  if (LoadBand(band, true)) return;

  // Memory refused on one channel: put the band back as it was, so that
  // both channels keep running the same section.
  sections[band] = previous;
  StoreGain(band, previousGain);
  if (!LoadBand(band, true)) ready = false;
}

void Equalizer::StoreGain(uint32_t band, float gainDb) noexcept {
  bands[band].gainDb.store(gainDb, std::memory_order_relaxed);
  const uint32_t bit = 1u << band;
  activeBands = gainDb == 0.0f ? activeBands & ~bit : activeBands | bit;
}

float Equalizer::GetGain(uint32_t band) const noexcept {
  if (band >= bandCount) return 0.0f;
  return bands[band].gainDb.load(std::memory_order_relaxed);
}

void Equalizer::SetSampleRate(uint32_t rate) noexcept {
  if (rate == sampleRate) return;
  sampleRate = rate;
  for (uint32_t band = 0; band < bandCount; ++band) UpdateBand(band, false);
}

void Equalizer::Reset() noexcept {
  for (auto* channel : {&leftFilters, &rightFilters})
    for (Owned<IirFilter>& filter : *channel)
      if (filter != nullptr) filter->Reset();
}

bool Equalizer::Prepare(uint32_t maxFrameCount) noexcept {
  bool prepared = true;
  for (auto* channel : {&leftFilters, &rightFilters})
    for (Owned<IirFilter>& filter : *channel)
      if (filter != nullptr && !filter->Prepare(maxFrameCount)) prepared = false;
  return prepared;
}

void Equalizer::Process(float* left, float* right, uint32_t frameCount) noexcept {
  // Consecutive active bands whose channels both have their filters run in
  // one pass, band k of the run on sample t - k, so that their recurrences
  // overlap; each band's output is rounded to float before the next takes
  // it, as always. The bands keep their order.
  if (activeBands == 0) return;
  IirFilter* runLeft[bandCount];
  IirFilter* runRight[bandCount];
  uint32_t runStart[bandCount];
  uint32_t runLength = 0;
  bool runChainable = true;
  for (uint32_t band = 0; band <= bandCount; ++band) {
    const bool last = band == bandCount;
    if (!last && (activeBands & (1u << band)) == 0) continue;
    IirFilter* leftFilter = last ? nullptr : leftFilters[band].get();
    IirFilter* rightFilter = last ? nullptr : rightFilters[band].get();
    if (leftFilter != nullptr && rightFilter != nullptr) {
      runLeft[runLength] = leftFilter;
      runRight[runLength] = rightFilter;
      runStart[runLength] = band;
      runChainable = runChainable && chainable[band];
      ++runLength;
      continue;
    }
    RunChain(runLeft, runRight, runStart, runLength, runChainable, left, right, frameCount);
    runLength = 0;
    runChainable = true;
    if (!last) RunBand(band, left, right, frameCount);
  }
}

void Equalizer::RunChain(IirFilter* const* leftRun, IirFilter* const* rightRun, const uint32_t* runBands,
                         uint32_t runLength, bool held, float* left, float* right, uint32_t frameCount) noexcept {
  if (runLength == 0) return;
  // Bands whose pairs were found fused at their last load need no checks
  // on every block.
  if (held && runLength <= IirFilter::maxChainPairs && frameCount != 0 &&
      frameCount <= static_cast<uint32_t>(INT32_MAX)) {
    IirFilter::ProcessHeldChain(leftRun, rightRun, runLength, left, left, right, right, frameCount);
    return;
  }
  if (IirFilter::ProcessChainPair(leftRun, rightRun, runLength, left, left, right, right, frameCount)) return;
  for (uint32_t k = 0; k < runLength; ++k) RunBand(runBands[k], left, right, frameCount);
}

void Equalizer::RunBand(uint32_t band, float* left, float* right, uint32_t frameCount) noexcept {
  // Each filter reads its block whole before writing it, so the bands run
  // in place; a filter that cannot run leaves its channel as it was.
  IirFilter* leftFilter = leftFilters[band].get();
  IirFilter* rightFilter = rightFilters[band].get();
  if (leftFilter != nullptr && rightFilter != nullptr) {
    IirFilter::ProcessPair(*leftFilter, *rightFilter, left, left, right, right, frameCount);
    return;
  }
  if (leftFilter != nullptr) leftFilter->Process(left, left, frameCount);
  if (rightFilter != nullptr) rightFilter->Process(right, right, frameCount);
}

}  // namespace vorni
