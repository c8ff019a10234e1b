// A stream's integrated loudness and loudness range, as ITU-R BS.1770 and
// EBU R 128 (with its loudness range, EBU Tech 3342) define them: the
// K-weighting's two filters, channel weights, 400 ms blocks every 100 ms
// under an absolute and a relative gate, and 3 s windows every second for
// the range.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorni::cli {

/// One biquad section: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2]
///                            - a1 y[n-1] - a2 y[n-2].
struct KWeightingSection {
  double b0, b1, b2, a1, a2;
};

/// The K-weighting's first filter, a high shelf of about +4 dB above 2 kHz
/// (the head's effect), and its second, a high pass near 38 Hz. The
/// standard lists both at 48 kHz; at any rate above 3.4 kHz these are the
/// bilinear transforms of their analogue prototypes, which give the listed
/// 48 kHz coefficients.
KWeightingSection KWeightingShelf(double sampleRateHz);
KWeightingSection KWeightingHighPass(double sampleRateHz);

/// The weight of channel `channel` of `channelCount` in the sum of the
/// channels' mean squares, by the usual orders of the layouts (that of WAV
/// and FLAC): 1 for the front channels, 1.41 for the surrounds, 0 for the
/// LFE. Four channels are L R Ls Rs, five L R C Ls Rs, six and more start
/// L R C LFE Ls Rs and go on with the 7.1 layout's sides (1.41); any
/// further channel weighs 1.
double ChannelWeight(std::uint32_t channel, std::uint32_t channelCount);

/// Block loudness kept in bins of 0.01 LU from the absolute gate up, each
/// with the exact sum of its blocks' powers, so that an hour's blocks take
/// the same memory as a second's: the gates are exact from the sums, and a
/// figure read from the bins is within half a bin of the exact one.
class LoudnessHistogram {
 public:
  LoudnessHistogram();
  /// A block's power (its channels' weighted mean squares summed); blocks
  /// at or under the absolute gate (-70 LUFS) are left out.
  void Add(double power);
  /// The power-mean loudness of the blocks above a gate `relativeLu` below
  /// that of the blocks above the absolute gate; -inf where no block is.
  [[nodiscard]] double GatedLoudness(double relativeLu) const;
  /// The loudness range: the 95th percentile less the 10th of the blocks
  /// above the relative gate `relativeLu`; 0 where no block is.
  [[nodiscard]] double Range(double relativeLu) const;

 private:
  [[nodiscard]] std::size_t FirstBinAbove(double gateLufs) const;
  std::vector<std::uint64_t> counts;
  std::vector<double> powers;
  std::uint64_t count = 0;   // blocks above the absolute gate
  double power = 0.0;        // their powers' sum
};

/// Measures interleaved double samples (full scale 1.0). Two channels run in
/// the lanes of one vector; everything is in double precision. Splitting a
/// stream into calls differently changes no figure.
class KWeightedMeter {
 public:
  /// withRange: keep the 3 s windows for Range (otherwise it reads 0).
  /// sampleRateHz must be at least minimumRateHz.
  KWeightedMeter(std::uint32_t channelCount, std::uint32_t sampleRateHz, bool withRange);
  static constexpr std::uint32_t minimumRateHz = 4000;

  void Add(const double* interleaved, std::size_t frameCount);
  /// LUFS; -inf when no 400 ms block passes the gates (silence, or a stream
  /// shorter than one block).
  [[nodiscard]] double IntegratedLufs() const { return blocks.GatedLoudness(-10.0); }
  /// LU; 0 for a stream shorter than one 3 s window.
  [[nodiscard]] double RangeLu() const { return range ? windows.Range(-20.0) : 0.0; }

 private:
  using Pair = double __attribute__((vector_size(2 * sizeof(double))));
  /// The filters' memories and the running sum of squares of two channels.
  struct PairState {
    Pair x1{}, x2{}, y1{}, y2{}, z1{}, z2{}, energy{};
  };
  /// A section and what its recurrence two frames on takes from the
  /// outputs before: a1^2 - a2 from the last, a1 a2 from the one before.
  struct Lookahead {
    KWeightingSection s;
    double oneBack, twoBack;
  };
  static Lookahead MakeLookahead(const KWeightingSection& s);
  template <bool Odd>
  static Pair Frame(const double* at);
  static Pair HighPassSum(Pair y, Pair y1, Pair y2);
  /// An even count of frames, or the one frame that ends a step.
  template <bool Odd>
  void Filter(PairState& s, const double* at, std::size_t frameCount) const;
  void Run(const double* interleaved, std::size_t frameCount);
  void CloseStep();

  // Coefficients.
  std::size_t channels;
  Lookahead shelf, highPass;
  std::vector<Pair> weights;   // per pair of channels
  std::uint64_t stepFrames;    // 100 ms
  bool range;
  // State.
  std::vector<PairState> pairs;
  std::uint64_t framesInStep = 0;
  std::array<double, 30> steps{};  // the last 3 s of 100 ms energies, a ring
  std::uint64_t stepCount = 0;
  std::vector<double> pending;  // a frame waiting for its partner, then the partner
  bool hasPending = false;
  LoudnessHistogram blocks, windows;
};

}  // namespace vorni::cli
