// The output ceiling: a look-ahead peak limiter that keeps the true peak of
// what it lets out (the peak of the signal between its samples, read at four
// times the rate as a loudness meter reads it) at or below a ceiling, and
// leaves every frame that needs no gain reduction exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorni::ceiling {

/// The ceiling's timing, chosen by ear on the demo and on loud music at
/// 44.1 kHz: an attack as long as the look-ahead, short enough not to soften
/// transients audibly and long enough that the gain's own ramp adds no
/// audible distortion; a release slow enough not to pump on bass notes.
/// The attack is round(rate / attackDivisor) frames, half up, at least one.
inline constexpr std::uint32_t attackDivisor = 500;  // 2 ms
inline constexpr double releaseSeconds = 0.080;
/// The limiter aims this far below the ceiling, for what its own reading of
/// the true peak and the gain's ramp between samples may miss.
inline constexpr double marginDb = 0.2;
/// The ceilings it takes, in dB; finite ones beyond are clamped.
inline constexpr double lowestDbtp = -1000.0;
inline constexpr double highestDbtp = 1000.0;
inline constexpr std::uint32_t maxRate = 1000000;
inline constexpr std::uint32_t maxChannels = 64;

/// Frames of look-ahead and of delay for a rate.
[[nodiscard]] std::uint32_t AttackFrames(std::uint32_t sampleRate) noexcept;
[[nodiscard]] std::uint32_t LatencyFrames(std::uint32_t sampleRate) noexcept;

/// Limits interleaved float frames to a true-peak ceiling, in place, the
/// output delayed by LatencyFrames(). One gain for all channels, so the
/// image does not shift. Frame by frame in effect, so any split into blocks
/// gives the same output.
///
/// The gain: each frame's required gain is target / (its true peak) where
/// that is above the target; a running minimum over the next attack's
/// frames and the interpolator's reach either side, a release that only
/// lets the gain rise slowly, then a moving average over one attack. Every
/// frame the average spans is at or below the required gain of the frame it
/// ends on, so the gain applied never exceeds what any frame needs; and
/// where the whole window is at 1 the frame comes out bit for bit.
///
/// The average is never kept as a running sum that adds the newest gain and
/// takes off the oldest: after a gain of 1e-20 the subtraction would leave
/// an error near 1e-14 behind, far above such a gain, and a sample of 1e20
/// would come out at a million. The time is cut into blocks of one attack:
/// the window is the tail of the last block, whose sums from each frame to
/// its end are taken when it completes, plus the head of this one, summed
/// as it comes. Only gains are added, all of them positive, so the sum is
/// right to a few units in the last place of its own size, however small.
class Ceiling {
 public:
  /// Frames whose required gains are read in one pass.
  static constexpr std::size_t chunkFrames = 1024;

  Ceiling() noexcept = default;
  Ceiling(const Ceiling&) = delete;
  Ceiling& operator=(const Ceiling&) = delete;
  ~Ceiling();

  /// Takes the settings and all the memory the object will use; false on
  /// bad arguments (the range of the C interface) or without memory.
  [[nodiscard]] bool Init(std::uint32_t sampleRate, std::uint32_t channelCount, double ceilingDbtp) noexcept;

  /// Limits frameCount frames in place.
  void Process(float* data, std::size_t frameCount) noexcept;
  void Reset() noexcept;
  /// +infinity: off; NaN ignored; other values clamped to the range above.
  void SetCeiling(double ceilingDbtp) noexcept;

  [[nodiscard]] double CeilingDbtp() const noexcept { return ceilingDb; }
  [[nodiscard]] std::uint32_t Latency() const noexcept { return static_cast<std::uint32_t>(delayFrames); }
  /// Frames whose gain was below 1.
  [[nodiscard]] std::uint64_t ReducedFrames() const noexcept { return reducedFrames; }
  /// Linear, below the ceiling by the margin.
  [[nodiscard]] double Target() const noexcept { return target; }

  /// Samples each channel's line keeps from one call to the next: the long
  /// reader's window and one before it.
  static constexpr std::size_t keptSamples = 96;
  /// Frames either side of a frame whose samples its readings are made
  /// from, at most: the running minimum spans them beyond one attack.
  static constexpr std::size_t minimumReach = 48;
  /// Each of frameCount frames' required gain, from their samples (already
  /// made finite) and the kept samples before them: lines holds channels
  /// lines of lineStride (at least keptSamples + frameCount) floats, each
  /// starting with the last keptSamples of its channel (silence at first),
  /// and is moved on. firstFrame is the index of data's first frame in the
  /// stream. For the tests that take every frame through the gain computer
  /// as well.
  static void RequiredGains(double target, std::size_t channels, const float* data, std::size_t frameCount,
                            std::uint64_t firstFrame, float* lines, std::size_t lineStride,
                            double* required) noexcept;
  /// Replaces each NaN of count samples with +0 and each infinity with the
  /// largest finite float of its sign.
  static void MakeFinite(float* samples, std::size_t count) noexcept;

 private:
  void ProcessChunk(float* data, std::size_t frameCount) noexcept;
  void PassChunk(float* data, std::size_t frameCount) noexcept;
  /// Takes frames first ... frameCount - 1 of the chunk through the gain
  /// computer one by one, until one that starts a run at unity; returns
  /// where it stopped.
  std::size_t ReduceRun(float* data, std::size_t first, std::size_t frameCount) noexcept;
  /// The same for Channels channels (0: any count).
  template <std::size_t Channels>
  std::size_t ReduceRunOf(float* data, std::size_t first, std::size_t frameCount) noexcept;
  void CompleteBlock() noexcept;
  void CompleteMinimumBlock() noexcept;
  [[nodiscard]] bool AtUnity() const noexcept;
  void RestAtUnity() noexcept;
  /// Passes chunk frames first ... end - 1, all of required gain 1, with the
  /// gain at unity.
  void PassUnityRun(float* data, std::size_t first, std::size_t end) noexcept;
  float* Frame(std::uint64_t index) noexcept { return history + (index & historyMask) * channels; }

  // Parameters and what follows from them.
  double ceilingDb = 0.0;
  double target = 1.0;  // linear, below the ceiling by the margin
  bool off = false;
  std::size_t channels = 0;
  std::size_t attackFrames = 0;
  double inverseAttack = 1.0;
  std::size_t delayFrames = 0;
  double releaseDecay = 1.0;  // of the release's depth, per frame
  /// A release this close to 1 is 1.
  static constexpr double snapDepth = 1e-6;
  std::size_t historyMask = 0;  // frames in the history, a power of two, less one
  std::size_t minimumFrames = 0;

  // Memory, one block.
  void* memory = nullptr;
  float* history = nullptr;  // the last historyMask + 1 input frames
  // The interpolators' input: per channel, the last keptSamples
  // samples (the lead-in's silence at first), then a chunk's; and each
  // frame's required gain, read from them a chunk at a time.
  float* lines = nullptr;
  double* required = nullptr;
  // The running minimum's blocks, as the average's: this one's required
  // gains as they come, and the last one's minima from each frame to its
  // end (one more, 1, at the end).
  double* blockNeeds = nullptr;
  double* tailMinima = nullptr;
  // The average's blocks: this one's released gains as they come, and the
  // last one's sums from each frame to its end (one more, 0, at the end).
  double* blockGains = nullptr;
  double* tailSums = nullptr;

  // State. Frame indices start above the history's length, so that the
  // frames before the first (silence) are addressed without going below
  // zero.
  std::uint64_t framesIn = 0;
  std::size_t minimumPosition = 0;
  double headMinimum = 1.0;
  std::uint64_t lastNeedBelowOne = 0;  // the newest frame whose required gain was below 1
  std::size_t blockPosition = 0;
  double headSum = 0.0;
  std::uint64_t lastBelowOne = 0;  // the newest frame whose released gain was below 1
  double releaseDepth = 0.0;  // 1 less the release's gain, before the snap
  std::uint64_t reducedFrames = 0;
};

}  // namespace vorni::ceiling
