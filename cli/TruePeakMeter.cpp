// The meters' true-peak reading, through the kernel the output ceiling reads with.
#include "TruePeakMeter.h"

#include <bit>

namespace vorni::cli {

using namespace ceiling;

TruePeakMeter::TruePeakMeter(std::uint32_t channelCount, bool readBetween)
    : channels(channelCount),
      between(readBetween),
      lines(channelCount * (kept + chunkFrames), 0.0),
      peaks(chunkFrames) {}

void TruePeakMeter::Add(const std::uint8_t* interleaved, SampleLayout layout, std::size_t frameCount) {
  const std::size_t frameBytes = channels * layout.BytesPerSample();
  for (std::size_t done = 0; done < frameCount; done += chunkFrames) {
    const std::size_t n = std::min(chunkFrames, frameCount - done);
    const std::uint8_t* at = interleaved + done * frameBytes;
    // The common layouts are read in place: little-endian 16-bit integers
    // and floats scale exactly as SamplesToDouble scales them.
    if constexpr (std::endian::native == std::endian::little) {
      if (layout == SampleLayout{false, 16}) {
        AddChunk(reinterpret_cast<const std::int16_t*>(at), 1.0 / 32768.0, n);
        continue;
      }
      if (layout == SampleLayout{true, 32}) {
        AddChunk(reinterpret_cast<const float*>(at), 1.0, n);
        continue;
      }
    }
    widened.resize(n * channels);
    SamplesToDouble(at, layout, widened.data(), n * channels);
    AddChunk(widened.data(), 1.0, n);
  }
}

template <typename Sample>
void TruePeakMeter::AddChunk(const Sample* interleaved, double scale, std::size_t frameCount) {
  const std::size_t stride = kept + chunkFrames;
  for (std::size_t c = 0; c < channels; ++c) {
    double* line = &lines[c * stride + kept];
    for (std::size_t i = 0; i < frameCount; ++i) line[i] = static_cast<double>(interleaved[i * channels + c]) * scale;
  }
  Measure(frameCount);
}

void TruePeakMeter::Measure(std::size_t frameCount) {
  const std::size_t stride = kept + chunkFrames;
  std::fill(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(frameCount), 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    double* line = &lines[c * stride];
    // The largest magnitude is the same in any order (a NaN, never larger,
    // is passed over either way), so it is taken in lanes.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    __m128d most = _mm_set1_pd(samplePeak);
    for (; i + 2 <= frameCount; i += 2) most = _mm_max_pd(_mm_and_pd(_mm_loadu_pd(line + kept + i), magnitude), most);
    double lanes[2];
    _mm_storeu_pd(lanes, most);
    samplePeak = std::max(lanes[0], lanes[1]);
#endif
    for (; i < frameCount; ++i) samplePeak = std::max(samplePeak, std::fabs(line[kept + i]));
    // The lead-in before the first sample is silence, as a meter's
    // oversampler starts.
    if (between) ReadBetween(line, frameCount);
    std::memmove(line, line + frameCount, kept * sizeof(double));
  }
  if (between) {
    for (std::size_t i = 0; i < frameCount; ++i) betweenPeak = std::max(betweenPeak, peaks[i]);
  }
}

void TruePeakMeter::ReadBetween(const double* line, std::size_t frameCount) {
  // Points that cannot read above the peak so far cannot change it.
  constexpr double bound = ReadingBound(shortPeakPhases);
  for (std::size_t g = 0; g < frameCount; g += readingGroupFrames) {
    const std::size_t n = std::min(readingGroupFrames, frameCount - g);
    if (Loudest(line + g, n + kept) * bound <= betweenPeak) continue;
    RaisePhasePeaks(shortPeakPhases, shortPeakNearBound, line + g, n, &peaks[g], betweenPeak);
  }
}

}  // namespace vorni::cli
