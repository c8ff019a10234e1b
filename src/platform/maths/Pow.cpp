#include <bit>
#include <cstdint>
#include <limits>

#include "platform/Maths.h"
#include "platform/maths/Accurate.h"
#include "platform/maths/ExpKernel.h"
#include "platform/maths/LogKernel.h"
#include "platform/maths/MultiPrecision.h"

namespace vorni {

namespace maths {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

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
  const uint64_t magnitude = Bits(y) & 0x7fffffffffffffffULL;
  c.isNaN = magnitude > 0x7ff0000000000000ULL;
  c.isInfinite = magnitude == 0x7ff0000000000000ULL;
  if (!c.isNaN && !c.isInfinite) {
    c.isInteger = Floor(y) == y;
    // every double of 2^53 and above is even
    if (c.isInteger && magnitude < 0x4340000000000000ULL) {
      const double half = y * 0.5;
      c.isOdd = Floor(half) != half;
    }
    if (magnitude < 0x7e00000000000000ULL) Split(y, c.yHi, c.yLo);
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

#if defined(__GNUC__)
// Two lanes of PowPositive's fast path in SSE2 (GCC's vector extension):
// the same operations in the same order on each lane, so a lane whose
// rounding test passes holds the correctly rounded power, which is what Pow
// returns. Lanes that need more (special results, the accurate path) are
// redone by PowPositive.
using Lanes = double __attribute__((vector_size(16)));
using LaneInts = int64_t __attribute__((vector_size(16)));
using LaneBits = uint64_t __attribute__((vector_size(16)));

inline Lanes LanesOf(LaneBits b) noexcept { return std::bit_cast<Lanes>(b); }
inline LaneBits BitsOf(Lanes a) noexcept { return std::bit_cast<LaneBits>(a); }
inline Lanes AbsLanes(Lanes a) noexcept { return LanesOf(BitsOf(a) & 0x7fffffffffffffffULL); }

// x0, x1 positive and normal; y with 2^-60 <= |y| < 2^60.
void PowTwoLanes(double x0, double x1, double y, double yHi, double yLo, double& out0, double& out1) noexcept {
  // LogKernel, lane by lane
  const LaneBits bits = {Bits(x0), Bits(x1)};
  const LaneInts index = std::bit_cast<LaneInts>((bits >> 42) & 0x3ffULL);
  const LaneInts split = index >= logSplitIndex;  // -1 where m is taken halved
  const LaneBits fraction = bits & 0x000fffffffffffffULL;
  const LaneBits halved = std::bit_cast<LaneBits>(split);
  const Lanes m = LanesOf(fraction | ((0x3fe0000000000000ULL & halved) | (0x3ff0000000000000ULL & ~halved)));
  const LaneInts e = std::bit_cast<LaneInts>(bits >> 52) - 1023 - split;
  const double* row0 = logTable[index[0]];
  const double* row1 = logTable[index[1]];
  const Lanes c = {row0[0], row1[0]};
  const Lanes logC = {row0[1], row1[1]};
  const Lanes logCLow = {row0[2], row1[2]};
  const Lanes p = m * c;
  Lanes mh;
  Lanes ml;
  Split(m, mh, ml);
  const Lanes pl = (mh * c - p) + ml * c;
  const Lanes r = (p - 1.0) + pl;
  Lanes sh;
  Lanes sl;
  TwoSquare(r, sh, sl);
  const Lanes poly = (logSeries[0] + r * logSeries[1]) + sh * (logSeries[2] + r * logSeries[3]) +
                     (sh * sh) * (logSeries[4] + r * logSeries[5]);
  const Lanes tail = r * sh * poly;
  // |e| < 2^11: through int, as a 64-bit conversion would use x87 on i686
  const Lanes ed = {static_cast<double>(static_cast<int>(e[0])), static_cast<double>(static_cast<int>(e[1]))};
  Lanes s;
  Lanes t;
  FastTwoSum(ed * logLn2[0], logC, s, t);
  Lanes v;
  Lanes w;
  FastTwoSum(r, -0.5 * sh, v, w);
  Lanes u;
  FastTwoSum(s, v, s, u);
  const Lanes lo = (((t + u) + w) + (ed * logLn2[1] + (logCLow + ed * logLn2[2]))) + (tail - 0.5 * sl);
  Lanes lHi;
  Lanes lLo;
  FastTwoSum(s, lo, lHi, lLo);
  const Lanes lError = 0x1p-50 * (sh * AbsLanes(r)) + 0x1p-98 * AbsLanes(lHi) + 0x1p-93 * AbsLanes(ed);
  // y log x, and the cases PowPositive settles before the exponential
  const Lanes yLanes = {y, y};
  const Lanes product = yLanes * lHi;
  const Lanes absProduct = AbsLanes(product);
  const LaneInts plain = (product <= 710.0) & (product >= -746.0) & (absProduct >= 0x1p-60);
  Lanes th;
  Lanes tl;
  const Lanes yh = {yHi, yHi};
  const Lanes yl = {yLo, yLo};
  TwoProdSplit(lHi, yh, yl, th, tl);
  tl = tl + yLanes * lLo;
  // ExpKernel, lane by lane; k from the shifter's bits
  const Lanes kd = th * expInvLn2By1024;
  const Lanes shifted = kd + 0x1.8p52;
  const Lanes kr = shifted - 0x1.8p52;
  const LaneInts k = std::bit_cast<LaneInts>(shifted) - std::bit_cast<int64_t>(0x1.8p52);
  const Lanes a0 = th - kr * expLn2By1024[0];
  Lanes a;
  Lanes b;
  TwoSum(a0, -(kr * expLn2By1024[1]), a, b);
  b = b + (tl - kr * expLn2By1024[2]);
  const Lanes a2 = a * a;
  const Lanes q = a2 * ((expSeries[0] + a * expSeries[1]) + a2 * (expSeries[2] + a * expSeries[3]));
  Lanes eh;
  Lanes el;
  FastTwoSum(a, q, eh, el);
  const Lanes low = el + (b + b * eh);
  const LaneInts slot = k & 1023;
  const Lanes table = {expTable[slot[0]][0], expTable[slot[1]][0]};
  const Lanes tableLow = {expTable[slot[0]][1], expTable[slot[1]][1]};
  Lanes ph;
  Lanes pe;
  TwoProd(table, eh, ph, pe);
  Lanes hi;
  Lanes hiLow;
  FastTwoSum(table, ph, hi, hiLow);
  hiLow = hiLow + (pe + (tableLow + (tableLow * eh + table * low)));
  const LaneInts exponent = k >> 10;
  // the rounding test and the scaling of PowPositive
  const Lanes eps = expKernelError + AbsLanes(yLanes) * lError + AbsLanes(th) * 0x1p-100 + 0x1p-100;
  const Lanes margin = eps * AbsLanes(hi);
  const Lanes up = hi + (hiLow + margin);
  const Lanes down = hi + (hiLow - margin);
  const LaneInts decided = plain & (up == down) & (exponent > -1022) & (exponent < 1023);
  const Lanes scale = LanesOf(std::bit_cast<LaneBits>((exponent + 1023) << 52));
  const Lanes result = up * scale;
  out0 = decided[0] != 0 ? result[0] : PowPositive(x0, y, yHi, yLo);
  out1 = decided[1] != 0 ? result[1] : PowPositive(x1, y, yHi, yLo);
}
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
  const bool negative = Bits(x) >> 63 != 0;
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
  const uint64_t xBits = Bits(x);
  const uint64_t yMagnitude = Bits(y) & 0x7fffffffffffffffULL;
  if (xBits - 0x0010000000000000ULL < 0x7fe0000000000000ULL &&
      yMagnitude - 0x3c30000000000000ULL < 0x0780000000000000ULL) {
    double yHi;
    double yLo;
    Split(y, yHi, yLo);
    return PowPositive(x, y, yHi, yLo);
  }
  return PowClassified(x, Classify(y));
}

void PowBlock(const double* bases, double exponent, double* out, uint32_t count) noexcept {
  const maths::Exponent c = maths::Classify(exponent);
  // the common case of Pow, with the exponent's split done once
  const bool plainExponent = (maths::Bits(exponent) & 0x7fffffffffffffffULL) - 0x3c30000000000000ULL < 0x0780000000000000ULL;
  uint32_t i = 0;
#if defined(__GNUC__)
  if (plainExponent) {
    for (; i + 1 < count; i += 2) {
      const double x0 = bases[i];
      const double x1 = bases[i + 1];
      if (maths::Bits(x0) - 0x0010000000000000ULL < 0x7fe0000000000000ULL &&
          maths::Bits(x1) - 0x0010000000000000ULL < 0x7fe0000000000000ULL) {
        maths::PowTwoLanes(x0, x1, exponent, c.yHi, c.yLo, out[i], out[i + 1]);
      } else {
        out[i] = maths::PowClassified(x0, c);
        out[i + 1] = maths::PowClassified(x1, c);
      }
    }
  }
#endif
  for (; i < count; ++i) {
    const double x = bases[i];
    if (plainExponent && maths::Bits(x) - 0x0010000000000000ULL < 0x7fe0000000000000ULL) {
      out[i] = maths::PowPositive(x, exponent, c.yHi, c.yLo);
    } else {
      out[i] = maths::PowClassified(x, c);
    }
  }
}

}  // namespace vorni
