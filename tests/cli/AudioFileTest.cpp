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
  const Result r = Shell(dir, "ulimit -v 2000000 && timeout 120 '" + exe + "' enhance " + c.input + " -o out.wav");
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
