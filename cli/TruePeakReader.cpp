// The meters' true-peak reading, through the kernel the ceiling reads with.
#include "TruePeakReader.h"

namespace vorni::cli {

TruePeakMeter::TruePeakMeter(std::uint32_t channelCount, bool readBetween)
    : channels(channelCount),
      between(readBetween),
      lines(channelCount * (kept + chunkFrames), 0.0),
      peaks(chunkFrames) {}

void TruePeakMeter::Add(const double* interleaved, std::size_t frameCount) {
  for (std::size_t done = 0; done < frameCount; done += chunkFrames) {
    AddChunk(interleaved + done * channels, std::min(chunkFrames, frameCount - done));
  }
}

void TruePeakMeter::AddChunk(const double* interleaved, std::size_t frameCount) {
  const std::size_t stride = kept + chunkFrames;
  std::fill(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(frameCount), 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    double* line = &lines[c * stride];
    for (std::size_t i = 0; i < frameCount; ++i) {
      const double x = interleaved[i * channels + c];
      line[kept + i] = x;
      samplePeak = std::max(samplePeak, std::fabs(x));
    }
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
