// Where outputs land: through links, over files whose mode and owner they
// keep, under names as long as the file system takes, into a seekable
// standard output, and reports into a file of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

sf_count_t FramesIn(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return -1;
  sf_close(file);
  return info.frames;
}

// The largest magnitude of each channel, read from the PEAK chunk of a WAV
// or AIFF file by walking its chunks; empty when it has none.
std::vector<float> PeakChunk(const fs::path& path) {
  const std::string bytes = Slurp(path);
  const bool aiff = bytes.compare(0, 4, "FORM") == 0;
  auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto b = static_cast<std::uint8_t>(bytes[at + (aiff ? i : 3 - i)]);
      v = v << 8 | b;
    }
    return v;
  };
  std::vector<float> peaks;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = word(at + 4);
    if (bytes.compare(at, 4, "PEAK") == 0) {
      for (std::size_t p = at + 16; p + 8 <= at + 8 + size; p += 8) {
        const std::uint32_t bits = word(p);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        peaks.push_back(value);
      }
    }
    at += 8 + size + (size & 1u);
  }
  return peaks;
}

// A float output's PEAK chunk states the peaks of what was written, as
// readers that scale by it expect (it once said 0 for every channel).
TEST(Outputs, FloatPeakChunkHoldsThePeaks) {
  for (const char* output : {"out.wav", "out.aiff"}) {
    for (const char* format : {"f32", "f64"}) {
      SCOPED_TRACE(std::string(output) + " " + format);
      TempDir dir;
      WriteSmallInput(dir);
      const Result r = TimedVorni(dir, std::string("enhance in.wav -q --format ") + format + " -o " + output);
      ASSERT_EQ(r.status, 0) << r.err;
      SF_INFO info{};
      const std::vector<float> samples = ReadFloats(dir / output, info);
      ASSERT_EQ(info.channels, 2);
      std::vector<float> expected(2, 0.0f);
      for (std::size_t i = 0; i < samples.size(); ++i)
        expected[i % 2] = std::max(expected[i % 2], std::fabs(samples[i]));
      ASSERT_GT(expected[0], 0.01f);
      const std::vector<float> stated = PeakChunk(dir / output);
      if (stated.empty()) continue;  // no chunk is fine; a wrong one is not
      ASSERT_EQ(stated.size(), 2u);
      for (std::size_t c = 0; c < 2; ++c) EXPECT_NEAR(stated[c], expected[c], 1e-6f * expected[c]) << "channel " << c;
    }
  }
}

// --overwrite on a link writes the file it points at and keeps the link,
// leaving nothing else in either directory.
TEST(Outputs, WriteThroughALink) {
  TempDir dir;
  WriteSmallInput(dir);
  fs::create_directory(dir / "real");
  ASSERT_EQ(Shell(dir, "printf old > real/target.wav && ln -s real/target.wav link.wav").status, 0);
  const Result r = TimedVorni(dir, "enhance in.wav -q -o link.wav --overwrite");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_EQ(FramesIn(dir / "real/target.wav"), 3000);
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.wav", "link.wav", "real"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator{}), 1);
}

// A file replaced keeps its mode and (the tool running as root) its owner.
TEST(Outputs, ReplacedFileKeepsModeAndOwner) {
  TempDir dir;
  WriteSmallInput(dir);
  ASSERT_EQ(Shell(dir, "printf old > out.wav && chmod 0600 out.wav").status, 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "out.wav").c_str(), 12345, 23456), 0);
  }
  const Result r = TimedVorni(dir, "enhance in.wav -q -o out.wav --overwrite");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat status {};
  ASSERT_EQ(::stat((dir / "out.wav").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(status.st_uid, 12345u);
    EXPECT_EQ(status.st_gid, 23456u);
  }
  EXPECT_EQ(FramesIn(dir / "out.wav"), 3000);
}

class LongNames : public ::testing::TestWithParam<std::size_t> {};

// Any name the file system takes can be an output, new or replaced.
TEST_P(LongNames, CanBeOutputs) {
  TempDir dir;
  WriteSmallInput(dir);
  const std::string name = std::string(GetParam() - 4, 'n') + ".wav";
  for (const char* overwrite : {"", " --overwrite"}) {
    SCOPED_TRACE(overwrite);
    const Result r = TimedVorni(dir, "enhance in.wav -q -o " + name + overwrite);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FramesIn(dir / name), 3000);
  }
  EXPECT_EQ(Listing(dir).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNames, ::testing::Values(200, 242, 250, 255));

// Standard output redirected to a file gets the sizes a file would, even
// from a stream of unknown length.
TEST(Outputs, SeekableStandardOutputGetsItsSizes) {
  TempDir dir;
  WriteSmallInput(dir);
  // A stream's header as a writer that cannot seek leaves it: no sizes.
  std::string stream = Slurp(dir / "in.wav");
  ASSERT_EQ(stream.substr(36, 4), "data");
  for (const std::size_t at : {std::size_t{4}, std::size_t{40}}) stream.replace(at, 4, "\xFF\xFF\xFF\xFF");
  std::ofstream(dir / "stream.wav", std::ios::binary) << stream;
  const Result r = Shell(dir, "cat stream.wav | timeout 60 '" + exe + "' enhance - -q -o - > out.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = Slurp(dir / "out.wav");
  ASSERT_EQ(bytes.size(), 44u + 12000u);
  auto le32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(le32(4), 36u + 12000u);
  EXPECT_EQ(le32(40), 12000u);
  const Result probe = Shell(dir, "timeout 60 ffprobe -v error -show_entries stream=duration_ts -of compact=p=0:nk=1 out.wav");
  EXPECT_EQ(probe.out, "3000\n") << probe.err;
}

// --json FILE writes the reports there (never an input taken for one),
// with the text report still on standard output.
TEST(Outputs, JsonReportsIntoAFile) {
  TempDir dir;
  MakeBatch(dir);
  const Result r = TimedVorni(dir, "enhance a.wav --json report.json b.wav --output-dir out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a.wav -> out/a.wav"), std::string::npos) << r.out;
  std::stringstream lines(Slurp(dir / "report.json"));
  std::string line;
  std::vector<std::string> inputs;
  while (std::getline(lines, line)) inputs.push_back(nlohmann::json::parse(line)["input"]);
  EXPECT_EQ(inputs, (std::vector<std::string>{"a.wav", "b.wav"}));
  EXPECT_FALSE(fs::exists(dir / "out/report.json"));
  // An existing report file is replaced only with --overwrite.
  const Result again = TimedVorni(dir, "enhance a.wav --json=report.json -o a2.wav -q");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("report.json: exists"), std::string::npos) << again.err;
}

// compare --output-dir puts both takes there, not beside the input.
TEST(Outputs, CompareWritesIntoAnOutputDirectory) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(44100, 2, 4u), wavS16));
  const Result r = TimedVorni(dir, "compare in.wav -q --output-dir takes");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FramesIn(dir / "takes/in.original.wav"), 44100);
  EXPECT_EQ(FramesIn(dir / "takes/in.enhanced.wav"), 44100);
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.wav", "takes"}));
}

}  // namespace
