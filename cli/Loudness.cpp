// Loudness figures and peaks, by the tool's own meters.
#include "Loudness.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vorni::cli {

namespace {

template <typename Sample>
const Sample* As(const std::uint8_t* data) {
  return reinterpret_cast<const Sample*>(data);
}

// From this rate on the true peak is read by the sharp reader: the short
// one, flat only to 0.3 of the rate, reads broadband content there lower
// than a meter oversampling less (by 1 dB on white noise at 96 kHz).
constexpr std::uint32_t sharpPeakRateHz = 96000;

}  // namespace

LoudnessMeter::LoudnessMeter(std::uint32_t channels, std::uint32_t sampleRate, Scope measured)
    : channelCount(channels), scope(measured) {
  if (channels == 0 || sampleRate < KWeightedMeter::minimumRateHz) return;
  loudness.emplace(channels, sampleRate, scope == Scope::all);
  if (scope == Scope::all) {
    peaks.emplace(channels, sampleRate >= sharpPeakRateHz);
  } else {
    widened.resize(chunkFrames * channels);
  }
}

LoudnessMeter::~LoudnessMeter() = default;

template <typename Sample>
void LoudnessMeter::Widen(const Sample* interleaved, double scale, double* out, std::size_t sampleCount) {
  for (std::size_t i = 0; i < sampleCount; ++i) out[i] = static_cast<double>(interleaved[i]) * scale;
}

void LoudnessMeter::Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount) {
  if (!loudness) return;
  const std::size_t frameBytes = channelCount * layout.BytesPerSample();
  for (std::size_t done = 0; done < frameCount; done += chunkFrames) {
    const std::size_t n = std::min(chunkFrames, frameCount - done);
    const std::uint8_t* at = data + done * frameBytes;
    // Widened once, where the true-peak meter reads them.
    double* out = peaks ? peaks->NextChunk() : widened.data();
    // The common layouts are read in place: little-endian 16-bit integers
    // and floats scale exactly as SamplesToDouble scales them.
    if (std::endian::native == std::endian::little && layout == SampleLayout{false, 16}) {
      Widen(As<std::int16_t>(at), 1.0 / 32768.0, out, n * channelCount);
    } else if (std::endian::native == std::endian::little && layout == SampleLayout{true, 32}) {
      Widen(As<float>(at), 1.0, out, n * channelCount);
    } else {
      SamplesToDouble(at, layout, out, n * channelCount);
    }
    loudness->Add(out, n);
    if (peaks) peaks->MeasureChunk(n);
  }
}

LoudnessFigures LoudnessMeter::Result() const {
  LoudnessFigures f;
  if (!loudness) {
    f.measurable = false;
    return f;
  }
  auto toDb = [](double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
  };
  f.integratedLufs = loudness->IntegratedLufs();
  if (scope == Scope::integrated) return f;
  f.rangeLu = loudness->RangeLu();
  f.samplePeakDbfs = toDb(peaks->SamplePeak());
  f.truePeakDbtp = toDb(peaks->TruePeak());
  return f;
}

}  // namespace vorni::cli
