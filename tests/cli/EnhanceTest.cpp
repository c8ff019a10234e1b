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

namespace {

struct BitrateCase {
  const char* what;
  const char* source;  // made from src.wav (pink noise, 48 kHz stereo)
  const char* args;
  const char* out;
  double kbps;         // ffprobe's figure for the output, within 10 %
};

void PrintTo(const BitrateCase& c, std::ostream* os) { *os << c.what; }

class LossyBitrates : public ::testing::TestWithParam<BitrateCase> {};

double ProbeKbps(const TempDir& dir, const std::string& name) {
  const Result r = Shell(dir, "timeout 60 ffprobe -v error -show_entries format=bit_rate -of compact=p=0:nk=1 " + name);
  return r.status == 0 ? std::stod(r.out) / 1000.0 : 0.0;
}

// A lossy output comes out near the lossy source's bitrate by default, at
// the one asked for with --bitrate, as ffprobe measures the file.
TEST_P(LossyBitrates, AreTheSourcesOrTheOnesAskedFor) {
  const BitrateCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(Shell(dir, std::string("timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=d=5:c=pink:a=0.2:seed=1 "
                                   "-ac 2 -ar 48000 src.wav && ") + c.source).status, 0);
  const Result r = TimedVorni(dir, std::string("enhance in.x -q -o ") + c.out + " " + c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(ProbeKbps(dir, c.out), c.kbps, c.kbps * 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LossyBitrates,
    ::testing::Values(
        BitrateCase{"mp3_keeps_192", "timeout 60 ffmpeg -nostdin -loglevel error -i src.wav -b:a 192k -f mp3 in.x", "", "out.mp3", 192},
        BitrateCase{"mp3_keeps_128", "timeout 60 ffmpeg -nostdin -loglevel error -i src.wav -b:a 128k -f mp3 in.x", "", "out.mp3", 128},
        BitrateCase{"mp3_asked", "cp src.wav in.x", "--bitrate 160", "out.mp3", 160},
        BitrateCase{"mp3_to_opus", "timeout 60 ffmpeg -nostdin -loglevel error -i src.wav -b:a 96k -f mp3 in.x", "", "out.opus", 96},
        BitrateCase{"opus_asked", "cp src.wav in.x", "--bitrate 64", "out.opus", 64}),
    [](const auto& param) { return std::string(param.param.what); });

// --quality trades size for fidelity: a higher one gives a larger file, for
// each lossy codec.
TEST(LossyQuality, HigherIsLarger) {
  TempDir dir;
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=d=5:c=pink:a=0.2:seed=1 "
                       "-ac 2 -ar 48000 in.wav").status, 0);
  for (const char* extension : {"mp3", "ogg", "opus"}) {
    SCOPED_TRACE(extension);
    const std::string low = std::string("low.") + extension, high = std::string("high.") + extension;
    ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q --quality 2 -o " + low).status, 0);
    ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q --quality 9 -o " + high).status, 0);
    EXPECT_GT(ProbeKbps(dir, high), 1.5 * ProbeKbps(dir, low));
  }
  const Result both = TimedVorni(dir, "enhance in.wav -o x.mp3 --quality 2 --bitrate 128");
  EXPECT_EQ(both.status, 2);
}

}  // namespace

namespace {

// ffmpeg's astats: the output's sample peak in dBFS.
double SamplePeakDbfs(const TempDir& dir, const std::string& file) {
  const Result r = Shell(dir, "timeout 60 ffmpeg -nostdin -hide_banner -i '" + file + "' -af astats=measure_perchannel=none -f null - 2>&1 | "
                              "grep 'Peak level dB' | tail -1 | sed 's/.*: //'");
  return r.out.empty() ? std::nan("") : std::stod(r.out);
}

// --normalize brings the peak to the ceiling as ffmpeg's meter reads it,
// or to full scale with the ceiling off, from a quiet input and a loud one.
TEST(Normalize, BringsThePeakToTheCeilingOrFullScale) {
  for (const double level : {0.05, 0.9}) {
    SCOPED_TRACE(level);
    TempDir dir;
    std::vector<double> x = Signal(3 * 44100, 2, 29u);
    for (double& v : x) v *= level;
    WriteFile(dir / "in.wav", wavF32, 2, 44100, Encode(x, wavF32));
    const Result ceiling = TimedVorni(dir, "enhance in.wav -o c.wav --normalize --json");
    ASSERT_EQ(ceiling.status, 0) << ceiling.err;
    EXPECT_TRUE(nlohmann::json::parse(ceiling.out)["gainDb"].is_number());
    const double truePeak = FfmpegLoudness(dir, "c.wav").truePeakDbtp;
    EXPECT_LE(truePeak, -1.0 + 0.1);
    // The ceiling reads noise near half the rate with a long reader, which
    // reads higher than ffmpeg's: this input comes out at -1.35 dBTP.
    EXPECT_GE(truePeak, -1.0 - 0.4);
    ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q -o f.wav --normalize --ceiling off").status, 0);
    EXPECT_NEAR(SamplePeakDbfs(dir, "f.wav"), 0.0, 0.05);
  }
  TempDir dir;
  WriteSmallInput(dir);
  EXPECT_EQ(TimedVorni(dir, "enhance in.wav -o x.wav --normalize --gain 2").status, 2);
  EXPECT_EQ(TimedVorni(dir, "enhance in.wav -o x.wav --normalize --loudness -14").status, 2);
}

}  // namespace
