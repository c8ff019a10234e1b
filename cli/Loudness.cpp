#include "Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vorni::cli {

LoudnessMeter::LoudnessMeter(std::uint32_t channels, std::uint32_t sampleRate) : channelCount(channels) {
  state = ebur128_init(channels, sampleRate,
                       EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
  if (!state) throw std::runtime_error("cannot set up loudness measurement");
}

LoudnessMeter::~LoudnessMeter() { ebur128_destroy(&state); }

void LoudnessMeter::Add(const std::uint8_t* data, PcmLayout layout, std::size_t frameCount) {
  const std::size_t samples = frameCount * channelCount;
  if (samples > scratchSize) {
    scratch = std::make_unique<double[]>(samples);
    scratchSize = samples;
  }
  SamplesToDouble(data, layout, scratch.get(), samples);
  ebur128_add_frames_double(state, scratch.get(), frameCount);
}

LoudnessFigures LoudnessMeter::Result() const {
  LoudnessFigures f;
  auto toDb = [](double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
  };
  if (ebur128_loudness_global(state, &f.integratedLufs) != EBUR128_SUCCESS) f.integratedLufs = -HUGE_VAL;
  if (ebur128_loudness_range(state, &f.rangeLu) != EBUR128_SUCCESS) f.rangeLu = 0.0;
  double samplePeak = 0.0;
  double truePeak = 0.0;
  for (unsigned c = 0; c < channelCount; ++c) {
    double v = 0.0;
    if (ebur128_sample_peak(state, c, &v) == EBUR128_SUCCESS) samplePeak = std::max(samplePeak, v);
    if (ebur128_true_peak(state, c, &v) == EBUR128_SUCCESS) truePeak = std::max(truePeak, v);
  }
  f.samplePeakDbfs = toDb(samplePeak);
  f.truePeakDbtp = toDb(truePeak);
  return f;
}

}  // namespace vorni::cli
