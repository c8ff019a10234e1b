// What the LV2 and the LADSPA plug-in share: one engine and the output
// ceiling behind the plug-in ports, fed in fixed chunks so that the host's
// audio thread never makes either allocate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <vorni/vorni.h>
#include <vorni/vorni_ceiling.h>

#include "Ports.h"

namespace vorni::plugins {

/// One plug-in instance. Ports are addressed by their index in the LV2
/// table (Ports.h). Create and the destructor allocate and free; Activate
/// and Run allocate nothing, take no lock but the engine's, and never throw.
class Effect {
 public:
  /// Chunk used when the host does not say how long its blocks are.
  static constexpr std::uint32_t defaultChunkFrames = 1024;
  /// Longest chunk: a host that announces longer blocks gets them processed
  /// in several chunks rather than a larger buffer.
  static constexpr std::uint32_t maxChunkFrames = 8192;
  /// Length of the bypass crossfade, so that toggling it does not click.
  static constexpr std::uint32_t bypassFadeFrames = 256;

  /// A new instance at sampleRateHz whose buffers have grown for chunks of
  /// chunkFrames (clamped to 1..maxChunkFrames); null if memory could not
  /// be obtained. Not real-time safe.
  [[nodiscard]] static std::unique_ptr<Effect> Create(double sampleRateHz, std::uint32_t chunkFrames) noexcept;

  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;
  ~Effect();

  void ConnectPort(std::uint32_t portIndex, float* data) noexcept;

  /// Starts a new stream: clears the engine's state and the bypass delay.
  void Activate() noexcept;

  /// Processes frameCount frames from the input ports to the output ports
  /// (which may be the same buffers), after applying the control values
  /// that changed since the last call.
  void Run(std::uint32_t frameCount) noexcept;

  [[nodiscard]] std::uint32_t ChunkFrames() const noexcept { return chunkFrames; }

 private:
  Effect() noexcept = default;

  [[nodiscard]] bool WarmUp() noexcept;
  void ApplyControls() noexcept;
  void RunChunk(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                std::uint32_t frameCount, std::uint32_t delayFrames, float targetWet) noexcept;

  VORNI_Handle engine = nullptr;
  // The engine's output goes through it, on by default; bypassed, the
  // plug-in passes the input delayed by the engine's and its latency.
  VORNI_Ceiling ceiling = nullptr;
  std::uint32_t ceilingLatency = 0;
  std::uint32_t sampleRateHz = 0;
  std::uint32_t chunkFrames = 0;

  std::array<float*, ports.size()> portData{};
  // The control values last handed to the engine; NaN until the first run,
  // so that it hands over every one. Then the ceiling's two ports.
  std::array<float, controlCount + bandCount> applied{};
  float appliedCeiling = defaultCeilingDbtp;
  bool ceilingOn = true;

  // Interleaved engine buffer and the input delayed by the engine's
  // latency, each chunkFrames stereo frames.
  std::unique_ptr<float[]> wet;
  std::unique_ptr<float[]> dry;
  // The last ringFrames input frames (the engine's and the ceiling's
  // latency), interleaved, as a ring.
  std::unique_ptr<float[]> delayRing;
  std::uint32_t ringFrames = 0;
  std::uint32_t ringWrite = 0;

  // 1 plays the engine's output, 0 the delayed input; moves towards the
  // bypass port's value by 1/bypassFadeFrames a frame.
  float wetGain = 1.0f;
  bool streamStarted = false;
  // Whether the engine has processed audio since it was fresh or reset.
  bool engineRan = false;
};

}  // namespace vorni::plugins
