// --rate and --bits: what ffprobe and ffmpeg's meter read of the output at
// its new rate, and bytes that no block size changes.
#include <gtest/gtest.h>

#include <string>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

struct RateCase {
  const char* what;
  int inRate;
  const char* args;
  const char* out;
  const char* probe;  // ffprobe: codec|sample_rate|duration_ts (the last for PCM only)
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.what; }

class Rates : public ::testing::TestWithParam<RateCase> {};

TEST_P(Rates, ComeOutAtTheRateAskedForUnderTheCeiling) {
  const RateCase& c = GetParam();
  TempDir dir;
  // Loud enough that the ceiling has work to do at the new rate.
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=d=3:c=pink:a=0.9:seed=3 -ac 2 -ar " +
                           std::to_string(c.inRate) + " -c:a pcm_s16le in.wav").status, 0);
  const Result r = TimedVorni(dir, std::string("enhance in.wav -q -o ") + c.out + " " + c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string entries = std::string(c.out).ends_with(".wav") ? "stream=codec_name,sample_rate,duration_ts"
                                                                   : "stream=codec_name,sample_rate";
  const Result probe = Shell(dir, "timeout 60 ffprobe -v error -show_entries " + entries + " -of compact=p=0:nk=1 " + c.out);
  EXPECT_EQ(probe.out, std::string(c.probe) + "\n") << probe.err;
  // The ceiling holds at the new rate on what is written (a lossy codec's
  // own overshoot is the encoder's, not the resampler's).
  if (std::string(c.out).ends_with(".wav")) {
    EXPECT_LE(FfmpegLoudness(dir, c.out).truePeakDbtp, -1.0 + 0.1) << "over the ceiling";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, Rates,
    ::testing::Values(RateCase{"up_to_48k", 44100, "--rate 48000", "out.wav", "pcm_s16le|48000|144000"},
                      RateCase{"down_to_8k", 48000, "--rate 8000", "out.wav", "pcm_s16le|8000|24000"},
                      RateCase{"bits", 44100, "--rate 96000 --bits 24", "out.wav", "pcm_s24le|96000|288000"},
                      RateCase{"to_opus", 44100, "--rate 48000", "out.opus", "opus|48000"},
                      RateCase{"192k_to_mp3", 192000, "--rate 44100", "out.mp3", "mp3|44100"}),
    [](const auto& param) { return std::string(param.param.what); });

// A tone keeps its pitch: zero crossings of a 1 kHz sine at the new rate.
TEST(Resampling, KeepsThePitchAndNoBlockSizeChangesAByte) {
  TempDir dir;
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=1000:r=44100:d=2 -ac 2 in.wav").status, 0);
  ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q -o out.wav --rate 48000 --format f32 --preset flat").status, 0);
  SF_INFO info{};
  const std::vector<float> x = ReadFloats(dir / "out.wav", info);
  ASSERT_EQ(info.samplerate, 48000);
  std::size_t crossings = 0;
  for (std::size_t i = 48000; i < 96000; ++i) {  // the second second
    if ((x[2 * (i - 1)] < 0.0f) != (x[2 * i] < 0.0f)) ++crossings;
  }
  EXPECT_NEAR(static_cast<double>(crossings) / 2.0, 1000.0, 1.0);
  ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q -o a.wav --rate 48000").status, 0);
  ASSERT_EQ(TimedVorni(dir, "enhance in.wav -q -o b.wav --rate 48000 --block-size 333 -j 3").status, 0);
  EXPECT_TRUE(Slurp(dir / "a.wav") == Slurp(dir / "b.wav"));
}

}  // namespace
