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

/// A reader's three in-between phases at quarter frames, from the taps
/// written out: the first phase whole and the first half of the second.
/// Each phase is a windowed sinc, even about its point, so the third phase
/// is the first read backwards and the second is its own mirror image.
template <std::size_t Taps>
struct WrittenPhases {
  std::array<double, Taps> first;
  std::array<double, Taps / 2> middleHalf;
};

template <std::size_t Taps>
constexpr std::array<std::array<double, Taps>, 3> Mirrored(const WrittenPhases<Taps>& written) {
  std::array<std::array<double, Taps>, 3> phases{};
  for (std::size_t t = 0; t < Taps; ++t) {
    phases[0][t] = written.first[t];
    phases[1][t] = t < Taps / 2 ? written.middleHalf[t] : written.middleHalf[Taps - 1 - t];
    phases[2][t] = written.first[Taps - 1 - t];
  }
  return phases;
}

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
inline constexpr std::array<std::array<double, truePeakTapCount>, 3> truePeakPhases = Mirrored<truePeakTapCount>({
    {
    -0.000441337492230706, 0.0009230849961905382, -0.00166277209297387, 0.0027378288757429724,
    -0.004239331471762279, 0.006276286580311716, -0.008984123871165234, 0.012541227900038882,
    -0.017201381152945366, 0.023359822915190738, -0.03169731856526176, 0.04352988096441431,
    -0.06180565683590195, 0.09476003483453553, -0.17711068934176583, 0.8998906828961094,
    0.2983634028354427, -0.12448679475094344, 0.0754633205599218, -0.05155437920967708,
    0.03705100298301996, -0.027195427788789757, 0.02006003515757076, -0.014713172652250233,
    0.010642968053814053, -0.00753647729630822, 0.005183173766744105, -0.003428954068702135,
    0.0021530426915902525, -0.0012561347369398443, 0.0006543415338268945, -0.00027618621684683155},
    {
    -0.0004996043240528525, 0.0011049036119331335, -0.0020502612549116845, 0.003440904626053551,
    -0.0054004086330010845, 0.008075776108238295, -0.011647586956285864, 0.016349799165958225,
    -0.02250842759597097, 0.030619356817667306, -0.04151461438241581, 0.05675367875912007,
    -0.07968810502794965, 0.11908183635447475, -0.20720861956796033, 0.635091372299103},
});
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
inline constexpr std::array<std::array<double, shortPeakTapCount>, 3> shortPeakPhases = Mirrored<shortPeakTapCount>({
    {
    -0.0016309436500198413, 0.010354986730512319, -0.03009330976507568, 0.069125303915424,
    -0.1613810979379348, 0.8960352402142138, 0.28854491404593247, -0.1034071120527864,
    0.04624286653111192, -0.018517121569959896, 0.0048936352157126425, -0.00016736167713044924},
    {
    -0.0009851222777861135, 0.010349617508776495, -0.033673146807315354, 0.08006649053957797,
    -0.180965974256703, 0.6252081352934501},
});

/// A third, long reader of the sharp one's form through the 96 nearest
/// samples, x[n-47] ... x[n+48]: sinc(m - k/4) under a Kaiser window of
/// beta 6 that reaches zero 48 samples out, taps summed to 1. The sharp
/// reader sees sixteen samples either side; where a tone just below half
/// the rate starts or stops at once, the signal rings between the samples
/// further out than that (the sinc's tail falls as 1/m, and such a tone
/// keeps its sign pattern with it), and a reader that looks further, as a
/// careful meter does, reads up to 1.3 dB more. With the bound between its
/// points (RaiseRefined) this one read such edges 0.3 to 0.5 dB above a
/// 128-sample Blackman reader at 32 times the rate, on every burst
/// measured; 64 taps did not always. The ceiling reads with it only where
/// such content is strong (see Ceiling.cpp).
inline constexpr std::size_t longPeakTapCount = 96;
inline constexpr std::size_t longPeakTapsBefore = 47;
inline constexpr std::array<std::array<double, longPeakTapCount>, 3> longPeakPhases = Mirrored<longPeakTapCount>({
    {
    -9.205045777366442e-05, 0.0001270974521078047, -0.0001688607269189953, 0.00021808632746684578,
    -0.00027556392154643177, 0.00034212789764943055, -0.0004186587545200968, 0.0005060848816685343,
    -0.0006053848499551192, 0.0007175903549054961, -0.0008437899840303644, 0.000985134014522698,
    -0.0011428404911456673, 0.001318202888375852, -0.0015125997292174884, 0.001727506619976757,
    -0.0019645112716636993, 0.0022253322227436876, -0.002511842165935203, 0.0028260970292804913,
    -0.0031703722907456483, 0.0035472084472897, -0.0039594681583970965, 0.004410408405509894,
    -0.004903772148389572, 0.005443905560305766, -0.006035909203280455, 0.006685834797593219,
    -0.0074009440730665906, 0.0081900534074611, -0.00906399894205088, 0.010036273934357609,
    -0.011123917253486243, 0.01234877621518602, -0.013739341332304455, 0.015333479582464626,
    -0.017182625044318105, 0.01935842193231947, -0.02196367563152436, 0.025151266714058842,
    -0.02915871601599392, 0.034375929614278024, -0.04149036318476214, 0.05183711958015764,
    -0.06839537374484214, 0.09944192048201311, -0.17974173207001098, 0.9003117975881026,
    0.2999257177007543, -0.12815827287153259, 0.08111999556984986, -0.05902944837960626,
    0.04613231635494955, -0.03763432918564836, 0.03158269331740347, -0.027032863887321425,
    0.023472384775117313, -0.020599286487572765, 0.018224167171665, -0.016222273355582576,
    0.014508129751564111, -0.013021238761161258, 0.01171759642445248, -0.010564439882053,
    0.009536876016386399, -0.008615649541599922, 0.0077856252835656736, -0.007034731646961905,
    0.006353209807438601, -0.005733070344875451, 0.005167693590773909, -0.004651531423559492,
    0.004179881901502166, -0.0037487170051624164, 0.0033545496543798585, -0.0029943301460793057,
    0.0026653648936458695, -0.00236525225549582, 0.0020918315889630586, -0.0018431426316924604,
    0.001617393013231887, -0.0014129322132191678, 0.0012282306632987127, -0.0010618629749463168,
    0.0009124944908379073, -0.0007788705217700362, 0.0006598077576672962, -0.000554187439470967,
    0.000460949955676532, -0.00037909058811572865, 0.0003076561800709416, -0.0002457425388127536,
    0.0001924924163071548, -0.00014709393776535934, 0.00010877936914046248, -7.682413255341189e-05},
    {
    -0.00011915764172406874, 0.00016650610677274412, -0.00022309880960081155, 0.00028997563006700913,
    -0.00036823780324740874, 0.0004590493886881992, -0.0005636391203373284, 0.0006833027717875216,
    -0.0008194061978969618, 0.0009733892456134779, -0.0011467707653384763, 0.0013411550012934535,
    -0.001558239697549779, 0.0017998263289006325, -0.0020678329569199004, 0.002364310327170196,
    -0.0026914619714317185, 0.0030516692697047203, -0.0034475226752625704, 0.003881860632541263,
    -0.004357818150633137, 0.004878887574925338, -0.005448994883703149, 0.006072595908957533,
    -0.0067547983639751254, 0.007501517637355053, -0.008319677260220521, 0.009217469195178962,
    -0.010204695296143835, 0.011293220506445944, -0.012497582323344013, 0.01383582263442653,
    -0.015330642139646718, 0.017011032853973762, -0.018914636323708794, 0.021091233669972,
    -0.023608056084835752, 0.026558129074354783, -0.03007388547023675, 0.03435038579301297,
    -0.039687112389033385, 0.0465683393863629, -0.05583117443546374, 0.06905764997015089,
    -0.08963896233855326, 0.12639387199010507, -0.211660681774436, 0.6364928839754821},
});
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

/// A reader's taps for the float kernel below, which folds each window
/// about its middle. The phases are mirror images (see Mirrored), so with
/// u_t = x[t] + x[T-1-t] and v_t = x[t] - x[T-1-t] for t < T/2, the middle
/// phase reads sum_t middle_t u_t, and the first and third read E + O and
/// E - O, where E = sum_t even_t u_t and O = sum_t odd_t v_t, even_t and
/// odd_t half the sum and half the difference of the first phase's taps t
/// and T-1-t: three sums of T/2 products each, for 3 T products unfolded.
/// Each rounded once to float, in all four lanes of a vector.
template <std::size_t Taps>
struct FloatTaps {
  static_assert(Taps % 2 == 0);
  static constexpr std::size_t half = Taps / 2;
  FloatQuad middle[half], even[half], odd[half];
};

template <std::size_t Taps>
constexpr FloatTaps<Taps> MakeFloatTaps(const std::array<std::array<double, Taps>, 3>& phases) {
  FloatTaps<Taps> f{};
  auto quad = [](double h) {
    const float v = static_cast<float>(h);
    return FloatQuad{v, v, v, v};
  };
  for (std::size_t t = 0; t < Taps / 2; ++t) {
    f.middle[t] = quad(phases[1][t]);
    f.even[t] = quad((phases[0][t] + phases[0][Taps - 1 - t]) / 2.0);
    f.odd[t] = quad((phases[0][t] - phases[0][Taps - 1 - t]) / 2.0);
  }
  return f;
}
alignas(16) inline constexpr FloatTaps<truePeakTapCount> truePeakFloatTaps = MakeFloatTaps(truePeakPhases);
alignas(16) inline constexpr FloatTaps<shortPeakTapCount> shortPeakFloatTaps = MakeFloatTaps(shortPeakPhases);
alignas(16) inline constexpr FloatTaps<longPeakTapCount> longPeakFloatTaps = MakeFloatTaps(longPeakPhases);

/// Samples up to this magnitude are read in float: the largest sum a
/// reader forms from them, below 2.6 times the loudest, stays far from
/// float's range.
inline constexpr float floatReadingLimit = 1e36f;
/// What the float kernel's rounding may add to a reading, relative to the
/// loudest sample of its window: a few dozen roundings of 2^-24 on sums no
/// larger than 2.6 times it, with a wide margin.
inline constexpr double floatReadingSlack = 1e-5;
/// The same for the long reader: 96 roundings on sums below 3.2 times it.
inline constexpr double longFloatReadingSlack = 1e-4;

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

/// The float kernel: what the three in-between phases read from
/// line[i] ... line[i + Taps - 1] for each of count points, folded as
/// FloatTaps says, 2 * lanes points at a time in the lanes of two Vectors
/// (four floats, or eight in the AVX forms) and the rest one by one. Each
/// sum runs over the folded taps in order from zero in a lane of its own,
/// so every target and every Vector computes the same bits. With KeepSums,
/// sums[k][i] gets phase k's reading, signed; without, peaks[i] is raised
/// to the largest magnitude of the three. line must hold count + Taps - 1
/// samples, none NaN nor larger in magnitude than floatReadingLimit.
template <typename Vector, bool KeepSums, std::size_t Taps>
[[gnu::always_inline]] inline void FloatPhaseKernel(const FloatTaps<Taps>& phases, const float* line, std::size_t count,
                                                    float* const* sums, float* peaks) {
  constexpr std::size_t lanes = sizeof(Vector) / sizeof(float), half = Taps / 2;
  // Lanes of 32-bit integers as wide as a Vector's.
  using Bits = decltype(Vector{} > Vector{});
  auto tap = [](const FloatQuad& h) {
    if constexpr (lanes == 4) {
      return h;
    } else {
      return h[0];
    }
  };
  std::size_t i = 0;
  for (; i + 2 * lanes <= count; i += 2 * lanes) {
    Vector middle[2] = {}, even[2] = {}, odd[2] = {};
    for (std::size_t t = 0; t < half; ++t) {
      for (std::size_t h = 0; h < 2; ++h) {
        Vector a, b;
        std::memcpy(&a, line + i + lanes * h + t, sizeof a);
        std::memcpy(&b, line + i + lanes * h + Taps - 1 - t, sizeof b);
        const Vector u = a + b, v = a - b;
        middle[h] += tap(phases.middle[t]) * u;
        even[h] += tap(phases.even[t]) * u;
        odd[h] += tap(phases.odd[t]) * v;
      }
    }
    for (std::size_t h = 0; h < 2; ++h) {
      const Vector s1 = even[h] + odd[h], s3 = even[h] - odd[h];
      if constexpr (KeepSums) {
        std::memcpy(sums[0] + i + lanes * h, &s1, sizeof s1);
        std::memcpy(sums[1] + i + lanes * h, &middle[h], sizeof s1);
        std::memcpy(sums[2] + i + lanes * h, &s3, sizeof s1);
      } else {
        const Vector s[3] = {s1, middle[h], s3};
        Vector most;
        std::memcpy(&most, peaks + i + lanes * h, sizeof most);
        for (std::size_t k = 0; k < 3; ++k) {
          // |s| by the sign bit.
          Bits bits;
          std::memcpy(&bits, &s[k], sizeof bits);
          bits &= 0x7fffffff;
          Vector m;
          std::memcpy(&m, &bits, sizeof m);
          most = most > m ? most : m;
        }
        std::memcpy(peaks + i + lanes * h, &most, sizeof most);
      }
    }
  }
  for (; i < count; ++i) {
    float middle = 0.0f, even = 0.0f, odd = 0.0f;
    for (std::size_t t = 0; t < half; ++t) {
      const float a = line[i + t], b = line[i + Taps - 1 - t];
      const float u = a + b, v = a - b;
      middle += phases.middle[t][0] * u;
      even += phases.even[t][0] * u;
      odd += phases.odd[t][0] * v;
    }
    const float s[3] = {even + odd, middle, even - odd};
    for (std::size_t k = 0; k < 3; ++k) {
      if constexpr (KeepSums) {
        sums[k][i] = s[k];
      } else {
        peaks[i] = std::max(peaks[i], std::fabs(s[k]));
      }
    }
  }
}

/// Raises peaks[i], for each of count points, to the largest magnitude that
/// the three in-between phases read from line[i] ... line[i + Taps - 1],
/// in float.
template <std::size_t Taps>
inline void RaiseFloatPhasePeaks(const FloatTaps<Taps>& phases, const float* line, std::size_t count,
                                 float* peaks) {
  FloatPhaseKernel<FloatQuad, false>(phases, line, count, nullptr, peaks);
}

/// Stores in sums[k][i], for each of count points, what phase k reads from
/// line[i] ... line[i + Taps - 1], signed, in float: the same sums as
/// RaiseFloatPhasePeaks. sums[k] must hold count floats.
template <std::size_t Taps>
inline void FloatPhaseSums(const FloatTaps<Taps>& phases, const float* line, std::size_t count, float* const* sums) {
  FloatPhaseKernel<FloatQuad, true>(phases, line, count, sums, nullptr);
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

/// The most the bounds of RaiseRefined can be, from a reader's phases
/// (Before taps before the point), on samples no louder than 1: over the
/// Taps + 1 samples x[n - Before - 1] ... x[n + Taps - Before - 1] the
/// largest sum of the magnitudes of p_j's,
/// (p_{j+1} - p_{j-1}) / 8's and (p_{j+1} - 2 p_j + p_{j-1}) / 8's weights,
/// with ReadingBound's margin.
template <std::size_t Taps, std::size_t Before = truePeakTapsBefore>
constexpr double RefinedReadingBound(const std::array<std::array<double, Taps>, 3>& phases) {
  constexpr std::size_t width = Taps + 1, centre = Before + 1;
  // The points z, x[n], s1, s2, s3, x[n + 1] as weights over the window.
  std::array<std::array<double, width>, 6> point{};
  for (std::size_t u = 0; u < Taps; ++u) {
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
