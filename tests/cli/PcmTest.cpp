// The sample conversions against their definitions: integers widened to
// floats, floats encoded (rounded, dithered, clipped), the dither's batches;
// and dither that leaves exact samples alone: silence stays silence, a
// sample nothing changed stays itself, everything else is dithered as ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "Pcm.h"

namespace {

using namespace vorni::clitest;
using vorni::cli::EncodeFloats;
using vorni::cli::SampleLayout;
using vorni::cli::TpdfDither;

class KeepExactDither : public ::testing::TestWithParam<std::uint32_t> {};

// Samples on the output's grid come out as their own codes; every other
// sample gets what dither on every sample gives it.
TEST_P(KeepExactDither, LeavesGridSamplesAndDithersTheRest) {
  const std::uint32_t bits = GetParam();
  const double lsb = std::ldexp(1.0, 1 - static_cast<int>(bits));
  std::vector<float> in;
  std::vector<bool> onGrid;
  for (int i = 0; i < 4000; ++i) {
    const bool exact = i % 3 != 0;
    // Codes on the grid (zero among them), and values between codes.
    const double code = std::floor(std::sin(i * 0.01) * 0.5 / lsb);
    in.push_back(static_cast<float>((exact ? code : code + 0.37) * lsb));
    onGrid.push_back(exact);
  }
  in[7] = 0.0f;
  const SampleLayout layout{false, bits};
  const std::size_t b = layout.BytesPerSample();
  std::vector<std::uint8_t> kept(in.size() * b), everywhere(in.size() * b), rounded(in.size() * b);
  TpdfDither keep(true), all(false);
  EncodeFloats(in.data(), kept.data(), layout, in.size(), &keep);
  EncodeFloats(in.data(), everywhere.data(), layout, in.size(), &all);
  EncodeFloats(in.data(), rounded.data(), layout, in.size(), nullptr);
  std::size_t dithered = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto at = static_cast<std::ptrdiff_t>(i * b);
    const std::vector<std::uint8_t> got(kept.begin() + at, kept.begin() + at + static_cast<std::ptrdiff_t>(b));
    const std::vector<std::uint8_t> want(onGrid[i] ? rounded.begin() + at : everywhere.begin() + at,
                                         (onGrid[i] ? rounded.begin() : everywhere.begin()) + at + static_cast<std::ptrdiff_t>(b));
    ASSERT_EQ(got, want) << "sample " << i;
    if (!onGrid[i] && !std::equal(got.begin(), got.end(), rounded.begin() + at)) ++dithered;
  }
  // Between codes, dither moves a good share of the samples off nearest.
  EXPECT_GT(dithered, in.size() / 3 / 10);
}

INSTANTIATE_TEST_SUITE_P(Widths, KeepExactDither, ::testing::Values(8u, 16u, 24u));

struct DitherRunCase {
  const char* what;
  const char* args;
  bool silentInput;  // digital silence throughout, else quiet music, then silence
  bool untouched;    // the output's samples are the input's
  bool silentEnd;    // the output's last 4000 frames are exact silence
};

void PrintTo(const DitherRunCase& c, std::ostream* os) { *os << c.args; }

class DitherRuns : public ::testing::TestWithParam<DitherRunCase> {};

// Digital silence, and a 16-bit file run through a flat chain, come out as
// they went in unless dither on every sample is asked for.
TEST_P(DitherRuns, LeaveWhatNothingChanged) {
  const DitherRunCase& c = GetParam();
  TempDir dir;
  std::vector<double> x = Signal(20000, 2, 9u);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = i < 16000 * 2 && !c.silentInput ? x[i] * 0.25 : 0.0;
  const Encoded e = Encode(x, wavS16);
  WriteFile(dir / "in.wav", wavS16, 2, 44100, e);
  const Result r = TimedVorni(dir, std::string("enhance in.wav -q -o out.wav ") + c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info{};
  const auto got = ReadFile(dir / "out.wav", wavS16, info);
  ASSERT_EQ(got.size(), e.engineBytes.size());
  EXPECT_EQ(got == e.engineBytes, c.untouched);
  const bool silent = std::all_of(got.begin() + 16000 * 2 * 2, got.end(), [](std::uint8_t v) { return v == 0; });
  EXPECT_EQ(silent, c.silentEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DitherRuns,
    ::testing::Values(DitherRunCase{"flat_auto", "--preset flat", false, true, true},
                      DitherRunCase{"flat_on", "--preset flat --dither on", false, false, false},
                      DitherRunCase{"flat_off", "--preset flat --dither off", false, true, true},
                      // The engine's tail after the music is signal, dithered as such.
                      DitherRunCase{"enhanced_auto", "", false, false, false},
                      DitherRunCase{"silence_enhanced_auto", "", true, true, true},
                      DitherRunCase{"silence_enhanced_on", "--dither on", true, false, false}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace

// In a namespace of their own: the fixture is named after the function it
// tests, which the names above bring in.
namespace encoding {

// The encoder against its definition, one sample at a time through libm:
// scaled, dither added, rounded to nearest with ties to even, clipped, NaN
// to 0, little-endian. Ties at every width, values at and beyond full
// scale, infinities, NaN, signed zeros, subnormals and magnitudes past
// what a rounding trick in double can hold, on odd counts longer than the
// encoder's batches.
struct EncodeCase {
  const char* what;
  std::uint32_t bits;
  bool dither;
};

// Integers of 24 bits or fewer widen to floats by the value over 2^(bits-1):
// every 8- and 16-bit code, and 24-bit codes across the range and at its
// ends, little-endian (8-bit offset by 128), on odd counts.
TEST(ConvertSamples, WidensIntegersToTheirValueAsFloat) {
  for (std::uint32_t bits : {8u, 16u, 24u}) {
    SCOPED_TRACE(bits);
    const std::int64_t lowest = -(std::int64_t{1} << (bits - 1)), highest = -lowest - 1;
    std::vector<std::int64_t> codes;
    const std::int64_t stride = bits == 24 ? 997 : 1;
    for (std::int64_t v = lowest; v <= highest; v += stride) codes.push_back(v);
    codes.push_back(highest);
    codes.push_back(-1);
    codes.push_back(0);
    if (codes.size() % 2 == 0) codes.push_back(1);
    const std::size_t step = bits / 8;
    std::vector<std::uint8_t> in(codes.size() * step), out(codes.size() * 4);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const std::uint64_t u = static_cast<std::uint64_t>(bits == 8 ? codes[i] + 128 : codes[i]);
      for (std::size_t b = 0; b < step; ++b) in[i * step + b] = static_cast<std::uint8_t>(u >> (8 * b));
    }
    vorni::cli::ConvertSamples(in.data(), vorni::cli::SampleLayout{false, bits}, out.data(),
                               vorni::cli::SampleLayout{true, 32}, codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      float f;
      std::memcpy(&f, &out[i * 4], 4);
      ASSERT_EQ(f, static_cast<float>(static_cast<double>(codes[i]) / std::ldexp(1.0, static_cast<int>(bits) - 1)))
          << "code " << codes[i];
    }
  }
}

// The dither drawn a batch at a time is the sequence of single draws, and
// leaves the generator where they leave it, for batches shorter and longer
// than its lanes and not a multiple of them.
TEST(TpdfDither, BatchesAreTheSequenceOfSingleDraws) {
  vorni::cli::TpdfDither batched, single;
  for (std::size_t count : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 12u, 511u, 512u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<double> values(count);
    batched.Fill(values.data(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], single.Next()) << "value " << i;
    ASSERT_EQ(batched.Next(), single.Next());
  }
}

class EncodeFloats : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeFloats, MatchesRoundingEachSampleThroughLibm) {
  const EncodeCase& c = GetParam();
  const double full = std::ldexp(1.0, static_cast<int>(c.bits) - 1);
  std::vector<float> in = {0.0f, -0.0f, 1.0f, -1.0f, 0.99999f, -0.99999f, 1.5f, -1.5f, 1e-40f, -1e-40f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 3e6f, -3e6f, 1e15f, -1e15f, 1e30f, -1e30f,
                           static_cast<float>(1.0 - 1.0 / full), static_cast<float>(-1.0 + 1.0 / full)};
  for (int k = -6; k <= 6; ++k) {
    // Exactly halfway between two codes, below and above zero and at the
    // top of the range.
    in.push_back(static_cast<float>((k + 0.5) / full));
    in.push_back(static_cast<float>((full - 1.0 + k * 0.5) / full));
  }
  std::uint32_t state = 12345u;
  while (in.size() < 1537) {
    state = state * 1664525u + 1013904223u;
    in.push_back(static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 * 2.4 - 1.2));
  }
  const vorni::cli::SampleLayout layout{false, c.bits};
  const std::size_t step = c.bits / 8;
  std::vector<std::uint8_t> out(in.size() * step), expected(in.size() * step);
  vorni::cli::TpdfDither dither, reference;
  const std::size_t counted =
      vorni::cli::EncodeFloats(in.data(), out.data(), layout, in.size(), c.dither ? &dither : nullptr);
  std::size_t atFullScale = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    double scaled = static_cast<double>(in[i]) * full;
    if (c.dither) scaled += reference.Next();
    scaled = std::nearbyint(scaled);
    const double clipped = std::isnan(scaled) ? 0.0 : std::clamp(scaled, -full, full - 1.0);
    const auto code = static_cast<std::int64_t>(clipped);
    if (clipped == full - 1.0 || clipped == -full) ++atFullScale;
    const auto u = static_cast<std::uint64_t>(code);
    for (std::size_t b = 0; b < step; ++b) expected[i * step + b] = static_cast<std::uint8_t>(u >> (8 * b));
    if (c.bits == 8) expected[i] ^= 0x80u;
  }
  EXPECT_EQ(counted, atFullScale);
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i) + " = " + std::to_string(in[i]));
    ASSERT_EQ(0, std::memcmp(&out[i * step], &expected[i * step], step));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, EncodeFloats,
    ::testing::Values(EncodeCase{"u8_dithered", 8, true}, EncodeCase{"s16_dithered", 16, true},
                      EncodeCase{"s24_dithered", 24, true}, EncodeCase{"u8", 8, false}, EncodeCase{"s16", 16, false},
                      EncodeCase{"s24", 24, false}, EncodeCase{"s32", 32, false}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace encoding
