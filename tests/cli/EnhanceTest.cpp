// The enhance command end to end: what reaches the output from the ways
// an input can arrive, judged by ffmpeg's meter and by the bytes of runs
// that must agree.
#include <gtest/gtest.h>

#include <string>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

struct StdinLoudnessCase {
  const char* what;
  const char* prepare;  // makes in.x from in.wav
  const char* file;     // the same input as a file
  const char* feed;     // what pipes the input into the tool
  const char* args;     // the input part of the command line
};

void PrintTo(const StdinLoudnessCase& c, std::ostream* os) { *os << c.what; }

class LoudnessFromStandardInput : public ::testing::TestWithParam<StdinLoudnessCase> {};

// --loudness reads its input more than once; from standard input it gives
// what it gives from the same file, and lands on the target as ffmpeg's
// meter reads it.
TEST_P(LoudnessFromStandardInput, MatchesTheFileAndLandsOnTheTarget) {
  const StdinLoudnessCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(3 * 44100, 2, 31u), wavS16));
  ASSERT_EQ(Shell(dir, c.prepare).status, 0);
  const Result fromFile = TimedVorni(dir, std::string("enhance ") + c.file + " -q -o file.wav --loudness -20");
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  const Result fromStdin = Shell(dir, std::string(c.feed) + " | timeout 120 '" + exe + "' enhance " + c.args +
                                          " -q -o stdin.wav --loudness -20");
  ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_TRUE(Slurp(dir / "stdin.wav") == Slurp(dir / "file.wav"));
  EXPECT_NEAR(FfmpegLoudness(dir, "stdin.wav").integratedLufs, -20.0, 0.2);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LoudnessFromStandardInput,
    ::testing::Values(StdinLoudnessCase{"wav", "true", "in.wav", "cat in.wav", "-"},
                      StdinLoudnessCase{"flac", "timeout 60 ffmpeg -nostdin -loglevel error -i in.wav in.flac", "in.flac",
                                        "cat in.flac", "-"},
                      StdinLoudnessCase{"raw", "tail -c +45 in.wav > in.raw", "in.wav", "cat in.raw", "--raw s16le:44100:2 -"}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace

namespace {

class Gains : public ::testing::TestWithParam<double> {};

// --gain moves the enhanced output's loudness by itself, as ffmpeg's meter
// reads it (the ceiling off, the input quiet enough to raise).
TEST_P(Gains, MoveTheLoudnessByTheirDecibels) {
  TempDir dir;
  std::vector<double> x = Signal(3 * 44100, 2, 17u);
  for (double& v : x) v *= 0.1;
  WriteFile(dir / "in.wav", wavF32, 2, 44100, Encode(x, wavF32));
  ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q -o plain.wav --ceiling off").status, 0);
  std::ostringstream args;
  args << "enhance in.wav -o out.wav --ceiling off --json --gain " << GetParam();
  const Result r = TimedVorni(dir, args.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["gainDb"], GetParam());
  EXPECT_NEAR(FfmpegLoudness(dir, "out.wav").integratedLufs, FfmpegLoudness(dir, "plain.wav").integratedLufs + GetParam(),
              0.11);
}

INSTANTIATE_TEST_SUITE_P(Decibels, Gains, ::testing::Values(-12.5, -6.0, 3.0));

TEST(Gains, RefuseWhatTheyCannotDo) {
  TempDir dir;
  WriteSmallInput(dir);
  for (const char* args : {"--gain -3 --loudness -14", "--gain -3 --engine-exact", "--gain 41", "--gain x"}) {
    SCOPED_TRACE(args);
    const Result r = TimedVorni(dir, std::string("enhance in.wav -o out.wav ") + args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--gain"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
}

}  // namespace
