// The output ceiling as the file tool needs it: output that lines up with
// the input sample for sample and keeps its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <vorni/vorni_ceiling.h>

namespace vorni::cli {

/// Runs float frames through an output ceiling and takes its delay back
/// out: the first LatencyFrames() frames it returns are dropped, and Flush
/// feeds as many frames of silence after the input so that its end comes
/// out.
class AlignedCeiling {
 public:
  AlignedCeiling(double ceilingDbtp, std::uint32_t sampleRate, std::uint32_t channelCount);
  ~AlignedCeiling();
  AlignedCeiling(const AlignedCeiling&) = delete;
  AlignedCeiling& operator=(const AlignedCeiling&) = delete;

  /// Limits frameCount frames in place; returns how many frames at the start
  /// of data are output (fewer than went in while the delay is taken out).
  std::size_t Process(float* data, std::size_t frameCount);

  /// The last DelayFrames() frames, written into data; returns their count.
  std::size_t Flush(std::vector<float>& data);

  [[nodiscard]] std::size_t DelayFrames() const { return delayFrames; }
  /// Frames whose gain was below 1.
  [[nodiscard]] std::uint64_t ReducedFrames() const { return VORNI_CeilingReducedFrames(handle); }

 private:
  VORNI_Ceiling handle;
  std::size_t channels;
  std::size_t delayFrames;
  std::size_t framesToDrop;
};

}  // namespace vorni::cli
