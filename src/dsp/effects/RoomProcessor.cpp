// The room's construction, its setters, each recomputing only what depends
// on it, and the time-blocked run of the combs and allpasses followed by
// the band-limiting of the wet signal.
#include "dsp/effects/RoomProcessor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/filter/Biquad.h"
#include "dsp/primitives/IirLanes.h"
#include "dsp/primitives/IirState.h"
#include "dsp/primitives/IirStep.h"
#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/Levels.h"
#include "platform/Maths.h"
#include "platform/Vectors.h"

#if defined(VORNI_AVX_CODE)
#include <immintrin.h>
#endif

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

// Four floats side by side in one vector register (F32x4: SSE2 on x86,
// NEON on aarch64; where the target has no exact float vectors the
// compiler splits them into scalars). A lane holds one comb of four, or one
// sample of four consecutive ones: lanes never meet in a sum.

inline F32x4 Load4(const float* from) noexcept {
  F32x4 q;
  std::memcpy(&q, from, sizeof q);
  return q;
}

inline void Store4(float* to, F32x4 q) noexcept { std::memcpy(to, &q, sizeof q); }

inline F32x4 Splat(float value) noexcept { return F32x4{value, value, value, value}; }

// Rows become columns: four combs' four samples turn into four samples'
// four combs, and back.
inline void Transpose(F32x4& a, F32x4& b, F32x4& c, F32x4& d) noexcept {
  const F32x4 ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const F32x4 ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const F32x4 cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const F32x4 cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab01, cd01, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7);
}

struct CombGains {
  F32x4 damp1;
  F32x4 damp2;
  F32x4 feedback;
};

// The lines' layout in the room's state (checked there): every ring of a
// kind one stride after the one before, so that with one write position
// for all lines a line's write address is a constant offset from line 0's.
constexpr int32_t combStride = 2048 + 128;
constexpr int32_t allpassStride = 1024 + 128;

// Four combs of one channel over four samples. Only the low-pass store is a
// recurrence within a sub-block (every line value read was written before
// it), so the products that feed it and the values written back are taken
// along each comb's line, four samples at a time, and just the store runs
// with the four combs in lanes, sample after sample. Each comb's output is
// added to the channel's sum as it is read, in comb order.
inline void CombStep4(const float* const* read, float* write, uint32_t i, F32x4 x, const CombGains& gains,
                      F32x4& store, F32x4& sum) noexcept {
  const F32x4 y0 = Load4(read[0] + i);
  const F32x4 y1 = Load4(read[1] + i);
  const F32x4 y2 = Load4(read[2] + i);
  const F32x4 y3 = Load4(read[3] + i);
  sum = sum + y0;
  sum = sum + y1;
  sum = sum + y2;
  sum = sum + y3;
  F32x4 s0 = y0 * gains.damp2;
  F32x4 s1 = y1 * gains.damp2;
  F32x4 s2 = y2 * gains.damp2;
  F32x4 s3 = y3 * gains.damp2;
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
  Store4(write + i, x + s0 * gains.feedback);
  Store4(write + combStride + i, x + s1 * gains.feedback);
  Store4(write + 2 * combStride + i, x + s2 * gains.feedback);
  Store4(write + 3 * combStride + i, x + s3 * gains.feedback);
}

// Where each line of a sub-block reads and writes, lines indexed as the
// room's state.
struct RoomLineViews {
  const float* combRead[2 * roomTuning::combCount];
  const float* allpassRead[2 * roomTuning::allpassCount];
  float* combWriteAt;     // line 0's; line k's is k strides on
  float* allpassWriteAt;  // likewise

  [[nodiscard]] float* CombWrite(int32_t line) const noexcept { return combWriteAt + line * combStride; }
  [[nodiscard]] float* AllpassWrite(int32_t line) const noexcept { return allpassWriteAt + line * allpassStride; }
};

struct RoomLineGains {
  float damping;
  float dampComplement;
  float feedback;
  float allpassFeedback;
  float input;
  float direct;
  float cross;
};

#if defined(VORNI_AVX_CODE)
// Eight floats in one AVX register (F32x8): the eight combs of one
// channel, or eight consecutive samples of one line. As with four, lanes
// never meet in a sum.

struct CombGains8 {
  F32x8 damp1;
  F32x8 damp2;
  F32x8 feedback;
  F32x8 allpassFeedback;
};

VORNI_AVX inline F32x8 Load8(const float* from) noexcept { return _mm256_loadu_ps(from); }

VORNI_AVX inline void Store8(float* to, F32x8 v) noexcept { _mm256_storeu_ps(to, v); }

// Four samples of eight combs, comb k and comb k + 4 side by side in the
// two halves of a register, become four registers of one sample's eight
// combs, and back: a 4 by 4 transpose within each half. Loading and storing
// the halves apart does the rest of the 8 by 8 transpose.
VORNI_AVX inline void TransposeHalves(F32x8& a, F32x8& b, F32x8& c, F32x8& d) noexcept {
  const F32x8 ab01 = _mm256_unpacklo_ps(a, b);
  const F32x8 ab23 = _mm256_unpackhi_ps(a, b);
  const F32x8 cd01 = _mm256_unpacklo_ps(c, d);
  const F32x8 cd23 = _mm256_unpackhi_ps(c, d);
  a = _mm256_shuffle_ps(ab01, cd01, 0x44);
  b = _mm256_shuffle_ps(ab01, cd01, 0xee);
  c = _mm256_shuffle_ps(ab23, cd23, 0x44);
  d = _mm256_shuffle_ps(ab23, cd23, 0xee);
}

VORNI_AVX inline F32x8 LoadHalves(const float* low, const float* high) noexcept {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

VORNI_AVX inline void StoreHalves(float* low, float* high, F32x8 v) noexcept {
  _mm_storeu_ps(low, _mm256_castps256_ps128(v));
  _mm_storeu_ps(high, _mm256_extractf128_ps(v, 1));
}

// CombStep4's work for all eight combs of one channel, then the
// channel's allpasses, over eight samples: the store runs with the eight
// combs in lanes, everything else along the lines, eight samples wide.
// xHalves holds the input of the four samples of each half, in both
// halves. Gives the channel's reverberant sum.
VORNI_AVX inline F32x8 ChannelStep8(const RoomLineViews& lines, int32_t channel, uint32_t i,
                                    const F32x8 (&xHalves)[2], const CombGains8& gains,
                                    F32x8& store) noexcept {
  const float* const* read = lines.combRead + 8 * channel;
  float* const write = lines.CombWrite(8 * channel);
  F32x8 sum = _mm256_setzero_ps();
  for (int32_t k = 0; k < 8; ++k) sum = sum + Load8(read[k] + i);
  F32x8 samples[8];
  for (int32_t h = 0; h < 2; ++h) {
    F32x8* const part = samples + 4 * h;
    for (int32_t k = 0; k < 4; ++k) part[k] = LoadHalves(read[k] + i + 4 * h, read[k + 4] + i + 4 * h);
    TransposeHalves(part[0], part[1], part[2], part[3]);
  }
  for (int32_t t = 0; t < 8; ++t) {
    store = samples[t] * gains.damp2 + store * gains.damp1;
    samples[t] = store;
  }
  for (int32_t h = 0; h < 2; ++h) {
    F32x8* const part = samples + 4 * h;
    TransposeHalves(part[0], part[1], part[2], part[3]);
    for (int32_t k = 0; k < 4; ++k)
      StoreHalves(write + k * combStride + i + 4 * h, write + (k + 4) * combStride + i + 4 * h,
                  xHalves[h] + part[k] * gains.feedback);
  }
  for (int32_t k = 0; k < 4; ++k) {
    const F32x8 b = Load8(lines.allpassRead[4 * channel + k] + i);
    Store8(lines.AllpassWrite(4 * channel + k) + i, sum + b * gains.allpassFeedback);
    sum = b - sum;
  }
  return sum;
}

// Both channels in one pass: with one store register per channel instead
// of two, the two channels' recurrences, each a chain of dependent
// multiplies and adds eight samples long, can run side by side, which the
// channel-at-a-time order of the four-lane form cannot. The width matrix
// takes the two sums as they come.
VORNI_AVX __attribute__((noinline, flatten)) void RunLines8(const RoomLineViews& lines, const RoomLineGains& g,
                                                            const float* left, const float* right,
                                                            float* wetLeft, float* wetRight,
                                                            uint32_t frameCount, bool audible,
                                                            float* combStore) noexcept {
  const CombGains8 gains{_mm256_set1_ps(g.damping), _mm256_set1_ps(g.dampComplement),
                          _mm256_set1_ps(g.feedback), _mm256_set1_ps(g.allpassFeedback)};
  const F32x8 gain = _mm256_set1_ps(g.input);
  const F32x8 direct = _mm256_set1_ps(g.direct);
  const F32x8 cross = _mm256_set1_ps(g.cross);
  F32x8 storeLeft = Load8(combStore);
  F32x8 storeRight = Load8(combStore + 8);
  for (uint32_t i = 0; i < frameCount; i += 8) {
    const F32x8 x = (Load8(left + i) + Load8(right + i)) * gain;
    const F32x8 xHalves[2] = {_mm256_permute2f128_ps(x, x, 0x00), _mm256_permute2f128_ps(x, x, 0x11)};
    const F32x8 sumLeft = ChannelStep8(lines, 0, i, xHalves, gains, storeLeft);
    const F32x8 sumRight = ChannelStep8(lines, 1, i, xHalves, gains, storeRight);
    if (audible) {
      Store8(wetLeft + i, sumLeft * direct + sumRight * cross);
      Store8(wetRight + i, sumRight * direct + sumLeft * cross);
    }
  }
  Store8(combStore, storeLeft);
  Store8(combStore + 8, storeRight);
}

// The band-limiting pair, the low-pass and then the high-pass of both
// channels, in one AVX register: lanes (left, right) of the low-pass on
// frame t, and of the high-pass on frame t - bandLag, which takes the
// low-pass output of that frame rounded to float, as between any two
// filters. In two-lane registers, one to a filter, every step's
// operations come twice; here once, for the same values. The lag keeps
// the rounding and the move across the register's halves off the
// recurrence: a frame's low-pass output is wanted bandLag steps later.
constexpr int32_t bandLag = 3;

struct BandLimitQuad {
  iir::SectionTaps<F64x4> taps;
  F64x4 d0, d1;
  F64x2 lagged[bandLag];  // the low-pass outputs, rounded, of frames t - bandLag .. t - 1

  VORNI_AVX BandLimitQuad(PrimIirState* const* lefts, PrimIirState* const* rights) noexcept {
    taps = iir::SectionTapsInHalves(lefts[0]->b, lefts[0]->a, lefts[1]->b, lefts[1]->a);
    d0 = iir::HalvesAt(lefts[0]->delay, rights[0]->delay, lefts[1]->delay, rights[1]->delay, 0);
    d1 = iir::HalvesAt(lefts[0]->delay, rights[0]->delay, lefts[1]->delay, rights[1]->delay, 1);
    for (F64x2& value : lagged) value = F64x2{0.0, 0.0};
  }

  VORNI_AVX void Save(PrimIirState* const* lefts, PrimIirState* const* rights) const noexcept {
    for (int32_t k = 0; k < 2; ++k) {
      const F64x4 d = k == 0 ? d0 : d1;
      lefts[0]->delay[k] = d[0];
      rights[0]->delay[k] = d[1];
      lefts[1]->delay[k] = d[2];
      rights[1]->delay[k] = d[3];
    }
  }

  // Step t of a block of len frames, in place on the wet signal: reads
  // frame t, writes frame t - bandLag. On an edge step a filter whose frame
  // lies outside the block keeps its delay line.
  template <bool edge>
  VORNI_AVX void Step(int32_t t, int32_t len, float* wetLeft, float* wetRight) noexcept {
    const bool lowLive = !edge || t < len;
    const bool highLive = !edge || t >= bandLag;
    const F64x2 x = lowLive ? iir::LoadPair(wetLeft, wetRight, t) : F64x2{0.0, 0.0};
    const F64x4 in = _mm256_insertf128_pd(_mm256_castpd128_pd256(x), lagged[0], 1);
    F64x4 e0 = d0, e1 = d1;
    const F64x4 y = iir::SectionStep(taps, in, e0, e1);
    if (edge) {
      const F64x4 live = iir::Halves(lowLive ? -1.0 : 0.0, highLive ? -1.0 : 0.0);
      d0 = _mm256_blendv_pd(d0, e0, live);
      d1 = _mm256_blendv_pd(d1, e1, live);
    } else {
      d0 = e0;
      d1 = e1;
    }
    const __m128 rounded = iir::NarrowToFloat(y);
    for (int32_t k = 0; k + 1 < bandLag; ++k) lagged[k] = lagged[k + 1];
    lagged[bandLag - 1] = _mm_cvtps_pd(rounded);
    if (highLive) {
      wetLeft[t - bandLag] = _mm_cvtss_f32(_mm_movehl_ps(rounded, rounded));
      wetRight[t - bandLag] = _mm_cvtss_f32(_mm_shuffle_ps(rounded, rounded, 3));
    }
  }
};

// The band limit over a block of len >= 1 frames of the wet signal, in
// place.
VORNI_AVX __attribute__((noinline, flatten)) void RunBandLimit(PrimIirState* const* lefts,
                                                               PrimIirState* const* rights, float* wetLeft,
                                                               float* wetRight, int32_t len) noexcept {
  BandLimitQuad band(lefts, rights);
  int32_t t = 0;
  for (; t < bandLag && t < len; ++t) band.Step<true>(t, len, wetLeft, wetRight);
  for (; t < len; ++t) band.Step<false>(t, len, wetLeft, wetRight);
  for (; t < len + bandLag; ++t) band.Step<true>(t, len, wetLeft, wetRight);
  band.Save(lefts, rights);
}
#endif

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
  if (SameBits(size, roomSize)) return;
  roomSize = size;
  // In double, rounded once: the feedback sets the decay of every comb and
  // is matched bit for bit.
  combFeedback = static_cast<float>(static_cast<double>(roomTuning::roomScale) * static_cast<double>(size) +
                                    static_cast<double>(roomTuning::roomOffset));
}

void RoomProcessor::SetWetLevel(float percent) noexcept {
  const auto factor = static_cast<float>(PercentToFactor(ClampPercent(percent)));
  if (SameBits(factor, wet.load(std::memory_order_relaxed))) return;
  wet.store(factor, std::memory_order_relaxed);
  UpdateWetMix();
}

float RoomProcessor::GetWetLevel() const noexcept {
  return static_cast<float>(static_cast<double>(wet.load(std::memory_order_relaxed)) * 100.0);
}

void RoomProcessor::SetWidth(float newWidth) noexcept {
  if (SameBits(newWidth, width)) return;
  width = newWidth;
  UpdateWetMix();
}

void RoomProcessor::SetDamping(float setting) noexcept {
  if (SameBits(setting, dampingSetting)) return;
  dampingSetting = setting;
  damping = static_cast<float>(roomTuning::dampingScale * static_cast<double>(setting));
  dampComplement = static_cast<float>(1.0 - static_cast<double>(damping));
}

void RoomProcessor::SetDryLevel(float percent) noexcept {
  dry = static_cast<float>(PercentToFactor(ClampPercent(percent)));
}

void RoomProcessor::SetHighpassFrequency(float frequencyHz) noexcept {
  if (SameBits(frequencyHz, highpassHz)) return;
  highpassHz = frequencyHz;
  LoadSection(highpass, DesignHighpass(static_cast<double>(frequencyHz),
                                       static_cast<double>(roomTuning::highpassQ),
                                       static_cast<double>(sampleRate)));
  NoteChainable();
}

void RoomProcessor::SetLowpassFrequency(float frequencyHz) noexcept {
  if (SameBits(frequencyHz, lowpassHz)) return;
  lowpassHz = frequencyHz;
  LoadSection(lowpass, DesignLowpass(static_cast<double>(frequencyHz),
                                     static_cast<double>(roomTuning::lowpassQ),
                                     static_cast<double>(sampleRate)));
  NoteChainable();
}

void RoomProcessor::NoteChainable() noexcept {
  chainable = true;
  for (Owned<IirFilter>* pair : {lowpass, highpass})
    if (pair[0] == nullptr || pair[1] == nullptr || !IirFilter::Chainable(*pair[0], *pair[1])) chainable = false;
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
  for (float& sample : combLines) sample = 0.0f;
  for (float& sample : allpassLines) sample = 0.0f;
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
  // unfiltered; such a block is better heard dry than half filtered. The
  // buffers only grow, so a block no longer than one they all took needs
  // no look at them.
  if (frameCount <= coveredFrames) return true;
  for (auto& filter : lowpass)
    if (!filter->Prepare(frameCount)) return false;
  for (auto& filter : highpass)
    if (!filter->Prepare(frameCount)) return false;
  coveredFrames = frameCount;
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
  // The eight-lane form where the CPU has AVX (see platform/Dispatch.h).
  const bool avx = AvxRuns();

  // Time-blocked: within a sub-block every line value read was written
  // before it, so each sample still meets the same operations in the same
  // order as in a sample-by-sample loop. The lines run whether or not the
  // reverberation is heard, so the tail keeps building and decaying
  // underneath a negligible wet level.
  for (uint32_t start = 0; start < frameCount;) {
    const uint32_t untilBoundary = laneBlockFrames - position % laneBlockFrames;
    const uint32_t n = frameCount - start < untilBoundary ? frameCount - start : untilBoundary;
    RunLines(left + start, right + start, wetLeft + start, wetRight + start, n, audible, avx);
    start += n;
  }

  if (audible && FiltersCover(frameCount)) {
    // Each filter reads a sample before writing it: they run in place. The
    // two channels' filters hold the same section, so each pair runs side by
    // side in vector lanes, and the high-pass takes each low-passed sample
    // in the same pass.
    IirFilter* const lefts[] = {lowpass[0].get(), highpass[0].get()};
    IirFilter* const rights[] = {lowpass[1].get(), highpass[1].get()};
#if defined(VORNI_AVX_CODE)
    PrimIirState* leftStates[2];
    PrimIirState* rightStates[2];
    if (avx && chainable && IirFilter::ReadyStates(lefts, rights, 2, frameCount, leftStates, rightStates))
      RunBandLimit(leftStates, rightStates, wetLeft, wetRight, static_cast<int32_t>(frameCount));
    else
#endif
    if (chainable && frameCount <= static_cast<uint32_t>(INT32_MAX))
      IirFilter::ProcessHeldChain(lefts, rights, 2, wetLeft, wetLeft, wetRight, wetRight, frameCount);
    else if (!IirFilter::ProcessChainPair(lefts, rights, 2, wetLeft, wetLeft, wetRight, wetRight, frameCount)) {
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
                             uint32_t frameCount, bool audible, [[maybe_unused]] bool avx) noexcept {
  static_assert(combCount == 8 && allpassCount == 4, "the combs run four or eight to a vector, the allpasses apart");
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
  static_assert(combStride == static_cast<int32_t>(combLineFloats) &&
                allpassStride == static_cast<int32_t>(allpassLineFloats));

  const uint32_t combAt = position;
  const uint32_t allpassAt = position % allpassRingFrames;
  RoomLineViews lines;
  for (int32_t line = 0; line < 2 * combCount; ++line)
    lines.combRead[line] = CombLine(line) + (combAt + combRingFrames - CombLength(line)) % combRingFrames;
  for (int32_t line = 0; line < 2 * allpassCount; ++line)
    lines.allpassRead[line] =
        AllpassLine(line) + (allpassAt + allpassRingFrames - AllpassLength(line)) % allpassRingFrames;
  lines.combWriteAt = CombLine(0) + combAt;
  lines.allpassWriteAt = AllpassLine(0) + allpassAt;
  const float* const* combRead = lines.combRead;
  const float* const* allpassRead = lines.allpassRead;

  uint32_t i = 0;
#if defined(VORNI_AVX_CODE)
  if (avx) {
    i = frameCount / 8 * 8;
    const RoomLineGains g{damping,   dampComplement, combFeedback, roomTuning::allpassFeedback,
                          inputGain, wetDirect,      wetCross};
    RunLines8(lines, g, left, right, wetLeft, wetRight, i, audible, combStore);
  } else
#endif
  {
    const CombGains gains{Splat(damping), Splat(dampComplement), Splat(combFeedback)};
    const F32x4 allpassFeedback = Splat(roomTuning::allpassFeedback);
    const F32x4 gain = Splat(inputGain);
    const F32x4 direct = Splat(wetDirect);
    const F32x4 cross = Splat(wetCross);
    F32x4 store[2 * combCount / 4];
    for (int32_t q = 0; q < 2 * combCount / 4; ++q) store[q] = Load4(combStore + 4 * q);

    // One channel at a time, so that its two stores and the gains stay in
    // registers; the width matrix then meets the two channels' sums.
    const uint32_t vectorFrames = frameCount / 4 * 4;
    alignas(16) float sums[2][laneBlockFrames];
    for (int32_t channel = 0; channel < 2; ++channel) {
      F32x4 storeLow = store[2 * channel];
      F32x4 storeHigh = store[2 * channel + 1];
      const float* const* readLow = combRead + 8 * channel;
      float* const writeLow = lines.CombWrite(8 * channel);
      for (uint32_t j = 0; j < vectorFrames; j += 4) {
        const F32x4 x = (Load4(left + j) + Load4(right + j)) * gain;
        F32x4 s = Splat(0.0f);
        CombStep4(readLow, writeLow, j, x, gains, storeLow, s);
        CombStep4(readLow + 4, writeLow + 4 * combStride, j, x, gains, storeHigh, s);
        for (int32_t k = 0; k < allpassCount; ++k) {
          const int32_t line = channel * allpassCount + k;
          const F32x4 b = Load4(allpassRead[line] + j);
          Store4(lines.AllpassWrite(line) + j, s + b * allpassFeedback);
          s = b - s;
        }
        Store4(sums[channel] + j, s);
      }
      store[2 * channel] = storeLow;
      store[2 * channel + 1] = storeHigh;
    }
    if (audible) {
      for (uint32_t j = 0; j < vectorFrames; j += 4) {
        const F32x4 sumLeft = Load4(sums[0] + j);
        const F32x4 sumRight = Load4(sums[1] + j);
        Store4(wetLeft + j, sumLeft * direct + sumRight * cross);
        Store4(wetRight + j, sumRight * direct + sumLeft * cross);
      }
    }
    for (int32_t q = 0; q < 2 * combCount / 4; ++q) Store4(combStore + 4 * q, store[q]);
    i = vectorFrames;
  }

  // The last frames of an uneven sub-block, one at a time.
  for (; i < frameCount; ++i) {
    const float x = (left[i] + right[i]) * inputGain;
    float sum[2];
    for (int32_t channel = 0; channel < 2; ++channel) {
      float s = 0.0f;
      for (int32_t k = 0; k < combCount; ++k) {
        const int32_t line = channel * combCount + k;
        const float y = combRead[line][i];
        combStore[line] = y * dampComplement + combStore[line] * damping;
        lines.CombWrite(line)[i] = x + combStore[line] * combFeedback;
        s = s + y;
      }
      for (int32_t k = 0; k < allpassCount; ++k) {
        const int32_t line = channel * allpassCount + k;
        const float b = allpassRead[line][i];
        lines.AllpassWrite(line)[i] = s + b * roomTuning::allpassFeedback;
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
      std::memcpy(CombLine(line) + combRingFrames + combAt, lines.CombWrite(line), frameCount * sizeof(float));
  if (allpassAt < laneBlockFrames)
    for (int32_t line = 0; line < 2 * allpassCount; ++line)
      std::memcpy(AllpassLine(line) + allpassRingFrames + allpassAt, lines.AllpassWrite(line),
                  frameCount * sizeof(float));
  position = (combAt + frameCount) % combRingFrames;
}

}  // namespace vorni
