// The tool's true-peak ceiling: a look-ahead peak limiter after the engine
// that keeps the output's true peak (the peak of the signal between its
// samples, read at four times the rate as a loudness meter reads it) at or
// below a ceiling, and leaves every sample that needs no gain reduction
// exactly as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TruePeakReader.h"

namespace vorni::cli {

/// The ceiling's timing, chosen by ear on the demo and on loud music at
/// 44.1 kHz: an attack as long as the look-ahead, short enough not to soften
/// transients audibly and long enough that the gain's own ramp adds no
/// audible distortion; a release slow enough not to pump on bass notes.
inline constexpr double ceilingAttackSeconds = 0.002;
inline constexpr double ceilingReleaseSeconds = 0.080;
/// The limiter aims this far below the ceiling, for what its own reading of
/// the true peak and the gain's ramp between samples may miss.
inline constexpr double ceilingMarginDb = 0.2;

/// Limits interleaved float frames to a true-peak ceiling. One gain for all
/// channels, so the image does not shift. Output is delayed by DelayFrames()
/// and taken back out as the engine's is (Process drops the first frames,
/// Flush returns the last), so it lines up with the input. Sample by sample,
/// so any split into blocks gives the same output.
///
/// The gain: each frame's required gain is ceiling / (its true peak) where
/// that is above the ceiling; a running minimum over the next attack's
/// frames and the interpolator's reach either side, a release that only lets the gain rise slowly, then a moving
/// average over one attack. Every frame the average spans is at or below the
/// required gain of the frame it ends on, so the gain applied never exceeds
/// what any frame needs; and where the whole window is at 1 the frame comes
/// out bit for bit.
class TruePeakCeiling {
 public:
  /// How frames that need no reduction are passed: unityRuns passes a run
  /// of them at once while the gain rests at 1; everyFrame takes each
  /// through the whole gain computer. The output is the same; everyFrame is
  /// there for tests to hold the other against.
  enum class Path { unityRuns, everyFrame };
  TruePeakCeiling(double ceilingDbtp, std::uint32_t sampleRate, std::uint32_t channelCount,
                  Path path = Path::unityRuns);

  /// Limits frameCount frames in place; returns how many frames at the start
  /// of data are output (fewer than went in while the delay is taken out).
  std::size_t Process(float* data, std::size_t frameCount);

  /// The last DelayFrames() frames, written into data; returns their count.
  std::size_t Flush(std::vector<float>& data);

  [[nodiscard]] std::size_t DelayFrames() const { return delayFrames; }
  /// Frames whose gain was below 1.
  [[nodiscard]] std::uint64_t ReducedFrames() const { return reducedFrames; }

 private:
  /// Frames whose required gains are read in one pass.
  static constexpr std::size_t chunkFrames = 1024;
  std::size_t ProcessChunk(float* data, std::size_t frameCount);
  void RequiredGains(const float* data, std::size_t frameCount);
  double RunningMinimum(std::size_t index, double gain);
  [[nodiscard]] bool AtUnity() const;
  /// Passes chunk frames first ... end - 1, all of required gain 1, with the
  /// gain at unity; returns the output count after them.
  std::size_t PassUnityRun(float* data, std::size_t first, std::size_t end, std::size_t produced);
  float* Frame(std::size_t index) { return &history[(index % historyFrames) * channels]; }
  const float* Frame(std::size_t index) const { return &history[(index % historyFrames) * channels]; }

  // Parameters and what follows from them.
  double target;  // linear, below the ceiling by the margin
  std::size_t channels;
  std::size_t attackFrames;
  std::size_t delayFrames;
  double releaseStep;
  std::size_t historyFrames;  // the delay and a chunk

  // State.
  std::vector<float> history;   // the last historyFrames input frames
  std::size_t framesIn = 0;     // frames seen, counting the lead-in
  // The interpolators' input: per channel, the last truePeakTapCount - 1
  // samples (the lead-in's silence at first), then a chunk's; and each
  // frame's required gain, read from them a chunk at a time.
  std::vector<double> lines;
  std::vector<double> required;
  // The running minimum's candidates (frame index and required gain), in a
  // ring: each later and smaller than the one before, so the first is the
  // minimum of the window.
  std::vector<std::pair<std::size_t, double>> candidates;
  std::size_t candidatesFirst = 0, candidatesCount = 0;
  std::size_t minimumFrames;
  std::vector<double> released;      // the last attackFrames released gains
  std::size_t releasedBelowOne = 0;
  double releasedSum;
  double lastReleased = 1.0;
  std::size_t framesToDrop;
  std::uint64_t reducedFrames = 0;
  bool unityRuns;
};

}  // namespace vorni::cli
