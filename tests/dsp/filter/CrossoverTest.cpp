// The crossover's bands: their responses, the fallbacks at extreme rates,
// block-size invariance and memory.
#include "dsp/filter/Crossover.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Memory.h"

namespace vorni {
namespace {

// Every noise signal derives from this one value plus a salt, so a failing run can be repeated.
// Each test uses its own salts, which keeps its inputs distinct.
constexpr uint32_t seed = 777001;
constexpr double pi = 3.14159265358979323846;

// The same n and salt give the same samples on every call, which lets a test feed identical input
// to two crossovers.
std::vector<float> Noise(size_t n, uint32_t salt) {
  std::mt19937 rng(seed + salt);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// The phase starts at 0 and is computed in double before rounding to float. At 0 and ½ cycles per
// sample the sine is zero at every index apart from rounding, so callers needing those frequencies
// must supply their own signal.
std::vector<float> Sine(size_t n, double cyclesPerSample) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(std::sin(2.0 * pi * cyclesPerSample * static_cast<double>(i)));
  return x;
}

// Comparing bytes is stricter than comparing floats: +0 and −0 count as different, and a NaN
// matches only a NaN with the same bits.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The six outputs of one Process call, or of several appended.
struct Bands {
  // The digit is the channel: 0 is copied from Left(), 1 from Right().
  std::vector<float> low0, low1, mid0, mid1, high0, high1;

  // Each band and channel grows separately, so consecutive blocks join into the same layout that
  // one long call gives.
  void Append(const Bands& b) {
    for (auto [to, from] : {std::pair{&low0, &b.low0}, std::pair{&low1, &b.low1},
                            std::pair{&mid0, &b.mid0}, std::pair{&mid1, &b.mid1},
                            std::pair{&high0, &b.high0}, std::pair{&high1, &b.high1}})
      to->insert(to->end(), from->begin(), from->end());
  }
  bool operator==(const Bands& b) const {
    return SameBits(low0, b.low0) && SameBits(low1, b.low1) && SameBits(mid0, b.mid0) &&
           SameBits(mid1, b.mid1) && SameBits(high0, b.high0) && SameBits(high1, b.high1);
  }
  bool AllFinite() const {
    for (const std::vector<float>* v : {&low0, &low1, &mid0, &mid1, &high0, &high1})
      for (float s : *v)
        if (!std::isfinite(s)) return false;
    return true;
  }
};

// The bands start as NaN so that an unwritten sample shows.
Bands Split(Crossover& crossover, const float* in0, const float* in1, size_t n) {
  const auto frameCount = static_cast<uint32_t>(n);
  BandSplit& bands = crossover.Bands();
  const float nan = std::nanf("");
  // The fill happens only if Prepare succeeded, because otherwise the buffers cannot be relied on
  // to hold n samples. Process is called either way, so the refused-memory case goes through here
  // too.
  if (crossover.Prepare(frameCount))
    for (StereoBuffer* band : {&bands.low, &bands.mid, &bands.high})
      for (float* channel : {band->Left(), band->Right()}) std::fill(channel, channel + n, nan);
  crossover.Process(in0, in1, frameCount);
  // The samples are copied out because the next Process call writes into the same band buffers,
  // and tests compare results from several calls.
  const auto copy = [n](const float* channel) { return std::vector<float>(channel, channel + n); };
  return Bands{copy(bands.low.Left()),  copy(bands.low.Right()),  copy(bands.mid.Left()),
               copy(bands.mid.Right()), copy(bands.high.Left()), copy(bands.high.Right())};
}

// The length comes from in0 alone, so in1 must hold at least as many samples.
Bands Split(Crossover& crossover, const std::vector<float>& in0, const std::vector<float>& in1) {
  return Split(crossover, in0.data(), in1.data(), in0.size());
}

// Amplitude of the component at f (cycles per sample) in y[from..], by a
// least-squares fit of a cosine and a sine (at 0 and ½ the cosine alone).
double Amplitude(const std::vector<float>& y, size_t from, double f) {
  // These are the sums of the normal equations for v ≈ a·cos t + b·sin t. The cross term cs is
  // kept because the measured stretch need not span whole periods, so cosine and sine are not
  // exactly orthogonal over it.
  double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
  for (size_t i = from; i < y.size(); ++i) {
    const double t = 2.0 * pi * f * static_cast<double>(i);
    const double c = std::cos(t), s = std::sin(t), v = static_cast<double>(y[i]);
    cc += c * c;
    ss += s * s;
    cs += c * s;
    yc += v * c;
    ys += v * s;
  }
  // Here the sine vanishes at every integer index, so ss and the determinant would be zero or
  // rounding noise. The cosine is ±1 throughout, and its coefficient alone is the amplitude.
  if (f == 0.0 || f == 0.5) return std::fabs(yc / cc);
  // Cramer's rule solves the two equations for a and b. Their hypotenuse does not depend on phase,
  // so 0.5·sin(t + φ) measures 0.5 for any φ and the filters' delay does not matter.
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
  return std::hypot(a, b);
}

class CrossoverTest : public ::testing::Test {
 protected:
  // The allocation hook lives outside the fixture, so it is reset here even when a failed ASSERT
  // ends a test early. Otherwise a pending refusal could hit the next test.
  void TearDown() override { testing::FailAllocation(0); }
};

// ---------------------------------------------------------------------------
// Band responses, measured on settled sines.

enum class Band { Low, Mid, High };

struct ResponseCase {
  uint32_t rate;
  double hz;  // −1: Nyquist
  Band band;
  double expected;
};

// Test names may not contain a point or a minus sign. Frequencies are therefore written in tenths
// of a hertz, 1528.5 Hz becoming "15285dHz", and the −1 marker is spelled out as "nyquist".
std::string Name(const ResponseCase& c) {
  const char* band = c.band == Band::Low ? "low" : c.band == Band::Mid ? "mid" : "high";
  return std::to_string(c.rate) + "Hz_" + band + "_at_" +
         (c.hz < 0.0 ? std::string("nyquist") : std::to_string(static_cast<int>(c.hz * 10.0)) + "dHz");
}

class CrossoverResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(CrossoverResponseTest, SettledAmplitude) {
  const ResponseCase& c = GetParam();
  Crossover crossover;
  ASSERT_TRUE(crossover.IsReady());
  crossover.SetSampleRate(c.rate);
  const double f = c.hz < 0.0 ? 0.5 : c.hz / static_cast<double>(c.rate);
  // Half a second lets the start-up transient die away and the next quarter is measured. At 44100
  // Hz that is 22050 samples skipped and 11025 fitted.
  const size_t settle = c.rate / 2, n = settle + c.rate / 4;
  std::vector<float> x = Sine(n, f);
  // Sine yields no usable signal at these two frequencies, so a constant 1 and an alternating ±1
  // replace it. Both have amplitude 1, like the sines, so the expected values stay plain gains.
  for (size_t i = 0; i < n; ++i) {
    if (f == 0.0) x[i] = 1.0f;
    if (f == 0.5) x[i] = i % 2 == 0 ? 1.0f : -1.0f;
  }
  const Bands b = Split(crossover, x, x);
  const std::vector<float>& y = c.band == Band::Low ? b.low0 : c.band == Band::Mid ? b.mid0 : b.high0;
  const std::vector<float>& y1 = c.band == Band::Low ? b.low1 : c.band == Band::Mid ? b.mid1 : b.high1;
  EXPECT_NEAR(Amplitude(y, settle, f), c.expected, 2e-5);
  EXPECT_TRUE(SameBits(y, y1));  // both channels run the same design
}

// The low and high bands are each at 0.5, about −6 dB, at their own corner, and the mid band
// reaches 1 at the arithmetic mean of the corners, 1528.5 Hz. Even the lowest rate, 8000 Hz, has
// its Nyquist frequency above 2932 Hz, so no fallback applies here.
std::vector<ResponseCase> ResponseCases() {
  std::vector<ResponseCase> cases;
  for (const uint32_t rate : {8000u, 44100u, 48000u, 96000u, 192000u}) {
    cases.push_back({rate, 0.0, Band::Low, 1.0});
    cases.push_back({rate, 0.0, Band::Mid, 0.0});
    cases.push_back({rate, 0.0, Band::High, 0.0});
    cases.push_back({rate, 125.0, Band::Low, 0.5});
    cases.push_back({rate, 2932.0, Band::High, 0.5});
    cases.push_back({rate, -1.0, Band::High, 1.0});
    cases.push_back({rate, -1.0, Band::Low, 0.0});
    cases.push_back({rate, (125.0 + 2932.0) / 2.0, Band::Mid, 1.0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, CrossoverResponseTest, ::testing::ValuesIn(ResponseCases()),
                         [](const ::testing::TestParamInfo<ResponseCase>& param) { return Name(param.param); });

// The mid band's corner level is not pinned to a number: the test asks only that both corners
// agree and lie clearly below the centre.
TEST_F(CrossoverTest, MidBandIsEqualAtBothCorners) {
  for (const uint32_t rate : {44100u, 96000u}) {
    SCOPED_TRACE(rate);
    double amplitude[2];
    for (int i = 0; i < 2; ++i) {
      Crossover crossover;
      crossover.SetSampleRate(rate);
      const double f = (i == 0 ? 125.0 : 2932.0) / static_cast<double>(rate);
      const std::vector<float> x = Sine(rate, f);
      amplitude[i] = Amplitude(Split(crossover, x, x).mid0, rate / 2, f);
    }
    EXPECT_NEAR(amplitude[0], amplitude[1], 2e-5);
    EXPECT_LT(amplitude[0], 0.75);  // well down from the centre's 1
  }
}

// ---------------------------------------------------------------------------
// Memories

TEST_F(CrossoverTest, ChannelsAreIndependent) {
  const std::vector<float> x = Noise(3000, 1);
  const std::vector<float> silence(3000, 0.0f);
  Crossover a;
  const Bands one = Split(a, x, silence);
  for (const std::vector<float>* v : {&one.low1, &one.mid1, &one.high1})
    for (float s : *v) ASSERT_EQ(s, 0.0f);

  Crossover b;
  // Changing only channel 1's input must leave every bit of channel 0's output as it was.
  const Bands other = Split(b, x, Noise(3000, 2));
  EXPECT_TRUE(SameBits(one.low0, other.low0));
  EXPECT_TRUE(SameBits(one.mid0, other.mid0));
  EXPECT_TRUE(SameBits(one.high0, other.high0));

  // Channel 1 on its own equals channel 0 given the same signal.
  Crossover c;
  const Bands swapped = Split(c, silence, x);
  EXPECT_TRUE(SameBits(swapped.low1, one.low0));
  EXPECT_TRUE(SameBits(swapped.mid1, one.mid0));
  EXPECT_TRUE(SameBits(swapped.high1, one.high0));
}

TEST_F(CrossoverTest, BlocksEqualOneLongCall) {
  const size_t n = 5000;
  const std::vector<float> in0 = Noise(n, 3), in1 = Noise(n, 4);
  Crossover whole;
  const Bands expected = Split(whole, in0, in1);

  std::mt19937 rng(seed);
  // Length 0 is drawn on purpose: an empty block must leave the memories untouched. It does not
  // advance the position, so the loop simply draws again.
  std::uniform_int_distribution<size_t> length(0, 700);
  Crossover pieces;
  Bands got;
  for (size_t at = 0; at < n;) {
    // The last block is cut to what remains, so the pieces add up to exactly n samples.
    const size_t m = std::min(length(rng), n - at);
    got.Append(Split(pieces, in0.data() + at, in1.data() + at, m));
    at += m;
  }
  EXPECT_TRUE(got == expected) << "seed " << seed;
}

TEST_F(CrossoverTest, SameRateKeepsMemoriesAndNewRateRestarts) {
  const std::vector<float> a = Noise(2000, 5), b = Noise(2000, 6);
  Crossover control;
  (void)Split(control, a, a);
  // This output still carries the memory of a, which makes it the reference for a stream that was
  // not interrupted.
  const Bands continued = Split(control, b, b);

  Crossover same;
  (void)Split(same, a, a);
  // This crossover was never given a rate, so a match with the control shows both that 44100 is
  // the starting rate and that setting it again clears nothing.
  same.SetSampleRate(44100);
  EXPECT_TRUE(Split(same, b, b) == continued);

  Crossover rerated;
  (void)Split(rerated, a, a);
  rerated.SetSampleRate(48000);
  EXPECT_EQ(rerated.SampleRate(), 48000u);
  Crossover fresh48;
  fresh48.SetSampleRate(48000);
  const Bands expected48 = Split(fresh48, b, b);
  // The fresh crossover never saw a, so equality means the rate change dropped all memory of it.
  EXPECT_TRUE(Split(rerated, b, b) == expected48);
  EXPECT_FALSE(expected48 == continued);  // the coefficients did change
}

TEST_F(CrossoverTest, ResetEqualsFresh) {
  const std::vector<float> x = Noise(1500, 7);
  Crossover used;
  (void)Split(used, Noise(2500, 8), Noise(2500, 9));
  used.Reset();
  Crossover fresh;
  EXPECT_TRUE(Split(used, x, x) == Split(fresh, x, x));
}

// ---------------------------------------------------------------------------
// Rates where a corner reaches Nyquist, and the extremes.

TEST_F(CrossoverTest, LimitedCornersFallBackToUnityOrSilence) {
  const std::vector<float> x = Noise(4000, 10);
  std::vector<float> plusZero(x);
  // Adding +0 turns −0 into +0 and leaves other values alone. SameBits tells the two zeros apart,
  // and the passed-through band is expected without −0.
  for (float& v : plusZero) v = v + 0.0f;

  // Both corners at Nyquist: everything is low band.
  Crossover both;
  // Nyquist is 100 Hz here, below both 125 Hz and 2932 Hz.
  both.SetSampleRate(200);
  const Bands b = Split(both, x, x);
  EXPECT_TRUE(SameBits(b.low0, plusZero));
  EXPECT_TRUE(SameBits(b.mid0, std::vector<float>(x.size(), 0.0f)));
  EXPECT_TRUE(SameBits(b.high0, std::vector<float>(x.size(), 0.0f)));

  // High corner at Nyquist (5000 Hz): a real low band, the mid band passes
  // everything, no high band.
  Crossover high;
  // Nyquist is 2500 Hz, which lies between the two corners, so only the upper one is limited.
  high.SetSampleRate(5000);
  EXPECT_EQ(high.LowMode(), Crossover::BandMode::Filtered);
  const Bands h = Split(high, x, x);
  EXPECT_TRUE(SameBits(h.mid0, plusZero));
  EXPECT_TRUE(SameBits(h.high1, std::vector<float>(x.size(), 0.0f)));
  const std::vector<float> tone = Sine(10000, 125.0 / 5000.0);
  // A second crossover is used because the first still holds memories of the noise.
  Crossover toneHigh;
  toneHigh.SetSampleRate(5000);
  EXPECT_NEAR(Amplitude(Split(toneHigh, tone, tone).low0, 5000, 125.0 / 5000.0), 0.5, 2e-5);
}

// Noise, then full-scale float input (the filters saturate on the way back
// to float), then noise again: every output must stay finite.
TEST_F(CrossoverTest, OutputStaysFiniteAtEveryRate) {
  std::vector<uint32_t> rates;
  // Every rate up to 300 is tried, which covers both sides of 250 Hz, where the 125 Hz corner
  // meets Nyquist. The upper corner does so at 5864 Hz, listed below with its neighbours.
  for (uint32_t r = 0; r <= 300; ++r) rates.push_back(r);
  for (uint32_t r = 301; r <= 6000; r += 23) rates.push_back(r);
  for (const uint32_t r : {5863u, 5864u, 5865u, 8000u, 1000000u, 6922284u, 26803313u, 100000000u,
                           2147483648u, 4294967294u, 4294967295u})
    rates.push_back(r);

  std::vector<float> x = Noise(1024, 11);
  // The sign flips every 16 samples, giving eight periods of a full-scale square wave.
  for (size_t i = 0; i < 256; ++i) x.push_back((i / 16) % 2 == 0 ? FLT_MAX : -FLT_MAX);
  const std::vector<float> tail = Noise(1024, 12);
  x.insert(x.end(), tail.begin(), tail.end());

  // One crossover goes through all the rates, so retuning from each to the next is exercised as
  // well.
  Crossover crossover;
  for (const uint32_t rate : rates) {
    SCOPED_TRACE(rate);
    crossover.SetSampleRate(rate);
    EXPECT_TRUE(crossover.IsReady());
    ASSERT_TRUE(Split(crossover, x, x).AllFinite());
  }
}

TEST_F(CrossoverTest, LongRunsStayFiniteAtTheExtremes) {
  const std::vector<float> x = Noise(1 << 16, 13);
  for (const uint32_t rate : {1u, 251u, 5864u, 26803313u, 4294967295u}) {
    SCOPED_TRACE(rate);
    Crossover crossover;
    crossover.SetSampleRate(rate);
    // The crossover is not reset between blocks, so the memories run on for 8 × 65536 = 524288
    // samples and slow growth has time to show.
    for (int block = 0; block < 8; ++block) ASSERT_TRUE(Split(crossover, x, x).AllFinite());
  }
}

// ---------------------------------------------------------------------------
// Memory

TEST_F(CrossoverTest, ProcessAllocatesNothingAfterPrepare) {
  Crossover crossover;
  ASSERT_TRUE(crossover.Prepare(4096));
  const std::vector<float> x = Noise(4096, 14);
  testing::FailAllocation(0);
  // Going down to 100 frames and back to 4096 must reuse the prepared buffers.
  for (const uint32_t n : {4096u, 100u, 4096u}) crossover.Process(x.data(), x.data(), n);
  EXPECT_EQ(testing::AllocationCount(), 0);
}

// Failing each allocation of construction in turn: the object reports it,
// and Process still writes every output with finite values.
TEST_F(CrossoverTest, RefusedMemoryLeavesAFiniteCrossover) {
  const std::vector<float> x = Noise(512, 15);
  long failures = 0;
  // The refused allocation moves one further each round until construction finishes without
  // reaching it. With 8 allocations, k = 1 to 8 fail, and at k = 9 the count of 8 is below k and
  // the loop ends.
  for (long k = 1; k < 100; ++k) {
    testing::FailAllocation(k);
    Crossover crossover;
    // The count must be read before the next line, since FailAllocation restarts it.
    const long asked = testing::AllocationCount();
    testing::FailAllocation(0);
    if (asked < k) {  // construction needed fewer than k allocations
      EXPECT_TRUE(crossover.IsReady());
      break;
    }
    ++failures;
    SCOPED_TRACE(k);
    EXPECT_FALSE(crossover.IsReady());
    EXPECT_TRUE(Split(crossover, x, x).AllFinite());
  }
  // This guards against the loop passing without having refused anything.
  EXPECT_GE(failures, 8);

  // A rate change re-tunes the loaded filters in place: nothing to refuse.
  Crossover crossover;
  testing::FailAllocation(0);  // counts from here
  crossover.SetSampleRate(48000);
  EXPECT_EQ(testing::AllocationCount(), 0);
  EXPECT_TRUE(crossover.IsReady());
  Crossover fresh;
  fresh.SetSampleRate(48000);
  EXPECT_TRUE(Split(crossover, x, x) == Split(fresh, x, x));
}

}  // namespace
}  // namespace vorni
