#include "dsp/filter/Crossover.h"

#include "dsp/primitives/Prim.h"

namespace vorni {

namespace {

// A design runs as designed only when its filter is stable and its gain,
// rounded to float as Split applies it, lies in [0, 1]. The bound on the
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

// Runs one band of one channel. Unity adds +0 rather than copying, so that
// it gives the very bits of the degenerate designs it stands in for: those
// come out as exact identity filters, whose arithmetic turns −0 into +0.
// A filter whose work buffers cannot grow to the block (memory refused; never
// after Prepare) would leave its output unwritten, so the band is silent then.
void RunBand(Crossover::BandMode mode, IirFilter* filter, float gain, uint32_t length,
             const float* in, float* out) noexcept {
  const auto n = static_cast<int32_t>(length);
  if (mode == Crossover::BandMode::Filtered && filter != nullptr && filter->Prepare(length)) {
    filter->Process(length, in, out);
    PrimMulC32fInPlace(n, out, gain);
  } else if (mode == Crossover::BandMode::Unity) {
    PrimAddC32f(n, in, 0.0f, out);
  } else {
    PrimMulC32fInPlace(n, out, 0.0f);  // writes +0 whatever the array held
  }
}

// The mid band of one channel: the first stage into scratch, the gain in
// float between the stages, then the second stage into out.
void RunMid(IirFilter* first, IirFilter* second, float gain, uint32_t length, const float* in,
            float* scratch, float* out) noexcept {
  const auto n = static_cast<int32_t>(length);
  if (!first->Prepare(length) || !second->Prepare(length)) {
    PrimMulC32fInPlace(n, out, 0.0f);
    return;
  }
  first->Process(length, in, scratch);
  PrimMulC32fInPlace(n, scratch, gain);
  second->Process(length, scratch, out);
}

// RunBand for both channels of a band; the two channels' filters hold the
// same taps and run side by side.
void RunBandPair(Crossover::BandMode mode, IirFilter* filter0, IirFilter* filter1, float gain,
                 uint32_t length, const float* in0, float* out0, const float* in1,
                 float* out1) noexcept {
  if (mode == Crossover::BandMode::Filtered && filter0 != nullptr && filter1 != nullptr &&
      filter0->Prepare(length) && filter1->Prepare(length)) {
    const auto n = static_cast<int32_t>(length);
    IirFilter::ProcessPair(*filter0, *filter1, length, in0, out0, in1, out1);
    PrimMulC32fInPlace(n, out0, gain);
    PrimMulC32fInPlace(n, out1, gain);
    return;
  }
  RunBand(mode, filter0, gain, length, in0, out0);
  RunBand(mode, filter1, gain, length, in1, out1);
}

// RunMid for both channels, stage by stage.
void RunMidPair(IirFilter* first0, IirFilter* second0, IirFilter* first1, IirFilter* second1,
                float gain, uint32_t length, const float* in0, float* scratch0, float* out0,
                const float* in1, float* scratch1, float* out1) noexcept {
  if (!first0->Prepare(length) || !second0->Prepare(length) || !first1->Prepare(length) ||
      !second1->Prepare(length)) {
    RunMid(first0, second0, gain, length, in0, scratch0, out0);
    RunMid(first1, second1, gain, length, in1, scratch1, out1);
    return;
  }
  const auto n = static_cast<int32_t>(length);
  IirFilter::ProcessPair(*first0, *first1, length, in0, scratch0, in1, scratch1);
  PrimMulC32fInPlace(n, scratch0, gain);
  PrimMulC32fInPlace(n, scratch1, gain);
  IirFilter::ProcessPair(*second0, *second1, length, scratch0, out0, scratch1, out1);
}

}  // namespace

// A filter that cannot be made stays null; Design then leaves its band
// silent and IsReady false.
Crossover::Crossover() noexcept {
  for (Owned<IirFilter>& filter : filters) filter = MakeOwned<IirFilter>();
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
  for (Owned<IirFilter>& filter : filters)
    if (filter != nullptr) filter->Reset();
}

bool Crossover::Prepare(uint32_t maxFrames) noexcept {
  bool prepared = true;
  for (Owned<IirFilter>& filter : filters)
    if (filter != nullptr && !filter->Prepare(maxFrames)) prepared = false;
  return prepared;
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
  const auto loadPair = [&](const double* taps, uint32_t first, bool sections) {
    bool ok = true;
    for (uint32_t i = first; i < first + 2; ++i) {
      IirFilter* filter = filters[i].get();
      if (filter == nullptr)
        ok = false;
      else if (sections ? !filter->SetBiquads(taps, 2) : !filter->SetTaps(taps, 4, false))
        ok = false;
    }
    return ok;
  };

  if (lowMode == BandMode::Filtered) {
    double taps[12] = {};
    SquaredSectionTaps(lowDesign, taps);
    if (!loadPair(taps, 0, true)) {
      lowMode = BandMode::Silent;
      loaded = false;
    }
  }
  if (midMode == BandMode::Filtered) {
    const double taps[10] = {midDesign.numerator[4], midDesign.numerator[3], midDesign.numerator[2],
                             midDesign.numerator[1], midDesign.numerator[0], 1.0,
                             -midDesign.feedback[3], -midDesign.feedback[2],
                             -midDesign.feedback[1], -midDesign.feedback[0]};
    // Both stages of both channels, in index order 2, 3, 4, 5.
    const bool firstStage = loadPair(taps, 2, false);
    const bool secondStage = loadPair(taps, 4, false);
    if (!firstStage || !secondStage) {
      midMode = BandMode::Silent;
      loaded = false;
    }
  }
  if (highMode == BandMode::Filtered) {
    double taps[12] = {};
    SquaredSectionTaps(highDesign, taps);
    if (!loadPair(taps, 6, true)) {
      highMode = BandMode::Silent;
      loaded = false;
    }
  }
  ready = loaded;
  for (const Owned<IirFilter>& filter : filters)
    if (filter == nullptr) ready = false;
}

void Crossover::Split(uint32_t length, const float* in0, const float* in1, float* low0,
                      float* low1, float* mid0, float* mid1, float* high0, float* high1) noexcept {
  // The channels are independent, so each band runs both at once.
  RunBandPair(lowMode, filters[0].get(), filters[1].get(), lowGain, length, in0, low0, in1, low1);

  // Mid through the high arrays as scratch: this must finish before the
  // high bands overwrite them.
  if (midMode == BandMode::Filtered) {
    RunMidPair(filters[2].get(), filters[4].get(), filters[3].get(), filters[5].get(), midGain,
               length, in0, high0, mid0, in1, high1, mid1);
  } else {
    RunBand(midMode, nullptr, midGain, length, in0, mid0);
    RunBand(midMode, nullptr, midGain, length, in1, mid1);
  }

  RunBandPair(highMode, filters[6].get(), filters[7].get(), highGain, length, in0, high0, in1, high1);
}

}  // namespace vorni
