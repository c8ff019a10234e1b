// The high-pass before the engine: the response a fourth-order Butterworth
// has, measured on sines; DC gone from what the tool writes, and said so.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "DcFilter.h"

namespace {

using namespace vorni::clitest;

struct ResponseCase {
  std::uint32_t rate;
  double hz;
};

class DcFilterResponse : public ::testing::TestWithParam<ResponseCase> {};

// A sine's steady-state amplitude through the filter is the analogue
// prototype's, 1 / sqrt(1 + (fc/f)^8), to within 0.05 dB: the bilinear
// transform's warping is nothing this far below the rate.
TEST_P(DcFilterResponse, IsAFourthOrderButterworthAtTenHertz) {
  const auto [rate, hz] = GetParam();
  vorni::cli::DcFilter filter(rate, 2);
  const std::size_t settle = static_cast<std::size_t>(rate) * 4, measured = static_cast<std::size_t>(rate) * 2;
  std::vector<float> x(2 * (settle + measured));
  for (std::size_t i = 0; i < x.size() / 2; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    x[2 * i] = v;
    x[2 * i + 1] = -v;
  }
  filter.Process(x.data(), x.size() / 2);
  double peak = 0.0;
  for (std::size_t i = settle; i < settle + measured; ++i) peak = std::max(peak, static_cast<double>(std::fabs(x[2 * i])));
  const double want = 1.0 / std::sqrt(1.0 + std::pow(vorni::cli::dcFilterCornerHz / hz, 8.0));
  EXPECT_NEAR(20.0 * std::log10(peak / 0.5), 20.0 * std::log10(want), 0.05);
  EXPECT_NEAR(filter.MagnitudeAt(hz), want, want * 0.006);
}

INSTANTIATE_TEST_SUITE_P(Sines, DcFilterResponse,
                         ::testing::Values(ResponseCase{8000, 5}, ResponseCase{8000, 20}, ResponseCase{44100, 2},
                                           ResponseCase{44100, 10}, ResponseCase{44100, 20}, ResponseCase{44100, 40},
                                           ResponseCase{44100, 1000}, ResponseCase{192000, 15}));

// An offset goes to nothing: the filter's gain at 0 Hz is 0.
TEST(DcFilterResponse, TakesOutAnOffset) {
  vorni::cli::DcFilter filter(48000, 1);
  std::vector<float> x(48000 * 3, 0.25f);
  filter.Process(x.data(), x.size());
  EXPECT_LT(std::fabs(x.back()), 1e-5f);
}

double Mean(const std::vector<float>& x, std::size_t channels, std::size_t channel, std::size_t from) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = from; i < x.size() / channels; ++i, ++n) sum += static_cast<double>(x[i * channels + channel]);
  return sum / static_cast<double>(n);
}

// A DC offset of 0.02 under music comes out as none by default; the
// engine's bass boost raises it several times over without the filter.
TEST(DcFilterRuns, TakeTheOffsetOutAndSaySo) {
  TempDir dir;
  std::vector<double> x = Signal(3 * 44100, 2, 13u);
  std::vector<float> in(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) in[i] = static_cast<float>(0.3 * x[i] + 0.02);
  WriteFloats(dir / "in.wav", 2, 44100, in);
  const Result r = TimedVorni(dir, "enhance in.wav -o out.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  high-pass  DC and below 10 Hz taken out before the engine\n"), std::string::npos) << r.out;
  ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q -o kept.wav --no-dc-filter").status, 0);
  SF_INFO info{};
  const std::vector<float> out = ReadFloats(dir / "out.wav", info), kept = ReadFloats(dir / "kept.wav", info);
  for (std::size_t c = 0; c < 2; ++c) {
    // After the filter has settled (a second), the mean is the offset left.
    EXPECT_LT(std::fabs(Mean(out, 2, c, 44100)), 0.002) << "channel " << c;
    EXPECT_GT(std::fabs(Mean(kept, 2, c, 44100)), 0.03) << "channel " << c;
  }
  const Result json = TimedVorni(dir, "enhance in.wav -o j.wav --json");
  EXPECT_EQ(nlohmann::json::parse(json.out)["dcFilterHz"], 10.0);
}

struct PlanCase {
  const char* args;
  const char* dcFilterHz;  // as JSON
};

class DcFilterPlans : public ::testing::TestWithParam<PlanCase> {};

// The dry run says whether the filter runs: by default, not when turned
// off, nor where the engine does nothing or its own bytes are asked for.
TEST_P(DcFilterPlans, SayWhetherItRuns) {
  TempDir dir;
  WriteSmallInput(dir);
  const Result r = TimedVorni(dir, std::string("enhance in.wav -o out.wav --dry-run ") + GetParam().args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["dcFilterHz"], nlohmann::json::parse(GetParam().dcFilterHz));
}

INSTANTIATE_TEST_SUITE_P(Options, DcFilterPlans,
                         ::testing::Values(PlanCase{"", "10.0"}, PlanCase{"--no-dc-filter", "null"},
                                           PlanCase{"--preset flat", "null"}, PlanCase{"--engine-exact", "null"}));

}  // namespace
