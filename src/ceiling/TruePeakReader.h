// The true peak's readers: the in-between phases of a 4x polyphase
// interpolator, as the output ceiling reads what it lets out and the tool's
// meters read every stream (with the short reader), computed by one kernel
// that keeps neighbouring points in the lanes of vectors.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorni::ceiling {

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
/// the two, so that neither kind of meter reads over it, and the tool's
/// own meters read with it.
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

/// The most any of a reader's phases can read from samples no louder than
/// 1: the largest sum of its taps' magnitudes, with a margin far above what
/// the rounding of a sum of a few dozen products can add. Points whose
/// window's loudest sample times this is no more than a figure cannot read
/// above it, so a reader can leave them unread.
template <std::size_t Taps>
constexpr double ReadingBound(const std::array<std::array<double, Taps>, 3>& phases) {
  double most = 0.0;
  for (const auto& taps : phases) {
    double sum = 0.0;
    for (double h : taps) sum += h < 0.0 ? -h : h;
    most = most < sum ? sum : most;
  }
  return most * (1.0 + 1e-9);
}
/// Points whose loudest sample is weighed against that bound at once.
inline constexpr std::size_t readingGroupFrames = 64;

/// |x| by the sign bit: integer work on every target (GCC for 32-bit x86
/// would otherwise take std::fabs of a double in memory on the x87 stack).
inline double Magnitude(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= 0x7fffffffffffffffu;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

/// The loudest of count samples.
inline double Loudest(const double* x, std::size_t count) {
  double loudest = 0.0;
  for (std::size_t j = 0; j < count; ++j) loudest = std::max(loudest, Magnitude(x[j]));
  return loudest;
}

/// A closer bound on one point's readings, for leaving points unread where
/// the loudest sample of their window is near a figure but the samples
/// beside them are not: phase k reads at most the magnitudes of its four
/// taps nearest the point times their samples', plus the sum of its other
/// taps' magnitudes times the window's loudest sample. Both with the margin
/// of ReadingBound.
template <std::size_t Taps>
struct NearReadingBound {
  /// The nearest four taps are first ... first + 3 (the point lies between
  /// the middle two).
  static constexpr std::size_t first = Taps / 2 - 2;
  std::array<std::array<double, 4>, 3> near{};
  std::array<double, 3> far{};
};

template <std::size_t Taps>
constexpr NearReadingBound<Taps> MakeNearReadingBound(const std::array<std::array<double, Taps>, 3>& phases) {
  constexpr double margin = 1.0 + 1e-9;
  NearReadingBound<Taps> bound;
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t t = 0; t < Taps; ++t) {
      const double magnitude = phases[k][t] < 0.0 ? -phases[k][t] : phases[k][t];
      if (t >= bound.first && t < bound.first + 4) {
        bound.near[k][t - bound.first] = magnitude * margin;
      } else {
        bound.far[k] += magnitude;
      }
    }
    bound.far[k] *= margin;
  }
  return bound;
}

inline constexpr NearReadingBound<truePeakTapCount> truePeakNearBound = MakeNearReadingBound(truePeakPhases);
inline constexpr NearReadingBound<shortPeakTapCount> shortPeakNearBound = MakeNearReadingBound(shortPeakPhases);

/// Raises peaks[i], for each of count points, to the largest magnitude that
/// the three in-between phases read from line[i] ... line[i + Taps - 1],
/// where that is above `above`: points whose readings cannot pass it, by
/// bound (the phases' own), may be left as they are. line must hold
/// count + Taps - 1 samples.
/// Points go four at a time in the lanes of two-double vectors, so that
/// twelve independent sums are in flight instead of one dependent chain;
/// each sum still runs over the taps in order from zero, in a lane of its
/// own, with the bits of the plain sum of products.
/// Whether RaisePhasePeaks leaves points unread by the near bound (its SSE2
/// form does; elsewhere every point is read).
#if defined(__SSE2__)
inline constexpr bool nearBoundSkips = true;
#else
inline constexpr bool nearBoundSkips = false;
#endif

template <std::size_t Taps>
void RaisePhasePeaks(const std::array<std::array<double, Taps>, 3>& phases,
                     [[maybe_unused]] const NearReadingBound<Taps>& bound, const double* line, std::size_t count,
                     double* peaks, [[maybe_unused]] double above) {
  using Pair = double __attribute__((vector_size(2 * sizeof(double))));
#if !defined(__SSE2__)
  // Without SSE2 every point is read: the bound only saves time.
  (void)bound;
  (void)above;
#endif
  auto load = [](const double* at) {
    Pair v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
#if defined(__SSE2__)
  // The loudest sample of each four, for the bound's far taps: the blocks
  // from a group's first sample on cover its window of Taps + 3.
  constexpr std::size_t blocksPerGroup = (Taps + 2) / 4 + 1;
  constexpr std::size_t span = 64;  // points whose blocks are taken at once
  double blockLoudest[(span + Taps - 1 + 3) / 4];
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d limit = _mm_set1_pd(above);
#endif
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
#if defined(__SSE2__)
    if (i % span == 0) {
      const std::size_t valid = std::min(count - i, span) + Taps - 1;
      for (std::size_t q = 0; q * 4 < valid; ++q) {
        blockLoudest[q] = Loudest(line + i + 4 * q, std::min<std::size_t>(4, valid - 4 * q));
      }
    }
    const std::size_t q0 = (i % span) / 4;
    double loudest = blockLoudest[q0];
    for (std::size_t q = 1; q < blocksPerGroup; ++q) loudest = std::max(loudest, blockLoudest[q0 + q]);
    __m128d near0[4], near1[4];
    for (std::size_t t = 0; t < 4; ++t) {
      near0[t] = _mm_and_pd(_mm_loadu_pd(line + i + bound.first + t), magnitude);
      near1[t] = _mm_and_pd(_mm_loadu_pd(line + i + bound.first + t + 2), magnitude);
    }
    __m128d most0 = _mm_setzero_pd(), most1 = _mm_setzero_pd();
    for (std::size_t k = 0; k < 3; ++k) {
      __m128d b0 = _mm_set1_pd(bound.far[k] * loudest), b1 = b0;
      for (std::size_t t = 0; t < 4; ++t) {
        const __m128d h = _mm_set1_pd(bound.near[k][t]);
        b0 = _mm_add_pd(b0, _mm_mul_pd(h, near0[t]));
        b1 = _mm_add_pd(b1, _mm_mul_pd(h, near1[t]));
      }
      most0 = _mm_max_pd(most0, b0);
      most1 = _mm_max_pd(most1, b1);
    }
    // A NaN compares false and is read.
    if (_mm_movemask_pd(_mm_and_pd(_mm_cmple_pd(most0, limit), _mm_cmple_pd(most1, limit))) == 3) continue;
#endif
    Pair sum[3][2] = {};
    for (std::size_t t = 0; t < Taps; ++t) {
      const Pair x0 = load(line + i + t), x1 = load(line + i + t + 2);
      for (std::size_t k = 0; k < 3; ++k) {
        sum[k][0] += phases[k][t] * x0;
        sum[k][1] += phases[k][t] * x1;
      }
    }
#if defined(__SSE2__)
    // maxpd(v, p) is std::max(p, v) lane by lane, NaN included.
    __m128d p0 = _mm_loadu_pd(peaks + i), p1 = _mm_loadu_pd(peaks + i + 2);
    for (std::size_t k = 0; k < 3; ++k) {
      p0 = _mm_max_pd(_mm_and_pd(sum[k][0], magnitude), p0);
      p1 = _mm_max_pd(_mm_and_pd(sum[k][1], magnitude), p1);
    }
    _mm_storeu_pd(peaks + i, p0);
    _mm_storeu_pd(peaks + i + 2, p1);
#else
    double s[3][4];
    for (std::size_t k = 0; k < 3; ++k) std::memcpy(s[k], sum[k], sizeof s[k]);
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t k = 0; k < 3; ++k) peaks[i + j] = std::max(peaks[i + j], Magnitude(s[k][j]));
    }
#endif
  }
  for (; i < count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      double sum = 0.0;
      for (std::size_t t = 0; t < Taps; ++t) sum += phases[k][t] * line[i + t];
      peaks[i] = std::max(peaks[i], Magnitude(sum));
    }
  }
}

}  // namespace vorni::ceiling

namespace vorni::ceiling {

/// Four floats in the lanes of a vector; where the target has no such
/// vectors the compiler computes each lane on its own, with the same bits.
using FloatQuad = float __attribute__((vector_size(4 * sizeof(float))));

/// A reader's taps rounded once to float, each in all four lanes of a
/// vector, for the float kernel below.
template <std::size_t Taps>
struct FloatTaps {
  FloatQuad taps[3][Taps];
};

template <std::size_t Taps>
constexpr FloatTaps<Taps> MakeFloatTaps(const std::array<std::array<double, Taps>, 3>& phases) {
  FloatTaps<Taps> f{};
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t t = 0; t < Taps; ++t) {
      const float h = static_cast<float>(phases[k][t]);
      f.taps[k][t] = FloatQuad{h, h, h, h};
    }
  }
  return f;
}
alignas(16) inline constexpr FloatTaps<truePeakTapCount> truePeakFloatTaps = MakeFloatTaps(truePeakPhases);
alignas(16) inline constexpr FloatTaps<shortPeakTapCount> shortPeakFloatTaps = MakeFloatTaps(shortPeakPhases);

/// Samples up to this magnitude are read in float: the largest sum a
/// reader forms from them, below 2.6 times the loudest, stays far from
/// float's range.
inline constexpr float floatReadingLimit = 1e36f;
/// What the float kernel's rounding may add to a reading, relative to the
/// loudest sample of its window: a few dozen roundings of 2^-24 on sums no
/// larger than 2.6 times it, with a wide margin.
inline constexpr double floatReadingSlack = 1e-5;

inline FloatQuad LoadQuad(const float* at) {
  FloatQuad v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

/// Lane by lane |v|, by the sign bit.
inline FloatQuad QuadMagnitude(FloatQuad v) {
  using Bits = std::uint32_t __attribute__((vector_size(4 * sizeof(std::uint32_t))));
  Bits b;
  std::memcpy(&b, &v, sizeof b);
  b &= 0x7fffffffu;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

/// Lane by lane max(a, b) for numbers (no NaN).
inline FloatQuad QuadMax(FloatQuad a, FloatQuad b) { return a > b ? a : b; }

/// Raises peaks[i], for each of count points, to the largest magnitude that
/// the three in-between phases read from line[i] ... line[i + Taps - 1],
/// in float. Eight points go in the lanes of two four-float vectors; each
/// sum runs over the taps in order from zero in a lane of its own, so every
/// target, with vectors or without, computes the plain sum of products's
/// bits. line must hold count + Taps - 1 samples, none NaN nor larger in
/// magnitude than floatReadingLimit.
template <std::size_t Taps>
inline void RaiseFloatPhasePeaks(const FloatTaps<Taps>& phases, const float* line, std::size_t count,
                                 float* peaks) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    FloatQuad s[3][2] = {};
    for (std::size_t t = 0; t < Taps; ++t) {
      const FloatQuad x0 = LoadQuad(line + i + t), x1 = LoadQuad(line + i + t + 4);
      for (std::size_t k = 0; k < 3; ++k) {
        s[k][0] += phases.taps[k][t] * x0;
        s[k][1] += phases.taps[k][t] * x1;
      }
    }
    for (std::size_t h = 0; h < 2; ++h) {
      FloatQuad most = LoadQuad(peaks + i + 4 * h);
      for (std::size_t k = 0; k < 3; ++k) most = QuadMax(most, QuadMagnitude(s[k][h]));
      std::memcpy(peaks + i + 4 * h, &most, sizeof most);
    }
  }
  for (; i < count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < Taps; ++t) sum += phases.taps[k][t][0] * line[i + t];
      peaks[i] = std::max(peaks[i], std::fabs(sum));
    }
  }
}

/// Stores in sums[k][i], for each of count points, what phase k reads from
/// line[i] ... line[i + Taps - 1], signed, in float: the kernel above with
/// the sums kept, the same bits. sums[k] must hold count floats.
template <std::size_t Taps>
inline void FloatPhaseSums(const FloatTaps<Taps>& phases, const float* line, std::size_t count, float* const* sums) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    FloatQuad s[3][2] = {};
    for (std::size_t t = 0; t < Taps; ++t) {
      const FloatQuad x0 = LoadQuad(line + i + t), x1 = LoadQuad(line + i + t + 4);
      for (std::size_t k = 0; k < 3; ++k) {
        s[k][0] += phases.taps[k][t] * x0;
        s[k][1] += phases.taps[k][t] * x1;
      }
    }
    for (std::size_t k = 0; k < 3; ++k) std::memcpy(sums[k] + i, s[k], sizeof s[k]);
  }
  for (; i < count; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < Taps; ++t) sum += phases.taps[k][t][0] * line[i + t];
      sums[k][i] = sum;
    }
  }
}

/// Between the 4x points. The readers give the signal at every quarter of a
/// frame; between two such points it may rise higher still: a sine at half
/// the rate turns a quarter of a circle from point to point (pi/4), and its
/// crest midway between two points is 1/cos(pi/8), +0.69 dB, above both.
/// Each point p_j is therefore raised to
///
///   |p_j| + (|p_{j+1} - p_{j-1}| + |p_{j+1} - 2 p_j + p_{j-1}|) / 8.
///
/// The first term over 8 bounds the crest near p_j: the parabola through
/// p_{j-1}, p_j, p_{j+1} (one step apart) is q(t) = p_j + a t + c t^2 / 2
/// with a = (p_{j+1} - p_{j-1}) / 2 and c = p_{j+1} - 2 p_j + p_{j-1}.
/// Where its crest lies within half a step of p_j, at t = -a / c with
/// |a| <= |c| / 2, the crest is p_j + a^2 / (2 |c|) <= |p_j| + |a| / 4, with
/// no division. Every instant lies within half a step of some point, so the
/// largest bound over a frame's points bounds the parabolas' crests over
/// the frame; where the curve has no crest there, the bound is merely above
/// the point. For a sine of amplitude A and any frequency up to half the
/// rate, the parabola's crest misses the sine's by 0.074 dB at most (at half
/// the rate, the crest midway), against 0.69 dB unrefined.
///
/// The second, the curvature over 8, is for what the sharp reader itself
/// misses: it is flat to 0.4 of the rate but reads -0.2 dB at 0.45 and
/// -2 dB at 0.47 (the midpoint phase; the others half that), and a
/// transient there (a cut, the onset of a cymbal) rings between the
/// samples more than its readings show. A component of frequency f and
/// amplitude A adds 4 sin^2(pi f / 4) A to |c| (f in units of the rate):
/// from 0.48 A at 0.45 to 0.59 A at half the rate, so the term gives
/// 6 to 7 % of it, 0.5 dB, where the reader falls short, and little below
/// (0.003 A at 0.1 of the rate, 0.02 A at a quarter). Together the terms
/// read a sine of any frequency up to half the rate, at any phase, at or
/// above its crest (the curvature term alone covers the parabola's miss):
/// over it by 0.03 dB at 0.1 of the rate, 0.2 dB at a quarter, 0.5 dB at
/// 0.4 and 0.73 dB at most, at half the rate, so high content is held a
/// little lower than it need be.
///
/// The limiter's margin (0.2 dB) holds the reader's error on mixtures and the float
/// rounding of the sums (relative 1e-5 at most, floatReadingSlack).
///
/// For one frame n the points are x[n], the three phases' readings s1, s2,
/// s3 and x[n + 1]; before x[n] lies the third phase's reading of the frame
/// before, z. refined[i] is raised to the largest of the four bounds at
/// x[n], s1, s2, s3 (that at x[n + 1] is the next frame's).
inline float AbsOf(float x) { return std::fabs(x); }
inline double AbsOf(double x) { return Magnitude(x); }

template <typename Real>
inline void RaiseRefined(const Real* samples, const Real* before, const Real* s1, const Real* s2, const Real* s3,
                         std::size_t count, Real* refined) {
  // Plain element-wise arithmetic: lanes or not, the same bits.
  const Real eighth = static_cast<Real>(0.125);
  for (std::size_t i = 0; i < count; ++i) {
    const Real x0 = samples[i], x1 = samples[i + 1], a = s1[i], b = s2[i], c = s3[i], z = before[i];
    // The second differences as differences of differences: each rounding
    // fixed, the same on every target.
    const Real r0 = AbsOf(x0) + (AbsOf(a - z) + AbsOf(a - x0 - (x0 - z))) * eighth;
    const Real r1 = AbsOf(a) + (AbsOf(b - x0) + AbsOf(b - a - (a - x0))) * eighth;
    const Real r2 = AbsOf(b) + (AbsOf(c - a) + AbsOf(c - b - (b - a))) * eighth;
    const Real r3 = AbsOf(c) + (AbsOf(x1 - b) + AbsOf(x1 - c - (c - b))) * eighth;
    const Real most = std::max(std::max(r0, r1), std::max(r2, r3));
    refined[i] = std::max(refined[i], most);
  }
}

/// The most the bounds of RaiseRefined can be, from the sharp reader's
/// phases, on samples no louder than 1: over the 33 samples x[n - 16] ...
/// x[n + 16] the largest sum of the magnitudes of p_j's,
/// (p_{j+1} - p_{j-1}) / 8's and (p_{j+1} - 2 p_j + p_{j-1}) / 8's weights,
/// with ReadingBound's margin.
constexpr double RefinedReadingBound(const std::array<std::array<double, truePeakTapCount>, 3>& phases) {
  constexpr std::size_t width = truePeakTapCount + 1, centre = truePeakTapsBefore + 1;
  // The points z, x[n], s1, s2, s3, x[n + 1] as weights over the window.
  std::array<std::array<double, width>, 6> point{};
  for (std::size_t u = 0; u < truePeakTapCount; ++u) {
    point[0][u] = phases[2][u];
    for (std::size_t k = 0; k < 3; ++k) point[2 + k][u + 1] = phases[k][u];
  }
  point[1][centre] = 1.0;
  point[5][centre + 1] = 1.0;
  double most = 0.0;
  for (std::size_t j = 1; j < 5; ++j) {
    double sum = 0.0;
    for (std::size_t u = 0; u < width; ++u) {
      const double d = point[j + 1][u] - point[j - 1][u];
      const double e = point[j + 1][u] - 2.0 * point[j][u] + point[j - 1][u];
      sum += (point[j][u] < 0.0 ? -point[j][u] : point[j][u]) + ((d < 0.0 ? -d : d) + (e < 0.0 ? -e : e)) / 8.0;
    }
    most = most < sum ? sum : most;
  }
  return most * (1.0 + 1e-9);
}

/// The loudest of count samples, none NaN.
inline float LoudestFloat(const float* x, std::size_t count) {
  FloatQuad most = {};
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) most = QuadMax(most, QuadMagnitude(LoadQuad(x + j)));
  float loudest = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
  for (; j < count; ++j) loudest = std::max(loudest, std::fabs(x[j]));
  return loudest;
}

}  // namespace vorni::ceiling
