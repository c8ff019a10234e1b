// Opening inputs: which headers the tool takes, and how it says why not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void PutText(std::vector<std::uint8_t>& out, const char* text) { out.insert(out.end(), text, text + 4); }

// A 16-bit PCM WAV of silence with whatever rate and channel count its
// header is to declare.
std::vector<std::uint8_t> WavBytes(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) {
  const std::uint32_t blockAlign = 2 * channels, dataBytes = blockAlign * frames;
  std::vector<std::uint8_t> b;
  PutText(b, "RIFF");
  Put(b, 36 + dataBytes, 4, false);
  PutText(b, "WAVE");
  PutText(b, "fmt ");
  Put(b, 16, 4, false);
  Put(b, 1, 2, false);
  Put(b, channels, 2, false);
  Put(b, rate, 4, false);
  Put(b, static_cast<std::uint64_t>(rate) * blockAlign, 4, false);
  Put(b, blockAlign, 2, false);
  Put(b, 16, 2, false);
  PutText(b, "data");
  Put(b, dataBytes, 4, false);
  b.resize(b.size() + dataBytes);
  return b;
}

// The same as AIFF, whose rate is an 80-bit extended float: any whole rate
// up to 2^32 - 1 is exact in it.
std::vector<std::uint8_t> AiffBytes(std::uint64_t rate, std::uint32_t channels, std::uint32_t frames) {
  const std::uint32_t dataBytes = 2 * channels * frames;
  std::vector<std::uint8_t> b;
  PutText(b, "FORM");
  Put(b, 4 + 26 + 16 + dataBytes, 4, true);
  PutText(b, "AIFF");
  PutText(b, "COMM");
  Put(b, 18, 4, true);
  Put(b, channels, 2, true);
  Put(b, frames, 4, true);
  Put(b, 16, 2, true);
  int exponent = 63;
  while (!(rate >> exponent)) --exponent;
  Put(b, 16383 + static_cast<std::uint64_t>(exponent), 2, true);
  Put(b, rate << (63 - exponent), 8, true);
  PutText(b, "SSND");
  Put(b, 8 + dataBytes, 4, true);
  Put(b, 0, 8, true);
  b.resize(b.size() + dataBytes);
  return b;
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct HeaderCase {
  const char* what;
  std::vector<std::uint8_t> bytes;
  const char* input;  // as the tool is given it
  const char* says;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }

class ImplausibleHeaders : public ::testing::TestWithParam<HeaderCase> {};

// A small file whose header declares absurd rates or channel counts is
// refused at once, the way --raw refuses them, rather than sizing every
// buffer after it (under a memory limit, so that the old behaviour fails
// here instead of exhausting the machine).
TEST_P(ImplausibleHeaders, AreRefusedWithAMessage) {
  const HeaderCase& c = GetParam();
  TempDir dir;
  WriteBytes(dir / "in.bin", c.bytes);
  // The address and thread sanitizers reserve terabytes of address space
  // for themselves: no memory limit for a sanitised tool.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit;
#else
  const std::string limit = "ulimit -v 2000000 && ";
#endif
  const Result r = Shell(dir, limit + "timeout 120 '" + exe + "' enhance " + c.input + " -o out.wav");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ImplausibleHeaders,
    ::testing::Values(
        HeaderCase{"wav_rate_and_channels", WavBytes(2147483647u, 256, 10), "in.bin", "2147483647 Hz, more than the 1000000 Hz"},
        HeaderCase{"wav_channels", WavBytes(48000, 65, 10), "in.bin", "65 channels, more than the 64"},
        HeaderCase{"wav_rate", WavBytes(1000001, 2, 10), "in.bin", "1000001 Hz"},
        HeaderCase{"wav_stream", WavBytes(2147483647u, 256, 10), "- < in.bin", "(stdin): cannot read: its header declares"},
        HeaderCase{"aiff", AiffBytes(4000000000u, 255, 10), "in.bin", "cannot read: its header declares"}),
    [](const auto& param) { return std::string(param.param.what); });

// The bounds themselves are taken.
TEST(ImplausibleHeaders, TheLimitsThemselvesAreTaken) {
  TempDir dir;
  WriteBytes(dir / "in.wav", WavBytes(1000000, 64, 1000));
  const Result r = TimedVorni(dir, "enhance in.wav -q -o out.wav");
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// An input of silence whose samples take no disk: a header, then a hole.
void WriteSparseWav(const fs::path& path, std::uint32_t rate, std::uint32_t channels, std::uint64_t frames) {
  std::vector<std::uint8_t> header = WavBytes(rate, channels, 0);
  const std::uint64_t dataBytes = frames * 2 * channels;
  header[4] = header[40] = 0;
  for (int i = 0; i < 4; ++i) {
    header[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>((dataBytes + 36) >> (8 * i));
    header[static_cast<std::size_t>(40 + i)] = static_cast<std::uint8_t>(dataBytes >> (8 * i));
  }
  WriteBytes(path, header);
  fs::resize_file(path, header.size() + dataBytes);
}

// 64 channels of 64-bit samples for 175 s: more than a WAV's 32-bit sizes
// can count. Written as RF64, every frame there as ffprobe reads it.
constexpr std::uint64_t bigFrames = 8400000;

TEST(LongOutputs, BeyondFourGibibytesBecomeRf64) {
  TempDir dir;
  WriteSparseWav(dir / "in.wav", 48000, 64, bigFrames);
  const Result r = TimedVorni(dir, "enhance in.wav -o out.wav --format f64 --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(RF64: over 4 GiB)"), std::string::npos) << r.out;
  const Result probe = Shell(dir, "timeout 60 ffprobe -v error -show_entries format=format_name:stream=duration_ts,channels "
                                  "-of compact=p=0:nk=1 out.wav");
  EXPECT_EQ(probe.out, "64|8400000\nwav\n") << probe.err;
  SF_INFO info{};
  SNDFILE* file = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(bigFrames));
  sf_close(file);
}

// A stream of unknown length cannot be switched in advance: refused once
// it outgrows the sizes, with nothing left behind.
TEST(LongOutputs, AStreamThatOutgrowsWavIsRefused) {
  TempDir dir;
  WriteSparseWav(dir / "in.raw", 48000, 64, bigFrames);
  const Result r = TimedVorni(dir, "enhance --raw s16le:48000:64 - -q -o out.wav --format f64 < in.raw");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than 4 GiB of samples"), std::string::npos) << r.err;
  fs::remove(dir / "in.raw");
  EXPECT_TRUE(Listing(dir).empty());
}

}  // namespace

namespace {

struct LayoutKeptCase {
  const char* layout;  // ffmpeg's name, which ffprobe reads back from the mask
  const char* out;
};

void PrintTo(const LayoutKeptCase& c, std::ostream* os) { *os << c.layout << " -> " << c.out; }

class ChannelLayouts : public ::testing::TestWithParam<LayoutKeptCase> {};

// A WAV_FORMAT_EXTENSIBLE input's speaker mask comes out as it went in.
// The layouts differ from the ones a reader guesses for a plain WAV of that
// many channels, so a lost mask shows.
TEST_P(ChannelLayouts, AreKept) {
  const LayoutKeptCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(Shell(dir, std::string("timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=48000:d=1 "
                                   "-af aformat=channel_layouts='") + c.layout + "' in.wav").status, 0);
  const Result r = TimedVorni(dir, std::string("enhance in.wav -q -o ") + c.out);
  ASSERT_EQ(r.status, 0) << r.err;
  const Result probe = Shell(dir, std::string("timeout 60 ffprobe -v error -show_entries stream=channel_layout "
                                              "-of compact=p=0:nk=1 ") + c.out);
  EXPECT_EQ(probe.out, std::string(c.layout) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChannelLayouts,
                         ::testing::Values(LayoutKeptCase{"quad", "out.wav"}, LayoutKeptCase{"2.1", "out.wav"},
                                           LayoutKeptCase{"5.1(side)", "out.wav"}, LayoutKeptCase{"5.1", "out.wav"},
                                           LayoutKeptCase{"quad", "out.rf64"}),
                         [](const auto& param) {
                           std::string name = std::string(param.param.layout) + "_" + param.param.out;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The engine processes the front pair only: said once a run, not once a
// file, and not for stereo.
TEST(ChannelLayouts, OnlyTheFrontPairIsNotedOnce) {
  TempDir dir;
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=48000:d=1 "
                       "-af aformat=channel_layouts=5.1 a.wav && cp a.wav b.wav && "
                       "timeout 60 ffmpeg -nostdin -loglevel error -i a.wav -ac 2 s.wav").status, 0);
  const std::string note = "only the front pair (channels 1 and 2) is enhanced";
  const Result both = TimedVorni(dir, "enhance a.wav b.wav --output-dir out -j 2");
  ASSERT_EQ(both.status, 0) << both.err;
  const auto first = both.err.find(note);
  EXPECT_NE(first, std::string::npos) << both.err;
  EXPECT_EQ(both.err.find(note, first + 1), std::string::npos) << both.err;
  const Result stereo = TimedVorni(dir, "enhance s.wav -o s-out.wav");
  EXPECT_EQ(stereo.err.find(note), std::string::npos) << stereo.err;
}

}  // namespace
