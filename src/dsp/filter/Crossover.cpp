// The crossover's designs, the fallbacks for rates where a design cannot
// run, and the pass that fills the three bands.
#include "dsp/filter/Crossover.h"

#include "dsp/filter/CrossoverSplit.h"
#include "dsp/primitives/Prim.h"

namespace vorni {

namespace {

// A design runs as designed only when its filter is stable and its gain,
// rounded to float as Process applies it, lies in [0, 1]. The bound on the
// gain is what keeps every output finite even for inputs near the float
// range: the filters saturate on their way back to float, and a factor of
// at most 1 cannot push a saturated sample past the largest float. The
// designs the corners give all have gains below 1.
bool IsUsable(const IirDesign& design, float gain) noexcept {
  return IsStableDesign(design) && gain >= 0.0f && gain <= 1.0f;
}

// One second-order section of a lowpass or highpass design in the kit's
// b0 b1 b2 a0 a1 a2 layout, twice.
void SquaredSectionTaps(const IirDesign& design, double (&taps)[12]) noexcept {
  const double section[6] = {design.numerator[2], design.numerator[1], design.numerator[0],
                             1.0, -design.feedback[1], -design.feedback[0]};
  for (int32_t i = 0; i < 6; ++i) {
    taps[i] = section[i];
    taps[6 + i] = section[i];
  }
}

// Unity adds +0 rather than copying, so that it gives the very bits of the
// degenerate designs it stands in for: those come out as exact identity
// filters, whose arithmetic turns −0 into +0.
void PassBand(const float* left, const float* right, StereoBuffer& band, uint32_t frameCount) noexcept {
  PrimAddC32f(frameCount, left, 0.0f, band.Left());
  PrimAddC32f(frameCount, right, 0.0f, band.Right());
}

// Writes +0 whatever the band held.
void SilenceBand(StereoBuffer& band, uint32_t frameCount) noexcept {
  PrimMulC32fInPlace(frameCount, band.Left(), 0.0f);
  PrimMulC32fInPlace(frameCount, band.Right(), 0.0f);
}

void ApplyGain(StereoBuffer& band, float gain, uint32_t frameCount) noexcept {
  PrimMulC32fInPlace(frameCount, band.Left(), gain);
  PrimMulC32fInPlace(frameCount, band.Right(), gain);
}

}  // namespace

// A filter that cannot be made stays null; Design then leaves its band
// silent and IsReady false.
Crossover::Crossover() noexcept {
  for (FilterPair* pair : {&lowFilters, &midFirstFilters, &midSecondFilters, &highFilters}) {
    pair->left = MakeOwned<IirFilter>();
    pair->right = MakeOwned<IirFilter>();
  }
  Reset();
  Design();
}

void Crossover::SetSampleRate(uint32_t rate) noexcept {
  if (rate == sampleRate) return;
  sampleRate = rate;
  Reset();
  Design();
}

void Crossover::Reset() noexcept {
  for (FilterPair* pair : {&lowFilters, &midFirstFilters, &midSecondFilters, &highFilters})
    for (IirFilter* filter : {pair->left.get(), pair->right.get()})
      if (filter != nullptr) filter->Reset();
}

// The filters are made once and their buffers never shrink, so a block no
// longer than one they all took needs no look at them.
bool Crossover::PrepareFilters(uint32_t frameCount) noexcept {
  if (frameCount <= filterFrames) return true;
  bool prepared = true;
  for (FilterPair* pair : {&lowFilters, &midFirstFilters, &midSecondFilters, &highFilters})
    for (IirFilter* filter : {pair->left.get(), pair->right.get()})
      if (filter != nullptr && !filter->Prepare(frameCount)) prepared = false;
  if (prepared) filterFrames = frameCount;
  return prepared;
}

bool Crossover::Prepare(uint32_t maxFrameCount) noexcept {
  const bool filtersPrepared = PrepareFilters(maxFrameCount);
  return bands.low.Prepare(maxFrameCount) && bands.mid.Prepare(maxFrameCount) &&
         bands.high.Prepare(maxFrameCount) && filtersPrepared;
}

bool Crossover::LoadPair(FilterPair& pair, const double* taps, bool sections) noexcept {
  bool loaded = true;
  for (IirFilter* filter : {pair.left.get(), pair.right.get()}) {
    if (filter == nullptr)
      loaded = false;
    else if (sections ? !filter->SetBiquads(taps, 2) : !filter->SetTaps(taps, 4, false))
      loaded = false;
  }
  return loaded;
}

// Corners at or above half the sample rate are limited to it (the high
// corner at rates of 5864 Hz and below, the low one at 250 Hz and below).
// Such a corner, and from some tens of megahertz on the rounding of the
// mid band's fourth-order coefficients, can leave a design non-finite or
// unstable. Such a band falls back to what its limit means: a band whose
// upper corner has reached Nyquist passes everything (Unity), one whose
// lower corner has, nothing (Silent); any other unusable design is Silent.
// Unity gives the very bits the low-rate designs compute whenever their
// poles and zeros cancel exactly, which they mostly do; the high band's
// design there mostly has no finite gain at all. A rate this low or this
// high need not give useful bands, only finite ones.
void Crossover::Design() noexcept {
  const float rateF = static_cast<float>(sampleRate);
  const float nyquist = rateF * 0.5f;
  const bool lowLimited = !(lowCorner < nyquist);
  const bool highLimited = !(highCorner < nyquist);
  const float lowF = lowLimited ? nyquist : lowCorner;
  const float highF = highLimited ? nyquist : highCorner;
  const double k = 1.0 / static_cast<double>(rateF);
  const double fLow = static_cast<double>(lowF) * k;
  const double fHigh = static_cast<double>(highF) * k;

  DesignFilter(lowDesign, FilterKind::Lowpass, fLow, 0.0);
  DesignFilter(midDesign, FilterKind::Bandpass, fLow, fHigh);
  DesignFilter(highDesign, FilterKind::Highpass, fHigh, 0.0);
  lowGain = static_cast<float>(lowDesign.gain);
  midGain = static_cast<float>(midDesign.gain);
  highGain = static_cast<float>(highDesign.gain);

  lowMode = IsUsable(lowDesign, lowGain) ? BandMode::Filtered
            : lowLimited                 ? BandMode::Unity
                                         : BandMode::Silent;
  midMode = IsUsable(midDesign, midGain)  ? BandMode::Filtered
            : !lowLimited && highLimited ? BandMode::Unity
                                         : BandMode::Silent;
  highMode = IsUsable(highDesign, highGain) ? BandMode::Filtered : BandMode::Silent;

  // A band whose filters cannot all be loaded is silenced rather than left
  // running the previous rate's coefficients on one channel only.
  bool loaded = true;
  if (lowMode == BandMode::Filtered) {
    double taps[12] = {};
    SquaredSectionTaps(lowDesign, taps);
    if (!LoadPair(lowFilters, taps, true)) {
      lowMode = BandMode::Silent;
      loaded = false;
    }
  }
  if (midMode == BandMode::Filtered) {
    const double taps[10] = {midDesign.numerator[4], midDesign.numerator[3], midDesign.numerator[2],
                             midDesign.numerator[1], midDesign.numerator[0], 1.0,
                             -midDesign.feedback[3], -midDesign.feedback[2],
                             -midDesign.feedback[1], -midDesign.feedback[0]};
    const bool firstStage = LoadPair(midFirstFilters, taps, false);
    const bool secondStage = LoadPair(midSecondFilters, taps, false);
    if (!firstStage || !secondStage) {
      midMode = BandMode::Silent;
      loaded = false;
    }
  }
  if (highMode == BandMode::Filtered) {
    double taps[12] = {};
    SquaredSectionTaps(highDesign, taps);
    if (!LoadPair(highFilters, taps, true)) {
      highMode = BandMode::Silent;
      loaded = false;
    }
  }
  ready = loaded;
  for (FilterPair* pair : {&lowFilters, &midFirstFilters, &midSecondFilters, &highFilters})
    if (pair->left == nullptr || pair->right == nullptr) ready = false;

  // The states change only here (a refused load keeps a filter's old one),
  // so their shapes are checked here once.
  splittable = false;
  if (ready) {
    IirFilter* const firsts[] = {lowFilters.left.get(), midFirstFilters.left.get(), midSecondFilters.left.get(),
                                 highFilters.left.get()};
    IirFilter* const seconds[] = {lowFilters.right.get(), midFirstFilters.right.get(),
                                  midSecondFilters.right.get(), highFilters.right.get()};
    splittable = IirFilter::ReadyStates(firsts, seconds, splitStates, 1, states0, states1) &&
                 SplittablePairs(states0, states1);
  }
}

void Crossover::Process(const float* left, const float* right, uint32_t frameCount) noexcept {
  if (!bands.low.Prepare(frameCount) || !bands.mid.Prepare(frameCount) ||
      !bands.high.Prepare(frameCount))
    return;
  // A Filtered band's filters are all loaded (Design saw to that); they can
  // only lack room for the block, and the bands then go silent rather than
  // run on one channel.
  const bool filtersReady = PrepareFilters(frameCount);
  const auto runs = [filtersReady](BandMode mode) { return mode == BandMode::Filtered && filtersReady; };

  // All three bands filtered, as at every usual rate: one pass computes
  // them, the gains included, so that the eight filters' recurrences
  // overlap.
  if (runs(lowMode) && runs(midMode) && runs(highMode) && splittable && frameCount != 0 &&
      frameCount <= static_cast<uint32_t>(INT32_MAX) && left != nullptr && right != nullptr) {
    const float gains[] = {lowGain, midGain, highGain};
    float* const outputs0[] = {bands.low.Left(), bands.mid.Left(), bands.high.Left()};
    float* const outputs1[] = {bands.low.Right(), bands.mid.Right(), bands.high.Right()};
    SplitSplittable(static_cast<int32_t>(frameCount), left, right, outputs0, outputs1, states0, states1, gains);
    return;
  }

  // Otherwise (at rates where a band is not filtered) band by band. The
  // channels are independent, so each band runs both at once. The mid
  // band runs in place in its own buffers, its gain applied in float
  // between its two stages.
  if (runs(midMode)) {
    IirFilter::ProcessPair(*midFirstFilters.left, *midFirstFilters.right, left, bands.mid.Left(), right,
                           bands.mid.Right(), frameCount);
    ApplyGain(bands.mid, midGain, frameCount);
    IirFilter::ProcessPair(*midSecondFilters.left, *midSecondFilters.right, bands.mid.Left(),
                           bands.mid.Left(), bands.mid.Right(), bands.mid.Right(), frameCount);
  } else if (midMode == BandMode::Unity) {
    PassBand(left, right, bands.mid, frameCount);
  } else {
    SilenceBand(bands.mid, frameCount);
  }

  if (runs(lowMode)) {
    IirFilter::ProcessPair(*lowFilters.left, *lowFilters.right, left, bands.low.Left(), right, bands.low.Right(),
                           frameCount);
    ApplyGain(bands.low, lowGain, frameCount);
  } else if (lowMode == BandMode::Unity) {
    PassBand(left, right, bands.low, frameCount);
  } else {
    SilenceBand(bands.low, frameCount);
  }

  if (runs(highMode)) {
    IirFilter::ProcessPair(*highFilters.left, *highFilters.right, left, bands.high.Left(), right,
                           bands.high.Right(), frameCount);
    ApplyGain(bands.high, highGain, frameCount);
  } else {
    SilenceBand(bands.high, frameCount);
  }
}

}  // namespace vorni
