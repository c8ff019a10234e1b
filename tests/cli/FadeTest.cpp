// Fades: the output is the unfaded output under a linear ramp, from
// silence at the first frame and to silence at the last.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

// Runs the tool twice on one generated stereo WAV, without and with fade options, and checks each
// faded sample against the plain one times a gain computed here. Each case pairs the option text
// with the ramp lengths it should mean. A separate test covers two refused requests and checks
// that they leave no output behind.
struct FadeCase {
  const char* what;
  const char* args;
  // Must agree with args, since the expected gain comes from these alone: "0:01.5" is 1.5, and 0
  // means no fade.
  double inSeconds, outSeconds;
};

void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.args; }

class Fades : public ::testing::TestWithParam<FadeCase> {};

TEST_P(Fades, AreLinearRampsOverTheUnfadedOutput) {
  const FadeCase& c = GetParam();
  TempDir dir;
  const int rate = 8000;
  std::vector<double> x = Signal(2 * static_cast<std::size_t>(rate), 2, 23u);
  for (double& v : x) v *= 0.3;
  WriteFile(dir / "in.wav", wavF32, 2, rate, Encode(x, wavF32));
  ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q -o plain.wav --ceiling off").status, 0);
  const Result r = TimedVorni(dir, std::string("enhance in.wav -q -o faded.wav --ceiling off ") + c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info{};
  const std::vector<float> plain = ReadFloats(dir / "plain.wav", info), faded = ReadFloats(dir / "faded.wav", info);
  // Equal sizes also keep the indexing of both vectors below in range.
  ASSERT_EQ(plain.size(), faded.size());
  const std::size_t frames = plain.size() / 2;
  const double in = c.inSeconds * rate, out = c.outSeconds * rate;
  for (std::size_t n = 0; n < frames; ++n) {
    double gain = 1.0;
    if (in > 0.0) gain = std::min(gain, static_cast<double>(n) / in);
    // Counting from frames - 1 makes the last frame exactly 0. Overlapping ramps multiply: in
    // "both", with 16000 frames, frame 6000 gets 0.75 * 9999/12000, about 0.625.
    if (out > 0.0) gain = std::min(1.0, static_cast<double>(frames - 1 - n) / out) * gain;
    for (std::size_t ch = 0; ch < 2; ++ch) {
      ASSERT_NEAR(static_cast<double>(faded[2 * n + ch]), static_cast<double>(plain[2 * n + ch]) * gain, 1e-6) << "frame " << n;
    }
  }
  // Compared exactly, because the tolerance above would accept a faint nonzero end.
  EXPECT_EQ(faded[0], c.inSeconds > 0.0 ? 0.0f : plain[0]);
  EXPECT_EQ(faded.back(), c.outSeconds > 0.0 ? 0.0f : plain.back());
}

INSTANTIATE_TEST_SUITE_P(Ramps, Fades,
                         ::testing::Values(FadeCase{"in", "--fade-in 0.5", 0.5, 0.0}, FadeCase{"out", "--fade-out 0.25", 0.0, 0.25},
                                           FadeCase{"both", "--fade-in 1 --fade-out 0:01.5", 1.0, 1.5}),
                         [](const auto& param) { return std::string(param.param.what); });

TEST(Fades, RefuseWhatTheyCannotDo) {
  TempDir dir;
  WriteSmallInput(dir);
  // Raw samples on standard input carry no header to give a length, so the fade's start cannot be
  // placed.
  const Result stream = TimedVorni(dir, "enhance --raw s16le:44100:2 - -o out.wav --fade-out 1 < in.wav");
  EXPECT_EQ(stream.status, 1);
  EXPECT_NE(stream.err.find("--fade-out needs the input's length"), std::string::npos) << stream.err;
  const Result exact = TimedVorni(dir, "enhance in.wav -o out.wav --fade-in 1 --engine-exact");
  EXPECT_EQ(exact.status, 2);
  EXPECT_NE(exact.err.find("--fade-in"), std::string::npos) << exact.err;
  // Holds after both refusals: not even a partial out.wav remains.
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"in.wav"});
}

}  // namespace
