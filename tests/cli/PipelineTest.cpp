// The chain a file goes through: --channels converting mono and stereo at
// their places in it (ffprobe and the stereo output as oracles), and its
// stages on threads of their own giving the bytes of one thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

// What ffprobe says of a file's first stream: "channels|frames".
std::string ProbeChannels(const TempDir& dir, const std::string& name) {
  return ProbeEntries(dir, "stream=channels,duration_ts", name);
}

struct ChannelCase {
  const char* what;
  int inputChannels;
  const char* args;
  const char* output;
  const char* probed;  // ffprobe's channels|frames of the output
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.what; }

class Channels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channels, ComeOutAsAskedAndSaySo) {
  const ChannelCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, c.inputChannels, 44100, Encode(Signal(22050, c.inputChannels, 5u), wavS16));
  const Result r = TimedVorni(dir, std::string("enhance in.wav -o ") + c.output + " --json " + c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The frames too, where the container says them exactly.
  EXPECT_EQ(ProbeChannels(dir, c.output).substr(0, std::string(c.probed).size()), c.probed);
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["channels"], c.inputChannels);
  // The channels written are in the report only where they changed.
  const int written = c.probed[0] - '0';
  if (written == c.inputChannels) {
    EXPECT_FALSE(report.contains("outputChannels"));
    // Asking for what the input has already changes no byte.
    const Result plain = TimedVorni(dir, std::string("enhance in.wav -q -o plain") + fs::path(c.output).extension().string());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(Slurp(dir / c.output) == Slurp(dir / ("plain" + fs::path(c.output).extension().string())));
  } else {
    EXPECT_EQ(report["outputChannels"], written);
    EXPECT_NE(report["outputFormat"].get<std::string>().find(written == 1 ? "mono" : "stereo"), std::string::npos);
  }
  // A dry run says the same before anything is written.
  const Result plan = TimedVorni(
      dir, "enhance in.wav --dry-run -o planned" + fs::path(c.output).extension().string() + " " + c.args);
  ASSERT_EQ(plan.status, 0) << plan.err;
  const auto planned = nlohmann::json::parse(plan.out);
  EXPECT_EQ(planned.value("outputChannels", planned["channels"].get<int>()), written) << plan.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Channels,
    ::testing::Values(ChannelCase{"stereo_to_mono", 2, "--channels 1", "out.wav", "1|22050\n"},
                      ChannelCase{"mono_to_stereo", 1, "--channels 2", "out.wav", "2|22050\n"},
                      ChannelCase{"mono_to_stereo_flac", 1, "--channels 2 --rate 48000", "out.flac", "2|24000\n"},
                      ChannelCase{"stereo_to_mono_mp3", 2, "--channels=1", "out.mp3", "1|"},
                      ChannelCase{"stereo_kept", 2, "--channels 2", "out.wav", "2|22050\n"},
                      ChannelCase{"mono_kept", 1, "--channels 1", "out.wav", "1|22050\n"}),
    [](const auto& param) { return std::string(param.param.what); });

// Stereo to mono is the engine's stereo output mixed, (L+R)/2: compared
// with the stereo output of the same run without the ceiling, in floats.
TEST(Channels, MonoIsTheMixOfTheEnhancedStereo) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(30000, 2, 9u), wavS16));
  const std::string common = "enhance in.wav -q --ceiling off --format f32 --gain -6 ";
  ASSERT_EQ(TimedVorni(dir, common + "-o stereo.wav").status, 0);
  const Result r = TimedVorni(dir, common + "-o mono.wav --channels 1");
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO stereoInfo{}, monoInfo{};
  const std::vector<float> stereo = ReadFloats(dir / "stereo.wav", stereoInfo);
  const std::vector<float> mono = ReadFloats(dir / "mono.wav", monoInfo);
  ASSERT_EQ(monoInfo.channels, 1);
  ASSERT_EQ(monoInfo.frames, stereoInfo.frames);
  double worst = 0.0, sideEnergy = 0.0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    const auto left = static_cast<double>(stereo[2 * i]), right = static_cast<double>(stereo[2 * i + 1]);
    worst = std::max(worst, std::fabs(static_cast<double>(mono[i]) - (left + right) / 2.0));
    sideEnergy += (left - right) * (left - right);
  }
  EXPECT_LE(worst, 1e-7);
  // The channels differ, so a mix of either one alone would fail.
  EXPECT_GT(sideEnergy, 1.0);
}

// Mono made stereo before the engine is what the engine makes of the same
// channel twice, as ffmpeg duplicates it (its pan filter: -ac 2 would
// lower each side by 3 dB).
TEST(Channels, MonoMadeStereoIsTheEngineOnTheChannelTwice) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 1, 44100, Encode(Signal(30000, 1, 11u), wavS16));
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -i in.wav -af 'pan=stereo|c0=c0|c1=c0' "
                       "-c:a pcm_s16le twice.wav").status, 0);
  ASSERT_EQ(TimedVorni(dir, "enhance twice.wav -q -o expected.wav").status, 0);
  const Result r = TimedVorni(dir, "enhance in.wav -q -o out.wav --channels 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Slurp(dir / "out.wav") == Slurp(dir / "expected.wav"));
}

// The mono written holds the ceiling, as ffmpeg's meter reads it, where
// the same run without the ceiling peaks well over it.
TEST(Channels, TheCeilingHoldsOnTheMix) {
  TempDir dir;
  std::vector<double> x = Signal(88200, 1, 13u);
  std::vector<double> both(2 * x.size());
  for (std::size_t i = 0; i < x.size(); ++i) both[2 * i] = both[2 * i + 1] = x[i];
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(both, wavS16));
  const Result r = TimedVorni(dir, "enhance in.wav -q -o mono.wav --channels 1 --gain 6 --format f32");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(FfmpegLoudness(dir, "mono.wav").truePeakDbtp, -1.0 + 0.05);
  const Result off = TimedVorni(dir, "enhance in.wav -q -o off.wav --channels 1 --gain 6 --format f32 --ceiling off");
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_GT(FfmpegLoudness(dir, "off.wav").truePeakDbtp, 2.0) << "the case does not reach the ceiling";
}

struct RefusalCase {
  const char* what;
  int inputChannels;
  const char* args;
  int status;
  const char* saying;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class ChannelRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ChannelRefusals, SayWhyAndWriteNothing) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, c.inputChannels, 44100, Encode(Signal(4410, c.inputChannels, 3u), wavS16));
  const Result r = TimedVorni(dir, std::string("enhance in.wav -o out.wav ") + c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_NE(r.err.find(c.saying), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"in.wav"});
  if (c.status == 1) {
    // What a run refuses, a dry run refuses alike.
    const Result plan = TimedVorni(dir, std::string("enhance in.wav -o out.wav --dry-run ") + c.args);
    EXPECT_EQ(plan.status, 1);
    EXPECT_NE(plan.out.find(c.saying), std::string::npos) << plan.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelRefusals,
    ::testing::Values(RefusalCase{"six_to_stereo", 6, "--channels 2", 1,
                                  "--channels 2 takes mono or stereo input; this one has 6 channels"},
                      RefusalCase{"four_to_mono", 4, "--channels 1", 1, "this one has 4 channels"},
                      RefusalCase{"three_channels", 2, "--channels 3", 2, "--channels"},
                      RefusalCase{"with_engine_exact", 2, "--channels 1 --engine-exact", 2, "not with --engine-exact"}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace

namespace {

struct ThreadCase {
  const char* what;
  int channels;
  const char* args;
  const char* output;
  /// False where a file carries more than its samples that may differ
  /// (an Ogg stream's random serial, the time stamp of a float WAV's peak
  /// chunk): its samples are compared.
  bool sameBytes = true;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.what; }

class StageThreads : public ::testing::TestWithParam<ThreadCase> {};

// A file's stages on threads of their own (a single file given more jobs
// than one) write what one thread writes, whatever the block size, and
// report the same figures. The file is long enough to be handed on in
// several pieces. (A lossy encoder is written in pieces of one size
// either way, so its output does not change either.)
TEST_P(StageThreads, WriteTheBytesOfOneThread) {
  const ThreadCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, c.channels, 44100, Encode(Signal(44100 * 4 + 77, c.channels, 17u), wavS16));
  const std::string ext = fs::path(c.output).extension().string();
  auto run = [&](const std::string& name, const std::string& how) {
    const Result r = TimedVorni(dir, "enhance in.wav --json --overwrite -o " + name + ext + " " + c.args + " " + how);
    EXPECT_EQ(r.status, 0) << how << ": " << r.err;
    auto report = nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
    for (const char* key : {"output", "secondsTaken", "realtimeFactor"}) report.erase(key);
    return report;
  };
  const auto one = run("one", "--jobs 1");
  for (const char* how : {"--jobs 4", "--jobs 3 --block-size 333", "--jobs 6 --block-size 65536"}) {
    SCOPED_TRACE(how);
    const auto threaded = run("threaded", how);
    EXPECT_EQ(threaded, one);
    SF_INFO a{}, b{};
    const std::vector<float> samples = ReadFloats(dir / ("threaded" + ext), a);
    EXPECT_FALSE(samples.empty());
    EXPECT_TRUE(samples == ReadFloats(dir / ("one" + ext), b));
    if (c.sameBytes) {
      EXPECT_TRUE(Slurp(dir / ("threaded" + ext)) == Slurp(dir / ("one" + ext)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, StageThreads,
    ::testing::Values(ThreadCase{"defaults", 2, "", "x.wav"}, ThreadCase{"rate", 2, "--rate 48000", "x.flac"},
                      ThreadCase{"to_mono", 2, "--channels 1 --format s24 --dither on", "x.wav"},
                      ThreadCase{"to_stereo", 1, "--channels 2", "x.wav"},
                      ThreadCase{"loudness", 2, "--loudness -16 --fade-in 0.5 --fade-out 1", "x.wav"},
                      ThreadCase{"engine_exact", 2, "--engine-exact", "x.wav"},
                      ThreadCase{"six_channels", 6, "--ceiling off --format f32", "x.wav", false},
                      ThreadCase{"vorbis", 2, "--rate 48000", "x.ogg", false}),
    [](const auto& param) { return std::string(param.param.what); });

// A write that fails halfway (here the file size limit, its signal
// ignored as a shell's trap does) ends the run with the output's name and
// the cause, leaves nothing behind and no thread waiting, on one thread
// and on several.
TEST(StageThreads, AWriteErrorEndsTheRunCleanly) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(44100 * 6, 2, 19u), wavS16));
  for (const char* jobs : {"--jobs 1", "--jobs 4"}) {
    SCOPED_TRACE(jobs);
    const Result r = Shell(dir, std::string("trap '' XFSZ; ulimit -f 256; timeout 60 '") + exe +
                                    "' enhance in.wav -o out.wav " + jobs);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("vorni: out.wav: write error"), std::string::npos) << r.err;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"in.wav"});
  }
}

// Runs the tool on dir's in.wav into out/out.wav (--jobs 4, --rate 96000,
// and extra, an option or none) and stops it with signalNumber halfway
// through: the tool is frozen (SIGSTOP) once it holds a file open in out/,
// so that the signal lands mid-run however fast the machine. Returns the
// wait status, or fails the test if the tool does not end.
int InterruptedRun(const TempDir& dir, int signalNumber, const char* extra) {
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return 0;
  }
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(99);
    execl(exe.c_str(), exe.c_str(), "enhance", "in.wav", "-o", "out/out.wav", "--jobs", "4", "--rate", "96000", extra,
          static_cast<char*>(nullptr));
    _exit(98);
  }
  bool started = false;
  for (int i = 0; i < 20000 && !started; ++i) {
    started = HoldsFileIn(pid, dir / "out");
    if (!started) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(pid, SIGSTOP);
  EXPECT_TRUE(started);
  kill(pid, signalNumber);
  kill(pid, SIGCONT);
  // A thread left waiting would keep the tool from ending: bounded.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the tool did not end after the signal";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

class StageThreadsInterrupted : public ::testing::TestWithParam<int> {};

// Stopped by a signal halfway through a file whose stages run on threads,
// the tool removes its unfinished output and exits 128 + the signal: the
// signal reaches the reading thread, and every other one is joined.
TEST_P(StageThreadsInterrupted, LeavesNoPartialFile) {
  const int signalNumber = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(44100 * 60, 2, 23u), wavS16));
  fs::create_directory(dir / "out");
  const int status = InterruptedRun(dir, signalNumber, nullptr);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 128 + signalNumber);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// The file an interrupted --overwrite would have replaced is still there,
// byte for byte, whatever the run did beside it while it worked.
TEST(StageThreadsInterruptedOverwrite, KeepsTheFileItWouldReplace) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(44100 * 60, 2, 23u), wavS16));
  fs::create_directory(dir / "out");
  WriteFile(dir / "out/out.wav", wavS16, 2, 44100, Encode(Signal(44100 * 30, 2, 5u), wavS16));
  const std::string before = Slurp(dir / "out/out.wav");
  const int status = InterruptedRun(dir, SIGINT, "--overwrite");
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"out.wav"});
  EXPECT_TRUE(Slurp(dir / "out/out.wav") == before);
}

INSTANTIATE_TEST_SUITE_P(Signals, StageThreadsInterrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

}  // namespace
