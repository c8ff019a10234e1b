// x^y, correctly rounded, as e^(y log x) in two tries.
//
// The fast path, for finite x > 0 and finite y: LogKernel gives log x as a
// double-double pair with a bound on its error, from a table of 1024
// reciprocals c with log c beside each (x = 2^e m', r = m' c - 1 exact,
// log1p(r) by a short series). y log x is formed exactly as a pair (y split
// once, Dekker's product); beyond 710 it overflows, below -746 it
// underflows to zero, under 2^-60 the power rounds to 1. ExpKernel takes
// the pair: k = round(t 1024/ln2), the remainder by a short series, times
// 2^((k mod 1024)/1024) from the second table and 2^(k div 1024) by the
// exponent. The log's error times |y|, the exponential's own and the
// product's make a relative bound eps, and Ziv's rounding test
// (RoundsSurely) asks whether hi + lo + eps|hi| and hi + lo - eps|hi|
// round to the same double: if they do, that double is the correctly
// rounded power.
//
// What the test leaves open, and every result in the subnormal range,
// whose coarser grid the pair cannot be scaled onto, goes to PowAccurate:
// log x refined from the pair by two Newton steps in the 320-bit arithmetic
// of MultiPrecision.h, e^(y log x) there, and one rounding. Zeros,
// infinities, NaNs and negative bases are settled first on the bits and
// signs (C's Annex F results), and y = 1, 2, -1 and 0.5 by the exact IEEE
// operation. PowBlock runs the fast path on several bases at a time in
// vector lanes (eight where the CPU has AVX-512, four where it has AVX, two
// otherwise), the same kernels instantiated on the lane vectors, and hands
// a group with a lane the test leaves open to the scalar path.

// The lane kernels in the headers below are templates, and a template
// instantiated on four or eight lanes is compiled first for the file's own
// target: where that lacks AVX (AVX-512), GCC warns that such a function
// would pass its vectors differently if it were ever called. None is: they
// are inlined into PowQuads and PowOctets, which are compiled for AVX and
// AVX-512 (the library holds no function of four or eight lanes but
// those).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/Maths.h"
#include "platform/maths/Accurate.h"
#include "platform/maths/ExpKernel.h"
#include "platform/maths/LogKernel.h"
#include "platform/maths/MultiPrecision.h"

namespace vorni {

namespace maths {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// 2^-60 <= |y| < 2^60, the exponents of Pow's common case, in one unsigned
// compare.
constexpr bool IsPlainExponentBits(uint64_t bits) noexcept {
  return Magnitude(bits) - PowerOfTwoBits(-60) < PowerOfTwoBits(60) - PowerOfTwoBits(-60);
}

// What Pow needs to know about its exponent, worked out once per exponent
// (PowBlock shares it across a block).
struct Exponent {
  double y;
  double yHi;  // y split for the exact product y log x
  double yLo;
  bool isNaN;
  bool isInfinite;
  bool isInteger;
  bool isOdd;
};

Exponent Classify(double y) noexcept {
  Exponent c{};
  c.y = y;
  const uint64_t bits = Bits(y);
  c.isNaN = IsNaNBits(bits);
  c.isInfinite = IsInfinityBits(bits);
  if (!c.isNaN && !c.isInfinite) {
    c.isInteger = Floor(y) == y;
    // every double of 2^53 and above is even
    if (c.isInteger && Magnitude(bits) < PowerOfTwoBits(53)) {
      const double half = y * 0.5;
      c.isOdd = Floor(half) != half;
    }
    if (Magnitude(bits) < PowerOfTwoBits(993)) Split(y, c.yHi, c.yLo);
  }
  return c;
}

// x^y for finite x > 0 and finite y != 0, with y = yHi + yLo split (any
// values when |y| >= 2^64: they are not used then).
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline double PowPositive(double x, double y, double yHi, double yLo) noexcept {
  const LogResult l = LogKernel(x);
  const double p = y * l.hi;
  // |y log x| >= 710 overflows and <= -746 underflows to zero whatever the
  // last bits of log x; below 2^-60 the power rounds to 1.
  if (p > 710.0) return infinity;
  if (p < -746.0) return 0.0;
  if (Abs(p) < 0x1p-60) return 1.0;
  // |y| < 2^64 here, since |log x| >= 2^-54 for x != 1: the split is exact.
  double th;
  double tl;
  TwoProdSplit(l.hi, yHi, yLo, th, tl);
  tl = tl + y * l.lo;  // |tl| < 2^-42: the kernel takes the pair as it is
  const ScaledDoubleDouble e = ExpKernel(th, tl);
  // the logarithm's error times |y| is an absolute error of y log x, and
  // that a relative error of the power (the product adds 2^-104 |t|)
  const double eps = expKernelError + Abs(y) * l.error + Abs(th) * 0x1p-100 + 0x1p-100;
  double rounded;
  if (RoundsSurely(e.hi, e.lo, eps, rounded)) {
    // the pair lies in [0.99, 2.01): below 2^-1022 the result would be
    // subnormal, with a coarser grid that only the accurate path rounds to
    if (e.exponent > -1022 && e.exponent < 1023) return rounded * Pow2(e.exponent);
    if (e.exponent >= 1023 || (e.exponent == -1022 && rounded >= 1.0)) return ScaleNormal(rounded, e.exponent);
  }
  return PowAccurate(x, y);
}

double PowClassified(double x, const Exponent& c) noexcept;

#if defined(__GNUC__)
// PowClassified on each of x[0..lanes): out of line, in the file's own
// code, so that the lane kernels stay short.
__attribute__((noinline)) void PowClassifiedEach(const double* x, int lanes, const Exponent& c,
                                                 double* out) noexcept {
  for (int lane = 0; lane < lanes; ++lane) out[lane] = PowClassified(x[lane], c);
}

// PowPositive's fast path in the lanes of V: the kernels instantiated on V,
// so each lane runs the scalar operations in the scalar order, and a lane
// whose rounding test passes holds the correctly rounded power, which is
// what Pow returns. When any lane needs more (a base that is not positive
// and normal, special results, the accurate path), PowClassified redoes
// them all: a lane that passed gets the same correctly rounded power from
// it. The exponent is plain, 2^-60 <= |y| < 2^60. Inlined only into the
// lane kernels below.
//
// The tests are on bits, each a (wrapping) difference whose top bit is set
// where it fails, gathered by OR: a vector compare in this template,
// compiled for the file's own target and only then inlined into a kernel
// of a wider one, is taken apart lane by lane (GCC 12, eight lanes). The
// results are stored whole: a choice of result or scalar path per lane
// took half of the kernel's time.
template <LaneVector V>
__attribute__((always_inline)) inline void PowLanes(const double* x, const Exponent& c, double* out) noexcept {
  using Unsigned = BitsOfLanes<V>;
  const double y = c.y;
  V bases;
  std::memcpy(&bases, x, sizeof bases);
  // positive and normal: bits - 2^-1022's below infinity's, unsigned (the
  // other lanes' arithmetic below is discarded)
  const Unsigned normal = BitsOf(bases) - implicitBit;
  Unsigned fails = normal | ~(normal - (infinityBits - implicitBit));
  const LogPair<V> l = LogKernel(bases);
  // y log x, and the cases PowPositive settles before the exponential:
  // -746 <= y log x <= 710 and |y log x| >= 2^-60 (it is finite), its
  // magnitude's bits against the bound for its sign
  const V yLanes = Broadcast<V>(y);
  const V product = yLanes * l.hi;
  const Unsigned productBits = BitsOf(product);
  const Unsigned magnitude = productBits & magnitudeMask;
  constexpr uint64_t above = 0x4086300000000000ULL;  // 710
  constexpr uint64_t below = 0x4087500000000000ULL;  // 746
  const Unsigned bound = above + (BitCast<Unsigned>(BitCast<IntsOf<V>>(productBits) >> 63) & (below - above));
  fails = fails | (bound - magnitude) | (magnitude - PowerOfTwoBits(-60));
  V th;
  V tl;
  TwoProdSplit(l.hi, Broadcast<V>(c.yHi), Broadcast<V>(c.yLo), th, tl);
  tl = tl + yLanes * l.lo;
  const ScaledPair<V> e = ExpKernel(th, tl);
  // the rounding test (both ends the same double: their bits equal, as
  // both lie near 1) and the scaling of PowPositive, -1022 < exponent < 1023
  const V eps = expKernelError + Abs(yLanes) * l.error + Abs(th) * 0x1p-100 + 0x1p-100;
  const V margin = eps * Abs(e.hi);
  const V up = e.hi + (e.lo + margin);
  const V down = e.hi + (e.lo - margin);
  const Unsigned ends = BitsOf(up) ^ BitsOf(down);
  const Unsigned exponent = BitCast<Unsigned>(e.exponent);
  fails = fails | (-ends | ends) | (exponent + 1021) | (1022 - exponent);
  const V scale = BitCast<V>((e.exponent + exponentBias) << fractionBits);
  const V result = up * scale;
  // out may be x: the bases are kept in a register
  std::memcpy(out, &result, sizeof result);
  if (AnyTopBit(fails)) [[unlikely]] {
    double laneBases[laneCount<V>];
    std::memcpy(laneBases, &bases, sizeof laneBases);
    PowClassifiedEach(laneBases, laneCount<V>, c, out);
  }
}

// PowLanes on two, four and eight bases, out of line: inlined into
// PowBlock's loop beside the scalar fallbacks, its registers were allocated
// worse and the pairs ran 8 % slower on SSE2. Four lanes take half the
// instructions of two pairs in one AVX register; without AVX, GCC splits
// them into two SSE2 halves at a tenth more instructions than pairs and no
// gain in time, so the quads exist only as AVX code (Dispatch.h), and the
// octets, for the same reason, only as AVX-512 code.
using PowLanesKernel = void (*)(const double* x, const Exponent& c, double* out) noexcept;

__attribute__((noinline)) void PowPairs(const double* x, const Exponent& c, double* out) noexcept {
  PowLanes<F64x2>(x, c, out);
}

#if defined(VORNI_AVX512_CODE)
VORNI_AVX512 __attribute__((noinline)) void PowOctets(const double* x, const Exponent& c, double* out) noexcept {
  PowLanes<F64x8>(x, c, out);
}
#endif

#if defined(VORNI_AVX_CODE)
VORNI_AVX __attribute__((noinline)) void PowQuads(const double* x, const Exponent& c, double* out) noexcept {
  PowLanes<F64x4>(x, c, out);
}
#endif

#endif

double PowClassified(double x, const Exponent& c) noexcept {
  const double y = c.y;
  if (y == 0.0) return 1.0;
  if (x == 1.0) return 1.0;
  if (c.isNaN || x != x) return x + y;
  const double ax = Abs(x);
  if (c.isInfinite) {
    if (ax == 1.0) return 1.0;
    return (ax < 1.0) == (y < 0.0) ? infinity : 0.0;
  }
  const bool negative = IsNegativeBits(Bits(x));
  const bool oddNegative = negative && c.isOdd;
  if (x == 0.0) {
    if (y < 0.0) return oddNegative ? -infinity : infinity;
    return oddNegative ? -0.0 : 0.0;
  }
  if (ax == infinity) {
    if (y < 0.0) return oddNegative ? -0.0 : 0.0;
    return oddNegative ? -infinity : infinity;
  }
  if (negative && !c.isInteger) return std::numeric_limits<double>::quiet_NaN();
  double r;
  // exact IEEE operations are the correctly rounded powers themselves
  if (y == 1.0) {
    r = ax;
  } else if (y == 2.0) {
    r = ax * ax;
  } else if (y == -1.0) {
    r = 1.0 / ax;
  } else if (y == 0.5) {
    r = Sqrt(ax);
  } else {
    r = PowPositive(ax, y, c.yHi, c.yLo);
  }
  return oddNegative ? -r : r;
}

#if defined(__GNUC__)
// PowBlock's bases from i on, in groups of `lanes` through `kernel`, the
// last few (fewer than a group) as one more group filled up with copies of
// the last: each lane's result is its own, whatever its neighbours. The
// filled group costs less than narrower groups and the scalar path for
// what is left: a gain computer's loud samples seldom come in whole
// groups, and short blocks leave a remainder every call. The exponent is
// plain.
template <uint32_t lanes, PowLanesKernel kernel>
void PowLanesBlock(const double* bases, const Exponent& c, double* out, uint32_t i, uint32_t count) noexcept {
  for (; i + lanes <= count; i += lanes) kernel(bases + i, c, out + i);
  const uint32_t left = count - i;
  if (left != 0) {
    double group[lanes];
    double results[lanes];
    for (uint32_t lane = 0; lane < lanes; ++lane) group[lane] = bases[i + (lane < left ? lane : left - 1)];
    kernel(group, c, results);
    for (uint32_t lane = 0; lane < left; ++lane) out[i + lane] = results[lane];
  }
}
#endif

}  // namespace

double PowAccurate(double x, double y) noexcept {
  // log x by two Newton steps L += x e^-L - 1 from the double-double value
  // (75 -> 150 -> 300 bits), then e^(y log x).
  const LogResult l0 = LogKernel(x);
  Mp l = MpAdd(MpFromDouble(l0.hi), MpFromDouble(l0.lo));
  const Mp mx = MpFromDouble(x);
  const Mp one = MpFromDouble(1.0);
  for (int step = 0; step < 2; ++step) {
    l = MpAdd(l, MpSub(MpMul(mx, MpExp(MpNeg(l))), one));
  }
  bool nearMidpoint;
  return MpRound(MpExp(MpMul(MpFromDouble(y), l)), nearMidpoint);
}

}  // namespace maths

double Pow(double x, double y) noexcept {
  using namespace maths;
  // The common case straight away: x positive and normal, 2^-60 <= |y| < 2^60.
  if (IsPositiveNormalBits(Bits(x)) && IsPlainExponentBits(Bits(y))) {
    double yHi;
    double yLo;
    Split(y, yHi, yLo);
    return PowPositive(x, y, yHi, yLo);
  }
  return PowClassified(x, Classify(y));
}

VORNI_DISPATCH
void PowBlock(const double* bases, double exponent, double* out, uint32_t count) noexcept {
  const maths::Exponent c = maths::Classify(exponent);
  // the common case of Pow, with the exponent's split done once
  const bool plainExponent = maths::IsPlainExponentBits(maths::Bits(exponent));
#if defined(__GNUC__)
  if (plainExponent) {
#if defined(VORNI_AVX512_CODE)
    if (Avx512Runs()) return maths::PowLanesBlock<8, maths::PowOctets>(bases, c, out, 0, count);
#endif
#if defined(VORNI_AVX_CODE)
    if (AvxRuns()) return maths::PowLanesBlock<4, maths::PowQuads>(bases, c, out, 0, count);
#endif
    return maths::PowLanesBlock<2, maths::PowPairs>(bases, c, out, 0, count);
  }
#endif
  for (uint32_t i = 0; i < count; ++i) {
    const double x = bases[i];
    if (plainExponent && maths::IsPositiveNormalBits(maths::Bits(x))) {
      out[i] = maths::PowPositive(x, exponent, c.yHi, c.yLo);
    } else {
      out[i] = maths::PowClassified(x, c);
    }
  }
}

}  // namespace vorni
