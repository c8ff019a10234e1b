// The IIR filter object against a scalar transposed direct form II:
// loading, carried state, in-place runs and memory.
#include "dsp/filter/IirFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Memory.h"
#include "support/IirOracle.h"

namespace vorni {
namespace {

constexpr uint32_t seed = 20240611;

std::vector<float> Noise(uint32_t n, uint32_t salt = 0) {
  std::mt19937 rng(seed + salt);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A stable second-order section b0 b1 b2 a0 a1 a2 from a pole pair at
// radius r and angle theta, everything scaled by a0 (the kit divides by it).
std::vector<double> Section(double r, double theta, double b0, double b1, double b2, double a0) {
  return {b0 * a0, b1 * a0, b2 * a0, a0, -2.0 * r * std::cos(theta) * a0, r * r * a0};
}

// Textbook transposed direct form II, one sample at a time, over taps
// already divided by a0: y = b0 x + d0; d[k] = b[k+1] x + d[k+1] − a[k+1] y;
// d[N−1] = b[N] x − a[N] y.
struct ScalarTdf2 {
  std::vector<double> b, a, d;

  ScalarTdf2(const double* taps, uint32_t order) : b(order + 1), a(order + 1), d(order, 0.0) {
    const double a0 = taps[order + 1];
    for (uint32_t k = 0; k <= order; ++k) {
      b[k] = taps[k] / a0;
      a[k] = taps[order + 1 + k] / a0;
    }
  }
  void Load(const double* taps, uint32_t order) {
    const std::vector<double> keep = d;
    *this = ScalarTdf2(taps, order);
    d = keep;
  }
  double Step(double x) { return oracle::DirectFormStep(b.data(), a.data(), d.data(), d.size(), x); }
};

// Direct form I, the difference equation itself: a0 y[n] = Σ b[k] x[n−k] −
// Σ a[k] y[n−k]. A different structure from the kit's, so it agrees only to
// rounding.
std::vector<double> DirectFormOne(const std::vector<double>& taps, uint32_t order,
                                  const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double acc = 0.0;
    for (uint32_t k = 0; k <= order && k <= n; ++k) acc += taps[k] * x[n - k];
    for (uint32_t k = 1; k <= order && k <= n; ++k) acc -= taps[order + 1 + k] * y[n - k];
    y[n] = acc / taps[order + 1];
  }
  return y;
}

std::vector<float> Filter(IirFilter& filter, const std::vector<float>& x) {
  std::vector<float> y(x.size(), 0.0f);
  filter.Process(x.data(), y.data(), static_cast<uint32_t>(x.size()));
  return y;
}

class IirFilterTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::FailAllocation(0); }
};

TEST_F(IirFilterTest, EmptyFilterWritesNothingAndIgnoresReset) {
  IirFilter filter;
  EXPECT_FALSE(filter.IsReady());
  filter.Reset();
  const std::vector<float> x = Noise(64);
  std::vector<float> y(64, 12345.0f);
  filter.Process(x.data(), y.data(), 64);
  EXPECT_TRUE(SameBits(y, std::vector<float>(64, 12345.0f)));
  EXPECT_EQ(filter.WorkCapacity(), 0u);
}

TEST_F(IirFilterTest, KeepStateOnEmptyFilterStartsFromZero) {
  const std::vector<double> taps = Section(0.9, 0.3, 0.5, -0.2, 0.1, 1.0);
  IirFilter kept;
  ASSERT_TRUE(kept.SetTaps(taps.data(), 2, true));
  IirFilter fresh;
  ASSERT_TRUE(fresh.SetTaps(taps.data(), 2, false));
  const std::vector<float> x = Noise(256);
  EXPECT_TRUE(SameBits(Filter(kept, x), Filter(fresh, x)));
}

// Each load form against the scalar transposed form (bit for bit: the same
// recursion, one product and sum at a time) and against direct form I
// (to rounding).
struct LoadCase {
  const char* name;
  std::vector<double> taps;
  uint32_t count;   // order for SetTaps, sections for SetBiquads
  bool sections;
};

class IirFilterLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(IirFilterLoadTest, MatchesScalarRecursions) {
  const LoadCase& c = GetParam();
  IirFilter filter;
  ASSERT_TRUE(c.sections ? filter.SetBiquads(c.taps.data(), c.count)
                         : filter.SetTaps(c.taps.data(), c.count, false));
  const uint32_t order = c.sections ? 2 * c.count : c.count;
  EXPECT_EQ(filter.Order(), order);

  const std::vector<float> x = Noise(1000);
  const std::vector<float> y = Filter(filter, x);

  // Sections run one after another in double; float only at the end.
  const uint32_t stages = c.sections ? c.count : 1;
  const uint32_t stageOrder = c.sections ? 2 : c.count;
  std::vector<ScalarTdf2> scalar;
  for (uint32_t s = 0; s < stages; ++s) scalar.emplace_back(c.taps.data() + s * (2 * stageOrder + 2), stageOrder);
  std::vector<float> expected(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double v = static_cast<double>(x[n]);
    for (ScalarTdf2& s : scalar) v = s.Step(v);
    expected[n] = static_cast<float>(v);
  }
  EXPECT_TRUE(SameBits(y, expected));

  std::vector<double> delay(order, -1.0);
  filter.GetDelayLine(delay.data());
  std::vector<double> expectedDelay;
  for (const ScalarTdf2& s : scalar) expectedDelay.insert(expectedDelay.end(), s.d.begin(), s.d.end());
  EXPECT_EQ(delay, expectedDelay);

  // Direct form I of the whole cascade, one stage after another in double.
  std::vector<double> reference(x.begin(), x.end());
  for (uint32_t s = 0; s < stages; ++s) {
    const auto stageBegin = static_cast<std::ptrdiff_t>(s * (2 * stageOrder + 2));
    const auto stageEnd = static_cast<std::ptrdiff_t>((s + 1) * (2 * stageOrder + 2));
    const std::vector<double> stageTaps(c.taps.begin() + stageBegin, c.taps.begin() + stageEnd);
    reference = DirectFormOne(stageTaps, stageOrder, reference);
  }
  for (size_t n = 0; n < x.size(); ++n)
    EXPECT_NEAR(static_cast<double>(y[n]), reference[n], 1e-6 * std::fmax(1.0, std::fabs(reference[n])))
        << "sample " << n;
}

std::vector<double> Concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, IirFilterLoadTest,
    ::testing::Values(
        LoadCase{"Order2", Section(0.95, 0.2, 0.3, 0.6, 0.3, 1.0), 2, false},
        LoadCase{"Order2ScaledA0", Section(0.7, 1.1, 1.0, -0.4, 0.25, 2.5), 2, false},
        LoadCase{"Order1", {0.5, 0.5, 1.0, -0.6}, 1, false},
        // (z² − 1.6z + 0.8)²: a double pole pair at radius √0.8.
        LoadCase{"Order4", {0.02, 0.0, -0.04, 0.0, 0.02, 1.0, -3.2, 4.16, -2.56, 0.64}, 4, false},
        LoadCase{"TwoSections",
                 Concat(Section(0.98, 0.05, 1.0, 2.0, 1.0, 1.0), Section(0.9, 0.5, 1.0, -2.0, 1.0, 4.0)),
                 2, true}),
    [](const ::testing::TestParamInfo<LoadCase>& param) { return std::string(param.param.name); });

TEST_F(IirFilterTest, KeepStateCarriesTheDelayLineIntoTheNewSection) {
  const std::vector<double> first = Section(0.9, 0.4, 0.8, -0.3, 0.2, 1.0);
  const std::vector<double> second = Section(0.6, 1.3, 1.5, 0.7, -0.4, 1.0);
  const std::vector<float> a = Noise(300, 1);
  const std::vector<float> b = Noise(300, 2);

  IirFilter filter;
  ASSERT_TRUE(filter.SetTaps(first.data(), 2, false));
  (void)Filter(filter, a);
  ASSERT_TRUE(filter.SetTaps(second.data(), 2, true));
  const std::vector<float> continued = Filter(filter, b);

  ScalarTdf2 scalar(first.data(), 2);
  for (float v : a) (void)scalar.Step(static_cast<double>(v));
  scalar.Load(second.data(), 2);
  std::vector<float> expected;
  for (float v : b) expected.push_back(static_cast<float>(scalar.Step(static_cast<double>(v))));
  EXPECT_TRUE(SameBits(continued, expected));
}

TEST_F(IirFilterTest, ReloadWithoutKeepStateRestarts) {
  const std::vector<double> first = Section(0.9, 0.4, 0.8, -0.3, 0.2, 1.0);
  const std::vector<double> second = Section(0.6, 1.3, 1.5, 0.7, -0.4, 1.0);
  const std::vector<float> b = Noise(300, 2);

  IirFilter filter;
  ASSERT_TRUE(filter.SetTaps(first.data(), 2, false));
  (void)Filter(filter, Noise(300, 1));
  ASSERT_TRUE(filter.SetTaps(second.data(), 2, false));
  const std::vector<float> restarted = Filter(filter, b);
  EXPECT_EQ(restarted[0], static_cast<float>(1.5 * static_cast<double>(b[0])));

  IirFilter fresh;
  ASSERT_TRUE(fresh.SetTaps(second.data(), 2, false));
  EXPECT_TRUE(SameBits(restarted, Filter(fresh, b)));
}

// Each ignored load, made in the middle of a stream, must leave the output
// exactly as if it had not been made.
TEST_F(IirFilterTest, NullOrZeroLoadsChangeNothing) {
  const std::vector<double> taps = Section(0.93, 0.7, 0.4, 0.1, -0.2, 1.0);
  const std::vector<double> other = Section(0.5, 2.0, 2.0, 1.0, 1.0, 1.0);
  const std::vector<float> a = Noise(200, 3);
  const std::vector<float> b = Noise(200, 4);

  IirFilter control;
  ASSERT_TRUE(control.SetTaps(taps.data(), 2, false));
  (void)Filter(control, a);
  const std::vector<float> expected = Filter(control, b);

  struct IgnoredLoad {
    const char* name;
    bool (*load)(IirFilter&, const double*);
  };
  const IgnoredLoad loads[] = {
      {"SetTaps null", [](IirFilter& f, const double*) { return f.SetTaps(nullptr, 2, false); }},
      {"SetTaps null keepState", [](IirFilter& f, const double*) { return f.SetTaps(nullptr, 4, true); }},
      {"SetTaps order 0", [](IirFilter& f, const double* t) { return f.SetTaps(t, 0, false); }},
      {"SetBiquads null", [](IirFilter& f, const double*) { return f.SetBiquads(nullptr, 2); }},
      {"SetBiquads 0 sections", [](IirFilter& f, const double* t) { return f.SetBiquads(t, 0); }},
  };
  for (const IgnoredLoad& load : loads) {
    SCOPED_TRACE(load.name);
    IirFilter filter;
    ASSERT_TRUE(filter.SetTaps(taps.data(), 2, false));
    (void)Filter(filter, a);
    (void)load.load(filter, other.data());
    EXPECT_EQ(filter.Order(), 2u);
    EXPECT_TRUE(SameBits(Filter(filter, b), expected));
  }
}

TEST_F(IirFilterTest, ResetEqualsAFreshLoad) {
  const std::vector<double> taps = Concat(Section(0.99, 0.02, 1.0, 2.0, 1.0, 1.0),
                                          Section(0.97, 0.3, 1.0, -2.0, 1.0, 1.0));
  const std::vector<float> x = Noise(500, 5);
  IirFilter filter;
  ASSERT_TRUE(filter.SetBiquads(taps.data(), 2));
  (void)Filter(filter, Noise(777, 6));
  filter.Reset();
  IirFilter fresh;
  ASSERT_TRUE(fresh.SetBiquads(taps.data(), 2));
  EXPECT_TRUE(SameBits(Filter(filter, x), Filter(fresh, x)));
}

TEST_F(IirFilterTest, InPlaceEqualsSeparateArrays) {
  const std::vector<double> taps = {0.02, 0.0, -0.04, 0.0, 0.02, 1.0, -3.2, 4.16, -2.56, 0.64};
  const std::vector<float> x = Noise(400, 7);
  IirFilter separate;
  IirFilter inPlace;
  ASSERT_TRUE(separate.SetTaps(taps.data(), 4, false));
  ASSERT_TRUE(inPlace.SetTaps(taps.data(), 4, false));
  std::vector<float> data = x;
  inPlace.Process(data.data(), data.data(), 400);
  EXPECT_TRUE(SameBits(data, Filter(separate, x)));
}

TEST_F(IirFilterTest, WorkBuffersGrowToExactlyTheLongestBlock) {
  const std::vector<double> taps = Section(0.9, 0.4, 0.8, -0.3, 0.2, 1.0);
  IirFilter filter;
  ASSERT_TRUE(filter.SetTaps(taps.data(), 2, false));
  std::vector<float> x = Noise(1000);
  std::vector<float> y(1000);

  filter.Process(x.data(), y.data(), 100);
  EXPECT_EQ(filter.WorkCapacity(), 100u);

  testing::FailAllocation(0);
  filter.Process(x.data(), y.data(), 60);
  EXPECT_EQ(testing::AllocationCount(), 0);
  EXPECT_EQ(filter.WorkCapacity(), 100u);

  filter.Process(x.data(), y.data(), 300);
  EXPECT_EQ(filter.WorkCapacity(), 300u);

  ASSERT_TRUE(filter.Prepare(1000));
  EXPECT_EQ(filter.WorkCapacity(), 1000u);
  testing::FailAllocation(0);
  filter.Process(x.data(), y.data(), 1000);
  filter.Process(x.data(), y.data(), 17);
  EXPECT_EQ(testing::AllocationCount(), 0);
  EXPECT_EQ(filter.WorkCapacity(), 1000u);
}

// Loads allocate a new kit state; when that is refused the filter must keep
// running its previous coefficients and memory.
TEST_F(IirFilterTest, RefusedLoadLeavesTheFilterAsItWas) {
  const std::vector<double> taps = Section(0.93, 0.7, 0.4, 0.1, -0.2, 1.0);
  const std::vector<double> other = Concat(Section(0.5, 2.0, 2.0, 1.0, 1.0, 1.0),
                                           Section(0.5, 1.0, 2.0, 1.0, 1.0, 1.0));
  const std::vector<float> a = Noise(200, 8);
  const std::vector<float> b = Noise(200, 9);
  IirFilter control;
  ASSERT_TRUE(control.SetTaps(taps.data(), 2, false));
  ASSERT_TRUE(control.Prepare(200));
  (void)Filter(control, a);
  const std::vector<float> expected = Filter(control, b);

  // Only a load of another shape needs a new state, and so can be refused.
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form);
    IirFilter filter;
    ASSERT_TRUE(filter.SetTaps(taps.data(), 2, false));
    ASSERT_TRUE(filter.Prepare(200));
    (void)Filter(filter, a);
    testing::FailAllocation(1);
    const bool loaded = form == 0 ? filter.SetTaps(other.data(), 4, false) : filter.SetBiquads(other.data(), 2);
    testing::FailAllocation(0);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(filter.Order(), 2u);
    EXPECT_TRUE(SameBits(Filter(filter, b), expected));
  }
}

// A load of the shape the filter already has takes the taps into its own
// state: no allocation, the delay line kept or cleared as asked, and the
// output a freshly loaded filter gives.
TEST_F(IirFilterTest, ReloadOfTheSameShapeAllocatesNothing) {
  const std::vector<double> first = Section(0.93, 0.7, 0.4, 0.1, -0.2, 1.0);
  const std::vector<double> second = Section(0.5, 0.25, 0.1, 1.0, -0.3, 0.2);
  const std::vector<double> cascade = Concat(first, second);
  const std::vector<double> swapped = Concat(second, first);
  const std::vector<float> a = Noise(300, 10);
  const std::vector<float> b = Noise(300, 11);

  struct Form {
    const char* name;
    const std::vector<double>* before;
    const std::vector<double>* after;
    bool biquads;
  };
  for (const Form& form : {Form{"one section", &first, &second, false},
                           Form{"two sections", &cascade, &swapped, true}}) {
    SCOPED_TRACE(form.name);
    const auto load = [&form](IirFilter& f, const std::vector<double>& t, bool keep) {
      return form.biquads ? f.SetBiquads(t.data(), 2) : f.SetTaps(t.data(), 2, keep);
    };
    IirFilter reloaded;
    ASSERT_TRUE(load(reloaded, *form.before, false));
    ASSERT_TRUE(reloaded.Prepare(300));
    (void)Filter(reloaded, a);
    IirFilter fresh;
    ASSERT_TRUE(load(fresh, *form.after, false));

    testing::FailAllocation(0);  // counts from here
    ASSERT_TRUE(load(reloaded, *form.after, false));
    EXPECT_EQ(testing::AllocationCount(), 0);
    EXPECT_TRUE(SameBits(Filter(reloaded, b), Filter(fresh, b)));
  }

  // Keeping the state: the delay line is exactly the one before the load.
  IirFilter kept;
  ASSERT_TRUE(kept.SetTaps(first.data(), 2, false));
  (void)Filter(kept, a);
  double before[2];
  double after[2];
  kept.GetDelayLine(before);
  testing::FailAllocation(0);
  ASSERT_TRUE(kept.SetTaps(second.data(), 2, true));
  EXPECT_EQ(testing::AllocationCount(), 0);
  kept.GetDelayLine(after);
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(before[1], after[1]);
}

}  // namespace
}  // namespace vorni
