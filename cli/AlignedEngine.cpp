// Taking the engine's delay back out of a file's output.
#include "AlignedEngine.h"

#include <algorithm>
#include <cstring>

namespace vorni::cli {

std::uint8_t SilenceByte(SampleLayout layout) { return (!layout.isFloat && layout.bits == 8) ? 0x80u : 0x00u; }

AlignedEngine::AlignedEngine(VORNI_Handle engine, std::uint32_t sampleRate, std::uint32_t channelCount,
                             SampleLayout layout)
    : handle(engine),
      rate(sampleRate),
      channels(channelCount),
      sampleLayout(layout),
      delayFrames(VORNI_LatencyFrames(engine)),
      framesToDrop(delayFrames) {
  // A fresh engine's envelopes start closed and fade the first moments in,
  // which a plug-in joining a stream wants and a file's first note does not:
  // tuned to the file's rate first (a null buffer only sets the rate), the
  // engine is reset, which opens them.
  VORNI_Process(handle, nullptr, 0, rate, channels, layout.EngineSampleFormat(), layout.bits);
  VORNI_Reset(handle);
  // The extra channels start delayed by delayFrames frames of silence, as
  // the engine's own output starts with its delay line's silence.
  if (channels > 2) ring.assign(static_cast<std::size_t>(delayFrames) * (channels - 2) * layout.BytesPerSample(), SilenceByte(layout));
}

void AlignedEngine::DelayExtraChannels(std::uint8_t* data, std::size_t frameCount) {
  if (ring.empty()) return;
  const std::size_t bytes = sampleLayout.BytesPerSample();
  const std::size_t frameBytes = channels * bytes;
  const std::size_t extraBytes = (channels - 2) * bytes;
  for (std::size_t i = 0; i < frameCount; ++i) {
    std::uint8_t* extra = data + i * frameBytes + 2 * bytes;
    std::swap_ranges(extra, extra + extraBytes, ring.begin() + static_cast<std::ptrdiff_t>(ringStart * extraBytes));
    ringStart = ringStart + 1 == delayFrames ? 0 : ringStart + 1;
  }
}

std::size_t AlignedEngine::Process(std::uint8_t* data, std::size_t frameCount) {
  DelayExtraChannels(data, frameCount);
  const std::size_t frameBytes = channels * sampleLayout.BytesPerSample();
  VORNI_Process(handle, data, static_cast<std::uint32_t>(frameCount * frameBytes), rate, channels,
                sampleLayout.EngineSampleFormat(), sampleLayout.bits);
  const std::size_t drop = std::min(framesToDrop, frameCount);
  framesToDrop -= drop;
  if (drop > 0) std::memmove(data, data + drop * frameBytes, (frameCount - drop) * frameBytes);
  return frameCount - drop;
}

std::size_t AlignedEngine::Flush(std::vector<std::uint8_t>& data) {
  const std::size_t frameBytes = channels * sampleLayout.BytesPerSample();
  data.assign(static_cast<std::size_t>(delayFrames) * frameBytes, SilenceByte(sampleLayout));
  if (delayFrames == 0) return 0;
  return Process(data.data(), delayFrames);
}

}  // namespace vorni::cli
