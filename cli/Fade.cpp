// The fades' ramps.
#include "Fade.h"

#include <algorithm>

namespace vorni::cli {

// Without a total the fade-out is dropped: total would be 0, left 0 for every frame, and the whole
// stream silenced.
Fade::Fade(std::uint64_t inFrames, std::uint64_t outFrames, std::optional<std::uint64_t> totalFrames,
           std::uint32_t channels)
    : fadeIn(inFrames), fadeOut(totalFrames ? outFrames : 0), total(totalFrames.value_or(0)), channelCount(channels) {}

void Fade::Apply(float* frames, std::size_t frameCount) {
  for (std::size_t i = 0; i < frameCount; ++i, ++position) {
    double gain = 1.0;
    if (position < fadeIn) gain = static_cast<double>(position) / static_cast<double>(fadeIn);
    // With total 10 and fadeOut 4, frame 6 has 3 left (gain 0.75) and frame 9 has 0 (silence);
    // frames past total stay silent.
    const std::uint64_t left = position < total ? total - 1 - position : 0;
    if (fadeOut > 0 && left < fadeOut) gain *= static_cast<double>(left) / static_cast<double>(fadeOut);
    if (gain == 1.0) continue;
    const auto g = static_cast<float>(gain);
    float* frame = frames + i * channelCount;
    for (std::uint32_t c = 0; c < channelCount; ++c) frame[c] *= g;
  }
}

}  // namespace vorni::cli
