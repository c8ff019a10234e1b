// The output ceiling with its delay taken back out.
#include "AlignedCeiling.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vorni::cli {

AlignedCeiling::AlignedCeiling(double ceilingDbtp, std::uint32_t sampleRate, std::uint32_t channelCount)
    : handle(VORNI_CeilingCreate(sampleRate, channelCount, static_cast<float>(ceilingDbtp))),
      channels(channelCount) {
  if (handle == nullptr) throw std::bad_alloc();
  delayFrames = VORNI_CeilingLatencyFrames(handle);
  framesToDrop = delayFrames;
}

AlignedCeiling::~AlignedCeiling() { VORNI_CeilingDestroy(handle); }

std::size_t AlignedCeiling::Process(float* data, std::size_t frameCount) {
  // The C interface takes 32-bit counts: a larger buffer goes in pieces,
  // which give the same bytes.
  constexpr std::size_t most = std::size_t{1} << 30;
  for (std::size_t done = 0; done < frameCount; done += most) {
    VORNI_CeilingProcess(handle, data + done * channels, static_cast<std::uint32_t>(std::min(most, frameCount - done)));
  }
  const std::size_t dropped = std::min(framesToDrop, frameCount);
  framesToDrop -= dropped;
  if (dropped > 0 && dropped < frameCount) {
    std::memmove(data, data + dropped * channels, (frameCount - dropped) * channels * sizeof(float));
  }
  return frameCount - dropped;
}

std::size_t AlignedCeiling::Flush(std::vector<float>& data) {
  data.assign(delayFrames * channels, 0.0f);
  return Process(data.data(), delayFrames);
}

}  // namespace vorni::cli
