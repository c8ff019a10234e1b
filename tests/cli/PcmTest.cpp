// Dither that leaves exact samples alone: silence stays silence, a sample
// nothing changed stays itself, everything else is dithered as ever.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
