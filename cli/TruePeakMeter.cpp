// The meters' true-peak reading, through the kernel the output ceiling
// reads with, and the bound that leaves most of a stream unread.
#include "TruePeakMeter.h"

#include <array>
#include <cstring>

namespace vorni::cli {

using namespace ceiling;

namespace {

using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using PairBits = std::uint64_t __attribute__((vector_size(2 * sizeof(std::uint64_t))));

Pair Load(const double* at) {
  Pair v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

Pair Abs(Pair v) {
  PairBits bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= 0x7fffffffffffffffu;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Lane by lane the larger, a NaN in v passed over.
Pair Max(Pair most, Pair v) { return v > most ? v : most; }

double Larger(Pair v) { return std::max(v[0], v[1]); }

// The largest magnitude of count samples, in four independent pairs of
// lanes (the largest is the same in any order; a NaN is passed over).
double LargestMagnitude(const double* x, std::size_t count) {
  Pair m0{}, m1{}, m2{}, m3{};
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    m0 = Max(m0, Abs(Load(x + j)));
    m1 = Max(m1, Abs(Load(x + j + 2)));
    m2 = Max(m2, Abs(Load(x + j + 4)));
    m3 = Max(m3, Abs(Load(x + j + 6)));
  }
  for (; j + 2 <= count; j += 2) m0 = Max(m0, Abs(Load(x + j)));
  double most = Larger(Max(Max(m0, m1), Max(m2, m3)));
  for (; j < count; ++j) most = std::max(most, ceiling::Magnitude(x[j]));
  return most;
}

// Per lane, the largest magnitude of count pairs (two channels' samples).
Pair LargestMagnitudes(const double* pairs, std::size_t count) {
  Pair m0{}, m1{}, m2{}, m3{};
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    m0 = Max(m0, Abs(Load(pairs + 2 * j)));
    m1 = Max(m1, Abs(Load(pairs + 2 * j + 2)));
    m2 = Max(m2, Abs(Load(pairs + 2 * j + 4)));
    m3 = Max(m3, Abs(Load(pairs + 2 * j + 6)));
  }
  for (; j < count; ++j) m0 = Max(m0, Abs(Load(pairs + 2 * j)));
  return Max(Max(m0, m1), Max(m2, m3));
}

// Per lane, the largest magnitude of the second differences of count pairs,
// at j = 1 ... count - 2.
Pair LargestCurvatures(const double* pairs, std::size_t count) {
  auto at = [pairs](std::size_t j) {
    const Pair before = Load(pairs + 2 * (j - 1)), x = Load(pairs + 2 * j), after = Load(pairs + 2 * (j + 1));
    return Abs((after - x) - (x - before));
  };
  Pair m0{}, m1{};
  std::size_t j = 1;
  for (; j + 2 < count; j += 2) {
    m0 = Max(m0, at(j));
    m1 = Max(m1, at(j + 1));
  }
  for (; j + 1 < count; ++j) m0 = Max(m0, at(j));
  return Max(m0, m1);
}

// The largest magnitude of the second differences
// (x[j+1] - x[j]) - (x[j] - x[j-1]) for j = 1 ... count - 2.
double LargestCurvature(const double* x, std::size_t count) {
  auto at = [x](std::size_t j) { return Abs((Load(x + j + 1) - Load(x + j)) - (Load(x + j) - Load(x + j - 1))); };
  Pair m0{}, m1{};
  std::size_t j = 1;
  for (; j + 4 <= count - 1; j += 4) {
    m0 = Max(m0, at(j));
    m1 = Max(m1, at(j + 2));
  }
  for (; j + 2 <= count - 1; j += 2) m0 = Max(m0, at(j));
  double most = Larger(Max(m0, m1));
  for (; j + 1 < count; ++j) {
    most = std::max(most, ceiling::Magnitude((x[j + 1] - x[j]) - (x[j] - x[j - 1])));
  }
  return most;
}

// Each phase's reading as the straight line between its two middle samples
// plus the rest, written in the samples' second differences:
//
//   r_k = (1 - w) x0 + w x1 + alpha_k (x1 - x0) + sum_j g_kj d_j,
//
// with w = (k + 1) / 4, d_j = x[j+1] - 2 x[j] + x[j-1] over the window and
// x0, x1 its samples at shortPeakTapsBefore and after. The taps sum to 1,
// so c = h - (the line's taps) sums to 0 and c . x is
// -sum_t C_t (x[t+1] - x[t]) with C_t = c_0 + ... + c_t; every first
// difference is the middle one, x1 - x0, plus the second differences
// between, which gives alpha_k = -sum_t C_t and the g_kj. Since the line
// is no louder than x0 or x1,
//
//   |r_k| <= (1 + 2 |alpha_k|) max|x| + (sum_j |g_kj|) max|d_j|.
//
// The taps reproduce a straight line almost exactly (alpha is a rounding's
// size), so on music, whose second differences are small beside its
// samples, the bound sits just above the loudest sample.
struct CurvatureBound {
  double loudest = 0.0;    // max over k of 1 + 2 |alpha_k|
  double curvature = 0.0;  // max over k of sum_j |g_kj|
};

constexpr double Abs(double x) { return x < 0.0 ? -x : x; }

template <std::size_t taps>
constexpr CurvatureBound MakeCurvatureBound(const std::array<std::array<double, taps>, 3>& phases, std::size_t middle) {
  CurvatureBound bound;
  for (std::size_t k = 0; k < 3; ++k) {
    std::array<double, taps> c = phases[k];
    const double w = static_cast<double>(k + 1) / 4.0;
    c[middle] -= 1.0 - w;
    c[middle + 1] -= w;
    std::array<double, taps> cumulative{};
    double running = 0.0;
    for (std::size_t t = 0; t < taps; ++t) cumulative[t] = running += c[t];
    double alpha = 0.0, curvature = 0.0;
    for (std::size_t t = 0; t + 1 < taps; ++t) alpha -= cumulative[t];
    for (std::size_t j = 1; j + 1 < taps; ++j) {
      double g = 0.0;
      if (j <= middle) {
        for (std::size_t t = 0; t < j; ++t) g += cumulative[t];
      } else {
        for (std::size_t t = j; t + 1 < taps; ++t) g -= cumulative[t];
      }
      curvature += Abs(g);
    }
    bound.loudest = std::max(bound.loudest, 1.0 + 2.0 * Abs(alpha));
    bound.curvature = std::max(bound.curvature, curvature);
  }
  return bound;
}

constexpr CurvatureBound shortCurvatureBound = MakeCurvatureBound(shortPeakPhases, shortPeakTapsBefore);
constexpr CurvatureBound sharpCurvatureBound = MakeCurvatureBound(truePeakPhases, truePeakTapsBefore);
static_assert(shortCurvatureBound.curvature > 0.2 && shortCurvatureBound.curvature < 0.4);
static_assert(shortCurvatureBound.loudest < 1.0 + 1e-12);

// The readers' own bounds on samples no louder than 1.
constexpr double shortCoarseBound = ceiling::ReadingBound(shortPeakPhases);
constexpr double sharpCoarseBound = ceiling::ReadingBound(truePeakPhases);

// Points weighed against the bound at once.
constexpr std::size_t groupFrames = 64;

}  // namespace

double TruePeakMeter::ReadingBound(bool sharp, double loudest, double curvature) {
  const CurvatureBound& b = sharp ? sharpCurvatureBound : shortCurvatureBound;
  // With ReadingBound's margin, far above the roundings of the readings'
  // sums and of the differences.
  return (b.loudest * loudest + b.curvature * curvature) * (1.0 + 1e-9);
}

TruePeakMeter::TruePeakMeter(std::uint32_t channelCount, bool sharpReader)
    : channels(channelCount),
      sharp(sharpReader),
      kept((sharp ? truePeakTapCount : shortPeakTapCount) - 1),
      lines(channelCount * (kept + chunkFrames), 0.0),
      chunk(channelCount == 2 ? 0 : channelCount * chunkFrames) {}

void TruePeakMeter::Add(const double* interleaved, std::size_t frameCount) {
  for (std::size_t done = 0; done < frameCount; done += chunkFrames) {
    const std::size_t n = std::min(chunkFrames, frameCount - done);
    std::copy(interleaved + done * channels, interleaved + (done + n) * channels, NextChunk());
    MeasureChunk(n);
  }
}

// Stereo stays interleaved, its channels in the lanes of a vector, and is
// written in place after the frames kept: only the few groups that are
// read are taken apart.
double* TruePeakMeter::NextChunk() { return channels == 2 ? &lines[2 * kept] : chunk.data(); }

void TruePeakMeter::MeasureChunk(std::size_t frameCount) {
  // The lead-in before the first sample is silence, as a meter's
  // oversampler starts.
  if (channels == 2) {
    if (sharp) {
      ReadStereo(truePeakPhases, truePeakNearBound, sharpCoarseBound, frameCount);
    } else {
      ReadStereo(shortPeakPhases, shortPeakNearBound, shortCoarseBound, frameCount);
    }
    std::memmove(lines.data(), &lines[2 * frameCount], 2 * kept * sizeof(double));
    return;
  }
  const std::size_t stride = kept + chunkFrames;
  for (std::size_t c = 0; c < channels; ++c) {
    double* line = &lines[c * stride];
    for (std::size_t f = 0; f < frameCount; ++f) line[kept + f] = chunk[f * channels + c];
    if (sharp) {
      ReadBetween(truePeakPhases, truePeakNearBound, sharpCoarseBound, line, frameCount);
    } else {
      ReadBetween(shortPeakPhases, shortPeakNearBound, shortCoarseBound, line, frameCount);
    }
    std::memmove(line, line + frameCount, kept * sizeof(double));
  }
}

template <std::size_t Taps>
void TruePeakMeter::ReadStereo(const std::array<std::array<double, Taps>, 3>& phases,
                               const NearReadingBound<Taps>& nearBound, double coarseBound, std::size_t frameCount) {
  // As ReadBetween, for both channels at once: frames[2 j + c] is channel
  // c's sample j of the chunk's line.
  const double* frames = lines.data();
  for (std::size_t g = 0; g < frameCount; g += groupFrames) {
    const std::size_t n = std::min(groupFrames, frameCount - g), window = n + Taps - 1;
    const Pair loud = LargestMagnitudes(frames + 2 * g, window);
    samplePeak = std::max(samplePeak, Larger(loud));
    const double figure = std::max(samplePeak, betweenPeak);
    if (loud[0] * coarseBound <= figure && loud[1] * coarseBound <= figure) continue;
    const Pair curve = LargestCurvatures(frames + 2 * g, window);
    for (std::size_t c = 0; c < 2; ++c) {
      if (loud[c] * coarseBound <= figure || ReadingBound(sharp, loud[c], curve[c]) <= figure) continue;
      double line[groupFrames + Taps - 1];
      for (std::size_t j = 0; j < window; ++j) line[j] = frames[2 * (g + j) + c];
      double peaks[groupFrames] = {};
      RaisePhasePeaks(phases, nearBound, line, n, peaks, figure);
      for (std::size_t p = 0; p < n; ++p) betweenPeak = std::max(betweenPeak, peaks[p]);
    }
  }
}

template <std::size_t Taps>
void TruePeakMeter::ReadBetween(const std::array<std::array<double, Taps>, 3>& phases,
                                const NearReadingBound<Taps>& nearBound, double coarseBound, const double* line,
                                std::size_t frameCount) {
  for (std::size_t g = 0; g < frameCount; g += groupFrames) {
    const std::size_t n = std::min(groupFrames, frameCount - g);
    // Point i reads line[i] ... line[i + Taps - 1], its second differences
    // lie at line[i + 1] ... line[i + Taps - 2]. The loudest of the group's
    // window, line[g] ... line[g + n + Taps - 2], holds over the groups
    // every new sample (with a few of the chunk before), so that it is the
    // sample peak's reading as well.
    const double loud = LargestMagnitude(line + g, n + Taps - 1);
    samplePeak = std::max(samplePeak, loud);
    const double figure = std::max(samplePeak, betweenPeak);
    // A quiet group is left by the reader's own bound, without its second
    // differences.
    if (loud * coarseBound <= figure) continue;
    const double curve = LargestCurvature(line + g, n + Taps - 1);
    // A NaN or an infinity compares false and is read.
    if (ReadingBound(sharp, loud, curve) <= figure) continue;
    double peaks[groupFrames] = {};
    RaisePhasePeaks(phases, nearBound, line + g, n, peaks, figure);
    for (std::size_t p = 0; p < n; ++p) betweenPeak = std::max(betweenPeak, peaks[p]);
  }
}

}  // namespace vorni::cli
