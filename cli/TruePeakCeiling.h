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

namespace vorni::cli {

/// The interpolators that read the true peak: the three in-between phases
/// of a 4x oversampler (the fourth, at the samples themselves, is the
/// samples). The sharp one: phase k estimates x(n + k/4) from x[n-15] ... x[n+16] as the
/// sum of x[n+m] * h_k[m+15]: a sinc through the 32 nearest samples,
/// sinc(m - k/4) under a Kaiser window of beta 6 that reaches zero sixteen
/// samples out, scaled so that its taps sum to 1 (a constant reads as
/// itself). Flat within 0.005 dB up to 0.4 of the sample rate, -0.2 dB at
/// 0.45 and -2 dB at 0.47: a sharper reader than a loudness meter's own, so
/// that what it lets through a meter does not read higher. Derived in double
/// arithmetic (I0 by its power series) and written out here, so that every
/// platform gets the same bits.
inline constexpr std::size_t truePeakTapCount = 32;
inline constexpr std::array<std::array<double, truePeakTapCount>, 3> truePeakPhases = {{
    {-0.000441337492230706, 0.0009230849961905382, -0.00166277209297387, 0.0027378288757429724,
     -0.004239331471762279, 0.006276286580311716, -0.008984123871165234, 0.012541227900038882,
     -0.017201381152945366, 0.023359822915190738, -0.03169731856526176, 0.04352988096441431, -0.06180565683590195,
     0.09476003483453553, -0.17711068934176583, 0.8998906828961094, 0.2983634028354427, -0.12448679475094344,
     0.0754633205599218, -0.05155437920967708, 0.03705100298301996, -0.027195427788789757, 0.02006003515757076,
     -0.014713172652250233, 0.010642968053814053, -0.00753647729630822, 0.005183173766744105,
     -0.003428954068702135, 0.0021530426915902525, -0.0012561347369398443, 0.0006543415338268945,
     -0.00027618621684683155},
    {-0.0004996043240528525, 0.0011049036119331335, -0.0020502612549116845, 0.003440904626053551,
     -0.0054004086330010845, 0.008075776108238295, -0.011647586956285864, 0.016349799165958225,
     -0.02250842759597097, 0.030619356817667306, -0.04151461438241581, 0.05675367875912007, -0.07968810502794965,
     0.11908183635447475, -0.20720861956796033, 0.635091372299103, 0.635091372299103, -0.20720861956796033,
     0.11908183635447475, -0.07968810502794965, 0.05675367875912007, -0.04151461438241581, 0.030619356817667306,
     -0.02250842759597097, 0.016349799165958225, -0.011647586956285864, 0.008075776108238295,
     -0.0054004086330010845, 0.003440904626053551, -0.0020502612549116845, 0.0011049036119331335,
     -0.0004996043240528525},
    {-0.00027618621684683144, 0.0006543415338268944, -0.0012561347369398441, 0.002153042691590252,
     -0.003428954068702134, 0.005183173766744103, -0.007536477296308218, 0.010642968053814051,
     -0.01471317265225023, 0.020060035157570755, -0.02719542778878975, 0.03705100298301994, -0.05155437920967707,
     0.07546332055992179, -0.12448679475094342, 0.29836340283544266, 0.8998906828961092, -0.17711068934176577,
     0.0947600348345355, -0.06180565683590194, 0.0435298809644143, -0.031697318565261756, 0.02335982291519073,
     -0.017201381152945363, 0.01254122790003888, -0.008984123871165232, 0.006276286580311715,
     -0.004239331471762278, 0.002737828875742972, -0.0016627720929738696, 0.000923084996190538,
     -0.0004413374922307059},
}};
/// Samples before the point of interpolation that a phase reads (it reads
/// truePeakTapCount - truePeakTapsBefore after).
inline constexpr std::size_t truePeakTapsBefore = 15;

/// A second, short reader of the same form, as loudness meters use: twelve
/// taps a phase, x[n-5] ... x[n+6], sinc(m - k/4) under a Hann window
/// 0.5 * (1 + cos(pi * (m - k/4) / 6)), taps summed to 1. It is flat only to
/// 0.3 of the sample rate, and on loud broadband signals reads up to 0.3 dB
/// above the sharp reader (its ripple); the ceiling honours the higher of
/// the two, so that neither kind of meter reads over it.
inline constexpr std::size_t shortPeakTapCount = 12;
inline constexpr std::size_t shortPeakTapsBefore = 5;
inline constexpr std::array<std::array<double, shortPeakTapCount>, 3> shortPeakPhases = {{
    {-0.0016309436500198413, 0.010354986730512319, -0.03009330976507568, 0.069125303915424, -0.1613810979379348,
     0.8960352402142138, 0.28854491404593247, -0.1034071120527864, 0.04624286653111192, -0.018517121569959896,
     0.0048936352157126425, -0.00016736167713044924},
    {-0.0009851222777861135, 0.010349617508776495, -0.033673146807315354, 0.08006649053957797, -0.180965974256703,
     0.6252081352934501, 0.6252081352934501, -0.180965974256703, 0.08006649053957797, -0.033673146807315354,
     0.010349617508776495, -0.0009851222777861135},
    {-0.00016736167713044922, 0.004893635215712642, -0.018517121569959893, 0.04624286653111191, -0.10340711205278637,
     0.2885449140459324, 0.8960352402142135, -0.16138109793793476, 0.06912530391542399, -0.03009330976507567,
     0.010354986730512317, -0.0016309436500198408},
}};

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
  TruePeakCeiling(double ceilingDbtp, std::uint32_t sampleRate, std::uint32_t channelCount);

  /// Limits frameCount frames in place; returns how many frames at the start
  /// of data are output (fewer than went in while the delay is taken out).
  std::size_t Process(float* data, std::size_t frameCount);

  /// The last DelayFrames() frames, written into data; returns their count.
  std::size_t Flush(std::vector<float>& data);

  [[nodiscard]] std::size_t DelayFrames() const { return delayFrames; }
  /// Frames whose gain was below 1.
  [[nodiscard]] std::uint64_t ReducedFrames() const { return reducedFrames; }

 private:
  double RequiredGain() const;
  double RunningMinimum(std::size_t index, double gain);
  float* Frame(std::size_t index) { return &history[(index % historyFrames) * channels]; }
  const float* Frame(std::size_t index) const { return &history[(index % historyFrames) * channels]; }

  // Parameters and what follows from them.
  double target;  // linear, below the ceiling by the margin
  std::size_t channels;
  std::size_t attackFrames;
  std::size_t delayFrames;
  double releaseStep;
  std::size_t historyFrames;

  // State.
  std::vector<float> history;   // the last historyFrames input frames
  std::size_t framesIn = 0;     // frames seen, counting the lead-in
  // The interpolators' input: per channel, the last truePeakTapCount
  // samples twice over, so that they always lie in one run, oldest first
  // from recentStart + 1.
  std::vector<double> recent;
  std::size_t recentStart = 0;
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
};

}  // namespace vorni::cli
