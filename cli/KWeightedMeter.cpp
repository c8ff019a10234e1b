// The K-weighted meter: filters in the lanes of two-double vectors, 100 ms
// energies, gated blocks kept in histograms.
#include "KWeightedMeter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorni::cli {

namespace {

constexpr double pi = 3.141592653589793;

// The analogue prototypes of the two filters (centre frequency, gain and
// quality factor), which give the standard's 48 kHz coefficients.
constexpr double shelfHz = 1681.974450955533;
constexpr double shelfGainDb = 3.999843853973347;
constexpr double shelfQ = 0.7071752369554196;
constexpr double highPassHz = 38.13547087602444;
constexpr double highPassQ = 0.5003270373238773;

constexpr double absoluteGateLufs = -70.0;
// The range's 3 s windows start every second, overlapping by 2 s, as
// libebur128 takes them.
constexpr std::uint64_t windowSteps = 10;
constexpr double binsPerLu = 100.0;
constexpr std::size_t binCount = 10000;  // -70 to +30 LUFS; louder blocks share the last bin

double Loudness(double power) { return -0.691 + 10.0 * std::log10(power); }

}  // namespace

KWeightingSection KWeightingShelf(double sampleRateHz) {
  const double k = std::tan(pi * shelfHz / sampleRateHz);
  const double vh = std::pow(10.0, shelfGainDb / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1.0 + k / shelfQ + k * k;
  return {(vh + vb * k / shelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / shelfQ + k * k) / a0,
          2.0 * (k * k - 1.0) / a0, (1.0 - k / shelfQ + k * k) / a0};
}

KWeightingSection KWeightingHighPass(double sampleRateHz) {
  const double k = std::tan(pi * highPassHz / sampleRateHz);
  const double a0 = 1.0 + k / highPassQ + k * k;
  return {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / highPassQ + k * k) / a0};
}

double ChannelWeight(std::uint32_t channel, std::uint32_t channelCount) {
  constexpr double surround = 1.41;
  if (channelCount == 4) return channel < 2 ? 1.0 : surround;
  if (channelCount == 5) return channel < 3 ? 1.0 : surround;
  if (channelCount >= 6) {
    if (channel == 3) return 0.0;
    if (channel >= 4 && channel < 8) return surround;
  }
  return 1.0;
}

LoudnessHistogram::LoudnessHistogram() : counts(binCount, 0), powers(binCount, 0.0) {}

void LoudnessHistogram::Add(double blockPower) {
  const double lufs = Loudness(blockPower);
  if (!(lufs > absoluteGateLufs)) return;  // a NaN is left out too
  const double at = std::floor((lufs - absoluteGateLufs) * binsPerLu);
  const std::size_t bin = at >= static_cast<double>(binCount - 1) ? binCount - 1 : static_cast<std::size_t>(at);
  ++counts[bin];
  powers[bin] += blockPower;
  ++count;
  power += blockPower;
}

std::size_t LoudnessHistogram::FirstBinAbove(double gateLufs) const {
  // The bins whose centres lie above the gate.
  const double below = (gateLufs - absoluteGateLufs) * binsPerLu - 0.5;
  if (!(below >= 0.0)) return 0;
  if (below >= static_cast<double>(binCount)) return binCount;
  return static_cast<std::size_t>(std::floor(below)) + 1;
}

double LoudnessHistogram::GatedLoudness(double relativeLu) const {
  if (count == 0) return -std::numeric_limits<double>::infinity();
  const std::size_t first = FirstBinAbove(Loudness(power / static_cast<double>(count)) + relativeLu);
  std::uint64_t n = 0;
  double sum = 0.0;
  for (std::size_t b = first; b < binCount; ++b) {
    n += counts[b];
    sum += powers[b];
  }
  if (n == 0) return -std::numeric_limits<double>::infinity();
  return Loudness(sum / static_cast<double>(n));
}

double LoudnessHistogram::Range(double relativeLu) const {
  if (count == 0) return 0.0;
  const std::size_t first = FirstBinAbove(Loudness(power / static_cast<double>(count)) + relativeLu);
  std::uint64_t n = 0;
  for (std::size_t b = first; b < binCount; ++b) n += counts[b];
  if (n == 0) return 0.0;
  // The value of rank r (from 0) of the n gated blocks in loudness order:
  // the centre of the bin it falls in.
  auto percentile = [&](double fraction) {
    const auto rank = static_cast<std::uint64_t>(std::floor(static_cast<double>(n - 1) * fraction + 0.5));
    std::uint64_t seen = 0;
    for (std::size_t b = first; b < binCount; ++b) {
      seen += counts[b];
      if (seen > rank) return absoluteGateLufs + (static_cast<double>(b) + 0.5) / binsPerLu;
    }
    return absoluteGateLufs + (static_cast<double>(binCount) - 0.5) / binsPerLu;
  };
  return percentile(0.95) - percentile(0.10);
}

KWeightedMeter::KWeightedMeter(std::uint32_t channelCount, std::uint32_t sampleRateHz, bool withRange)
    : channels(channelCount),
      shelf(MakeLookahead(KWeightingShelf(sampleRateHz))),
      highPass(MakeLookahead(KWeightingHighPass(sampleRateHz))),
      stepFrames((static_cast<std::uint64_t>(sampleRateHz) + 5) / 10),
      range(withRange),
      pairs((channelCount + 1) / 2),
      pending(2 * channelCount, 0.0) {
  for (std::uint32_t c = 0; c < channelCount; c += 2) {
    weights.push_back(Pair{ChannelWeight(c, channelCount), c + 1 < channelCount ? ChannelWeight(c + 1, channelCount) : 0.0});
  }
}

// The high pass's feed-forward sum: its taps are 1, -2 and 1, so that
// (b0 y + b1 y1) + b2 y2 is, to the bit, this sum without its products.
KWeightedMeter::Pair KWeightedMeter::HighPassSum(Pair y, Pair y1, Pair y2) { return (y - (y1 + y1)) + y2; }

template <bool Odd>
KWeightedMeter::Pair KWeightedMeter::Frame(const double* at) {
  Pair x;
  if constexpr (Odd) {
    x = Pair{at[0], 0.0};
  } else {
    std::memcpy(&x, at, sizeof x);
  }
  return x;
}

KWeightedMeter::Lookahead KWeightedMeter::MakeLookahead(const KWeightingSection& s) {
  return {s, s.a1 * s.a1 - s.a2, s.a1 * s.a2};
}

template <bool Odd>
void KWeightedMeter::Filter(PairState& s, const double* at, std::size_t frameCount) const {
  Pair x1 = s.x1, x2 = s.x2, y1 = s.y1, y2 = s.y2, z1 = s.z1, z2 = s.z2, energy = s.energy;
  const Lookahead& f = shelf;
  const Lookahead& g = highPass;
  const std::size_t step = 2 * channels;
  if (frameCount % 2 != 0) {
    // One frame alone, the last of a 100 ms step of odd length: the plain
    // recurrence.
    const Pair x = Frame<Odd>(at);
    const Pair y = ((f.s.b0 * x + f.s.b1 * x1) + (f.s.b2 * x2 - f.s.a2 * y2)) - f.s.a1 * y1;
    const Pair z = (HighPassSum(y, y1, y2) - g.s.a2 * z2) - g.s.a1 * z1;
    energy += z * z;
    s = PairState{x, x1, y, y1, z, z1, energy};
    return;
  }
  for (std::size_t i = 0; i < frameCount; i += 2, at += step) {
    // Two frames a step, both from the outputs before them: with the
    // feed-forward sums u, the second output is
    //   y[n+1] = (u[n+1] - a1 u[n]) + (a1^2 - a2) y[n-1] + a1 a2 y[n-2],
    // so that the recurrence waits on one product and one sum per two
    // frames.
    const Pair xa = Frame<Odd>(at), xb = Frame<Odd>(at + channels);
    const Pair ua = (f.s.b0 * xa + f.s.b1 * x1) + f.s.b2 * x2;
    const Pair ub = (f.s.b0 * xb + f.s.b1 * xa) + f.s.b2 * x1;
    const Pair ya = (ua - f.s.a2 * y2) - f.s.a1 * y1;
    const Pair yb = ((ub - f.s.a1 * ua) + f.twoBack * y2) + f.oneBack * y1;
    const Pair va = HighPassSum(ya, y1, y2);
    const Pair vb = HighPassSum(yb, ya, y1);
    const Pair za = (va - g.s.a2 * z2) - g.s.a1 * z1;
    const Pair zb = ((vb - g.s.a1 * va) + g.twoBack * z2) + g.oneBack * z1;
    energy += za * za;
    energy += zb * zb;
    x2 = xa;
    x1 = xb;
    y2 = ya;
    y1 = yb;
    z2 = za;
    z1 = zb;
  }
  s = PairState{x1, x2, y1, y2, z1, z2, energy};
}

void KWeightedMeter::Run(const double* interleaved, std::size_t frameCount) {
  const bool odd = channels % 2 != 0;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (odd && p + 1 == pairs.size()) {
      Filter<true>(pairs[p], interleaved + 2 * p, frameCount);
    } else {
      Filter<false>(pairs[p], interleaved + 2 * p, frameCount);
    }
  }
  framesInStep += frameCount;
  if (framesInStep == stepFrames) CloseStep();
}

void KWeightedMeter::Add(const double* interleaved, std::size_t frameCount) {
  // Frames go two by two from the start of each 100 ms step (the last of a
  // step of odd length alone), wherever the calls split the stream, so that
  // every split computes the same bits: a frame whose partner is still to
  // come waits in `pending`.
  while (frameCount > 0) {
    if (hasPending) {
      std::copy(interleaved, interleaved + channels, pending.begin() + static_cast<std::ptrdiff_t>(channels));
      hasPending = false;
      interleaved += channels;
      --frameCount;
      Run(pending.data(), 2);
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frameCount, stepFrames - framesInStep));
    const std::size_t even = n & ~static_cast<std::size_t>(1);
    if (even > 0) Run(interleaved, even);
    interleaved += even * channels;
    frameCount -= even;
    if (n == even) continue;
    if (framesInStep + 1 == stepFrames) {
      Run(interleaved, 1);
    } else {
      std::copy(interleaved, interleaved + channels, pending.begin());
      hasPending = true;
    }
    interleaved += channels;
    --frameCount;
  }
}

void KWeightedMeter::CloseStep() {
  double energy = 0.0;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const Pair weighted = weights[p] * pairs[p].energy;
    energy += weighted[0];
    energy += weighted[1];
    pairs[p].energy = Pair{};
    // Denormals: filters ringing down in silence reach subnormal numbers,
    // which x86 computes slowly. Memories this small (a power below
    // -600 dB) are nothing a figure can show, so they are cleared, here
    // every 100 ms, at the same frames whatever the calls.
    PairState& s = pairs[p];
    const Pair tiny = Pair{1e-30, 1e-30};
    bool small = true;
    for (const Pair* v : {&s.x1, &s.x2, &s.y1, &s.y2, &s.z1, &s.z2}) {
      for (int lane = 0; lane < 2; ++lane) small = small && std::fabs((*v)[lane]) < tiny[lane];
    }
    if (small) s = PairState{};
  }
  framesInStep = 0;
  steps[static_cast<std::size_t>(stepCount % steps.size())] = energy;
  ++stepCount;
  // The 400 ms block and the 3 s window that end here, their 100 ms
  // energies summed oldest first.
  auto sumOfLast = [&](std::size_t count) {
    double sum = 0.0;
    for (std::size_t k = count; k > 0; --k) sum += steps[static_cast<std::size_t>((stepCount - k) % steps.size())];
    return sum / static_cast<double>(count * stepFrames);
  };
  if (stepCount >= 4) blocks.Add(sumOfLast(4));
  if (range && stepCount >= steps.size() && (stepCount - steps.size()) % windowSteps == 0) {
    windows.Add(sumOfLast(steps.size()));
  }
}

}  // namespace vorni::cli
