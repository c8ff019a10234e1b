// Every maths function against MPFR's correctly rounded result, bit for bit:
// random sweeps over the ranges the engine uses and over all binades, the
// IEEE special values, and arguments built to land next to a rounding
// boundary, where only the accurate path can decide.
#include "platform/Maths.h"

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/MpfrOracle.h"
#include "platform/maths/Accurate.h"
#include "platform/maths/ExpKernel.h"

namespace vorni {
namespace {

using test::ArgumentSource;
using test::MpfrOracle;
using test::SameDouble;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double minSubnormal = 0x1p-1074;
constexpr double maxDouble = std::numeric_limits<double>::max();

using Args = std::pair<double, double>;

// Collects disagreements and reports the first few with the seed that
// replays them.
class Tally {
 public:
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

template <typename Function, typename Reference>
void CheckList(const std::string& what, const std::vector<Args>& list, Function function, Reference reference) {
  Tally tally;
  for (const Args& args : list) tally.Check(args, function(args), reference(args));
  tally.Expect(what);
}

uint64_t Count() { return test::SweepCount(); }

// ---------------------------------------------------------------- Exp

class MathsExp : public ::testing::Test {
 protected:
  MpfrOracle mpfr;
  double Ours(Args a) { return Exp(a.first); }
  double Theirs(Args a) { return mpfr.Exp(a.first); }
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
  const Case cases[] = {
      {0.0, 1.0},           {-0.0, 1.0},       {inf, inf},       {-inf, 0.0},
      {710.0, inf},         {maxDouble, inf},  {-746.0, 0.0},    {-maxDouble, 0.0},
      {minSubnormal, 1.0},  {-minSubnormal, 1.0}, {1.0, 0x1.5bf0a8b145769p+1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_TRUE(SameDouble(Exp(c.x), c.want)) << Exp(c.x);
    EXPECT_TRUE(SameDouble(mpfr.Exp(c.x), c.want));
  }
  const double n = Exp(nan);
  EXPECT_NE(n, n);
}

TEST_F(MathsExp, MatchesMpfrOverEngineRange) {
  Run("Exp on [-745, 710]", Count(), 1, [](ArgumentSource& s) { return s.Uniform(-745.0, 710.0); });
}

TEST_F(MathsExp, MatchesMpfrAcrossBinades) {
  Run("Exp on every binade below 2^10", Count() / 4, 2, [](ArgumentSource& s) {
    const double m = s.LogUniform(-1074, 10);
    return s.Coin() ? -m : m;
  });
}

TEST_F(MathsExp, MatchesMpfrAtOverflowAndInSubnormalResults) {
  Run("Exp near overflow", Count() / 8, 3, [](ArgumentSource& s) { return s.Uniform(709.7, 709.8); });
  Run("Exp with subnormal results", Count() / 8, 4, [](ArgumentSource& s) { return s.Uniform(-745.2, -708.3); });
}

// e^x = 1 + x + x^2/2 + ...: for x = m 2^-53 with m odd, 1 + x is a
// midpoint and the result lies x^2/2 above (or below) it, so these cannot be
// decided without the accurate path.
TEST_F(MathsExp, ArgumentsNextToMidpoints) {
  std::vector<Args> list;
  for (uint64_t m = 1; m < (1ULL << 27); m = m * 3 + 2) {
    const double x = static_cast<double>(m | 1u) * 0x1p-53;
    list.push_back({x, 0.0});
    list.push_back({-x * 0.5, 0.0});  // below 1 the grid is twice as fine
  }
  ArgumentSource source(5);
  for (int i = 0; i < 20000; ++i) {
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
  for (uint64_t i = 0; i < Count() / 20; ++i) {
    const double x = (i % 2 == 0) ? source.Uniform(-745.0, 709.0)
                                  : (source.Uniform(-0.5, 0.5) + static_cast<double>(i % 200)) * 0x1.62e42fefa39efp-8;
    const maths::ScaledDoubleDouble e = maths::ExpKernel(x, 0.0);
    const double error = meter.Relative(mpfr_exp, x, e.hi, e.lo, e.exponent);
    if (error > worst) worst = error;
  }
  std::printf("worst relative error of the exponential kernel: 2^%.2f\n", std::log2(worst));
  EXPECT_LT(worst, maths::expKernelError * 0.5) << "the bound must keep a factor two of margin";
}

TEST_F(MathsExp, AccuratePathMatchesMpfr) {
  Sweep(
      "ExpAccurate", Count() / 50, 6,
      [](ArgumentSource& s) { return Args{s.Coin() ? s.Uniform(-745.2, 710.0) : s.LogUniform(-1074, 9), 0.0}; },
      [](Args a) { return maths::ExpAccurate(a.first); }, [this](Args a) { return Theirs(a); });
}

}  // namespace
}  // namespace vorni
