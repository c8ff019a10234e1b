// The double-double natural logarithm behind Pow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/BitCast.h"
#include "platform/Dispatch.h"
#include "platform/maths/DoubleDouble.h"
#include "platform/maths/Lanes.h"
#include "platform/maths/Tables.h"

namespace vorni::maths {

/// log x as a pair with a bound on its absolute error, in each lane of T.
template <class T>
struct LogPair {
  T hi;
  T lo;
  T error;
};
using LogResult = LogPair<double>;

/// The reduction x = 2^e m' of LogKernel below: m', e as a double, and the
/// table row of m' (c and log c as a pair).
inline void ReduceForLog(double x, double& m, double& ed, double& c, double& logC, double& logCLow) noexcept {
  uint64_t bits = Bits(x);
  int e = BiasedExponent(bits) - exponentBias;
  if (e == -exponentBias) {
    bits = Bits(x * 0x1p64);  // subnormal: scale into the normal range
    e = BiasedExponent(bits) - exponentBias - 64;
  }
  const int i = static_cast<int>((bits >> 42) & 0x3ff);
  // m' = m or m/2 without a branch: which half a random x falls in is not
  // predictable
  const uint64_t halve = i >= logSplitIndex ? 1u : 0u;
  m = FromBits(Fraction(bits) | (PowerOfTwoBits(0) - (halve << fractionBits)));
  e = e + static_cast<int>(halve);
  ed = static_cast<double>(e);
  const double* row = logTable[i];
  c = row[0];
  logC = row[1];
  logCLow = row[2];
}

#if defined(__GNUC__)
/// The same for positive normal doubles in lanes (no subnormal scaling).
template <LaneVector V>
VORNI_LANE_INLINE void ReduceForLog(V x, V& m, V& ed, V& c, V& logC, V& logCLow) noexcept {
  using Ints = IntsOf<V>;
  using Unsigned = BitsOfLanes<V>;
  const Unsigned bits = BitsOf(x);
  const Ints index = BitCast<Ints>((bits >> 42) & 0x3ffULL);
  // -1 where m is taken halved (index >= logSplitIndex), from the sign of a
  // difference: a compare in this template, which is compiled for the
  // file's own target before it is inlined into a wider one, would be taken
  // apart lane by lane where that target lacks the lane width
  const Ints split = (logSplitIndex - 1 - index) >> 63;
  const Unsigned fraction = bits & fractionMask;
  const Unsigned halved = BitCast<Unsigned>(split);
  m = BitCast<V>(fraction | ((PowerOfTwoBits(-1) & halved) | (PowerOfTwoBits(0) & ~halved)));
  const Ints e = BitCast<Ints>(bits >> fractionBits) - exponentBias - split;
  ed = SmallIntegersToDoubles<V>(e);  // |e| < 2^11
  // each row as two overlapping pairs, (c, log c) and (log c, its low part)
  V logCAgain;
  PairsFrom<V>([&](size_t lane) { return &logTable[index[lane]][0]; }, c, logC);
  PairsFrom<V>([&](size_t lane) { return &logTable[index[lane]][1]; }, logCAgain, logCLow);
}
#endif

/// log x for finite x > 0 (subnormals included; in Lanes, positive normal
/// x only) as a normalised pair, with
/// its absolute error bound 2^-50 |r|^3 + 2^-98 |log x| + 2^-93 |e|.
///
/// x = 2^e m' with m' in [0.70, 1.42) and c from the table nearest 1/m'
/// with 11 significant bits, so that r = m' c - 1 is exact and
/// |r| <= 2^-10; log x = e ln2 - log c + log1p(r). Near x = 1, e = 0 and
/// c = 1, so nothing cancels.
///
/// The error: the terms from the cube on (about r^3/3) are summed in
/// doubles with four roundings, below 2^-51 |r|^3/3. The low part holds
/// those, the errors of the leading sums (below 2^-51.4 |log x|) and the
/// second part of e ln2 (below |e| 2^-43); its last three additions round
/// at most 2^-52 |r|^3 + 2^-101.8 |log x| + |e| 2^-94.4 away. Truncation
/// after r^8 is below 2^-80 |r|^3 and the table values below 2^-104 |log x|.
template <class T>
VORNI_LANE_INLINE LogPair<T> LogKernel(T x) noexcept {
  T m;
  T ed;
  T c;
  T logC;
  T logCLow;
  ReduceForLog(x, m, ed, c, logC, logCLow);
  // m c exactly: c has 11 bits, so it needs no splitting.
  const T p = m * c;
  T mh;
  T ml;
  Split(m, mh, ml);
  const T pl = (mh * c - p) + ml * c;
  const T r = (p - 1.0) + pl;  // both steps exact
  T sh;
  T sl;
  TwoSquare(r, sh, sl);
  // log1p(r) = r - r^2/2 + r^3 (1/3 - r/4 + ... - r^5/8), Estrin's scheme
  const T poly = (logSeries[0] + r * logSeries[1]) + sh * (logSeries[2] + r * logSeries[3]) +
                 (sh * sh) * (logSeries[4] + r * logSeries[5]);
  const T tail = r * sh * poly;
  // The three leading terms, summed in an order that keeps each addition's
  // larger operand first (so Dekker's fast sum is exact): |e ln2| >= 0.69
  // beats |log c| <= 0.35 unless e = 0, |log c| >= 2^-9.4 beats
  // |r - r^2/2| <= 2^-10.4 in every bin with c != 1, and |r| > r^2/2.
  T s;
  T t;
  FastTwoSum(ed * logLn2[0], logC, s, t);
  T v;
  T w;
  FastTwoSum(r, -0.5 * sh, v, w);
  T u;
  FastTwoSum(s, v, s, u);
  const T lo = (((t + u) + w) + (ed * logLn2[1] + (logCLow + ed * logLn2[2]))) + (tail - 0.5 * sl);
  LogPair<T> result;
  FastTwoSum(s, lo, result.hi, result.lo);
  result.error = 0x1p-50 * (sh * Abs(r)) + 0x1p-98 * Abs(result.hi) + 0x1p-93 * Abs(ed);
  return result;
}

}  // namespace vorni::maths
