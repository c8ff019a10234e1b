// The primitives against scalar definitions written out here. The
// element-wise float operations are checked against the same operation done
// in double and narrowed once: with 53 bits against 24, that double rounding
// is exact for +, -, * and /, so it is an oracle independent of how the
// primitive is compiled. Conversions are checked against bit-level
// re-derivations, the IIR against a sample-by-sample filter built from its
// difference equations and against closed-form impulse responses.
#include "dsp/primitives/Prim.h"
#include "support/IirOracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/Memory.h"

namespace vorni {
namespace {

constexpr float floatInf = std::numeric_limits<float>::infinity();
constexpr float floatNan = std::numeric_limits<float>::quiet_NaN();
constexpr double doubleInf = std::numeric_limits<double>::infinity();
constexpr double doubleNan = std::numeric_limits<double>::quiet_NaN();
// The smallest positive subnormal, 2^-149. FLT_MIN is the smallest normal value, so the two probe
// different ends of the subnormal range.
constexpr float floatTrueMin = std::numeric_limits<float>::denorm_min();

// Comparing results through their bit pattern tells 0.0f from -0.0f, which == calls equal, and
// lets a NaN match itself, which == refuses. The two overloads let Guarded and the tests use one
// name for float and double.
uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }
uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

// Lengths that cover a lone element, short tails, one exact vector, a
// vector plus a long tail and a long body.
constexpr std::array<int32_t, 6> lengths = {1, 3, 7, 8, 31, 1000};
// Element offsets from a 32-byte boundary, for source and destination.
constexpr std::array<std::array<int32_t, 2>, 4> offsets = {{{0, 0}, {1, 3}, {3, 0}, {5, 7}}};

// An array placed at a chosen element offset from a 32-byte boundary, with
// guard elements on both sides holding a sentinel bit pattern, so that a
// vector body or tail writing outside [0, len) shows up.
template <class T>
class Guarded {
 public:
  // Counted in elements: 64 bytes for float and 128 for double. Both are multiples of 32, so
  // putting the front guard before the data does not disturb the alignment that skip sets up. A
  // stray write further than 16 elements away is outside what GuardsIntact looks at.
  static constexpr std::size_t guard = 16;

  // Over-allocates, then picks the start by hand. The extra 32 / sizeof(T) elements (8 floats or 4
  // doubles) pay for the largest possible skip, 7 floats or 3 doubles, so the rear guard still
  // fits inside storage whatever address the vector gets.
  Guarded(int32_t len, int32_t offset)
      : length(static_cast<std::size_t>(len)),
        storage(static_cast<std::size_t>(len) + static_cast<std::size_t>(offset) + 2 * guard +
                32 / sizeof(T)) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    // Elements from the allocation to the next 32-byte boundary, 0 if it already sits on one. With
    // floats and an address 16 bytes past a boundary this is (32 - 16) / 4 = 4. At offset 3 the
    // data then starts at element 4 + 16 + 3 = 23, which is 12 bytes past a boundary.
    const std::size_t skip = ((32 - address % 32) % 32) / sizeof(T);
    start = skip + guard + static_cast<std::size_t>(offset);
    // The data area gets the sentinel as well as the guards. Untouched relies on that: a buffer
    // that the test has not filled must still hold it everywhere after a refused call.
    for (T& v : storage) v = Sentinel();
  }

  // Both patterns have an exponent field of all ones and a nonzero fraction, so they are NaNs.
  // They must therefore be compared through Bits, since == would report a difference even on an
  // intact guard.
  static T Sentinel() {
    if constexpr (sizeof(T) == 4) return std::bit_cast<T>(uint32_t{0x7F8ABCDEu});
    else return std::bit_cast<T>(uint64_t{0x7FF123456789ABCDull});
  }

  // Element 0 lies offset * sizeof(T) bytes past a 32-byte boundary, modulo 32. The same offset
  // thus means different misalignments: 5 is 20 bytes for float, but 40 bytes, hence 8 past a
  // boundary, for double.
  T* Data() { return storage.data() + start; }
  T& operator[](std::size_t i) { return storage[start + i]; }

  // Checks the 16 elements directly before and after the data and ignores the data itself, so it
  // can be called after a successful run. The lower bound cannot wrap, because start is at least
  // guard.
  bool GuardsIntact() const {
    for (std::size_t i = start - guard; i < start; ++i)
      if (Bits(storage[i]) != Bits(Sentinel())) return false;
    for (std::size_t i = start + length; i < start + length + guard; ++i)
      if (Bits(storage[i]) != Bits(Sentinel())) return false;
    return true;
  }

  // Covers the whole allocation, data included. It makes sense just for an output buffer that the
  // test has not filled, as one element stored through operator[] already makes it false.
  bool Untouched() const {
    for (const T& v : storage)
      if (Bits(v) != Bits(Sentinel())) return false;
    return true;
  }

 private:
  std::size_t length;
  std::vector<T> storage;
  std::size_t start = 0;
};

// Values with special handling somewhere: NaNs of both signs, infinities,
// signed zeros, subnormals, the ends of the normal range.
const std::vector<float>& SpecialFloats() {
  // Eighteen values, built on the first call and shared from then on, so the returned reference
  // stays good for the whole run. The list is used both as single constants and as pairs, which
  // makes the special-value test grow with its square.
  static const std::vector<float> values = {
      floatNan,      -floatNan,     floatInf,      -floatInf,   0.0f,     -0.0f,
      floatTrueMin,  -floatTrueMin, 1.0e-39f,      -3.5e-40f,   FLT_MIN,  -FLT_MIN,
      FLT_MAX,       -FLT_MAX,      1.0f,          -1.5f,       0.1f,     -7.25e5f,
  };
  return values;
}

// Mixes ordinary and awkward inputs by a draw from 0 to 19: 0 to 11 give a plain value in [-8, 8),
// 12 to 14 a finite value of any magnitude, 15 and 16 a subnormal or zero, and 17 to 19 an entry
// of SpecialFloats, the one branch that can yield NaN or infinity.
float RandomFloat(std::mt19937& rng) {
  const auto kind = static_cast<uint32_t>(rng() % 20);
  if (kind < 12) return std::uniform_real_distribution<float>(-8.0f, 8.0f)(rng);
  const auto r = static_cast<uint32_t>(rng());
  if (kind < 15) {
    // Any finite float: exponent field 0..254.
    const uint32_t exponent = (r >> 23 & 0xFFu) % 255;
    // Keeps the sign and fraction of r and replaces the exponent field. The remainder by 255 maps
    // a field of 255, which would mean infinity or NaN, to 0, while 254 stays 254.
    return std::bit_cast<float>((r & 0x807FFFFFu) | (exponent << 23));
  }
  if (kind < 17) return std::bit_cast<float>(r & 0x807FFFFFu);  // subnormal or zero
  return SpecialFloats()[rng() % SpecialFloats().size()];
}

// ---------------------------------------------------------------------------
// Element-wise float operations

// One float operation in a common shape: `src` is the first input array,
// `out` holds the second input on entry (for the in-place forms) and
// receives the result.
struct FloatCase {
  const char* name;
  void (*run)(uint32_t frameCount, const float* src, float* out, float c);
  float (*expect)(float a, float b, float c);  // a from src, b from out on entry
  bool readsSrc;                               // takes a separate source array
  bool exactNan;  // NaN results must keep their bits (copies and sign clearing)
  bool zeroSrcUndefined;  // the operation is not defined for a zero source
};

// The one rounding step from the double result to float. The oracles do their arithmetic on Wide
// operands and call this last, so the float result is rounded from a 53-bit one.
float Narrow(double v) { return static_cast<float>(v); }
double Wide(float v) { return static_cast<double>(v); }

const std::vector<FloatCase>& FloatCases() {
  static const std::vector<FloatCase> cases = {
      {"Copy32f",
       [](uint32_t n, const float* src, float* out, float) { PrimCopy32f(n, src, out); },
       [](float a, float, float) { return a; }, true, true, false},
      {"AddC32f",
       [](uint32_t n, const float* src, float* out, float c) { PrimAddC32f(n, src, c, out); },
       [](float a, float, float c) { return Narrow(Wide(a) + Wide(c)); }, true, false, false},
      {"MulC32fInPlace",
       [](uint32_t n, const float*, float* out, float c) { PrimMulC32fInPlace(n, out, c); },
       [](float, float b, float c) { return c == 0.0f ? 0.0f : Narrow(Wide(b) * Wide(c)); }, false,
       false, false},
  };
  return cases;
}

class FloatOperation : public ::testing::TestWithParam<FloatCase> {
 protected:
  // Runs the operation on a and b at the given offsets and checks every
  // element against the oracle, and the guards.
  static void Check(const std::vector<float>& a, const std::vector<float>& b, float c,
                    int32_t srcOffset, int32_t outOffset) {
    const FloatCase& op = GetParam();
    const auto len = static_cast<int32_t>(a.size());
    Guarded<float> src(len, srcOffset);
    Guarded<float> out(len, outOffset);
    for (std::size_t i = 0; i < a.size(); ++i) {
      src[i] = a[i];
      out[i] = b[i];
    }
    op.run(static_cast<uint32_t>(len), src.Data(), out.Data(), c);
    int failures = 0;
    for (std::size_t i = 0; i < a.size() && failures < 5; ++i) {
      const float expected = op.expect(a[i], b[i], c);
      const float actual = out[i];
      const bool same = (std::isnan(expected) && !op.exactNan) ? std::isnan(actual)
                                                               : Bits(actual) == Bits(expected);
      if (!same) {
        ++failures;
        ADD_FAILURE() << op.name << " element " << i << " of " << len << ": a = " << a[i]
                      << " b = " << b[i] << " c = " << c << " gives " << actual << " (0x"
                      << std::hex << Bits(actual) << "), expected " << expected << " (0x"
                      << Bits(expected) << std::dec << ")";
      }
    }
    EXPECT_TRUE(src.GuardsIntact()) << "source guards written";
    EXPECT_TRUE(out.GuardsIntact()) << "writes outside [0, len)";
    if (op.readsSrc) {
      for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(Bits(src[i]), Bits(a[i])) << "source changed at " << i;
    }
  }
};

TEST_P(FloatOperation, MatchesScalarDefinitionOverLengthsAndOffsets) {
  const FloatCase& op = GetParam();
  // Both zeros are here to reach the c == 0 results of the multiply and divide cases. 2.0e-39f
  // lies below FLT_MIN and so is a subnormal constant, and infinity and NaN must pass through the
  // arithmetic like other operands.
  const std::array<float, 7> constants = {1.5f, -0.3f, 0.0f, -0.0f, 2.0e-39f, floatInf, floatNan};
  // One generator with a fixed seed runs through the whole sweep: a failure repeats on the next
  // run, while each of the 6 * 4 * 7 = 168 combinations still gets fresh data.
  std::mt19937 rng(20240611u);
  for (int32_t len : lengths) {
    for (const auto& offset : offsets) {
      for (float c : constants) {
        // std::to_string prints six decimals, so the constant 2.0e-39f shows as 0.000000 here,
        // just like 0.0f. The failure text in Check streams c as well and tells them apart.
        SCOPED_TRACE("len " + std::to_string(len) + " offsets " + std::to_string(offset[0]) + "/" +
                     std::to_string(offset[1]) + " c " + std::to_string(c));
        std::vector<float> a(static_cast<std::size_t>(len));
        std::vector<float> b(static_cast<std::size_t>(len));
        for (std::size_t i = 0; i < a.size(); ++i) {
          a[i] = RandomFloat(rng);
          b[i] = RandomFloat(rng);
          // The comparison also catches -0.0f. Without the replacement a random zero would reach
          // the division, whose result for a zero source is left open unless the constant is zero
          // too.
          if (op.zeroSrcUndefined && a[i] == 0.0f) a[i] = 1.0f;
        }
        Check(a, b, c, offset[0], offset[1]);
        // Ends the sweep at the first failing combination, so its trace is the one in the log and
        // later combinations do not bury it.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// With 18 special values there are 18 * 18 = 324 pairs, or 16 * 18 = 288 where the two zeros are
// left out as a source. The whole list goes through one call per constant, at offsets that put
// neither array on a 32-byte boundary.
TEST_P(FloatOperation, MatchesScalarDefinitionOnSpecialValues) {
  const FloatCase& op = GetParam();
  // Every pair of special values as (a, b), once with each special c.
  std::vector<float> a;
  std::vector<float> b;
  for (float x : SpecialFloats()) {
    for (float y : SpecialFloats()) {
      if (op.zeroSrcUndefined && x == 0.0f) continue;
      a.push_back(x);
      b.push_back(y);
    }
  }
  for (float c : SpecialFloats()) {
    SCOPED_TRACE("c " + std::to_string(c));
    Check(a, b, c, 1, 2);
  }
}

TEST_P(FloatOperation, ZeroFramesWriteNothing) {
  const FloatCase& op = GetParam();
  // c = 0 too: the operations with a shortcut for c = 0 must still write
  // no more than they are given.
  for (float c : {0.0f, 1.25f}) {
    Guarded<float> src(8, 0);
    Guarded<float> out(8, 0);
    for (std::size_t i = 0; i < 8; ++i) src[i] = 2.0f;
    op.run(0, src.Data(), out.Data(), c);
    EXPECT_TRUE(out.Untouched()) << "c " << c;
  }
}

// Eight table rows and three TEST_P bodies give 24 tests.
INSTANTIATE_TEST_SUITE_P(Prim, FloatOperation, ::testing::ValuesIn(FloatCases()),
                         [](const ::testing::TestParamInfo<FloatCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(PrimMulC32fInPlace, ZeroConstantWritesPositiveZeroEvenForNanAndInfinity) {
  // x * 0 would give NaN for NaN and infinities and -0 for negative x.
  for (float c : {0.0f, -0.0f}) {
    std::vector<float> x = {floatNan, -floatNan, floatInf, -floatInf, -1.0f, -0.0f, -floatTrueMin, 3.0f};
    PrimMulC32fInPlace(static_cast<uint32_t>(x.size()), x.data(), c);
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_EQ(Bits(x[i]), 0u) << "element " << i << " with c = " << c;
  }
}

// ---------------------------------------------------------------------------
// Conversions and the double copy

// Double to float from the bits: round the significand to the float grid at
// the value's magnitude (24 bits, or the fixed 2^-149 quantum below
// FLT_MIN), ties to even; beyond FLT_MAX the largest finite float.
float NarrowByBits(double v) {
  // Splits the double into sign, 11-bit exponent field and 52-bit fraction, then does the rounding
  // in integer arithmetic. No double-to-float conversion is used, so the result does not depend on
  // the rounding mode or on the conversion instruction being tested.
  const uint64_t bits = Bits(v);
  const bool negative = (bits >> 63) != 0;
  const auto field = static_cast<int32_t>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const float largest = negative ? -FLT_MAX : FLT_MAX;
  const float zero = negative ? -0.0f : 0.0f;
  // Infinity is treated like a finite value that is too large and becomes the largest finite float
  // of its sign. A NaN comes back as one fixed quiet NaN without its sign or payload, so callers
  // have to test for it with isnan.
  if (field == 0x7FF) return fraction != 0 ? floatNan : largest;
  // Normal doubles have an implicit leading one that is added back here. Subnormal ones have none
  // and share the fixed exponent -1074.
  const uint64_t significand = field == 0 ? fraction : (fraction | (uint64_t{1} << 52));
  const int32_t exponent = field == 0 ? -1074 : field - 1075;  // v = significand * 2^exponent
  // Settled before the leading bit is looked up, because a zero significand has none. The sign of
  // the zero is kept.
  if (significand == 0) return zero;
  // The power of two of the leading bit. For 1.0 the significand is 2^52 and the exponent -52, so
  // top is 52 - 52 = 0.
  const int32_t top = static_cast<int32_t>(std::bit_width(significand)) - 1 + exponent;
  // The size of one float step at this magnitude: 23 places below the leading bit, but not finer
  // than 2^-149, where the subnormal grid ends. For 1.0 it is 2^-23, which makes shift -23 + 52 =
  // 29.
  const int32_t quantum = top - 23 > -149 ? top - 23 : -149;
  const int32_t shift = quantum - exponent;  // always > 0: a double has more bits
  // The significand is below 2^53, so with a larger shift it cannot reach half a step. The return
  // also keeps the shifts below inside 64 bits, beyond which they are undefined: the smallest
  // double would need a shift of -149 + 1074 = 925.
  if (shift > 54) return zero;               // below half the smallest float step
  uint64_t q = significand >> shift;
  const uint64_t rest = significand & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  // Ties go to the even neighbour. 1 + 2^-24 gives q = 2^23 with a remainder of exactly half, and
  // q is even, so it stays 1. 1 + 3 * 2^-24 gives the odd q = 2^23 + 1, which goes up to 2^23 + 2,
  // that is 1 + 2^-22.
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  // Tested after rounding because the increment can carry into a new power of two. FLT_MAX + 2^103
  // has quantum 104 and q = 2^24 - 1 with a tie, so q becomes 2^24, the leading bit lands at 24 +
  // 104 = 128, and the value saturates.
  if (static_cast<int32_t>(std::bit_width(q)) - 1 + quantum > 127) return largest;
  const float magnitude = std::ldexp(static_cast<float>(q), quantum);  // exact: q < 2^25
  return negative ? -magnitude : magnitude;
}

// Float to double from the bits.
double WidenByBits(float v) {
  // The oracle for the widening conversion. A float fits into a double exactly, so no rounding is
  // involved, just moving the fields and normalising subnormals.
  const uint32_t bits = Bits(v);
  const uint64_t sign = static_cast<uint64_t>(bits >> 31) << 63;
  auto field = static_cast<int32_t>((bits >> 23) & 0xFF);
  uint64_t fraction = bits & 0x7FFFFFu;
  // An infinity keeps its sign and stays infinite, as widening has nothing to saturate. A NaN
  // becomes one fixed quiet NaN, so it has to be compared with isnan.
  if (field == 0xFF) return fraction != 0 ? doubleNan : std::bit_cast<double>(sign | 0x7FF0000000000000ull);
  if (field == 0) {
    if (fraction == 0) return std::bit_cast<double>(sign);
    // Subnormal: normalise so that the leading one becomes implicit.
    field = 1;
    // Moves the leading one up to bit 23 and lowers the exponent by one for each step. For 2^-149
    // the fraction is 1, so 23 steps take the field from 1 to -22, and the double field becomes
    // -22 - 127 + 1023 = 874, which is 1023 - 149.
    while ((fraction & 0x800000u) == 0) {
      fraction <<= 1;
      --field;
    }
    // Drops the leading one, which the double format leaves implicit. Left in place it would
    // overlap the lowest exponent bit after the shift.
    fraction &= 0x7FFFFFu;
  }
  const auto doubleField = static_cast<uint64_t>(field - 127 + 1023);
  // The 29 is the difference between the 52 fraction bits of a double and the 23 of a float.
  return std::bit_cast<double>(sign | (doubleField << 52) | (fraction << 29));
}

TEST(PrimConvert64fTo32f, RoundsToNearestEvenAndSaturates) {
  struct Case {
    const char* what;
    double in;
    float out;
  };
  const double p = std::ldexp(1.0, -24);
  const Case cases[] = {
      {"tie below to even", 1.0 + p, 1.0f},
      {"tie above to even", 1.0 + 3.0 * p, 1.0f + 2.0f * std::ldexp(1.0f, -23)},
      {"just above a tie", 1.0 + p + std::ldexp(1.0, -52), 1.0f + std::ldexp(1.0f, -23)},
      {"just below a tie", 1.0 + p - std::ldexp(1.0, -52), 1.0f},
      {"negative tie", -(1.0 + 3.0 * p), -(1.0f + 2.0f * std::ldexp(1.0f, -23))},
      {"half the smallest subnormal", std::ldexp(1.0, -150), 0.0f},
      {"negative half the smallest subnormal", -std::ldexp(1.0, -150), -0.0f},
      {"above half the smallest subnormal", std::ldexp(1.0, -150) + std::ldexp(1.0, -200),
       floatTrueMin},
      {"subnormal tie to even", 3.0 * std::ldexp(1.0, -150), 2.0f * floatTrueMin},
      {"smallest double", std::ldexp(1.0, -1074), 0.0f},
      {"negative zero", -0.0, -0.0f},
      {"largest float", static_cast<double>(FLT_MAX), FLT_MAX},
      {"tie above the largest float", static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103), FLT_MAX},
      {"2^128", std::ldexp(1.0, 128), FLT_MAX},
      {"largest double", DBL_MAX, FLT_MAX},
      {"negative largest double", -DBL_MAX, -FLT_MAX},
      {"infinity", doubleInf, FLT_MAX},
      {"negative infinity", -doubleInf, -FLT_MAX},
  };
  std::vector<double> src;
  for (const Case& c : cases) src.push_back(c.in);
  src.push_back(doubleNan);
  src.push_back(-doubleNan);
  std::vector<float> dst(src.size());
  PrimConvert64fTo32f(static_cast<uint32_t>(src.size()), src.data(), dst.data());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Bits(dst[i]), Bits(cases[i].out)) << cases[i].what << ": got " << dst[i];
    // The bit-level oracle agrees with the hand-derived table.
    EXPECT_EQ(Bits(NarrowByBits(cases[i].in)), Bits(cases[i].out)) << "oracle: " << cases[i].what;
  }
  EXPECT_TRUE(std::isnan(dst[std::size(cases)]));
  EXPECT_TRUE(std::isnan(dst[std::size(cases) + 1]));
}

// Draws one of eight kinds: 0 to 2 a magnitude around the float range, 3 and 4 a rounding tie or
// its direct neighbour, 5 a raw bit pattern, 6 and 7 a listed special. Uniform bits alone would
// almost never hit a tie.
double RandomDouble(std::mt19937_64& rng) {
  const uint64_t kind = rng() % 8;
  if (kind < 3) {
    // Magnitudes across the float range and just beyond both ends.
    const auto exponent = static_cast<int32_t>(rng() % 300) - 165;
    // The exponent runs from -165 to 134, while float values reach from 2^-149 to just under
    // 2^128. Both flushing to zero and saturating therefore come up.
    const double unit = std::uniform_real_distribution<double>(1.0, 2.0)(rng);
    const double v = std::ldexp(unit, exponent);
    return (rng() & 1) != 0 ? -v : v;
  }
  if (kind < 5) {
    // A tie between two neighbouring floats, or one double step either side.
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng() % 0x7F7FFFFFu) | 
                                         (static_cast<uint32_t>(rng() & 1) << 31));
    // Steps away from zero. The remainder keeps the bits of f below those of FLT_MAX, so the
    // neighbour g is at most FLT_MAX in magnitude and still finite.
    const float g = std::nextafter(f, f < 0.0f ? -floatInf : floatInf);
    // The midpoint is exact: the sum of two neighbouring floats needs about 25 bits and a double
    // has 53, and halving changes just the exponent.
    const double mid = (static_cast<double>(f) + static_cast<double>(g)) * 0.5;
    const uint64_t nudge = rng() % 3;
    // 0 keeps the tie, 1 moves one double step towards minus infinity and 2 one step towards plus
    // infinity. These are the inputs on which a conversion with the wrong rounding of ties first
    // differs.
    if (nudge == 0) return mid;
    return std::nextafter(mid, nudge == 1 ? -doubleInf : doubleInf);
  }
  if (kind < 6) return std::bit_cast<double>(rng());  // any bit pattern
  const double specials[] = {doubleNan, -doubleNan, doubleInf, -doubleInf, 0.0, -0.0, DBL_MAX,
                             -DBL_MAX, DBL_MIN, std::ldexp(1.0, -1074)};
  return specials[rng() % std::size(specials)];
}

TEST(PrimConvert64fTo32f, MatchesBitLevelRoundingOverLengthsAndOffsets) {
  std::mt19937_64 rng(77123u);
  for (int32_t len : lengths) {
    for (const auto& offset : offsets) {
      SCOPED_TRACE("len " + std::to_string(len) + " offsets " + std::to_string(offset[0]) + "/" +
                   std::to_string(offset[1]));
      Guarded<double> src(len, offset[0]);
      Guarded<float> dst(len, offset[1]);
      for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i) src[i] = RandomDouble(rng);
      PrimConvert64fTo32f(static_cast<uint32_t>(len), src.Data(), dst.Data());
      for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i) {
        const float expected = NarrowByBits(src[i]);
        if (std::isnan(expected)) {
          ASSERT_TRUE(std::isnan(dst[i])) << "element " << i;
        } else {
          ASSERT_EQ(Bits(dst[i]), Bits(expected))
              << "element " << i << " from " << std::hexfloat << src[i] << " gives " << dst[i]
              << ", expected " << expected;
        }
      }
      EXPECT_TRUE(dst.GuardsIntact());
    }
  }
}

TEST(PrimConvert32fTo64f, WidensExactlyOverLengthsAndOffsets) {
  std::mt19937 rng(4455u);
  for (int32_t len : lengths) {
    for (const auto& offset : offsets) {
      SCOPED_TRACE("len " + std::to_string(len) + " offsets " + std::to_string(offset[0]) + "/" +
                   std::to_string(offset[1]));
      Guarded<float> src(len, offset[0]);
      Guarded<double> dst(len, offset[1]);
      for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i) src[i] = RandomFloat(rng);
      PrimConvert32fTo64f(static_cast<uint32_t>(len), src.Data(), dst.Data());
      for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i) {
        const double expected = WidenByBits(src[i]);
        if (std::isnan(expected)) {
          ASSERT_TRUE(std::isnan(dst[i])) << "element " << i;
        } else {
          ASSERT_EQ(Bits(dst[i]), Bits(expected)) << "element " << i << " from " << src[i];
        }
      }
      EXPECT_TRUE(dst.GuardsIntact());
    }
  }
}

TEST(PrimCopy64f, CopiesEveryBitOverLengthsAndOffsets) {
  std::mt19937_64 rng(991u);
  for (int32_t len : lengths) {
    for (const auto& offset : offsets) {
      SCOPED_TRACE("len " + std::to_string(len) + " offsets " + std::to_string(offset[0]) + "/" +
                   std::to_string(offset[1]));
      Guarded<double> src(len, offset[0]);
      Guarded<double> dst(len, offset[1]);
      for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i)
        src[i] = std::bit_cast<double>(rng());  // NaN payloads included
      PrimCopy64f(static_cast<uint32_t>(len), src.Data(), dst.Data());
      for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i)
        ASSERT_EQ(Bits(dst[i]), Bits(src[i])) << "element " << i;
      EXPECT_TRUE(dst.GuardsIntact());
    }
  }
}

TEST(PrimConversions, ZeroFramesWriteNothing) {
  Guarded<double> wide(4, 0);
  Guarded<float> narrow(4, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    wide[i] = 1.0;
    narrow[i] = 1.0f;
  }
  Guarded<double> wideOut(4, 0);
  Guarded<float> narrowOut(4, 0);
  PrimConvert64fTo32f(0, wide.Data(), narrowOut.Data());
  PrimConvert32fTo64f(0, narrow.Data(), wideOut.Data());
  PrimCopy64f(0, wide.Data(), wideOut.Data());
  EXPECT_TRUE(wideOut.Untouched());
  EXPECT_TRUE(narrowOut.Untouched());
}

// ---------------------------------------------------------------------------
// Aligned storage

class PrimStorage : public ::testing::Test {
 protected:
  // Runs after a test even when an ASSERT has ended it early. The failure setting lives outside
  // the fixture, and without the reset a request still pending could hit an allocation in a later
  // test.
  void TearDown() override { testing::FailAllocation(0); }
};

TEST_F(PrimStorage, AllocatesAlignedStorageOfTheRequestedLength) {
  // The small lengths sit just below, at and above 8 elements, where the size of the last 32-byte
  // block of floats changes.
  for (int32_t n : {1, 2, 3, 7, 8, 9, 1000, 100000}) {
    SCOPED_TRACE("n " + std::to_string(n));
    float* f = PrimAlloc32f(n);
    double* d = PrimAlloc64f(n);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 32, 0u);
    // Every element is usable (the address sanitizer catches a short block).
    for (int32_t i = 0; i < n; ++i) {
      f[i] = static_cast<float>(i);
      d[i] = static_cast<double>(i);
    }
    EXPECT_EQ(f[n - 1], static_cast<float>(n - 1));
    EXPECT_EQ(d[n - 1], static_cast<double>(n - 1));
    PrimFree(f);
    PrimFree(d);
  }
  // Freeing null has to be harmless, so a caller may release a pointer from a failed allocation
  // without asking first.
  PrimFree(nullptr);
}

TEST_F(PrimStorage, GivesNullForLengthsBelowOneAndRefusedMemory) {
  for (int32_t n : {0, -1, std::numeric_limits<int32_t>::min()}) {
    EXPECT_EQ(PrimAlloc32f(n), nullptr) << n;
    EXPECT_EQ(PrimAlloc64f(n), nullptr) << n;
  }
  // The failure is requested again before each allocation that has to fail, so the float and
  // double versions are tested independently of each other.
  testing::FailAllocation(1);
  EXPECT_EQ(PrimAlloc32f(16), nullptr);
  testing::FailAllocation(1);
  EXPECT_EQ(PrimAlloc64f(16), nullptr);
}

// ---------------------------------------------------------------------------
// IIR filtering

// A filter run sample by sample straight from the transposed direct form II
// equations, on taps it divides by a0 itself.
class ReferenceFilter {
 public:
  // Direct form of the given order from 2N + 2 taps.
  static ReferenceFilter DirectForm(const std::vector<double>& taps, int32_t order,
                                    const double* delay) {
    ReferenceFilter filter;
    const auto n = static_cast<std::size_t>(order);
    // The taps are laid out as b0..bN followed by a0..aN, so the denominator starts at index N +
    // 1. For order 2 that is b at 0 to 2 and a at 3 to 5.
    filter.stages.push_back(Stage(taps.data(), taps.data() + n + 1, n, delay));
    return filter;
  }

  // Cascade of sections, six taps each.
  static ReferenceFilter Cascade(const std::vector<double>& taps, int32_t sections,
                                 const double* delay) {
    // Section j takes b at 6j and a at 6j + 3, and two delay values at 2j. The null test must come
    // before the offset is added, because a null delay has to stay null for Stage to start from
    // zeros.
    ReferenceFilter filter;
    for (std::size_t j = 0; j < static_cast<std::size_t>(sections); ++j)
      filter.stages.push_back(Stage(taps.data() + 6 * j, taps.data() + 6 * j + 3, 2,
                                    delay != nullptr ? delay + 2 * j : nullptr));
    return filter;
  }

  // Advances the delay values of the stages, so a second call continues where the first ended.
  // Each sample goes through all stages before the next one starts. Running a whole block section
  // by section gives the same values, since each stage still sees the same inputs in the same
  // order.
  std::vector<double> Run(const std::vector<double>& x) {
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      double v = x[i];
      for (Stage& s : stages) v = s.Step(v);
      y[i] = v;
    }
    return y;
  }

  // Joins the delay values in stage order, two per section for a cascade. This is the layout the
  // tests expect from PrimIirGetDelayLine and pass to init.
  std::vector<double> Delay() const {
    std::vector<double> all;
    for (const Stage& s : stages) all.insert(all.end(), s.d.begin(), s.d.end());
    return all;
  }

 private:
  struct Stage {
    // Divides each tap by a0 up front. The results are compared bit for bit, so the way of
    // normalising matters: multiplying by a rounded 1 / a0, or dividing the output instead, could
    // change the last bit.
    Stage(const double* bTaps, const double* aTaps, std::size_t n, const double* delay)
        : b(n + 1), a(n + 1), d(n, 0.0) {
      for (std::size_t k = 0; k <= n; ++k) {
        b[k] = bTaps[k] / aTaps[0];
        a[k] = aTaps[k] / aTaps[0];
      }
      if (delay != nullptr) d.assign(delay, delay + n);
    }

    double Step(double x) { return oracle::DirectFormStep(b.data(), a.data(), d.data(), d.size(), x); }

    std::vector<double> b, a, d;
  };

  std::vector<Stage> stages;
};

// Polynomial coefficients of prod (1 - p z^-1) over real poles and
// conjugate pairs of radius below 0.95: a stable denominator of the order.
std::vector<double> StableDenominator(int32_t order, std::mt19937_64& rng) {
  // Poles this far inside the unit circle make the response die away, so long random runs stay
  // finite and a bit comparison keeps its meaning.
  std::uniform_real_distribution<double> radius(0.1, 0.95);
  std::uniform_real_distribution<double> angle(0.0, 3.14159);
  std::vector<double> poly = {1.0};
  // Convolves two coefficient lists, which multiplies the polynomials. Since the factors passed in
  // all start with 1, the leading coefficient stays 1, and after scaling it equals the chosen a0.
  auto multiply = [&poly](const std::vector<double>& factor) {
    std::vector<double> product(poly.size() + factor.size() - 1, 0.0);
    for (std::size_t i = 0; i < poly.size(); ++i)
      for (std::size_t j = 0; j < factor.size(); ++j) product[i + j] += poly[i] * factor[j];
    poly = product;
  };
  int32_t left = order;
  while (left >= 2) {
    const double r = radius(rng);
    // A conjugate pair of radius r and angle t multiplies out to 1 - 2r cos(t) z^-1 + r^2 z^-2,
    // which has real coefficients. The radius is drawn first into a variable because it is used
    // twice.
    multiply({1.0, -2.0 * r * std::cos(angle(rng)), r * r});
    left -= 2;
  }
  // An odd order leaves one factor over. It becomes a single real pole of either sign.
  if (left == 1) multiply({1.0, (rng() & 1) != 0 ? radius(rng) : -radius(rng)});
  return poly;
}

// 2N + 2 taps of a stable direct form, everything scaled by a0.
std::vector<double> DirectFormTaps(int32_t order, double a0, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> numerator(-1.0, 1.0);
  std::vector<double> taps;
  // Numerator first, then denominator: N + 1 values each, which makes the 2N + 2 taps that
  // PrimIirInit reads.
  for (int32_t k = 0; k <= order; ++k) taps.push_back(numerator(rng) * a0);
  for (double v : StableDenominator(order, rng)) taps.push_back(v * a0);
  return taps;
}

// 6K taps of stable sections, each with its own a0.
std::vector<double> CascadeTaps(int32_t sections, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> numerator(-1.0, 1.0);
  std::uniform_real_distribution<double> scale(0.5, 3.0);
  std::vector<double> taps;
  for (int32_t j = 0; j < sections; ++j) {
    // Drawn anew for each section, so an implementation that divided all sections by one common a0
    // would give wrong output.
    const double a0 = scale(rng);
    for (int32_t k = 0; k < 3; ++k) taps.push_back(numerator(rng) * a0);
    for (double v : StableDenominator(2, rng)) taps.push_back(v * a0);
  }
  return taps;
}

std::vector<double> RandomSignal(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> sample(-1.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = sample(rng);
  return x;
}

std::vector<double> RandomDelay(std::size_t n, std::mt19937_64& rng) {
  return RandomSignal(n, rng);
}

// Owns a kit state for the length of a test.
class StateHolder {
 public:
  StateHolder() = default;
  // Frees the state also when an ASSERT leaves the test early. The null test is needed because
  // PrimIirFree answers null with primNullPointer, which would fail a test whose init did not
  // succeed.
  ~StateHolder() {
    if (state != nullptr) {
      EXPECT_EQ(PrimIirFree(state), primOk);
    }
  }
  // A copy would free the same state twice.
  StateHolder(const StateHolder&) = delete;
  StateHolder& operator=(const StateHolder&) = delete;
  // Meant for one init per holder: a second one would overwrite the pointer, and the first state
  // would not be freed.
  PrimIirState** Out() { return &state; }
  PrimIirState* Get() const { return state; }

 private:
  PrimIirState* state = nullptr;
};

// Runs one block and advances the delay line of the state, so calls on the same state continue one
// signal.
std::vector<double> Filter(PrimIirState* state, const std::vector<double>& x) {
  std::vector<double> y(x.size());
  EXPECT_EQ(PrimIir64f(static_cast<int32_t>(x.size()), x.data(), y.data(), state), primOk);
  return y;
}

// The extra element holds a marker that shows a write past the n expected values. It also keeps
// data() from being null for order 0, which the call would answer with primNullPointer.
std::vector<double> DelayOf(const PrimIirState* state, std::size_t n) {
  std::vector<double> d(n + 1, 12345.0);
  EXPECT_EQ(PrimIirGetDelayLine(state, d.data()), primOk);
  EXPECT_EQ(d[n], 12345.0) << "delay line read past its " << n << " values";
  d.resize(n);
  return d;
}

// Reports the first difference and returns. As with other helpers that use ASSERT, the calling
// test carries on afterwards.
void ExpectSameBits(const std::vector<double>& actual, const std::vector<double>& expected,
                    const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_EQ(Bits(actual[i]), Bits(expected[i]))
        << what << " differs at " << i << ": " << actual[i] << " against " << expected[i];
}

// One filter shape: a direct form of some order or a cascade of sections.
struct IirShape {
  const char* name;
  bool cascade;
  int32_t size;  // order N, or section count K

  // A section has two delay values and a direct form of order N has N, so order 0 has an empty
  // delay line.
  std::size_t DelayLength() const { return static_cast<std::size_t>(cascade ? 2 * size : size); }

  // The direct form uses a0 = 1.75, which is not a power of two. Dividing by it really rounds, so
  // the comparison also covers how the taps are normalised.
  std::vector<double> Taps(std::mt19937_64& rng) const {
    return cascade ? CascadeTaps(size, rng) : DirectFormTaps(size, 1.75, rng);
  }

  PrimStatus Init(PrimIirState** state, const std::vector<double>& taps, const double* delay) const {
    return cascade ? PrimIirInitBiquad(state, taps.data(), size, delay)
                   : PrimIirInit(state, taps.data(), size, delay);
  }

  ReferenceFilter Reference(const std::vector<double>& taps, const double* delay) const {
    return cascade ? ReferenceFilter::Cascade(taps, size, delay)
                   : ReferenceFilter::DirectForm(taps, size, delay);
  }
};

class IirFiltering : public ::testing::TestWithParam<IirShape> {};

// The two even rounds start from a null delay and the two odd ones from random values. The delay
// line is compared after the output, so the memory left behind is checked as well as the samples.
TEST_P(IirFiltering, MatchesTheDifferenceEquationsFromZeroAndFromAGivenDelay) {
  const IirShape& shape = GetParam();
  std::mt19937_64 rng(31337u);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<double> taps = shape.Taps(rng);
    const std::vector<double> x = RandomSignal(1000, rng);
    const std::vector<double> delay = RandomDelay(shape.DelayLength(), rng);
    const double* start = round % 2 == 0 ? nullptr : delay.data();
    StateHolder state;
    ASSERT_EQ(shape.Init(state.Out(), taps, start), primOk);
    ReferenceFilter reference = shape.Reference(taps, start);
    ExpectSameBits(Filter(state.Get(), x), reference.Run(x), "output");
    ExpectSameBits(DelayOf(state.Get(), shape.DelayLength()), reference.Delay(), "delay line");
  }
}

TEST_P(IirFiltering, BlocksSplitAnywhereEqualOneLongCall) {
  const IirShape& shape = GetParam();
  std::mt19937_64 rng(8080u);
  const std::vector<double> taps = shape.Taps(rng);
  const std::vector<double> x = RandomSignal(1000, rng);
  StateHolder whole;
  ASSERT_EQ(shape.Init(whole.Out(), taps, nullptr), primOk);
  // The reference is one call over all 1000 samples. Since the comparison is bit for bit, a block
  // cut must not change where the calculation rounds, for instance by switching formulas at the
  // ends of a block.
  const std::vector<double> expected = Filter(whole.Get(), x);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StateHolder pieces;
    ASSERT_EQ(shape.Init(pieces.Out(), taps, nullptr), primOk);
    // In place on odd rounds: dst may be src.
    std::vector<double> y = x;
    std::vector<double> out(x.size());
    // The source is y in all rounds. On odd rounds the destination is y as well, and the part not
    // yet filtered must stay intact until its own call.
    double* dst = round % 2 == 1 ? y.data() : out.data();
    std::size_t at = 0;
    while (at < x.size()) {
      const std::size_t left = x.size() - at;
      // Round 0 goes sample by sample, the most cuts possible. The other rounds draw 1 to 97
      // samples, limited by what is left, so the blocks end exactly at 1000.
      const std::size_t n = round == 0 ? 1 : 1 + static_cast<std::size_t>(rng() % (left < 97 ? left : 97));
      ASSERT_EQ(PrimIir64f(static_cast<int32_t>(n), y.data() + at, dst + at, pieces.Get()), primOk);
      at += n;
    }
    ExpectSameBits(round % 2 == 1 ? y : out, expected, "split output");
  }
}

TEST_P(IirFiltering, DelayLineReadFromOneStateCarriesTheMemoryToANewOne) {
  const IirShape& shape = GetParam();
  std::mt19937_64 rng(2718u);
  const std::vector<double> taps = shape.Taps(rng);
  const std::vector<double> x = RandomSignal(600, rng);
  // The signal is cut at sample 250 of 600. The tail can match the uninterrupted run just if the
  // delay line holds everything the filter remembers.
  const std::vector<double> head(x.begin(), x.begin() + 250);
  const std::vector<double> tail(x.begin() + 250, x.end());
  StateHolder whole;
  ASSERT_EQ(shape.Init(whole.Out(), taps, nullptr), primOk);
  const std::vector<double> expected = Filter(whole.Get(), x);
  const std::vector<double> expectedTail(expected.begin() + 250, expected.end());

  StateHolder first;
  ASSERT_EQ(shape.Init(first.Out(), taps, nullptr), primOk);
  Filter(first.Get(), head);
  const std::vector<double> memory = DelayOf(first.Get(), shape.DelayLength());

  // Handed over when the new state is made ...
  StateHolder second;
  ASSERT_EQ(shape.Init(second.Out(), taps, memory.data()), primOk);
  ExpectSameBits(Filter(second.Get(), tail), expectedTail, "tail after init with delay");
  // ... and loaded into a state that has run on something else.
  StateHolder third;
  ASSERT_EQ(shape.Init(third.Out(), taps, nullptr), primOk);
  // Leaves different values in the delay line first, so loading the memory must replace them
  // rather than add to them.
  Filter(third.Get(), RandomSignal(40, rng));
  ASSERT_EQ(PrimIirSetDelayLine(third.Get(), memory.data()), primOk);
  ExpectSameBits(Filter(third.Get(), tail), expectedTail, "tail after set delay line");
}

TEST_P(IirFiltering, DelayLineRoundTripsAndNullMeansZeros) {
  const IirShape& shape = GetParam();
  std::mt19937_64 rng(1414u);
  const std::vector<double> taps = shape.Taps(rng);
  const std::size_t n = shape.DelayLength();
  const std::vector<double> initial = RandomDelay(n, rng);
  StateHolder state;
  ASSERT_EQ(shape.Init(state.Out(), taps, initial.data()), primOk);
  ExpectSameBits(DelayOf(state.Get(), n), initial, "delay given at init");

  const std::vector<double> loaded = RandomDelay(n, rng);
  ASSERT_EQ(PrimIirSetDelayLine(state.Get(), loaded.data()), primOk);
  ExpectSameBits(DelayOf(state.Get(), n), loaded, "delay after set");

  // An array longer than the delay line: only its first values count.
  std::vector<double> longer = RandomDelay(n + 3, rng);
  ASSERT_EQ(PrimIirSetDelayLine(state.Get(), longer.data()), primOk);
  // Cut back to the n values that count before comparing. The three surplus values must have had
  // no effect.
  longer.resize(n);
  ExpectSameBits(DelayOf(state.Get(), n), longer, "delay after set from a longer array");

  // Null zeroes it: the state then filters as a fresh one does.
  Filter(state.Get(), RandomSignal(30, rng));
  ASSERT_EQ(PrimIirSetDelayLine(state.Get(), nullptr), primOk);
  ExpectSameBits(DelayOf(state.Get(), n), std::vector<double>(n, 0.0), "delay after null");
  // The same x goes through the zeroed state and a new one. They are separate states, so it does
  // not matter which Filter call the compiler evaluates first.
  const std::vector<double> x = RandomSignal(200, rng);
  StateHolder fresh;
  ASSERT_EQ(shape.Init(fresh.Out(), taps, nullptr), primOk);
  ExpectSameBits(Filter(state.Get(), x), Filter(fresh.Get(), x), "output after null delay");

  // Null at init equals an explicit zero array.
  StateHolder zeros;
  // One element more than needed keeps the pointer from being null for order 0, where this would
  // otherwise repeat the null case it is compared with.
  const std::vector<double> zero(n + 1, 0.0);
  ASSERT_EQ(shape.Init(zeros.Out(), taps, zero.data()), primOk);
  // A second new state is needed because the first one has already filtered x and its delay line
  // is no longer zero.
  StateHolder fresh2;
  ASSERT_EQ(shape.Init(fresh2.Out(), taps, nullptr), primOk);
  ExpectSameBits(Filter(zeros.Get(), x), Filter(fresh2.Get(), x), "null against zeros at init");
}

// Nine shapes times four tests. The number is the order where the flag is false and the section
// count where it is true. Order 0 covers the empty delay line.
INSTANTIATE_TEST_SUITE_P(Prim, IirFiltering,
                         ::testing::Values(IirShape{"Order0", false, 0}, IirShape{"Order1", false, 1},
                                           IirShape{"Order2", false, 2}, IirShape{"Order3", false, 3},
                                           IirShape{"Order4", false, 4}, IirShape{"Order6", false, 6},
                                           IirShape{"Sections1", true, 1}, IirShape{"Sections2", true, 2},
                                           IirShape{"Sections3", true, 3}),
                         [](const ::testing::TestParamInfo<IirShape>& param) {
                           return std::string(param.param.name);
                         });

// Needs n of at least 1, since the first element is set without a check.
std::vector<double> Impulse(std::size_t n) {
  std::vector<double> x(n, 0.0);
  x[0] = 1.0;
  return x;
}

// The taps are chosen so that the expected values here are small sums of powers of two. They are
// exact in double, and the comparisons can ask for equality instead of a tolerance.
TEST(PrimIir, ImpulseResponsesMatchClosedForms) {
  {
    SCOPED_TRACE("one pole at 0.5: h[n] = 0.5^n");
    StateHolder s;
    // Read as b0, b1, a0, a1. The sign of a1 is the one of the denominator 1 - 0.5 z^-1, so the
    // recursion adds 0.5 times the previous output.
    const double taps[] = {1.0, 0.0, 1.0, -0.5};
    ASSERT_EQ(PrimIirInit(s.Out(), taps, 1, nullptr), primOk);
    const std::vector<double> h = Filter(s.Get(), Impulse(40));
    for (std::size_t n = 0; n < h.size(); ++n) EXPECT_EQ(h[n], std::ldexp(1.0, -static_cast<int>(n))) << n;
  }
  {
    SCOPED_TRACE("FIR of order 3: h = b");
    StateHolder s;
    // Four numerator taps, then 1, 0, 0, 0. Without feedback the impulse walks through b and the
    // response is zero from the fifth sample on.
    const double taps[] = {1.0, -2.0, 3.0, 4.0, 1.0, 0.0, 0.0, 0.0};
    ASSERT_EQ(PrimIirInit(s.Out(), taps, 3, nullptr), primOk);
    const std::vector<double> h = Filter(s.Get(), Impulse(8));
    const double expected[] = {1.0, -2.0, 3.0, 4.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t n = 0; n < h.size(); ++n) EXPECT_EQ(h[n], expected[n]) << n;
  }
  {
    SCOPED_TRACE("section with y[n] = x[n] + x[n-1] + 0.25 y[n-2]");
    // h = 1, 1, 1/4, 1/4, 1/16, 1/16, ...
    StateHolder s;
    // The integer division n / 2 in the check below pairs the samples: n = 4 and n = 5 both give
    // 2^-4 = 1/16.
    const double taps[] = {1.0, 1.0, 0.0, 1.0, 0.0, -0.25};
    ASSERT_EQ(PrimIirInitBiquad(s.Out(), taps, 1, nullptr), primOk);
    const std::vector<double> h = Filter(s.Get(), Impulse(20));
    for (std::size_t n = 0; n < h.size(); ++n)
      EXPECT_EQ(h[n], std::ldexp(1.0, -2 * static_cast<int>(n / 2))) << n;
  }
  {
    SCOPED_TRACE("two sections in series: (1 + z^-1)/2 then 1/(1 - 0.5 z^-1)");
    // The second section sees 0.5, 0.5, 0, ...: h[0] = 0.5, h[n] = 1.5 * 0.5^n for n >= 1.
    StateHolder s;
    const double taps[] = {0.5, 0.5, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, -0.5, 0.0};
    ASSERT_EQ(PrimIirInitBiquad(s.Out(), taps, 2, nullptr), primOk);
    const std::vector<double> h = Filter(s.Get(), Impulse(30));
    // The first sample is checked apart because the formula does not hold there: it would give
    // 1.5. From n = 1 on it does, as 0.5 * 0.5 + 0.5 = 0.75 = 1.5 * 0.5.
    EXPECT_EQ(h[0], 0.5);
    for (std::size_t n = 1; n < h.size(); ++n)
      EXPECT_EQ(h[n], 1.5 * std::ldexp(1.0, -static_cast<int>(n))) << n;
  }
  {
    SCOPED_TRACE("order 0: y = b0 x");
    StateHolder s;
    // b0 and a0 alone, so the gain is 3 / 4 = 0.75 and the input -2 gives -1.5.
    const double taps[] = {3.0, 4.0};
    ASSERT_EQ(PrimIirInit(s.Out(), taps, 0, nullptr), primOk);
    const std::vector<double> y = Filter(s.Get(), {1.0, -2.0, 0.5});
    EXPECT_EQ(y[0], 0.75);
    EXPECT_EQ(y[1], -1.5);
    EXPECT_EQ(y[2], 0.375);
  }
}

// For order 2 and for one section the six taps have the same layout, b0 b1 b2 a0 a1 a2, so one
// array can feed both inits. The two forms must agree to the last bit, delay line included.
TEST(PrimIir, OrderTwoDirectFormAndOneSectionGiveIdenticalOutput) {
  std::mt19937_64 rng(606u);
  const std::vector<double> taps = DirectFormTaps(2, 2.5, rng);
  const std::vector<double> delay = RandomDelay(2, rng);
  const std::vector<double> x = RandomSignal(500, rng);
  StateHolder direct;
  StateHolder section;
  ASSERT_EQ(PrimIirInit(direct.Out(), taps.data(), 2, delay.data()), primOk);
  ASSERT_EQ(PrimIirInitBiquad(section.Out(), taps.data(), 1, delay.data()), primOk);
  ExpectSameBits(Filter(direct.Get(), x), Filter(section.Get(), x), "output");
  ExpectSameBits(DelayOf(direct.Get(), 2), DelayOf(section.Get(), 2), "delay line");
}

TEST(PrimIir, TapsAreDividedByTheirA0) {
  std::mt19937_64 rng(5150u);
  const std::vector<double> x = RandomSignal(300, rng);
  {
    SCOPED_TRACE("direct form of order 3, a0 = 2 against a0 = 1");
    const std::vector<double> unit = DirectFormTaps(3, 1.0, rng);
    std::vector<double> doubled = unit;
    // Doubling changes just the exponents, so each quotient by a0 has the same bits as before, and
    // the outputs can be compared exactly.
    for (double& t : doubled) t *= 2.0;  // exact
    StateHolder one;
    StateHolder two;
    ASSERT_EQ(PrimIirInit(one.Out(), unit.data(), 3, nullptr), primOk);
    ASSERT_EQ(PrimIirInit(two.Out(), doubled.data(), 3, nullptr), primOk);
    ExpectSameBits(Filter(two.Get(), x), Filter(one.Get(), x), "a0 = 2");
  }
  {
    SCOPED_TRACE("two sections, a0 = 2 in the second only");
    const double unit[] = {0.3, -0.2, 0.1, 1.0, -0.4, 0.2, 0.6, 0.5, -0.25, 1.0, 0.3, 0.45};
    double scaled[12];
    // Taps 6 to 11 belong to the second section. If its a0 were ignored, or the first section's
    // used instead, the second section would have twice the gain and the wrong feedback.
    for (int k = 0; k < 12; ++k) scaled[k] = k >= 6 ? unit[k] * 2.0 : unit[k];
    StateHolder one;
    StateHolder two;
    ASSERT_EQ(PrimIirInitBiquad(one.Out(), unit, 2, nullptr), primOk);
    ASSERT_EQ(PrimIirInitBiquad(two.Out(), scaled, 2, nullptr), primOk);
    ExpectSameBits(Filter(two.Get(), x), Filter(one.Get(), x), "a0 = 2");
  }
}

TEST(PrimIir, DirectFormAcceptsZeroB0) {
  // Only sections refuse b0 = 0; a direct form with a pure delay is fine.
  StateHolder s;
  // b0 = 0, b1 = 1, a0 = 1 and a1 = 0 make y[n] = x[n - 1], starting with the zero from the delay
  // line.
  const double taps[] = {0.0, 1.0, 1.0, 0.0};
  ASSERT_EQ(PrimIirInit(s.Out(), taps, 1, nullptr), primOk);
  const std::vector<double> y = Filter(s.Get(), {1.0, 2.0, 3.0});
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(y[1], 1.0);
  EXPECT_EQ(y[2], 2.0);
}

// ---------------------------------------------------------------------------
// IIR statuses

// A block of memory that no init made: the operations must see it is not a
// state and leave it alone.
struct alignas(64) Impostor {
  // Large enough and aligned so that an operation can look for whatever marks a real state without
  // reading past the block.
  unsigned char bytes[256];
  PrimIirState* AsState() { return reinterpret_cast<PrimIirState*>(bytes); }
};

class PrimIirStatus : public ::testing::Test {
 protected:
  void TearDown() override { testing::FailAllocation(0); }
  // A pointer that is neither null nor a real state. It is compared and not followed, so a refused
  // init that stored null would be noticed as well.
  static PrimIirState* Sentinel() { return reinterpret_cast<PrimIirState*>(&sentinelTarget); }
  static inline int sentinelTarget = 0;
};

TEST_F(PrimIirStatus, InitRefusesNullsBadOrdersAndTapsWithoutWriting) {
  const double good[] = {1.0, 0.5, 0.25, 2.0, 0.1, 0.2, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  PrimIirState* state = Sentinel();
  EXPECT_EQ(PrimIirInit(nullptr, good, 2, nullptr), primNullPointer);
  EXPECT_EQ(PrimIirInit(&state, nullptr, 2, nullptr), primNullPointer);
  EXPECT_EQ(PrimIirInit(&state, good, -1, nullptr), primBadOrder);
  EXPECT_EQ(PrimIirInitBiquad(nullptr, good, 1, nullptr), primNullPointer);
  EXPECT_EQ(PrimIirInitBiquad(&state, nullptr, 1, nullptr), primNullPointer);
  // The two inits differ here: a cascade needs at least one section, while the direct form takes
  // order 0 and refuses just negative orders.
  EXPECT_EQ(PrimIirInitBiquad(&state, good, 0, nullptr), primBadOrder);
  EXPECT_EQ(PrimIirInitBiquad(&state, good, -3, nullptr), primBadOrder);

  // One refused set of taps with the init to call. The rows put the forbidden zero in the first,
  // second and third section, so a check limited to the first section is not enough.
  struct Refused {
    const char* what;
    bool cascade;
    int32_t size;
    std::vector<double> taps;
  };
  const Refused refused[] = {
      {"order 0, a0 = 0", false, 0, {1.0, 0.0}},
      {"order 2, a0 = 0", false, 2, {1.0, 0.5, 0.25, 0.0, 0.1, 0.2}},
      {"section a0 = 0", true, 1, {1.0, 0.5, 0.25, 0.0, 0.1, 0.2}},
      {"section b0 = 0", true, 1, {0.0, 0.5, 0.25, 1.0, 0.1, 0.2}},
      {"second section a0 = 0", true, 2, {1.0, 0.5, 0.25, 1.0, 0.1, 0.2, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      {"third section b0 = 0", true, 3,
       {1.0, 0.5, 0.25, 1.0, 0.1, 0.2, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const PrimStatus status = r.cascade ? PrimIirInitBiquad(&state, r.taps.data(), r.size, nullptr)
                                        : PrimIirInit(&state, r.taps.data(), r.size, nullptr);
    EXPECT_EQ(status, primRefusedTaps);
  }
  // One check after all the refused calls is enough, because state is shared by them and a write
  // by one of them would still be there.
  EXPECT_EQ(state, Sentinel()) << "a refused init wrote the state pointer";
}

TEST_F(PrimIirStatus, InitWithRefusedMemoryFailsWithoutWriting) {
  const double taps[] = {1.0, 0.5, 0.25, 1.0, 0.1, 0.2};
  PrimIirState* state = Sentinel();
  testing::FailAllocation(1);
  // Asks for a status other than primOk without fixing which one. What is pinned is that the
  // caller's pointer stays as it was.
  EXPECT_NE(PrimIirInit(&state, taps, 2, nullptr), primOk);
  testing::FailAllocation(1);
  EXPECT_NE(PrimIirInitBiquad(&state, taps, 1, nullptr), primOk);
  EXPECT_EQ(state, Sentinel());
}

TEST_F(PrimIirStatus, OperationsOnAStateRefuseBadArgumentsWithoutWriting) {
  const double taps[] = {1.0, 0.5, 0.25, 1.0, -0.1, 0.2, 0.7, 0.1, 0.05, 1.0, 0.3, 0.1};
  const double delay[] = {0.5, -0.25, 0.125, 1.0};
  StateHolder state;
  ASSERT_EQ(PrimIirInitBiquad(state.Out(), taps, 2, delay), primOk);
  // Taken before the refused calls and compared at the end, to show that a call with bad arguments
  // does not advance or clear the filter memory.
  const std::vector<double> before = DelayOf(state.Get(), 4);

  Guarded<double> src(8, 0);
  Guarded<double> dst(8, 0);
  for (std::size_t i = 0; i < 8; ++i) src[i] = 1.0;
  EXPECT_EQ(PrimIir64f(8, nullptr, dst.Data(), state.Get()), primNullPointer);
  EXPECT_EQ(PrimIir64f(8, src.Data(), nullptr, state.Get()), primNullPointer);
  EXPECT_EQ(PrimIir64f(8, src.Data(), dst.Data(), nullptr), primNullPointer);
  EXPECT_EQ(PrimIir64f(0, src.Data(), dst.Data(), state.Get()), primBadLength);
  EXPECT_EQ(PrimIir64f(-5, src.Data(), dst.Data(), state.Get()), primBadLength);
  EXPECT_TRUE(dst.Untouched());

  Guarded<double> out(4, 0);
  EXPECT_EQ(PrimIirGetDelayLine(nullptr, out.Data()), primNullPointer);
  EXPECT_EQ(PrimIirGetDelayLine(state.Get(), nullptr), primNullPointer);
  EXPECT_TRUE(out.Untouched());
  // The opposite case, a real state with a null array, is not listed here because it is valid and
  // means zeros.
  EXPECT_EQ(PrimIirSetDelayLine(nullptr, delay), primNullPointer);
  EXPECT_EQ(PrimIirFree(nullptr), primNullPointer);

  ExpectSameBits(DelayOf(state.Get(), 4), before, "delay line after refused calls");
}

TEST_F(PrimIirStatus, MemoryThatIsNoStateIsRefusedAndLeftAlone) {
  // Two fills, so the refusal cannot depend on the memory being zero or on it being nonzero.
  for (unsigned char fill : {static_cast<unsigned char>(0x00), static_cast<unsigned char>(0xA7)}) {
    SCOPED_TRACE("fill " + std::to_string(fill));
    Impostor impostor;
    std::memset(impostor.bytes, fill, sizeof impostor.bytes);
    Guarded<double> src(8, 0);
    Guarded<double> dst(8, 0);
    Guarded<double> delay(4, 0);
    for (std::size_t i = 0; i < 8; ++i) src[i] = 1.0;
    const double load[] = {1.0, 2.0, 3.0, 4.0};
    EXPECT_EQ(PrimIir64f(8, src.Data(), dst.Data(), impostor.AsState()), primNotIirState);
    EXPECT_EQ(PrimIirGetDelayLine(impostor.AsState(), delay.Data()), primNotIirState);
    EXPECT_EQ(PrimIirSetDelayLine(impostor.AsState(), load), primNotIirState);
    // Tried with a null array too, because that form would clear the delay line and so write to
    // the block.
    EXPECT_EQ(PrimIirSetDelayLine(impostor.AsState(), nullptr), primNotIirState);
    // The block is on the stack, so freeing it would corrupt the heap. The call has to recognise
    // that it is no state before it releases anything.
    EXPECT_EQ(PrimIirFree(impostor.AsState()), primNotIirState);
    EXPECT_TRUE(dst.Untouched());
    EXPECT_TRUE(delay.Untouched());
    for (unsigned char b : impostor.bytes) ASSERT_EQ(b, fill) << "the impostor was written";
  }
}

TEST_F(PrimIirStatus, GetDelayLineOfOrderZeroWritesNothing) {
  const double taps[] = {2.0, 1.0};
  StateHolder state;
  ASSERT_EQ(PrimIirInit(state.Out(), taps, 0, nullptr), primOk);
  // The pointer must not be null even though nothing is to be written, as the null check applies
  // whatever the order is.
  Guarded<double> out(1, 0);
  EXPECT_EQ(PrimIirGetDelayLine(state.Get(), out.Data()), primOk);
  EXPECT_TRUE(out.Untouched());
}

}  // namespace
}  // namespace vorni

namespace vorni {
namespace {

// A filter's shape for the pair tests.
struct Shape {
  bool cascade;
  int32_t size;  // sections, or the direct form's order
};

// Two channels through PrimIir64fPair against each channel through
// PrimIir64f: identical outputs and delay lines, bit for bit, whether the
// two states share their taps (the lanes path) or not (one call each), over
// blocks cut at random points.
TEST(PrimIir64fPair, EqualsTwoSingleCalls) {
  std::mt19937_64 random(20261222);
  std::uniform_real_distribution<double> coefficient(-0.45, 0.45);
  std::uniform_real_distribution<double> sample(-1.0, 1.0);
  const Shape shapes[] = {{true, 1}, {true, 2}, {true, 3}, {false, 1}, {false, 2}, {false, 4}, {false, 6}};
  for (const Shape& shape : shapes) {
    for (const bool sameTaps : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (shape.cascade ? "cascade " : "order ") << shape.size
                                        << (sameTaps ? " same taps" : " other taps"));
      // A section has six taps and a direct form of order N has 2N + 2. The delay counts follow
      // the same split: two per section or N.
      const int32_t tapCount = shape.cascade ? 6 * shape.size : 2 * shape.size + 2;
      const int32_t delayCount = shape.cascade ? 2 * shape.size : shape.size;
      std::vector<double> taps0(static_cast<size_t>(tapCount)), taps1;
      for (double& t : taps0) t = coefficient(random);
      // Leading taps well away from 0 (a section's b0 and every a0).
      if (shape.cascade) {
        for (int32_t j = 0; j < shape.size; ++j) {
          taps0[static_cast<size_t>(6 * j)] = 0.8;
          taps0[static_cast<size_t>(6 * j + 3)] = 1.0;
        }
      } else {
        taps0[static_cast<size_t>(shape.size + 1)] = 1.0;
      }
      taps1 = taps0;
      // Moves b1 of the first section or direct form by a little. One different coefficient is
      // enough that the two states no longer share their taps.
      if (!sameTaps) taps1[1] += 0.01;
      std::vector<double> delay0(static_cast<size_t>(delayCount)), delay1(delay0.size());
      for (double& d : delay0) d = 0.1 * sample(random);
      for (double& d : delay1) d = 0.1 * sample(random);

      // A refused init leaves the pointer as it was, so make returns null for it and the ASSERT
      // after the four calls catches that.
      auto make = [&](const std::vector<double>& taps, const std::vector<double>& delay) {
        PrimIirState* state = nullptr;
        if (shape.cascade)
          PrimIirInitBiquad(&state, taps.data(), shape.size, delay.data());
        else
          PrimIirInit(&state, taps.data(), shape.size, delay.data());
        return state;
      };
      // Four states in two matching sets: those for the pair call and those for the single calls
      // start from equal taps and delay values. Each run changes its own state, so they cannot be
      // shared.
      PrimIirState* pair0 = make(taps0, delay0);
      PrimIirState* pair1 = make(taps1, delay1);
      PrimIirState* single0 = make(taps0, delay0);
      PrimIirState* single1 = make(taps1, delay1);
      ASSERT_TRUE(pair0 && pair1 && single0 && single1);

      const int32_t length = 3001;
      std::vector<double> in0(static_cast<size_t>(length)), in1(in0.size());
      for (double& x : in0) x = sample(random);
      for (double& x : in1) x = sample(random);
      std::vector<double> out0(in0.size()), out1(in0.size()), expect0(in0.size()), expect1(in0.size());
      // The expected output comes from one call per channel over the full length, while the pair
      // call below gets the same samples in pieces.
      PrimIir64f(length, in0.data(), expect0.data(), single0);
      PrimIir64f(length, in1.data(), expect1.data(), single1);
      int32_t at = 0;
      while (at < length) {
        // Blocks of 1 to 700 samples, cut short at the end. The pieces differ in length, so both
        // long runs and short remainders occur.
        const int32_t n = std::min<int32_t>(length - at, 1 + static_cast<int32_t>(random() % 700));
        ASSERT_EQ(PrimIir64fPair(n, in0.data() + at, out0.data() + at, pair0, in1.data() + at,
                                 out1.data() + at, pair1),
                  primOk);
        at += n;
      }
      for (int32_t i = 0; i < length; ++i) {
        ASSERT_EQ(std::bit_cast<uint64_t>(out0[static_cast<size_t>(i)]),
                  std::bit_cast<uint64_t>(expect0[static_cast<size_t>(i)])) << i;
        ASSERT_EQ(std::bit_cast<uint64_t>(out1[static_cast<size_t>(i)]),
                  std::bit_cast<uint64_t>(expect1[static_cast<size_t>(i)])) << i;
      }
      std::vector<double> got(delay0.size()), want(delay0.size());
      for (auto [pairState, singleState] : {std::pair{pair0, single0}, std::pair{pair1, single1}}) {
        PrimIirGetDelayLine(pairState, got.data());
        PrimIirGetDelayLine(singleState, want.data());
        EXPECT_EQ(got, want);
      }
      for (PrimIirState* s : {pair0, pair1, single0, single1}) PrimIirFree(s);
    }
  }
}

TEST(PrimIir64fPair, RefusesLikeTheSingleCall) {
  const double taps[6] = {1.0, 0.5, 0.25, 1.0, -0.5, 0.1};
  PrimIirState* a = nullptr;
  PrimIirState* b = nullptr;
  ASSERT_EQ(PrimIirInitBiquad(&a, taps, 1, nullptr), primOk);
  ASSERT_EQ(PrimIirInitBiquad(&b, taps, 1, nullptr), primOk);
  double in[4] = {1, 2, 3, 4}, out0[4] = {}, out1[4] = {};
  // The first channel is complete and just the second has a null source. Filtering channel 0
  // before checking channel 1 would leave 1.0 in out0[0], which the checks below would show.
  EXPECT_EQ(PrimIir64fPair(4, in, out0, a, nullptr, out1, b), primNullPointer);
  EXPECT_EQ(PrimIir64fPair(0, in, out0, a, in, out1, b), primBadLength);
  EXPECT_EQ(out0[0], 0.0);
  EXPECT_EQ(out1[0], 0.0);
  PrimIirFree(a);
  PrimIirFree(b);
}

// The fused float path against its definition: widen, PrimIir64f on each
// channel alone, narrow. In place, in random splits, with samples that
// overflow the float range on the way out (the clamp), NaN and -0.
TEST(PrimIir32fPair, EqualsWidenFilterNarrow) {
  std::mt19937_64 random(20261224);
  std::uniform_real_distribution<double> coefficient(-0.45, 0.45);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  const Shape shapes[] = {{true, 1}, {true, 2}, {false, 1}, {false, 2}, {false, 4}, {false, 6}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << (shape.cascade ? "cascade " : "order ") << shape.size);
    const int32_t tapCount = shape.cascade ? 6 * shape.size : 2 * shape.size + 2;
    std::vector<double> taps(static_cast<size_t>(tapCount));
    for (double& t : taps) t = coefficient(random);
    if (shape.cascade) {
      for (int32_t j = 0; j < shape.size; ++j) {
        taps[static_cast<size_t>(6 * j)] = 3.0;  // a gain that leaves the float range
        taps[static_cast<size_t>(6 * j + 3)] = 1.0;
      }
    } else {
      taps[0] = 3.0;
      taps[static_cast<size_t>(shape.size + 1)] = 1.0;
    }
    auto make = [&] {
      PrimIirState* state = nullptr;
      if (shape.cascade)
        PrimIirInitBiquad(&state, taps.data(), shape.size, nullptr);
      else
        PrimIirInit(&state, taps.data(), shape.size, nullptr);
      return state;
    };
    PrimIirState* fused[2] = {make(), make()};
    PrimIirState* single[2] = {make(), make()};
    ASSERT_TRUE(fused[0] && fused[1] && single[0] && single[1]);

    const int32_t length = 2001;
    std::vector<float> channel[2], expect[2];
    for (int32_t c = 0; c < 2; ++c) {
      channel[c].resize(static_cast<size_t>(length));
      for (float& x : channel[c]) x = sample(random);
      channel[c][100] = FLT_MAX;
      channel[c][101] = -FLT_MAX;
      channel[c][500] = -0.0f;
      std::vector<double> wide(channel[c].size());
      PrimConvert32fTo64f(static_cast<uint32_t>(length), channel[c].data(), wide.data());
      PrimIir64f(length, wide.data(), wide.data(), single[c]);
      expect[c].resize(channel[c].size());
      PrimConvert64fTo32f(static_cast<uint32_t>(length), wide.data(), expect[c].data());
    }
    channel[1][1500] = std::numeric_limits<float>::quiet_NaN();
    {
      std::vector<double> wide(channel[1].size());
      PrimIirSetDelayLine(single[1], nullptr);
      PrimConvert32fTo64f(static_cast<uint32_t>(length), channel[1].data(), wide.data());
      PrimIir64f(length, wide.data(), wide.data(), single[1]);
      PrimConvert64fTo32f(static_cast<uint32_t>(length), wide.data(), expect[1].data());
    }
    int32_t at = 0;
    while (at < length) {
      const int32_t n = std::min<int32_t>(length - at, 1 + static_cast<int32_t>(random() % 700));
      ASSERT_EQ(PrimIir32fPair(n, channel[0].data() + at, channel[0].data() + at, fused[0],
                               channel[1].data() + at, channel[1].data() + at, fused[1]),
                primOk);
      at += n;
    }
    for (int32_t c = 0; c < 2; ++c)
      for (int32_t i = 0; i < length; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(channel[c][static_cast<size_t>(i)]),
                  std::bit_cast<uint32_t>(expect[c][static_cast<size_t>(i)]))
            << "channel " << c << " sample " << i;
    for (PrimIirState* s : {fused[0], fused[1], single[0], single[1]}) PrimIirFree(s);
  }
}

// Shapes it does not fuse are refused untouched: the caller takes the
// three passes.
TEST(PrimIir32fPair, RefusesWhatItCannotFuse) {
  const double section[6] = {1.0, 0.5, 0.25, 1.0, -0.5, 0.1};
  double three[18], other[6];
  // Repeats the one section three times, so these taps are valid and identical for both channels.
  // The section count is then the one reason left for refusing them.
  for (int32_t k = 0; k < 18; ++k) three[k] = section[k % 6];
  for (int32_t k = 0; k < 6; ++k) other[k] = section[k];
  // Changes b1 from 0.5 to 0.6 and nothing else, so c and d have the same shape but not the same
  // taps.
  other[1] = 0.6;
  PrimIirState *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  ASSERT_EQ(PrimIirInitBiquad(&a, three, 3, nullptr), primOk);
  ASSERT_EQ(PrimIirInitBiquad(&b, three, 3, nullptr), primOk);
  ASSERT_EQ(PrimIirInitBiquad(&c, section, 1, nullptr), primOk);
  ASSERT_EQ(PrimIirInitBiquad(&d, other, 1, nullptr), primOk);
  float in[4] = {1, 2, 3, 4}, out0[4] = {}, out1[4] = {};
  // The last row passes one state for both channels, which would make them share a delay line. The
  // zero outputs checked below would be nonzero after a run, since b0 and the first input are both
  // 1.
  const struct {
    const char* what;
    PrimIirState* first;
    PrimIirState* second;
  } cases[] = {{"three sections", a, b}, {"other taps", c, d}, {"one state twice", c, c}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(PrimIir32fPair(4, in, out0, test.first, in, out1, test.second), primBadOrder);
    EXPECT_EQ(out0[0], 0.0f);
    EXPECT_EQ(out1[0], 0.0f);
  }
  for (PrimIirState* s : {a, b, c, d}) PrimIirFree(s);
}

// Taps of a stable-looking cascade: random, with b0 and a0 away from 0.
std::vector<double> RandomCascadeTaps(std::mt19937_64& random, int32_t sections) {
  // With a1 and a2 inside 0.45 each section is stable: |a2| is below 1, and |a1| stays under 1 +
  // a2, which is at least 0.55.
  std::uniform_real_distribution<double> coefficient(-0.45, 0.45);
  std::vector<double> t(static_cast<size_t>(6 * sections));
  for (double& v : t) v = coefficient(random);
  for (int32_t j = 0; j < sections; ++j) {
    t[static_cast<size_t>(6 * j)] = 0.8;
    t[static_cast<size_t>(6 * j + 3)] = 1.0;
  }
  return t;
}

// Starts from a zero delay line and returns null if init refuses the taps. Some callers pass a
// temporary vector, so the state must not depend on t after init.
PrimIirState* MakeCascade(const std::vector<double>& t) {
  PrimIirState* state = nullptr;
  PrimIirInitBiquad(&state, t.data(), static_cast<int32_t>(t.size() / 6), nullptr);
  return state;
}

// Two pairs of two-section cascades on one input, fused, against the two
// pair calls; shapes it cannot fuse are refused with nothing written.
TEST(PrimIir32fTwoPairs, EqualsTwoPairCalls) {
  std::mt19937_64 random(20261225);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  auto taps = [&](int32_t sections) { return RandomCascadeTaps(random, sections); };
  auto make = MakeCascade;
  const std::vector<double> tapsA = taps(2), tapsB = taps(2), tapsThree = taps(3);
  // Entries 0 and 1 are the two channels of the first pair, 2 and 3 those of the second. The taps
  // agree within a pair and differ between the pairs.
  PrimIirState* fused[4] = {make(tapsA), make(tapsA), make(tapsB), make(tapsB)};
  PrimIirState* apart[4] = {make(tapsA), make(tapsA), make(tapsB), make(tapsB)};
  const int32_t length = 1500;
  std::vector<float> in0(static_cast<size_t>(length)), in1(in0.size());
  for (float& x : in0) x = sample(random);
  for (float& x : in1) x = sample(random);
  std::vector<float> out[4], expect[4];
  for (int32_t k = 0; k < 4; ++k) out[k].resize(in0.size()), expect[k].resize(in0.size());
  int32_t at = 0;
  while (at < length) {
    const int32_t n = std::min<int32_t>(length - at, 1 + static_cast<int32_t>(random() % 500));
    // Both pairs read the same two inputs: outputs 0 and 2 come from in0, outputs 1 and 3 from
    // in1.
    ASSERT_EQ(PrimIir32fTwoPairs(n, in0.data() + at, in1.data() + at, out[0].data() + at, fused[0],
                                 out[1].data() + at, fused[1], out[2].data() + at, fused[2],
                                 out[3].data() + at, fused[3]),
              primOk);
    at += n;
  }
  // The same work as two separate calls over the full length. Pair 1 starts again from in0 and
  // in1, not from the output of pair 0.
  for (int32_t pair = 0; pair < 2; ++pair)
    ASSERT_EQ(PrimIir32fPair(length, in0.data(), expect[2 * pair].data(), apart[2 * pair], in1.data(),
                             expect[2 * pair + 1].data(), apart[2 * pair + 1]),
              primOk);
  for (int32_t k = 0; k < 4; ++k)
    for (int32_t i = 0; i < length; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(out[k][static_cast<size_t>(i)]),
                std::bit_cast<uint32_t>(expect[k][static_cast<size_t>(i)]))
          << "output " << k << " sample " << i;

  PrimIirState* three[2] = {make(tapsThree), make(tapsThree)};
  float small[4] = {}, sink[4][4] = {};
  // Each row breaks one rule: a shape with three sections, a pair whose channels have different
  // taps, and one state used in both pairs.
  const struct {
    const char* what;
    PrimIirState* states[4];
  } refused[] = {{"three sections", {three[0], three[1], fused[2], fused[3]}},
                 {"other taps within a pair", {fused[0], fused[2], fused[1], fused[3]}},
                 {"a state twice", {fused[0], fused[1], fused[0], fused[3]}}};
  for (const auto& test : refused) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(PrimIir32fTwoPairs(4, small, small, sink[0], test.states[0], sink[1], test.states[1],
                                 sink[2], test.states[2], sink[3], test.states[3]),
              primBadOrder);
  }
  for (const auto& row : sink)
    for (float v : row) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);
  for (PrimIirState* s : {fused[0], fused[1], fused[2], fused[3], apart[0], apart[1], apart[2], apart[3],
                          three[0], three[1]})
    PrimIirFree(s);
}

// The chain of two pairs, as the room's band-limit runs it.
static PrimStatus PairThrough(int32_t len, const float* src0, float* dst0, const float* src1, float* dst1,
                              PrimIirState* stateA0, PrimIirState* stateA1, PrimIirState* stateB0,
                              PrimIirState* stateB1) {
  // Regroups the states from per section to per channel: each array lists the sections of one
  // channel in the order the signal passes them, as the chain call wants them.
  PrimIirState* const states0[2] = {stateA0, stateB0};
  PrimIirState* const states1[2] = {stateA1, stateB1};
  return PrimIir32fChainPair(len, src0, dst0, src1, dst1, states0, states1, 2);
}

// Two single sections in series through float, fused, against two pair
// calls (the second in place); other shapes are refused with nothing written.
TEST(PrimIir32fChainPair, TwoPairsEqualTwoPairCallsInSeries) {
  std::mt19937_64 random(20261226);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  const std::vector<double> tapsA = RandomCascadeTaps(random, 1), tapsB = RandomCascadeTaps(random, 1);
  PrimIirState* fused[4] = {MakeCascade(tapsA), MakeCascade(tapsA), MakeCascade(tapsB), MakeCascade(tapsB)};
  PrimIirState* apart[4] = {MakeCascade(tapsA), MakeCascade(tapsA), MakeCascade(tapsB), MakeCascade(tapsB)};
  const size_t length = 1200;
  std::vector<float> channel[2], expect[2];
  for (int32_t c = 0; c < 2; ++c) {
    channel[c].resize(length);
    for (float& x : channel[c]) x = sample(random);
    channel[c][7] = FLT_MAX;  // leaves the float range between the sections
    expect[c] = channel[c];
  }
  // The second call runs in place on the output of the first, so the signal is rounded to float
  // between the two sections. The fused chain must round at the same point.
  for (int32_t pair = 0; pair < 2; ++pair)
    ASSERT_EQ(PrimIir32fPair(static_cast<int32_t>(length), expect[0].data(), expect[0].data(), apart[2 * pair],
                             expect[1].data(), expect[1].data(), apart[2 * pair + 1]),
              primOk);
  for (size_t at = 0; at < length;) {
    const size_t n = std::min<size_t>(length - at, 1 + static_cast<size_t>(random() % 400));
    ASSERT_EQ(PairThrough(static_cast<int32_t>(n), channel[0].data() + at, channel[0].data() + at,
                          channel[1].data() + at, channel[1].data() + at, fused[0], fused[1], fused[2], fused[3]),
              primOk);
    at += n;
  }
  for (int32_t c = 0; c < 2; ++c)
    for (size_t i = 0; i < length; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(channel[c][i]), std::bit_cast<uint32_t>(expect[c][i]))
          << "channel " << c << " sample " << i;

  // Too many sections for a link of the chain. The call after it uses valid single sections but
  // swaps two of them, so that the lanes of each link have different taps.
  PrimIirState* twoSections = MakeCascade(RandomCascadeTaps(random, 2));
  float in[4] = {1, 2, 3, 4}, out0[4] = {}, out1[4] = {};
  EXPECT_EQ(PairThrough(4, in, out0, in, out1, twoSections, fused[1], fused[2], fused[3]),
            primBadOrder);
  EXPECT_EQ(PairThrough(4, in, out0, in, out1, fused[0], fused[2], fused[1], fused[3]),
            primBadOrder);
  EXPECT_EQ(out0[0], 0.0f);
  EXPECT_EQ(out1[0], 0.0f);
  for (PrimIirState* st : {fused[0], fused[1], fused[2], fused[3], apart[0], apart[1], apart[2], apart[3],
                           twoSections})
    PrimIirFree(st);
}

// A chain of single sections per channel, written out sample by sample:
// each section's output rounded to float (with the clamp) before the next
// takes it, each channel on its own.
struct ChainOracle {
  std::vector<std::vector<double>> taps;  // one section each, a0 = 1
  // Indexed by channel, then section. The taps are shared between the channels, the memory is not.
  std::vector<std::array<double, 2>> delay[2];

  float Step(int32_t channel, float sample) {
    double x = WidenByBits(sample);
    float out = sample;
    for (size_t j = 0; j < taps.size(); ++j) {
      std::array<double, 2>& d = delay[channel][j];
      const double y = oracle::Section::FromKit(taps[j].data()).Step(d[0], d[1], x);
      out = NarrowByBits(y);
      x = WidenByBits(out);
    }
    return out;
  }
};

// Equal bits, or NaN on both sides whatever the payload, since NarrowByBits returns one fixed NaN.
bool SameFloat(float a, float b) { return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b)); }

// Chains of every length the diagonal pass treats apart (one section, a
// skew longer than the block, one full group, beyond a group), in blocks
// shorter and longer than the skew and just around it (AVX: two steps a
// section), in place and into other arrays, against the chain written out.
struct ChainCase {
  int32_t sections;
  std::vector<int32_t> blocks;  // block lengths, cycled
  bool inPlace;
};

class PrimIir32fChainPairTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(PrimIir32fChainPairTest, EqualsTheChainWrittenOut) {
  const ChainCase& c = GetParam();
  // The seed depends on the section count, so cases with equal counts get the same taps and signal
  // and differ just in their blocks and in whether they run in place.
  std::mt19937_64 random(20261224 + static_cast<uint64_t>(c.sections));
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  ChainOracle oracle;
  std::vector<PrimIirState*> states[2];
  for (int32_t j = 0; j < c.sections; ++j) {
    oracle.taps.push_back(RandomCascadeTaps(random, 1));
    for (int32_t channel = 0; channel < 2; ++channel) {
      // Both channels get a state with the taps just stored in the oracle, since the two lanes of
      // a link must agree. The oracle's memory starts at zero to match the new states.
      states[channel].push_back(MakeCascade(oracle.taps.back()));
      oracle.delay[channel].push_back({0.0, 0.0});
    }
  }
  const size_t length = 6000;
  std::vector<float> input[2], output[2];
  for (int32_t channel = 0; channel < 2; ++channel) {
    input[channel].resize(length);
    for (float& x : input[channel]) x = sample(random);
    // Out of the float range between the sections, and back.
    input[channel][5 + static_cast<size_t>(channel)] = FLT_MAX;
    input[channel][2000] = -FLT_MAX;
    // In place the output starts as a copy of the input. Otherwise it is filled with 7, a value
    // outside the range of the random samples, so that an element left out stands out.
    output[channel] = c.inPlace ? input[channel] : std::vector<float>(length, 7.0f);
  }
  // The oracle reads from this copy, and the runs with separate arrays compare their input with it
  // to show that the source was not changed.
  const std::vector<float> original[2] = {input[0], input[1]};
  size_t at = 0;
  for (size_t block = 0; at < length; ++block) {
    // Goes round the list of block lengths and cuts the last one to fit: {4096} gives 4096 and
    // then 1904, and {11, 1, 10, 3} repeats every 25 samples.
    const size_t n = std::min(length - at, static_cast<size_t>(c.blocks[block % c.blocks.size()]));
    float* dst0 = output[0].data() + at;
    float* dst1 = output[1].data() + at;
    const float* src0 = c.inPlace ? dst0 : input[0].data() + at;
    const float* src1 = c.inPlace ? dst1 : input[1].data() + at;
    ASSERT_EQ(PrimIir32fChainPair(static_cast<int32_t>(n), src0, dst0, src1, dst1, states[0].data(),
                                  states[1].data(), c.sections),
              primOk);
    at += n;
  }
  for (int32_t channel = 0; channel < 2; ++channel) {
    if (!c.inPlace) {
      EXPECT_TRUE(std::memcmp(input[channel].data(), original[channel].data(), length * sizeof(float)) == 0);
    }
    // The oracle has no notion of blocks and takes the channel sample by sample. Whatever the
    // primitive carries from one block to the next must therefore give the same result as one
    // unbroken run.
    for (size_t i = 0; i < length; ++i) {
      const float expect = oracle.Step(channel, original[channel][i]);
      ASSERT_TRUE(SameFloat(output[channel][i], expect))
          << "channel " << channel << " sample " << i << ": " << output[channel][i] << " vs " << expect;
    }
    // The delay lines carried over are the oracle's.
    for (int32_t j = 0; j < c.sections; ++j) {
      // Two values are enough, as each state is a single section. The oracle must have run the
      // whole channel first, so that both memories stand at the same sample.
      double delay[2];
      PrimIirGetDelayLine(states[channel][static_cast<size_t>(j)], delay);
      EXPECT_EQ(Bits(delay[0]), Bits(oracle.delay[channel][static_cast<size_t>(j)][0])) << "section " << j;
      EXPECT_EQ(Bits(delay[1]), Bits(oracle.delay[channel][static_cast<size_t>(j)][1])) << "section " << j;
    }
  }
  for (const auto& channelStates : states)
    for (PrimIirState* state : channelStates) PrimIirFree(state);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PrimIir32fChainPairTest,
    ::testing::Values(ChainCase{1, {1}, true}, ChainCase{1, {4096}, false}, ChainCase{2, {1, 2}, true},
                      ChainCase{3, {1}, true}, ChainCase{3, {2, 9, 4096}, false}, ChainCase{4, {6, 5, 7, 1}, true},
                      ChainCase{5, {8, 7, 9, 4096}, false}, ChainCase{7, {4096}, true},
                      ChainCase{7, {12, 11, 13}, false},
                      ChainCase{8, {9, 4096}, false}, ChainCase{9, {9}, true},
                      ChainCase{10, {1}, true}, ChainCase{10, {2}, false}, ChainCase{10, {9}, true},
                      ChainCase{10, {4096}, true}, ChainCase{10, {11, 1, 10, 3}, false},
                      ChainCase{10, {18, 17, 19}, false}, ChainCase{9, {16, 15, 17}, true},
                      ChainCase{8, {14, 13, 15}, false},
                      ChainCase{11, {9, 4096}, true}, ChainCase{16, {1, 2, 9, 4096}, true},
                      ChainCase{18, {9, 4096}, false}, ChainCase{23, {17, 2}, false}),
    [](const ::testing::TestParamInfo<ChainCase>& param) {
      std::string name = std::to_string(param.param.sections);
      name += "Sections";
      for (int32_t n : param.param.blocks) {
        name += '_';
        name += std::to_string(n);
      }
      name += param.param.inPlace ? "_InPlace" : "_Apart";
      return name;
    });

// What the chain cannot run is refused with nothing written.
TEST(PrimIir32fChainPair, RefusesWhatItCannotRun) {
  std::mt19937_64 random(20261223);
  const std::vector<double> tapsA = RandomCascadeTaps(random, 1), tapsB = RandomCascadeTaps(random, 1);
  PrimIirState* a[2] = {MakeCascade(tapsA), MakeCascade(tapsA)};
  PrimIirState* b[2] = {MakeCascade(tapsB), MakeCascade(tapsB)};
  PrimIirState* other = MakeCascade(RandomCascadeTaps(random, 1));
  PrimIirState* twoSections = MakeCascade(RandomCascadeTaps(random, 2));
  // The same section but for its last tap, and as a direct form.
  std::vector<double> lastTapOff = tapsA;
  lastTapOff[5] = std::nextafter(lastTapOff[5], 1.0);
  PrimIirState* nearlyA = MakeCascade(lastTapOff);
  PrimIirState* directA = nullptr;
  ASSERT_EQ(PrimIirInit(&directA, tapsA.data(), 2, nullptr), primOk);
  struct Refused {
    const char* what;
    std::vector<PrimIirState*> first, second;
    PrimStatus status;
  };
  const Refused cases[] = {
      {"two sections in one state", {a[0], twoSections}, {a[1], b[1]}, primBadOrder},
      {"other taps in the second lane", {a[0], b[0]}, {a[1], other}, primBadOrder},
      {"the last tap other in the second lane", {b[0], a[0]}, {b[1], nearlyA}, primBadOrder},
      {"a direct form of the same taps", {a[0], b[0]}, {directA, b[1]}, primBadOrder},
      {"one state in both lanes", {a[0], b[0]}, {a[1], b[0]}, primBadOrder},
      {"a state met again", {a[0], b[0], a[0]}, {a[1], b[1], a[1]}, primBadOrder},
      {"a state met again in the other lane", {a[0], a[1]}, {a[1], a[0]}, primBadOrder},
      {"a null state", {a[0], nullptr}, {a[1], b[1]}, primNullPointer},
  };
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.what);
    float in[4] = {1, 2, 3, 4}, out0[4] = {}, out1[4] = {};
    ASSERT_EQ(r.first.size(), r.second.size());
    EXPECT_EQ(PrimIir32fChainPair(4, in, out0, in, out1, r.first.data(), r.second.data(),
                                  static_cast<int32_t>(r.first.size())),
              r.status);
    for (int32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(out0[i], 0.0f);
      EXPECT_EQ(out1[i], 0.0f);
    }
  }
  float in[4] = {1, 2, 3, 4}, out[4] = {};
  PrimIirState* const first[1] = {a[0]};
  PrimIirState* const second[1] = {a[1]};
  EXPECT_EQ(PrimIir32fChainPair(4, in, out, in, out, first, second, 0), primBadOrder);
  EXPECT_EQ(PrimIir32fChainPair(0, in, out, in, out, first, second, 1), primBadLength);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(PrimIir32fChainPair(4, in, out, in, out, nullptr, second, 1), primNullPointer);
  EXPECT_EQ(PrimIir32fChainPair(4, in, nullptr, in, out, first, second, 1), primNullPointer);
  for (PrimIirState* s : {a[0], a[1], b[0], b[1], other, twoSections, nearlyA, directA}) PrimIirFree(s);
}

}  // namespace
}  // namespace vorni
