// Changing the rate (--rate): libsoxr on interleaved float frames, one
// thread, so that the bytes are the same however the stream is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

namespace vorni::cli {

class Resampler {
 public:
  /// Throws AudioError if libsoxr refuses the rates.
  Resampler(std::uint32_t inputRate, std::uint32_t outputRate, std::uint32_t channels);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  /// Takes frameCount frames; out holds the frames ready at the new rate
  /// (returned), which may be fewer or more.
  std::size_t Process(const float* frames, std::size_t frameCount, std::vector<float>& out);
  /// The frames still held, at the end of the stream.
  std::size_t Flush(std::vector<float>& out);

 private:
  std::size_t Run(const float* frames, std::size_t frameCount, std::vector<float>& out);
  soxr* state = nullptr;
  double ratio;
  std::uint32_t channelCount;
};

}  // namespace vorni::cli
