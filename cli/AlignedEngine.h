// The engine as a file tool needs it: output that lines up with the input
// sample for sample and keeps its length, although the engine delays what
// it processes by its limiter's look-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <vorni/vorni.h>

#include "Pcm.h"

namespace vorni::cli {

/// Runs buffers through an engine and takes its delay back out: the first
/// delay frames the engine returns are dropped, Flush feeds as many frames
/// of silence after the input so that its end comes out, and the channels
/// beyond the stereo pair, which the engine passes through undelayed, are
/// delayed by the same amount so that every channel stays aligned.
class AlignedEngine {
 public:
  /// The delay is the engine's at its controls now (VORNI_LatencyFrames):
  /// set them before.
  AlignedEngine(VORNI_Handle engine, std::uint32_t sampleRate, std::uint32_t channelCount, SampleLayout layout);

  /// Processes frameCount frames of data in place. Returns how many frames
  /// at the start of data are output; on the first calls, while the delay
  /// is being taken out, fewer than went in (they are moved to the start).
  std::size_t Process(std::uint8_t* data, std::size_t frameCount);

  /// The last delay frames of the output, after the input's end; data must
  /// hold that many frames. Returns the frames written.
  std::size_t Flush(std::vector<std::uint8_t>& data);

  [[nodiscard]] std::uint32_t DelayFrames() const { return delayFrames; }

 private:
  void DelayExtraChannels(std::uint8_t* data, std::size_t frameCount);

  VORNI_Handle handle;
  std::uint32_t rate;
  std::uint32_t channels;
  SampleLayout sampleLayout;
  std::uint32_t delayFrames;
  std::size_t framesToDrop;
  // Channels 2 and up of the last delayFrames frames, oldest first at
  // ringStart.
  std::vector<std::uint8_t> ring;
  std::size_t ringStart = 0;
};

/// Bytes of one sample of silence in layout (8-bit is unsigned, offset 128).
std::uint8_t SilenceByte(SampleLayout layout);

}  // namespace vorni::cli
