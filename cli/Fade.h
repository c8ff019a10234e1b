// Fades in and out (--fade-in, --fade-out): a linear ramp of gain over the
// first and the last frames of what is written, before the ceiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorni::cli {

class Fade {
 public:
  /// inFrames, outFrames: the ramps' lengths (0: none); totalFrames: the
  /// stream's length, needed for a fade-out.
  Fade(std::uint64_t inFrames, std::uint64_t outFrames, std::optional<std::uint64_t> totalFrames,
       std::uint32_t channels);

  /// Scales the next frameCount frames in place: frame n of the stream by
  /// min(1, n / inFrames) and by min(1, (total - 1 - n) / outFrames), each
  /// worked out in double and applied as one float product.
  void Apply(float* frames, std::size_t frameCount);

 private:
  std::uint64_t fadeIn, fadeOut, total, position = 0;
  std::uint32_t channelCount;
};

}  // namespace vorni::cli
