#include "dsp/effects/Equalizer.h"

#include <utility>

#include "platform/Maths.h"
#include "platform/Module.h"

namespace vorni {

namespace {

// Octave-spaced centres; one Q for all bands, stored as the float nearest
// 0.8 and widened when the section is computed.
constexpr float centresHz[Equalizer::bandCount] = {30.0f,   60.0f,   120.0f,  250.0f,  500.0f,
                                                   1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};
constexpr float bandQ = 0.8f;

}  // namespace

void ComputePeakingCoefficients(double (&out)[6], uint32_t rate, double f0, double gain,
                                double q) noexcept {
  const double rateHz = static_cast<double>(rate);
  // Too close to Nyquist for a peak to make sense: pass the band through.
  if (rateHz * 0.5 - 10.0 < f0) {
    out[0] = 1.0;
    out[1] = 0.0;
    out[2] = 0.0;
    out[3] = 1.0;
    out[4] = 0.0;
    out[5] = 0.0;
    return;
  }
  const double a = Pow(10.0, gain * 0.025);
  // 2π enters as the float nearest 2π, widened: the golden output depends on
  // that rounding.
  const double omega0 = static_cast<double>(static_cast<float>(twoPi)) * f0 / rateHz;
  const double alpha = Sin(omega0) / (2.0 * q);
  const double cosOmega0 = Cos(omega0);
  const double b0 = 1.0 + alpha * a;
  const double b1 = -2.0 * cosOmega0;
  const double b2 = 1.0 - alpha * a;
  const double a0 = 1.0 + alpha / a;
  const double a1 = -2.0 * cosOmega0;
  const double a2 = 1.0 - alpha / a;
  out[0] = b0 / a0;
  out[1] = b1 / a0;
  out[2] = b2 / a0;
  out[3] = 1.0;
  out[4] = a1 / a0;
  out[5] = a2 / a0;
}

// The filters start empty; every band then gets its section from a zero
// memory. A filter that cannot be made or loaded leaves IsReady false.
Equalizer::Equalizer() noexcept {
  for (uint32_t band = 0; band < bandCount; ++band) {
    bands[band].centreHz = centresHz[band];
    bands[band].q = bandQ;
  }
  ready = true;
  for (auto& channel : filters)
    for (Owned<IirFilter>& filter : channel) {
      filter = MakeOwned<IirFilter>();
      if (filter == nullptr) ready = false;
    }
  sampleRate = 44100;
  for (uint32_t band = 0; band < bandCount; ++band) UpdateBand(band, false);
}

bool Equalizer::LoadBand(uint32_t band, bool keepState) noexcept {
  bool loaded = true;
  for (auto& channel : filters) {
    IirFilter* filter = channel[band].get();
    if (filter == nullptr || !filter->SetTaps(bands[band].coefficients, 2, keepState)) loaded = false;
  }
  return loaded;
}

void Equalizer::UpdateBand(uint32_t band, bool keepState) noexcept {
  Band& b = bands[band];
  ComputePeakingCoefficients(b.coefficients, sampleRate, static_cast<double>(b.centreHz),
                             static_cast<double>(b.gainDb.load(std::memory_order_relaxed)),
                             static_cast<double>(b.q));
  if (LoadBand(band, keepState)) return;
  // A refused load leaves that filter on its previous section. The memory
  // must still restart where the caller asked for it; the section then no
  // longer matches the record, which IsReady reports.
  ready = false;
  if (!keepState)
    for (auto& channel : filters)
      if (channel[band] != nullptr) channel[band]->Reset();
}

void Equalizer::SetGain(float gainDb, uint32_t band) noexcept {
  if (band >= bandCount || !IsFinite(static_cast<double>(gainDb))) return;
  Band& b = bands[band];
  const float previousGain = b.gainDb.load(std::memory_order_relaxed);
  if (!(gainDb != previousGain)) return;

  double trial[6];
  ComputePeakingCoefficients(trial, sampleRate, static_cast<double>(b.centreHz),
                             static_cast<double>(gainDb), static_cast<double>(b.q));
  for (const double c : trial)
    if (!IsFinite(c)) return;

  double previous[6];
  for (int32_t i = 0; i < 6; ++i) {
    previous[i] = b.coefficients[i];
    b.coefficients[i] = trial[i];
  }
  b.gainDb.store(gainDb, std::memory_order_relaxed);
  if (LoadBand(band, true)) return;

  // Memory refused on one channel: put the band back as it was, so that
  // both channels keep running the same section.
  for (int32_t i = 0; i < 6; ++i) b.coefficients[i] = previous[i];
  b.gainDb.store(previousGain, std::memory_order_relaxed);
  if (!LoadBand(band, true)) ready = false;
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
  for (uint32_t band = 0; band < bandCount; ++band) UpdateBand(band, false);
}

bool Equalizer::Prepare(uint32_t maxFrames) noexcept {
  bool prepared = true;
  for (auto& channel : filters)
    for (Owned<IirFilter>& filter : channel)
      if (filter != nullptr && !filter->Prepare(maxFrames)) prepared = false;
  return prepared;
}

bool Equalizer::Process(float* first, uint32_t length, float* second, uint32_t channel) noexcept {
  if (channel > 1) return false;
  float* current = first;
  float* other = second;
  bool result = false;
  for (uint32_t band = 0; band < bandCount; ++band) {
    if (bands[band].gainDb.load(std::memory_order_relaxed) == 0.0f) continue;
    // A filter missing, unloaded or without room for the block (memory
    // refused) would leave its output array unwritten; pass it over.
    IirFilter* filter = filters[channel][band].get();
    if (filter == nullptr || !filter->IsReady() || !filter->Prepare(length)) continue;
    filter->Process(length, current, other);
    float* swapped = current;
    current = other;
    other = swapped;
    result = !result;
  }
  return result;
}

bool Equalizer::ProcessStereo(float* left, float* right, uint32_t length, float* scratchLeft,
                              float* scratchRight) noexcept {
  // Run the bands in pairs only when both channels would run every active
  // band; otherwise their ping-pong could differ, and each goes on its own.
  for (uint32_t band = 0; band < bandCount; ++band) {
    if (bands[band].gainDb.load(std::memory_order_relaxed) == 0.0f) continue;
    for (const auto& channel : filters) {
      IirFilter* filter = channel[band].get();
      if (filter == nullptr || !filter->IsReady() || !filter->Prepare(length)) {
        const bool result = Process(left, length, scratchLeft, 0);
        (void)Process(right, length, scratchRight, 1);
        return result;
      }
    }
  }
  float* currentLeft = left;
  float* otherLeft = scratchLeft;
  float* currentRight = right;
  float* otherRight = scratchRight;
  bool result = false;
  for (uint32_t band = 0; band < bandCount; ++band) {
    if (bands[band].gainDb.load(std::memory_order_relaxed) == 0.0f) continue;
    IirFilter::ProcessPair(*filters[0][band], *filters[1][band], length, currentLeft, otherLeft,
                           currentRight, otherRight);
    std::swap(currentLeft, otherLeft);
    std::swap(currentRight, otherRight);
    result = !result;
  }
  return result;
}

}  // namespace vorni
