// Every maths function against MPFR's correctly rounded result, bit for bit:
// random sweeps over the ranges the engine uses and over all binades, the
// IEEE special values, and arguments built to land next to a rounding
// boundary, where only the accurate path can decide; and the error bounds
// that the fast paths' rounding tests rely on, measured.
//
// The sweeps are seeded: each prints its seed, and VORNI_MATHS_SEED replays
// (or varies) it. VORNI_MATHS_SWEEP_COUNT sets the arguments per sweep: a
// million by default in optimised builds, a tenth of that at -O0.
#include "platform/Maths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/MpfrOracle.h"
#include "platform/maths/Accurate.h"
#include "platform/maths/ExpKernel.h"
#include "platform/maths/LogKernel.h"
#include "platform/maths/TrigKernel.h"

namespace vorni {
namespace {

using test::ArgumentSource;
using test::MpfrOracle;
using test::SameDouble;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The smallest positive double. Small whole multiples of it are exact, which is how the Hypot
// cases below build a 3-4-5 triangle out of subnormals.
constexpr double minSubnormal = 0x1p-1074;
constexpr double maxDouble = std::numeric_limits<double>::max();

using Args = std::pair<double, double>;

// Collects disagreements and reports the first few with the seed that
// replays them.
class Tally {
 public:
  // Every comparison is counted, but text is kept for the first eight failures alone, so a badly
  // broken function does not flood the log. %a prints a double exactly in hexadecimal, so a
  // reported argument can be pasted back as a literal. Four such numbers of at most 24 characters,
  // plus the fixed text, fit in the 200 bytes.
  void Check(Args args, double got, double want) {
    ++checked;
    if (SameDouble(got, want)) return;
    ++failures;
    if (examples.size() < 8) {
      char line[200];
      std::snprintf(line, sizeof line, "  args (%a, %a): got %a, MPFR %a\n", args.first, args.second, got, want);
      examples += line;
    }
  }
  // One assertion stands for a whole sweep. The second one makes a sweep that compared nothing
  // fail instead of passing silently.
  void Expect(const std::string& what) const {
    EXPECT_EQ(failures, 0u) << what << ": " << failures << " of " << checked
                            << " differ from MPFR (seed 0x" << std::hex << test::SweepSeed()
                            << ", replay with VORNI_MATHS_SEED)\n"
                            << examples;
    EXPECT_GT(checked, 0u);
  }
  uint64_t checked = 0;
  uint64_t failures = 0;
  std::string examples;
};

// Draws one argument pair per round and gives the same pair to both functions. The generator takes
// the source by reference and advances it, so the arguments depend on the order and number of
// draws; an extra draw in a generator changes all later arguments of that sweep. Each call passes
// a different salt.
template <typename Generate, typename Function, typename Reference>
void Sweep(const std::string& what, uint64_t count, uint64_t salt, Generate generate, Function function,
           Reference reference) {
  ArgumentSource source(salt);
  Tally tally;
  for (uint64_t i = 0; i < count; ++i) {
    const Args args = generate(source);
    tally.Check(args, function(args), reference(args));
  }
  std::printf("%s: %" PRIu64 " arguments, seed 0x%" PRIx64 "\n", what.c_str(), tally.checked, test::SweepSeed());
  tally.Expect(what);
}

// The same comparison over a list built beforehand. Several lists are partly random, so the seed
// that Tally prints on failure matters here too.
template <typename Function, typename Reference>
void CheckList(const std::string& what, const std::vector<Args>& list, Function function, Reference reference) {
  Tally tally;
  for (const Args& args : list) tally.Check(args, function(args), reference(args));
  tally.Expect(what);
}

// The tests divide this by up to 100 in integers. A count of 99 would therefore leave the Count()
// / 100 sweeps empty, and Tally::Expect fails those.
uint64_t Count() { return test::SweepCount(); }

// ---------------------------------------------------------------- Exp

class MathsExp : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so no oracle is shared between tests.
  MpfrOracle mpfr;
  double Ours(Args a) { return Exp(a.first); }
  double Theirs(Args a) { return mpfr.Exp(a.first); }
  // Exp takes one argument, so the second half of the pair is filled with 0.0. The generator is a
  // plain function pointer, which means that only lambdas without captures can be passed.
  void Run(const std::string& what, uint64_t count, uint64_t salt, double (*gen)(ArgumentSource&)) {
    Sweep(
        what, count, salt, [gen](ArgumentSource& s) { return Args{gen(s), 0.0}; },
        [this](Args a) { return Ours(a); }, [this](Args a) { return Theirs(a); });
  }
};

TEST_F(MathsExp, SpecialValues) {
  struct Case {
    double x;
    double want;
  };
  // The finite limits sit just outside the range of results: ln(maxDouble) is about 709.78, so 710
  // overflows, and half the smallest subnormal is about e^-745.13, so -746 rounds to zero. The
  // subnormal arguments move the result from 1 by far less than half a unit in the last place.
  const Case cases[] = {
      {0.0, 1.0},           {-0.0, 1.0},       {inf, inf},       {-inf, 0.0},
      {710.0, inf},         {maxDouble, inf},  {-746.0, 0.0},    {-maxDouble, 0.0},
      {minSubnormal, 1.0},  {-minSubnormal, 1.0}, {1.0, 0x1.5bf0a8b145769p+1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_TRUE(SameDouble(Exp(c.x), c.want)) << Exp(c.x);
    // The oracle must agree with the table as well, so a wrong entry or a wrong oracle shows up
    // here and not as a fault of Exp.
    EXPECT_TRUE(SameDouble(mpfr.Exp(c.x), c.want));
  }
  const double n = Exp(nan);
  // Only a NaN differs from itself, so this accepts any NaN, whatever its sign or payload.
  EXPECT_NE(n, n);
}

TEST_F(MathsExp, MatchesMpfrOverEngineRange) {
  // e^-745 still rounds to the smallest subnormal, while 710 already overflows, so the range
  // reaches both ends of the finite results.
  Run("Exp on [-745, 710]", Count(), 1, [](ArgumentSource& s) { return s.Uniform(-745.0, 710.0); });
}

TEST_F(MathsExp, MatchesMpfrAcrossBinades) {
  Run("Exp on every binade below 2^10", Count() / 4, 2, [](ArgumentSource& s) {
    const double m = s.LogUniform(-1074, 10);
    return s.Coin() ? -m : m;
  });
}

TEST_F(MathsExp, MatchesMpfrAtOverflowAndInSubnormalResults) {
  // Each interval straddles a threshold: 709.7827 is about where the result passes maxDouble,
  // -708.396 where it drops below the smallest normal 2^-1022, and -745.133 where it rounds to
  // zero.
  Run("Exp near overflow", Count() / 8, 3, [](ArgumentSource& s) { return s.Uniform(709.7, 709.8); });
  Run("Exp with subnormal results", Count() / 8, 4, [](ArgumentSource& s) { return s.Uniform(-745.2, -708.3); });
}

// e^x = 1 + x + x^2/2 + ...: for x = m 2^-53 with m odd, 1 + x is a
// midpoint and the result lies x^2/2 above (or below) it, so these cannot be
// decided without the accurate path.
TEST_F(MathsExp, ArgumentsNextToMidpoints) {
  std::vector<Args> list;
  // The recurrence gives 1, 5, 17, 53 and so on, all odd, and so spreads m roughly evenly over the
  // binades up to 2^27.
  for (uint64_t m = 1; m < (1ULL << 27); m = m * 3 + 2) {
    const double x = static_cast<double>(m | 1u) * 0x1p-53;
    list.push_back({x, 0.0});
    list.push_back({-x * 0.5, 0.0});  // below 1 the grid is twice as fine
  }
  ArgumentSource source(5);
  for (int i = 0; i < 20000; ++i) {
    // Setting the lowest bit keeps m odd; with an even m, 1 + m 2^-53 would itself be a double and
    // not a midpoint. As m is below 2^24, x is below 2^-29 and x^2/2 below 2^-59, which is less
    // than a sixty-fourth of the half unit 2^-53.
    const double m = static_cast<double>((source.Next() & ((1ULL << 24) - 1)) | 1u);
    list.push_back({m * 0x1p-53, 0.0});
    list.push_back({-m * 0x1p-54, 0.0});
  }
  CheckList(
      "Exp next to midpoints", list, [this](Args a) { return Ours(a); }, [this](Args a) { return Theirs(a); });
}

// The rounding test is only as good as the error bound it is given: measure
// the double-double kernel's error against MPFR where it is largest (|r|
// near its bound) and everywhere else.
TEST_F(MathsExp, KernelStaysWithinItsErrorBound) {
  test::ErrorMeter meter;
  ArgumentSource source(7);
  double worst = 0.0;
  mpfr_t t;
  // At 300 bits the reference's own rounding is negligible beside the roughly 106 bits that a pair
  // of doubles can carry.
  mpfr_init2(t, 300);
  for (uint64_t i = 0; i < Count() / 20; ++i) {
    // half uniform, half with the reduced argument near its bound ln2/2048
    // and a low part as Pow passes it
    double x = source.Uniform(-745.0, 709.0);
    double xl = 0.0;
    if (i % 2 == 1) {
      const double k = static_cast<double>(static_cast<int64_t>(source.Next() % 1000000) - 500000);
      // The constant is ln2/1024, the step between reduction points, so k plus or minus 0.4999
      // lands just short of half-way between two of them. With |k| up to 500000, |x| stays below
      // about 339 and the result is far from overflow and underflow.
      x = (k + (source.Coin() ? 0.4999 : -0.4999)) * 0x1.62e42fefa39efp-11;
      xl = source.Uniform(-1.0, 1.0) * 0x1p-44;
    }
    const maths::ScaledDoubleDouble e = maths::ExpKernel(x, xl);
    mpfr_set_d(t, x, MPFR_RNDN);
    // The sum is formed in MPFR because adding in double would round away much of the low part:
    // near x = 338 neighbouring doubles are 2^-44 apart, which is as large as xl gets.
    mpfr_add_d(t, t, xl, MPFR_RNDN);
    // The exact value goes into the meter first, and Against then compares the kernel's result
    // with it; the two calls must stay in this order.
    mpfr_exp(meter.Exact(), t, MPFR_RNDN);
    const double error = meter.Against(e.hi, e.lo, e.exponent);
    if (error > worst) worst = error;
  }
  mpfr_clear(t);
  std::printf("worst relative error of the exponential kernel: 2^%.2f\n", test::Log2(worst));
  // Random arguments need not hit the worst one, so the measured maximum has to stay below half
  // the bound that the rounding test uses.
  EXPECT_LT(worst, maths::expKernelError * 0.5) << "the bound must keep a factor two of margin";
}

// Calls the accurate path directly, on ordinary arguments too, where Exp could settle the result
// by its fast path. The uniform half reaches subnormal and overflowing results; the other half has
// positive arguments up to 2^9.
TEST_F(MathsExp, AccuratePathMatchesMpfr) {
  Sweep(
      "ExpAccurate", Count() / 50, 6,
      [](ArgumentSource& s) { return Args{s.Coin() ? s.Uniform(-745.2, 710.0) : s.LogUniform(-1074, 9), 0.0}; },
      [](Args a) { return maths::ExpAccurate(a.first); }, [this](Args a) { return Theirs(a); });
}

}  // namespace
}  // namespace vorni

namespace vorni {
namespace {

// ---------------------------------------------------------------- Pow

class MathsPow : public ::testing::Test {
 protected:
  MpfrOracle mpfr;
  double Ours(Args a) { return Pow(a.first, a.second); }
  double Theirs(Args a) { return mpfr.Pow(a.first, a.second); }
  // These generators already return a pair, so they go to Sweep unwrapped.
  void Run(const std::string& what, uint64_t count, uint64_t salt, Args (*gen)(ArgumentSource&)) {
    Sweep(
        what, count, salt, gen, [this](Args a) { return Ours(a); }, [this](Args a) { return Theirs(a); });
  }
};

// C's Annex F, case by case (MPFR follows it too, and is asked as well).
TEST_F(MathsPow, SpecialValues) {
  struct Case {
    double x;
    double y;
    double want;
  };
  // Several entries turn on the parity of y: an odd integer keeps the sign of a negative base or
  // zero, an even one drops it. From 2^53 on every double is an even integer, so (-1)^(2^53 + 2)
  // is 1, whereas 2^52 + 1 is still odd and gives -1. 2^-1075 is exactly half the smallest
  // subnormal, a tie that goes to the even neighbour, zero.
  const Case cases[] = {
      {nan, 0.0, 1.0},    {nan, -0.0, 1.0},   {1.0, nan, 1.0},     {1.0, inf, 1.0},    {1.0, -inf, 1.0},
      {-1.0, inf, 1.0},   {-1.0, -inf, 1.0},  {0.5, inf, 0.0},     {0.5, -inf, inf},   {2.0, inf, inf},
      {2.0, -inf, 0.0},   {-0.5, inf, 0.0},   {-2.0, -inf, 0.0},   {0.0, -3.0, inf},   {-0.0, -3.0, -inf},
      {-0.0, -2.0, inf},  {-0.0, -0.5, inf},  {0.0, -inf, inf},    {-0.0, 3.0, -0.0},  {-0.0, 2.0, 0.0},
      {-0.0, 0.5, 0.0},   {0.0, 3.0, 0.0},    {inf, -1.0, 0.0},    {inf, 0.5, inf},    {-inf, -3.0, -0.0},
      {-inf, -2.0, 0.0},  {-inf, 3.0, -inf},  {-inf, 2.0, inf},    {-inf, 0.5, inf},   {-2.0, 3.0, -8.0},
      {-2.0, 2.0, 4.0},   {-2.0, -1.0, -0.5}, {10.0, 2.0, 100.0},  {10.0, 3.0, 1000.0}, {4.0, 0.5, 2.0},
      {9.0, 1.5, 27.0},   {16.0, 0.25, 2.0},  {2.0, -1074.0, minSubnormal}, {2.0, -1075.0, 0.0},
      {2.0, 1024.0, inf}, {-2.0, 1025.0, -inf}, {10.0, 308.0, 1e308}, {10.0, -5.0, 1e-5},
      {maxDouble, 2.0, inf}, {-1.0, 0x1p53, 1.0}, {-1.0, 0x1p53 + 2.0, 1.0}, {-1.0, 0x1p52 + 1.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " ^ " << c.y);
    EXPECT_TRUE(SameDouble(Pow(c.x, c.y), c.want)) << Pow(c.x, c.y);
    EXPECT_TRUE(SameDouble(mpfr.Pow(c.x, c.y), c.want));
  }
  // The product -inf * 0.0 is a NaN, so that entry tests a NaN base. The double 1.0 / 3.0 is not
  // an integer, so -8 raised to it is invalid and does not give -2.
  const double invalid[][2] = {{-2.0, 0.5}, {-1.0, 1.5}, {-inf * 0.0, 1.0}, {2.0, nan}, {-8.0, 1.0 / 3.0}};
  for (const auto& c : invalid) {
    const double r = Pow(c[0], c[1]);
    EXPECT_NE(r, r) << c[0] << " ^ " << c[1];
  }
}

TEST_F(MathsPow, DecibelsToFactors) {
  Run("Pow(10, y) for y in [-20, 20]", Count() / 2, 11,
      [](ArgumentSource& s) { return Args{10.0, s.Uniform(-20.0, 20.0)}; });
}

TEST_F(MathsPow, GainComputerRange) {
  Run("Pow(x, y) for x in (0, 1e6], y in [-1, 0]", Count() / 2, 12, [](ArgumentSource& s) {
    double x = s.Coin() ? s.Uniform(0.0, 1e6) : s.LogUniform(-40, 20);
    // 2^20 is 1048576, so the second generator can overshoot 1e6, and a zero base with a negative
    // exponent would give infinity; both are replaced by 1.
    if (x == 0.0 || x > 1e6) x = 1.0;
    return Args{x, s.Uniform(-1.0, 0.0)};
  });
}

TEST_F(MathsPow, GeneralArguments) {
  Run("Pow(x, y) over all binades", Count() / 2, 13, [](ArgumentSource& s) {
    // y scaled so that |y log x| mostly stays where the result is finite
    const double x = s.LogUniform(-1074, 1024);
    const double y = s.Uniform(-1.0, 1.0) * s.LogUniform(-30, 12);
    return Args{x, y};
  });
  // The exponent runs from -20 to 20, so both signs of the result occur. Bases up to 2^60 in
  // magnitude reach 2^1200, and small ones 2^-1200, so overflow and underflow are included.
  Run("Pow of negative bases with integer exponents", Count() / 8, 14, [](ArgumentSource& s) {
    const double x = -s.LogUniform(-60, 60);
    return Args{x, static_cast<double>(static_cast<int64_t>(s.Next() % 41) - 20)};
  });
  // Picks the logarithm t of the result first and solves for y = t / ln x, so that x^y is about
  // e^t whatever x is. The ranges of t span the overflow threshold near 709.78, the start of the
  // subnormals near -708.4 and the step to zero near -745.13. Bases start at 1.0001 to keep the
  // divisor away from zero.
  Run("Pow near overflow and underflow", Count() / 8, 15, [](ArgumentSource& s) {
    const double t = s.Coin() ? s.Uniform(700.0, 710.0) : s.Uniform(-746.0, -700.0);
    const double x = s.Uniform(1.0001, 1e10);
    return Args{x, t / test::MpfrLog(x)};
  });
  // A large y multiplies any error in log x. With x = 1 + 2^-40 and y = 2^45, y log x is about 32,
  // so the logarithm needs its relative precision although it is tiny itself.
  Run("Pow with x near 1 and large y", Count() / 8, 16, [](ArgumentSource& s) {
    const double x = 1.0 + s.Uniform(-1.0, 1.0) * s.LogUniform(-53, -10);
    return Args{x, s.Uniform(-1.0, 1.0) * s.LogUniform(0, 60)};
  });
}

// Exact results and exact midpoints, and powers that land just beside a
// midpoint: sqrt(1 + m 2^-52) = 1 + m 2^-53 - ..., 1/(1 - 2^-53) =
// 1 + 2^-53 + 2^-106, (2^27 - 1)^2 = 2^54 - 2^28 + 1 (odd, 54 bits).
TEST_F(MathsPow, ExactCasesAndMidpoints) {
  std::vector<Args> list;
  ArgumentSource source(17);
  for (int i = 0; i < 3000; ++i) {
    const double w = static_cast<double>((source.Next() % (1u << 18)) | 1u);
    // Since w is below 2^18, w * w is exact. Once w exceeds about 208064, the cube root of 2^53,
    // w^3 is an odd integer of 54 bits and therefore an exact midpoint.
    list.push_back({w * w, 1.5});                       // w^3, up to 54 bits
    // The product w^4 is exact up to w = 9741, where it still fits in 53 bits. For most larger w
    // it is rounded, and the root then lies close beside w instead of on it.
    list.push_back({w * w * w * w, 0.25});              // w
    list.push_back({w * w * w * w, 0.75});              // w^3
    list.push_back({w, 3.0});                           // up to 54 bits
    const double v = static_cast<double>((source.Next() % (1u << 27)) | 1u);
    // An odd v from 94906267 on has a square of 54 bits, again an exact midpoint; a smaller v
    // gives an exact result.
    list.push_back({v, 2.0});
    list.push_back({v * v, 0.5});
    // The same significand as v at a lower exponent, so the same rounding decision has to come out
    // without the result being an integer.
    list.push_back({v * 0x1p-30, 2.0});
    const double m = static_cast<double>((source.Next() % (1u << 20)) | 1u);
    list.push_back({1.0 + m * 0x1p-52, 0.5});
    list.push_back({1.0 - m * 0x1p-53, 0.5});
    list.push_back({1.0 - m * 0x1p-52, -0.5});
    list.push_back({1.0 - m * 0x1p-53, -1.0});
    list.push_back({1.0 + m * 0x1p-52, 1.5});
    list.push_back({1.0 + m * 0x1p-52, -1.5});
    list.push_back({1.0 + m * 0x1p-52, 3.0});
    list.push_back({1.0 - m * 0x1p-53, 0.25});
    // Exponents from -1074 up to -1066.625 in steps of an eighth: the results are subnormals with
    // only a few significant bits, and every eighth one is an exact power of two.
    list.push_back({2.0, -1074.0 + static_cast<double>(i % 60) * 0.125});
    list.push_back({10.0, static_cast<double>(i % 40 - 20)});
    list.push_back({0.1, static_cast<double>(i % 40 - 20)});
    // The exponents run from -35 to 34. 3^33 is the last power that fits in 53 bits; 3^34 =
    // 16677181699666569 is odd and lies between 2^53 and 2^54, so it is an exact midpoint.
    list.push_back({3.0, static_cast<double>(i % 70 - 35)});
  }
  list.push_back({134217727.0, 2.0});
  list.push_back({134217727.0, 3.0});
  // The smallest odd integer whose square exceeds 2^53, so the first square of this kind that
  // falls on a midpoint.
  list.push_back({94906267.0, 2.0});
  CheckList(
      "Pow exact cases and midpoints", list, [this](Args a) { return Ours(a); },
      [this](Args a) { return Theirs(a); });
}

// The block form (in lanes of eight, four or two where it can) gives Pow's
// results bit for bit, in place too, with special bases mixed in at every
// lane position, and with every count left over after the groups of eight
// (a last four, pair, single base, each combination of them, none) and
// blocks shorter than one group.
TEST_F(MathsPow, BlockMatchesScalar) {
  ArgumentSource source(18);
  std::vector<double> bases(4104);
  for (double& b : bases) b = source.Coin() ? source.Uniform(0.0, 1e6) : source.AnyFinite();
  const double specials[] = {0.0, -0.0, inf, nan, 1.0, -3.0, minSubnormal, 0x1p-1022, maxDouble, -inf};
  for (size_t i = 0; i < std::size(specials); ++i) bases[3 * i + 1] = specials[i];
  const double exponents[] = {-0.75, 0.0, 2.0, 3.0, -1.0, 0.5, nan, -inf, 1e-300, -123.0, 0x1p-61, 700.5};
  const uint32_t counts[] = {4104, 4103, 4102, 4101, 4100, 4099, 4098, 4097, 7, 5, 4, 3, 2, 1};
  for (const double y : exponents) {
    for (const uint32_t count : counts) {
      SCOPED_TRACE(testing::Message() << "y " << y << ", count " << count);
      std::vector<double> out(count);
      PowBlock(bases.data(), y, out.data(), count);
      std::vector<double> inPlace(bases.begin(), bases.begin() + count);
      PowBlock(inPlace.data(), y, inPlace.data(), count);
      int differences = 0;
      for (size_t i = 0; i < count; ++i) {
        const double want = Pow(bases[i], y);
        if (!SameDouble(out[i], want) || !SameDouble(inPlace[i], want)) ++differences;
      }
      EXPECT_EQ(differences, 0);
    }
  }
}

// Each way a lane can leave the lanes' fast path, alone in a group of
// plain bases at every lane position and in every group width: the whole
// group then goes to the scalar path, and every lane must still give Pow's
// result.
TEST_F(MathsPow, BlockLaneLeavingTheFastPath) {
  struct Case {
    const char* what;
    double y;
    double x;
  };
  const Case cases[] = {
      // (1 - k 2^-27)^2 for odd k lies halfway between two doubles
      {"an exact midpoint", 2.0, 1.0 - 0x1p-27},
      {"an exact midpoint", 2.0, 1.0 - 3 * 0x1p-27},
      {"y log x above 710: overflow", 3.0, 1e200},
      {"y log x below -746: zero", 3.0, 1e-200},
      {"|y log x| below 2^-60: one", 0x1p-59, 1.0 + 0x1p-52},
      {"a subnormal result", 3.0, 0x1p-341},
      {"a result below 2^-1022", 3.0, 0x1.428a2f98d723fp-341},
      {"a result at 2^-1022", 3.0, 0x1.428a2f98d7240p-341},
      {"a result above 2^-1022", 3.0, 0x1.428a2f98d7241p-341},
      {"a result in the top binade", 3.0, 0x1p+341},
      {"a result just below 2^1024", 3.0, 0x1.428a2f98d723fp+341},
      {"a result at 2^1024: overflow", 3.0, 0x1.428a2f98d7241p+341},
  };
  for (const Case& c : cases) {
    for (uint32_t width : {8u, 4u, 2u}) {
      for (uint32_t lane = 0; lane < width; ++lane) {
        SCOPED_TRACE(testing::Message() << c.what << ", lane " << lane << " of " << width);
        std::vector<double> bases(width);
        for (uint32_t i = 0; i < width; ++i) bases[i] = 1.25 + 0.5 * i;
        bases[lane] = c.x;
        std::vector<double> out(width);
        PowBlock(bases.data(), c.y, out.data(), width);
        std::vector<double> inPlace = bases;
        PowBlock(inPlace.data(), c.y, inPlace.data(), width);
        for (uint32_t i = 0; i < width; ++i) {
          const double want = Pow(bases[i], c.y);
          EXPECT_TRUE(SameDouble(out[i], want)) << "lane " << i << ": " << out[i] << " for " << want;
          EXPECT_TRUE(SameDouble(inPlace[i], want)) << "lane " << i << " in place";
        }
      }
    }
  }
}

TEST_F(MathsPow, BlockMatchesMpfrOverGainComputerRange) {
  ArgumentSource source(21);
  constexpr uint32_t blockSize = 4096;
  std::vector<double> bases(blockSize);
  std::vector<double> out(blockSize);
  Tally tally;
  // The added one guarantees at least one block. A count of 1000000 gives 122 + 1 blocks, or
  // 503808 arguments.
  for (uint64_t block = 0; block < Count() / (2 * blockSize) + 1; ++block) {
    // PowBlock takes one exponent for all its bases, so y changes from block to block only.
    const double y = source.Uniform(-1.0, 0.0);
    for (double& b : bases) b = source.Coin() ? source.Uniform(1.0, 1e6) : source.Uniform(0.0, 2.0);
    PowBlock(bases.data(), y, out.data(), blockSize);
    for (uint32_t i = 0; i < blockSize; ++i) tally.Check(Args{bases[i], y}, out[i], mpfr.Pow(bases[i], y));
  }
  std::printf("PowBlock: %" PRIu64 " arguments, seed 0x%" PRIx64 "\n", tally.checked, test::SweepSeed());
  tally.Expect("PowBlock over the gain computer's range");
}

TEST_F(MathsPow, LogKernelStaysWithinItsErrorBound) {
  test::ErrorMeter meter;
  ArgumentSource source(19);
  double worst = 0.0;
  for (uint64_t i = 0; i < Count() / 20; ++i) {
    double x;
    switch (i % 4) {
      case 0: x = source.LogUniform(-1074, 1024); break;
      case 1: x = 1.0 + source.Uniform(-1.0, 1.0) * source.LogUniform(-53, -1); break;
      case 2: x = source.Uniform(0.5, 2.0); break;
      default: x = source.Uniform(0.0, 1e6); break;
    }
    // The logarithm of 1 is zero, which has no relative error, and that of 0 is not finite. Case 1
    // does reach x = 1, whenever the offset is too small to change the sum.
    if (x == 1.0 || x == 0.0) continue;
    const maths::LogResult l = maths::LogKernel(x);
    // the kernel states an absolute bound: compare the error with it
    const double error = meter.Relative(mpfr_log, x, l.hi, l.lo, 0) * test::Magnitude(l.hi);
    if (error / l.error > worst) worst = error / l.error;
  }
  std::printf("worst error of the logarithm kernel: 2^%.2f of its bound\n", test::Log2(worst));
  EXPECT_LT(worst, 0.5) << "the bound must keep a factor two of margin";
}

TEST_F(MathsPow, AccuratePathMatchesMpfr) {
  Sweep(
      "PowAccurate", Count() / 100, 20,
      [](ArgumentSource& s) {
        const double x = s.Coin() ? s.Uniform(0.0, 1e6) : s.LogUniform(-1074, 1024);
        const double y = s.Uniform(-1.0, 1.0) * s.LogUniform(-20, 0);
        // A zero base is swapped for 1.5, so PowAccurate is asked here only about positive bases,
        // whose logarithm exists.
        return Args{x == 0.0 ? 1.5 : x, y};
      },
      [](Args a) { return maths::PowAccurate(a.first, a.second); }, [this](Args a) { return Theirs(a); });
}

}  // namespace
}  // namespace vorni

namespace vorni {
namespace {

// ---------------------------------------------------------------- Hypot

class MathsHypot : public ::testing::Test {
 protected:
  MpfrOracle mpfr;
  double Ours(Args a) { return Hypot(a.first, a.second); }
  double Theirs(Args a) { return mpfr.Hypot(a.first, a.second); }
  void Run(const std::string& what, uint64_t count, uint64_t salt, Args (*gen)(ArgumentSource&)) {
    Sweep(
        what, count, salt, gen, [this](Args a) { return Ours(a); }, [this](Args a) { return Theirs(a); });
  }
};

TEST_F(MathsHypot, SpecialValues) {
  struct Case {
    double x;
    double y;
    double want;
  };
  // An infinite leg wins even over a NaN. Two legs of maxDouble overflow because of the factor
  // sqrt 2, while a leg of 1 beside maxDouble is far too small to change it.
  const Case cases[] = {
      {inf, nan, inf},   {nan, -inf, inf},  {-inf, 1.0, inf}, {3.0, 4.0, 5.0},          {-3.0, 4.0, 5.0},
      {0.0, -0.0, 0.0},  {-0.0, -0.0, 0.0}, {-2.5, 0.0, 2.5}, {maxDouble, maxDouble, inf},
      {maxDouble, 1.0, maxDouble},          {minSubnormal, minSubnormal, minSubnormal},  // sqrt 2 rounds to 1
      {3 * minSubnormal, 4 * minSubnormal, 5 * minSubnormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    EXPECT_TRUE(SameDouble(Hypot(c.x, c.y), c.want)) << Hypot(c.x, c.y);
    // Swapping the legs must not change a single bit, whichever of them the code treats as the
    // larger.
    EXPECT_TRUE(SameDouble(Hypot(c.y, c.x), c.want));
    EXPECT_TRUE(SameDouble(mpfr.Hypot(c.x, c.y), c.want));
  }
  const double r = Hypot(nan, 1.0);
  EXPECT_NE(r, r);
}

TEST_F(MathsHypot, EngineRange) {
  Run("Hypot on [-1e6, 1e6]^2", Count(), 31,
      [](ArgumentSource& s) { return Args{s.Uniform(-1e6, 1e6), s.Uniform(-1e6, 1e6)}; });
}

TEST_F(MathsHypot, ExtremeExponents) {
  Run("Hypot across all binades", Count() / 4, 32, [](ArgumentSource& s) { return Args{s.AnyFinite(), s.AnyFinite()}; });
  // The second leg lies up to 69 binades below the first. The smaller leg adds about y^2/(2x), so
  // at 2^-27 of the larger one it contributes about 2^-55 of it, less than half a unit in the last
  // place; the range covers ratios on both sides of that.
  Run("Hypot of close binades", Count() / 4, 33, [](ArgumentSource& s) {
    const int e = static_cast<int>(s.Next() % 2098) - 1075;
    const int d = static_cast<int>(s.Next() % 70);
    return Args{s.LogUniform(e, e + 1), s.LogUniform(e - d, e - d + 1)};
  });
  Run("Hypot of subnormals and the smallest normals", Count() / 4, 34,
      [](ArgumentSource& s) { return Args{s.LogUniform(-1074, -1019), s.LogUniform(-1074, -1019)}; });
}

// Pythagorean triples (p^2 - q^2, 2pq, p^2 + q^2): exact roots, and with
// p^2 + q^2 an odd integer of 54 bits, exact midpoints that round to even;
// scaled into the subnormals too.
TEST_F(MathsHypot, ExactRootsAndMidpoints) {
  std::vector<Args> list;
  ArgumentSource source(35);
  int midpoints = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t q = (source.Next() % (1u << 24)) + 1;
    const uint64_t p = (source.Next() % (1u << 16)) + 94906266ull;  // p^2 just above 2^53
    // Giving p and q opposite parity makes p^2 + q^2 and p^2 - q^2 odd.
    const uint64_t pp = (p % 2 == q % 2) ? p + 1 : p;
    const uint64_t hypotenuse = pp * pp + q * q;  // odd
    // Counts the triples that are true midpoints: the odd leg has to stay below 2^53 to be an
    // exact double, while the hypotenuse needs 54 bits. The other leg 2pq is below 2^52 and so
    // always exact.
    if (pp * pp - q * q < (1ull << 53) && hypotenuse >= (1ull << 53)) ++midpoints;
    const double leg1 = static_cast<double>(pp * pp - q * q);
    const double leg2 = static_cast<double>(2 * pp * q);
    list.push_back({leg1, leg2});
    const uint64_t sp = (source.Next() % (1u << 12)) + 2, sq = (source.Next() % (1u << 11)) + 1;
    const double small1 = static_cast<double>(sp * sp - sq * sq);
    const double small2 = static_cast<double>(2 * sp * sq);
    list.push_back({small1, small2});
    list.push_back({small1 * minSubnormal, small2 * minSubnormal});
    // The legs are integers of at most 53 bits, so scaling by 2^-1074 loses nothing and the
    // hypotenuse, at least 2^-1021, is still a midpoint.
    list.push_back({leg1 * 0x1p-1074, leg2 * 0x1p-1074});
    // 2^-1100 is too small for a double, hence two factors. The first product is exact and the
    // second rounds the low bits of the legs away, which leaves them subnormal.
    list.push_back({leg1 * 0x1p-1000 * 0x1p-100, leg2 * 0x1p-1000 * 0x1p-100});
    // The legs reach about 2^1013, and the result is finite, but their squares would overflow
    // without scaling.
    list.push_back({leg1 * 0x1p960, leg2 * 0x1p960});
  }
  EXPECT_GT(midpoints, 5000);  // the exact midpoints are really there
  CheckList(
      "Hypot exact roots and midpoints", list, [this](Args a) { return Ours(a); },
      [this](Args a) { return Theirs(a); });
}

}  // namespace
}  // namespace vorni

namespace vorni {
namespace {

// ---------------------------------------------------------- Sin, Cos, Tan

struct TrigFunction {
  const char* name;
  double (*ours)(double);
  double (*accurate)(double);
  int (*mpfrFunction)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
  // A pointer to a member function, because the call needs an oracle object; Theirs supplies the
  // one of its own fixture.
  double (MpfrOracle::*oracle)(double);
};

// The parameter structs of this file go by their names, in the test names
// and wherever GoogleTest prints a parameter (not as the struct's bytes).
template <class Param>
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  // GoogleTest accepts only letters, digits and underscores in these names and requires them to be
  // unique within a suite, so each table's name entries must obey that.
  return info.param.name;
}
void PrintTo(const TrigFunction& f, std::ostream* os) { *os << f.name; }

const TrigFunction trigFunctions[] = {
    {"Sin", Sin, maths::SinAccurate, mpfr_sin, &MpfrOracle::Sin},
    {"Cos", Cos, maths::CosAccurate, mpfr_cos, &MpfrOracle::Cos},
    {"Tan", Tan, maths::TanAccurate, mpfr_tan, &MpfrOracle::Tan},
};

class MathsTrig : public ::testing::TestWithParam<TrigFunction> {
 protected:
  MpfrOracle mpfr;
  double Theirs(double x) { return (mpfr.*GetParam().oracle)(x); }
  void Run(const std::string& what, uint64_t count, uint64_t salt, double (*gen)(ArgumentSource&)) {
    const TrigFunction f = GetParam();
    Sweep(
        std::string(f.name) + " " + what, count, salt, [gen](ArgumentSource& s) { return Args{gen(s), 0.0}; },
        [f](Args a) { return f.ours(a.first); }, [this](Args a) { return Theirs(a.first); });
  }
};

TEST_P(MathsTrig, SpecialValues) {
  const TrigFunction f = GetParam();
  const double specials[] = {nan, inf, -inf};
  for (const double x : specials) {
    const double r = f.ours(x);
    EXPECT_NE(r, r) << f.name << "(" << x << ")";
  }
  const double zeros[] = {0.0, -0.0};
  for (const double z : zeros) {
    // Telling the functions apart by their pointer is enough here: the cosine of either zero is 1.
    const double want = f.ours == Cos ? 1.0 : z;  // sin and tan keep the zero's sign
    EXPECT_TRUE(SameDouble(f.ours(z), want)) << f.name << "(" << z << ")";
  }
  // tiny and subnormal arguments around the shortcut below 2^-27
  std::vector<Args> list;
  // The values lie on both sides of 2^-27, with the nearest doubles below and above it. At sqrt(2)
  // 2^-27, also listed, x^2/2 reaches 2^-54, half the spacing of doubles just below 1, which is
  // where the cosine begins to leave 1.
  const double tiny[] = {minSubnormal, 0x1p-1022, 0x1.fffffffffffffp-28, 0x1p-27, 0x1.0000000000001p-27,
                         0x1.6a09e667f3bcdp-27, 0x1.fffffffffffffp-27, 0x1p-26, 0x1.8p-26, 1e-8, 1e-5};
  for (const double x : tiny) {
    list.push_back({x, 0.0});
    list.push_back({-x, 0.0});
  }
  CheckList(
      std::string(f.name) + " tiny arguments", list, [f](Args a) { return f.ours(a.first); },
      [this](Args a) { return Theirs(a.first); });
}

TEST_P(MathsTrig, EngineRange) {
  Run("on [0, 10]", Count(), 41, [](ArgumentSource& s) { return s.Uniform(0.0, 10.0); });
  Run("on [-10, 0]", Count() / 8, 42, [](ArgumentSource& s) { return s.Uniform(-10.0, 0.0); });
}

TEST_P(MathsTrig, LargeAndSmallArguments) {
  Run("up to 1e300", Count() / 8, 43, [](ArgumentSource& s) {
    const double x = s.LogUniform(0, 997);
    return s.Coin() ? -x : x;
  });
  Run("around the reduction switch at 2^20", Count() / 16, 44,
      [](ArgumentSource& s) { return s.LogUniform(18, 22); });
  Run("below 1", Count() / 16, 45, [](ArgumentSource& s) { return s.LogUniform(-1074, 0); });
}

// Next to multiples of pi/2, where the reduced argument is tiny and every
// bit of the reduction counts: k pi/2 rounded, and its neighbours, for k up
// to 2^40 and at large exponents, and the double nearest a multiple of pi/2
// of them all (6381956970095103 * 2^797).
TEST_P(MathsTrig, NearMultiplesOfHalfPi) {
  std::vector<Args> list;
  ArgumentSource source(46);
  for (int i = 0; i < 4000; ++i) {
    const double k = static_cast<double>(source.Next() % (i < 2000 ? 2000000u : (1ULL << 40)) + 1);
    // The factor is pi/2 rounded to double. Its error and the rounding of the product together
    // move x less than two steps from the true multiple, so two neighbours on either side enclose
    // it.
    const double x = k * 0x1.921fb54442d18p0;
    // Adding to the bit pattern of a positive double steps through its neighbours. A negative d
    // wraps around as an unsigned number and so subtracts.
    for (int d = -2; d <= 2; ++d) list.push_back({std::bit_cast<double>(std::bit_cast<uint64_t>(x) + static_cast<uint64_t>(d)), 0.0});
  }
  list.push_back({6381956970095103.0 * 0x1p797, 0.0});
  list.push_back({-6381956970095103.0 * 0x1p797, 0.0});
  list.push_back({maxDouble, 0.0});
  list.push_back({0x1.921fb54442d18p0, 0.0});
  list.push_back({0x1.921fb54442d18p1, 0.0});
  // This double and the next one enclose pi/4, the end of the range on which the kernel is
  // measured below.
  list.push_back({0x1.921fb54442d18p-1, 0.0});
  list.push_back({0x1.921fb54442d19p-1, 0.0});
  const TrigFunction f = GetParam();
  CheckList(
      std::string(f.name) + " near multiples of pi/2", list, [f](Args a) { return f.ours(a.first); },
      [this](Args a) { return Theirs(a.first); });
}

TEST_P(MathsTrig, AccuratePathMatchesMpfr) {
  const TrigFunction f = GetParam();
  Sweep(
      std::string(f.name) + "Accurate", Count() / 100, 47,
      [](ArgumentSource& s) {
        const double x = s.Coin() ? s.Uniform(-10.0, 10.0) : s.LogUniform(-30, 1024);
        return Args{x, 0.0};
      },
      [f](Args a) { return f.accurate(a.first); }, [this](Args a) { return Theirs(a.first); });
}

INSTANTIATE_TEST_SUITE_P(Maths, MathsTrig, ::testing::ValuesIn(trigFunctions), ParamName<TrigFunction>);

TEST(MathsTrigKernel, StaysWithinItsErrorBound) {
  test::ErrorMeter meter;
  ArgumentSource source(48);
  mpfr_t r;
  mpfr_init2(r, 300);
  double worstSin = 0.0;
  double worstCos = 0.0;
  for (uint64_t i = 0; i < Count() / 20; ++i) {
    // uniform, and next to the table points' half-way marks where |t| is largest
    double rh = source.Uniform(0.0, 0x1.921fb54442d18p-1);
    if (i % 2 == 1) {
      // The numerators go up to 200.4999, and 200.4999/256 is about 0.7832, still below pi/4. For
      // a table index of 0 the offset can make rh negative, which the next line undoes.
      rh = (static_cast<double>(source.Next() % 201) + (source.Coin() ? 0.4999 : -0.4999)) * 0x1p-8;
      if (rh < 0.0) rh = -rh;
    }
    // Keeps the low part within 2^-53 of rh, as in a pair whose high part is the rounded sum.
    const double rl = rh * source.Uniform(-1.0, 1.0) * 0x1p-53;
    const maths::SinCosPair sc = maths::SinCosKernel(rh, rl);
    mpfr_set_d(r, rh, MPFR_RNDN);
    mpfr_add_d(r, r, rl, MPFR_RNDN);
    // The meter holds one exact value at a time, so the sine must be compared before the cosine
    // overwrites it.
    mpfr_sin(meter.Exact(), r, MPFR_RNDN);
    worstSin = std::max(worstSin, meter.Against(sc.sinHi, sc.sinLo, 0));
    mpfr_cos(meter.Exact(), r, MPFR_RNDN);
    worstCos = std::max(worstCos, meter.Against(sc.cosHi, sc.cosLo, 0));
  }
  mpfr_clear(r);
  std::printf("worst relative errors of the sine/cosine kernel: 2^%.2f, 2^%.2f\n", test::Log2(worstSin),
              test::Log2(worstCos));
  EXPECT_LT(worstSin, maths::trigKernelError * 0.5);
  EXPECT_LT(worstCos, maths::trigKernelError * 0.5);
}

}  // namespace
}  // namespace vorni

namespace vorni {
namespace {

// ------------------------------------------------ hard cases and exactness

// Of many random arguments in the engine's ranges, the hundred whose exact
// results lie closest to a midpoint between two doubles (found with MPFR at
// 200 bits): the fast paths cannot decide most of them, and an error bound
// that is too small would round some of them the wrong way.
struct HardCaseSearch {
  const char* name;
  double (*ours)(double, double);
  // Writes the result at whatever precision r has, which lets the distance to a midpoint be
  // measured well beyond double precision. Functions of one argument ignore the last operand.
  int (*exact)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr);
  Args (*generate)(ArgumentSource&);
};
void PrintTo(const HardCaseSearch& s, std::ostream* os) { *os << s.name; }

// The test below depends on this table's layout: it recognises the two Pow entries by their
// positions 1 and 2, and Exp, Sin and Cos by the first letter of their names. Reordering the
// entries or adding one means changing that choice too.
const HardCaseSearch hardCaseSearches[] = {
    {"Exp", [](double x, double) { return Exp(x); },
     [](mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr) { return mpfr_exp(r, x, MPFR_RNDN); },
     [](ArgumentSource& s) { return Args{s.Uniform(-708.0, 709.0), 0.0}; }},
    {"Pow", [](double x, double y) { return Pow(x, y); },
     [](mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr y) { return mpfr_pow(r, x, y, MPFR_RNDN); },
     [](ArgumentSource& s) { return Args{s.Uniform(0.0, 1e6), s.Uniform(-1.0, 0.0)}; }},
    {"PowDecibels", [](double x, double y) { return Pow(x, y); },
     [](mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr y) { return mpfr_pow(r, x, y, MPFR_RNDN); },
     [](ArgumentSource& s) { return Args{10.0, s.Uniform(-20.0, 20.0)}; }},
    {"Sin", [](double x, double) { return Sin(x); },
     [](mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr) { return mpfr_sin(r, x, MPFR_RNDN); },
     [](ArgumentSource& s) { return Args{s.Uniform(0.0, 10.0), 0.0}; }},
    {"Cos", [](double x, double) { return Cos(x); },
     [](mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr) { return mpfr_cos(r, x, MPFR_RNDN); },
     [](ArgumentSource& s) { return Args{s.Uniform(0.0, 10.0), 0.0}; }},
    {"Tan", [](double x, double) { return Tan(x); },
     [](mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr) { return mpfr_tan(r, x, MPFR_RNDN); },
     [](ArgumentSource& s) { return Args{s.Uniform(0.0, 10.0), 0.0}; }},
    {"Hypot", [](double x, double y) { return Hypot(x, y); },
     [](mpfr_ptr r, mpfr_srcptr x, mpfr_srcptr y) { return mpfr_hypot(r, x, y, MPFR_RNDN); },
     [](ArgumentSource& s) { return Args{s.Uniform(-1e6, 1e6), s.Uniform(-1e6, 1e6)}; }},
};

class MathsHardCases : public ::testing::TestWithParam<HardCaseSearch> {};

TEST_P(MathsHardCases, ClosestToMidpointsRoundCorrectly) {
  const HardCaseSearch search = GetParam();
  test::MidpointDistance distance;
  ArgumentSource source(50);
  std::vector<std::pair<double, Args>> closest;  // the 100 smallest distances
  for (uint64_t i = 0; i < Count() / 4; ++i) {
    const Args args = search.generate(source);
    const double d = distance.Of(search.exact, args.first, args.second);
    if (closest.size() < 100 || d < closest.back().first) {
      closest.emplace_back(d, args);
      std::sort(closest.begin(), closest.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      if (closest.size() > 100) closest.pop_back();
    }
  }
  MpfrOracle mpfr;
  Tally tally;
  for (const auto& c : closest) {
    const Args a = c.second;
    double want = 0.0;
    if (search.ours(3.0, 4.0) == 5.0) {
      want = mpfr.Hypot(a.first, a.second);
    } else if (search.exact == hardCaseSearches[1].exact || search.exact == hardCaseSearches[2].exact) {
      want = mpfr.Pow(a.first, a.second);
    } else {
      want = search.name[0] == 'E' ? mpfr.Exp(a.first)
             : search.name[0] == 'S' ? mpfr.Sin(a.first)
             : search.name[0] == 'C' ? mpfr.Cos(a.first)
                                     : mpfr.Tan(a.first);
    }
    tally.Check(a, search.ours(a.first, a.second), want);
    if (search.exact == hardCaseSearches[1].exact || search.exact == hardCaseSearches[2].exact) {
      // and through the block form's lanes, at a lane that moves from case
      // to case, beside plain bases
      double bases[8] = {1.25, 1.75, 2.25, 2.75, 3.25, 3.75, 4.25, 4.75};
      const size_t lane = static_cast<size_t>(&c - closest.data()) % std::size(bases);
      bases[lane] = a.first;
      double out[8];
      PowBlock(bases, a.second, out, 8);
      tally.Check(a, out[lane], want);
    }
  }
  std::printf("%s: closest of %" PRIu64 " lies 2^%.1f ulp from a midpoint\n", search.name, Count() / 4,
              test::Log2(closest.front().first));
  tally.Expect(std::string(search.name) + " hard cases");
}

INSTANTIATE_TEST_SUITE_P(Maths, MathsHardCases, ::testing::ValuesIn(hardCaseSearches), ParamName<HardCaseSearch>);

// Sqrt and Floor are exact operations: against MPFR's square root and floor.
TEST(MathsExactOperations, SqrtAndFloor) {
  ArgumentSource source(51);
  mpfr_t a;
  mpfr_t r;
  // With 53 bits each double is held exactly, and MPFR rounds the root just as a double would. Its
  // wider exponent range makes no difference, because even the root of the smallest subnormal is
  // 2^-537, a normal number.
  mpfr_init2(a, 53);
  mpfr_init2(r, 53);
  int sqrtDifferences = 0;
  int floorDifferences = 0;
  for (uint64_t i = 0; i < Count() / 10; ++i) {
    // A third of the arguments each: any finite double, values within [-1, 1], and values within
    // [-1e6, 1e6].
    const double x = (i % 3 == 0) ? source.AnyFinite() : source.Uniform(-1e6, 1e6) * ((i % 3 == 1) ? 1e-6 : 1.0);
    mpfr_set_d(a, x, MPFR_RNDN);
    mpfr_floor(r, a);
    if (!SameDouble(Floor(x), mpfr_get_d(r, MPFR_RNDN))) ++floorDifferences;
    // The root of a negative number is a NaN, so the square root is tested on the magnitude.
    const double ax = test::Magnitude(x);
    mpfr_set_d(a, ax, MPFR_RNDN);
    mpfr_sqrt(r, a, MPFR_RNDN);
    if (!SameDouble(Sqrt(ax), mpfr_get_d(r, MPFR_RNDN))) ++sqrtDifferences;
  }
  mpfr_clear(a);
  mpfr_clear(r);
  EXPECT_EQ(sqrtDifferences, 0);
  EXPECT_EQ(floorDifferences, 0);
  // Doubles from 2^51 to 2^52 are half a unit apart, and from 2^52 on all are integers;
  // 4503599627370495.5 is 2^52 - 0.5, the largest double with a fraction. The smallest negative
  // subnormal must still go down to -1, and -0 must keep its sign.
  const double floorCases[][2] = {{-0.0, -0.0}, {0.0, 0.0}, {-0.5, -1.0}, {0.5, 0.0}, {-1.0, -1.0},
                                  {-1.5, -2.0}, {0x1p51 + 0.5, 0x1p51}, {-0x1p51 - 0.5, -0x1p51 - 1.0},
                                  {0x1p53, 0x1p53}, {-minSubnormal, -1.0}, {minSubnormal, 0.0},
                                  {inf, inf}, {-inf, -inf}, {4503599627370495.5, 4503599627370495.0}};
  for (const auto& c : floorCases) EXPECT_TRUE(SameDouble(Floor(c[0]), c[1])) << c[0];
  const double n = Floor(nan);
  EXPECT_NE(n, n);
}

}  // namespace
}  // namespace vorni
