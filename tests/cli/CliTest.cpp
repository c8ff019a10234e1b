// Drives the built vorni executable on small generated files and checks its
// output against the engine run directly on the same samples; and reads the
// equaliser options through the tool's Settings, case by case.
#include <ebur128.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vorni/vorni.h>

#include "CliSupport.h"
#include "Pcm.h"
#include "Settings.h"

namespace fs = std::filesystem;
using namespace vorni::clitest;

namespace {

struct LayoutCase {
  Layout layout;
  const char* extension;
  int channels;
  int rate;
};

// gtest would otherwise print the case as its raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.layout.name << " ." << c.extension << ", " << c.channels << " channels, " << c.rate << " Hz";
}

class EnhanceLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EnhanceLayout, MatchesDirectProcessingAndKeepsTheFormat) {
  const LayoutCase& c = GetParam();
  TempDir dir;
  const std::size_t frames = 10007;  // not a multiple of any block size used
  const Encoded e = Encode(Signal(frames, c.channels, 7u), c.layout);
  const std::string in = std::string("in.") + c.extension;
  const std::string out = std::string("out.") + c.extension;
  WriteFile(dir / in, c.layout, c.channels, c.rate, e);
  const Result r = Vorni(dir, "enhance " + in + " -o " + out + " --quiet --engine-exact");
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO inInfo{}, outInfo{};
  ReadFile(dir / in, c.layout, inInfo);
  const auto got = ReadFile(dir / out, c.layout, outInfo);
  EXPECT_EQ(outInfo.format, inInfo.format);
  EXPECT_EQ(outInfo.samplerate, c.rate);
  EXPECT_EQ(outInfo.channels, c.channels);
  EXPECT_EQ(outInfo.frames, static_cast<sf_count_t>(frames));
  const auto want = Direct(e.engineBytes, c.layout, c.channels, c.rate);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "output differs from the library's own processing";
  EXPECT_NE(got, e.engineBytes) << "nothing was enhanced";
  if (c.channels > 2) {
    // Channels beyond the stereo pair come through bit for bit.
    const std::size_t b = Bytes(c.layout), ch = static_cast<std::size_t>(c.channels);
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(std::memcmp(&got[(i * ch + 2) * b], &e.engineBytes[(i * ch + 2) * b], (ch - 2) * b), 0) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EnhanceLayout,
    ::testing::Values(
        LayoutCase{{"wav-u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, false, 8}, "wav", 2, 44100},
        LayoutCase{wavS16, "wav", 2, 44100},
        LayoutCase{{"wav-s24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, 24}, "wav", 2, 48000},
        LayoutCase{{"wav-s32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, false, 32}, "wav", 2, 44100},
        LayoutCase{{"wav-f32", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true, 32}, "wav", 2, 96000},
        LayoutCase{{"wav-f64", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, true, 64}, "wav", 2, 44100},
        LayoutCase{wavS16, "wav", 1, 22050},
        LayoutCase{{"wav-s24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, 24}, "wav", 4, 44100},
        LayoutCase{{"aiff-s8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, false, 8}, "aiff", 2, 44100},
        LayoutCase{{"aiff-s16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, false, 16}, "aiff", 2, 44100},
        LayoutCase{{"aiff-s24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, false, 24}, "aiff", 1, 44100},
        LayoutCase{{"aiff-f32", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true, 32}, "aiff", 2, 44100},
        LayoutCase{{"flac-s16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, 16}, "flac", 2, 44100},
        LayoutCase{{"flac-s24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false, 24}, "flac", 4, 48000}),
    [](const auto& param) {
      std::string name = std::string(param.param.layout.name) + "_" + std::to_string(param.param.channels) + "ch";
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });


// The engine delays what it processes by its look-ahead; the tool takes
// that delay back out, so that every channel lines up with the input and
// nothing at the end is lost. --engine-exact keeps the engine's delay.
TEST(Enhance, OutputLinesUpWithTheInputOnEveryChannel) {
  TempDir dir;
  const std::size_t latency = [] {
    VORNI_Handle h = VORNI_Init(nullptr);
    const std::size_t frames = VORNI_LatencyFrames(h);
    VORNI_Destroy(h);
    return frames;
  }();
  ASSERT_GT(latency, 0u);
  // An impulse on every channel of a 6-channel file.
  const std::size_t frames = 3000, at = 1000, ch = 6;
  std::vector<float> impulse(frames * ch, 0.0f);
  for (std::size_t c = 0; c < ch; ++c) impulse[at * ch + c] = 0.25f;
  WriteFloats(dir / "impulse.wav", static_cast<int>(ch), 44100, impulse);
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "--engine-exact" : "default");
    const std::string out = exact ? "exact.wav" : "aligned.wav";
    const Result r = Vorni(dir, "enhance impulse.wav -q -o " + out + (exact ? " --engine-exact" : ""));
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    const auto got = ReadFloats(dir / out, info);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
    EXPECT_EQ(FirstSound(got, ch, 0), at + (exact ? latency : 0));
    EXPECT_EQ(FirstSound(got, ch, 1), at + (exact ? latency : 0));
    for (std::size_t c = 2; c < ch; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(FirstSound(got, ch, c), at);
      for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(got[i * ch + c], impulse[i * ch + c]) << "frame " << i;
    }
  }
  // Files no longer than the delay: a 10 ms tone and a single sample still
  // come out, at about their own level.
  const struct {
    const char* what;
    int rate;
    std::size_t frames;
  } shorts[] = {{"10 ms at 8 kHz", 8000, 80}, {"10 ms at 44.1 kHz", 44100, 441}, {"one frame", 44100, 1}};
  for (const auto& c : shorts) {
    SCOPED_TRACE(c.what);
    std::vector<float> tone(2 * c.frames);
    for (std::size_t i = 0; i < c.frames; ++i) {
      const float v = c.frames == 1 ? 0.25f : static_cast<float>(0.25 * std::sin(2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / c.rate));
      tone[2 * i] = tone[2 * i + 1] = v;
    }
    WriteFloats(dir / "short.wav", 2, c.rate, tone);
    const Result r = Vorni(dir, "enhance short.wav -q --overwrite -o short-out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    const auto got = ReadFloats(dir / "short-out.wav", info);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(c.frames));
    const double ratioDb = 10.0 * std::log10(Energy(got) / Energy(tone));
    EXPECT_GT(ratioDb, -10.0) << "the tone is lost";
    EXPECT_LT(ratioDb, 10.0);
  }
}

// The output's true peak in dBTP as libebur128 measures it (4x oversampled
// below 96 kHz), from the file as written.
double TruePeakDbtp(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    ADD_FAILURE() << "cannot open " << path;
    return 0.0;
  }
  std::vector<float> x(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  ebur128_state* st = ebur128_init(static_cast<unsigned>(info.channels), static_cast<unsigned long>(info.samplerate), EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(st, x.data(), static_cast<std::size_t>(info.frames));
  double peak = 0.0;
  for (int c = 0; c < info.channels; ++c) {
    double p = 0.0;
    ebur128_true_peak(st, static_cast<unsigned>(c), &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&st);
  return 20.0 * std::log10(peak);
}

// Samples at the lowest or highest 16-bit code.
std::size_t FullScaleS16(const fs::path& path) {
  SF_INFO info{};
  const auto bytes = ReadFile(path, wavS16, info);
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const int v = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (v == 32767 || v == -32768) ++n;
  }
  return n;
}

struct CeilingCase {
  const char* what;
  const char* args;
  int rate;
  double ceilingDbtp;
};

void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.what; }

class TruePeakCeiling : public ::testing::TestWithParam<CeilingCase> {};

// The engine's make-up gains push ordinary music several dB over full
// scale; the ceiling after it keeps the true peak at or under the limit,
// and nothing clips.
TEST_P(TruePeakCeiling, KeepsTheTruePeakUnderTheCeilingAndNothingClips) {
  const CeilingCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, c.rate, Encode(Signal(static_cast<std::size_t>(c.rate) * 2, 2, 21u), wavS16));
  // Without the ceiling the output clips: the case is a real test.
  const Result off = Vorni(dir, std::string("enhance in.wav -o off.wav --json --ceiling off ") + c.args);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_GT(TruePeakDbtp(dir / "off.wav"), c.ceilingDbtp + 1.0);
  const auto offReport = nlohmann::json::parse(off.out);
  EXPECT_EQ(offReport["clippedSamples"].get<std::size_t>(), FullScaleS16(dir / "off.wav"));
  EXPECT_GT(offReport["clippedSamples"].get<std::size_t>(), 0u);
  EXPECT_NE(off.err.find("vorni: warning: " + std::to_string(offReport["clippedSamples"].get<std::size_t>()) +
                         " samples clipped in off.wav"),
            std::string::npos)
      << off.err;

  char ceiling[32];
  std::snprintf(ceiling, sizeof ceiling, "%g", c.ceilingDbtp);
  const Result on = Vorni(dir, std::string("enhance in.wav -o on.wav --json --ceiling ") + ceiling + " " + c.args);
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.err, "");
  const double peak = TruePeakDbtp(dir / "on.wav");
  EXPECT_LE(peak, c.ceilingDbtp);
  EXPECT_GT(peak, c.ceilingDbtp - 1.0) << "limited far harder than it needs";
  const auto report = nlohmann::json::parse(on.out);
  EXPECT_EQ(report["clippedSamples"], 0);
  EXPECT_EQ(FullScaleS16(dir / "on.wav"), 0u);
  EXPECT_LE(report["after"]["truePeakDbtp"].get<double>(), c.ceilingDbtp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TruePeakCeiling,
    ::testing::Values(CeilingCase{"defaults", "", 44100, -1.0}, CeilingCase{"bass_preset", "--preset bass", 44100, -1.0},
                      CeilingCase{"loud_preset", "--preset loud", 48000, -1.0},
                      CeilingCase{"all_controls_up", "--bass-boost 1 --sparkle 1 --width 1 --limiter 1", 44100, -0.1},
                      CeilingCase{"low_ceiling", "--preset loud", 44100, -6.0},
                      CeilingCase{"at_8k", "", 8000, -1.0}, CeilingCase{"at_96k", "--sparkle 1", 96000, -1.0}),
    [](const auto& param) { return std::string(param.param.what); });

// The report's peaks are read by the tool's own reader, at four times the
// rate; libebur128's true peak is the independent figure it must agree
// with below 96 kHz, where libebur128 reads four times the rate too. Above,
// libebur128 reads twice the rate (below 192 kHz) or the samples alone and
// misses crests between them: there the report reads no lower, and a
// sine's crest as it is (its onset from silence rings a little above).
struct MeterPeakCase {
  const char* what;
  enum { sine, square, noise, silence } kind;
  double cyclesPerSample;  // sine and square
  double phase;            // radians, where the first sample falls
  int channels;
  int rate;
};

class MeterPeaks : public ::testing::TestWithParam<MeterPeakCase> {};

TEST_P(MeterPeaks, AgreeWithLibebur128) {
  const MeterPeakCase& c = GetParam();
  const double pi = 3.141592653589793;
  const std::size_t frames = static_cast<std::size_t>(c.rate) / 2;
  const auto channels = static_cast<std::size_t>(c.channels);
  std::vector<double> x(frames * channels, 0.0);
  std::uint32_t state = 99u;
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      // A second channel louder and shifted, so that the louder one must
      // be the one reported.
      const double angle = 2.0 * pi * c.cyclesPerSample * static_cast<double>(i) + c.phase + 0.7 * static_cast<double>(ch);
      const double level = ch == 0 ? 0.8 : 1.0;
      double v = 0.0;
      switch (c.kind) {
        case MeterPeakCase::sine: v = level * std::sin(angle); break;
        case MeterPeakCase::square: v = 0.5 * level * (std::sin(angle) >= 0.0 ? 1.0 : -1.0); break;
        case MeterPeakCase::noise:
          state = state * 1664525u + 1013904223u;
          v = 0.9 * level * (static_cast<double>(state >> 8) / 8388608.0 - 1.0);
          break;
        case MeterPeakCase::silence: break;
      }
      x[i * channels + ch] = v;
    }
  }
  TempDir dir;
  WriteFile(dir / "in.wav", wavF32, c.channels, c.rate, Encode(x, wavF32));
  const Result r = TimedVorni(dir, "enhance in.wav -o out.wav --json --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto before = nlohmann::json::parse(r.out)["before"];
  const double want = TruePeakDbtp(dir / "in.wav");
  double samplePeak = 0.0;
  for (double v : x) samplePeak = std::max(samplePeak, std::fabs(static_cast<double>(static_cast<float>(v))));
  if (c.kind == MeterPeakCase::silence) {
    EXPECT_TRUE(before["truePeakDbtp"].is_null()) << before;
    EXPECT_TRUE(before["samplePeakDbfs"].is_null()) << before;
    EXPECT_EQ(want, -HUGE_VAL);
    return;
  }
  if (c.rate < 96000) {
    EXPECT_NEAR(before["truePeakDbtp"].get<double>(), want, 0.1);
  } else {
    EXPECT_GE(before["truePeakDbtp"].get<double>(), want - 0.01);
    if (c.kind == MeterPeakCase::sine) {
      const double crest = c.channels == 1 ? 20.0 * std::log10(0.8) : 0.0;
      EXPECT_GE(before["truePeakDbtp"].get<double>(), crest - 0.1);
      EXPECT_LE(before["truePeakDbtp"].get<double>(), crest + 0.2);
    }
  }
  EXPECT_NEAR(before["samplePeakDbfs"].get<double>(), 20.0 * std::log10(samplePeak), 1e-9);
  EXPECT_GE(before["truePeakDbtp"].get<double>(), before["samplePeakDbfs"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, MeterPeaks,
    ::testing::Values(
        // Full-scale sines at and near a quarter of the rate, their peaks
        // between the samples by as much as the phase puts them.
        MeterPeakCase{"quarter_rate_eighth_turn_44k", MeterPeakCase::sine, 0.25, 3.141592653589793 / 8, 2, 44100},
        MeterPeakCase{"quarter_rate_quarter_turn_48k_mono", MeterPeakCase::sine, 0.25, 3.141592653589793 / 4, 1, 48000},
        MeterPeakCase{"near_quarter_rate_44k", MeterPeakCase::sine, 0.23, 0.3, 2, 44100},
        MeterPeakCase{"near_quarter_rate_48k_mono", MeterPeakCase::sine, 0.26, 1.1, 1, 48000},
        MeterPeakCase{"quarter_rate_eighth_turn_96k", MeterPeakCase::sine, 0.25, 3.141592653589793 / 8, 2, 96000},
        MeterPeakCase{"near_quarter_rate_96k_mono", MeterPeakCase::sine, 0.24, 0.5, 1, 96000},
        MeterPeakCase{"quarter_rate_192k", MeterPeakCase::sine, 0.25, 3.141592653589793 / 8, 2, 192000},
        MeterPeakCase{"low_sine_44k", MeterPeakCase::sine, 997.0 / 44100.0, 0.2, 2, 44100},
        MeterPeakCase{"square_44k", MeterPeakCase::square, 1000.0 / 44100.0, 0.1, 2, 44100},
        MeterPeakCase{"square_96k_mono", MeterPeakCase::square, 3000.0 / 96000.0, 0.1, 1, 96000},
        MeterPeakCase{"noise_44k", MeterPeakCase::noise, 0.0, 0.0, 2, 44100},
        MeterPeakCase{"noise_48k_mono", MeterPeakCase::noise, 0.0, 0.0, 1, 48000},
        MeterPeakCase{"noise_96k", MeterPeakCase::noise, 0.0, 0.0, 2, 96000},
        MeterPeakCase{"silence_44k", MeterPeakCase::silence, 0.0, 0.0, 2, 44100},
        MeterPeakCase{"silence_96k_mono", MeterPeakCase::silence, 0.0, 0.0, 1, 96000}),
    [](const auto& param) { return std::string(param.param.what); });

// Where no gain reduction is needed, the ceiling changes nothing: a quiet
// passage long before a loud one comes out bit for bit as without it.
TEST(Enhance, CeilingLeavesWhatNeedsNoReductionUntouched) {
  TempDir dir;
  std::vector<double> x = Signal(44100, 2, 5u);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] *= i < x.size() / 2 ? 0.05 : 1.0;
  WriteFile(dir / "in.wav", wavF32, 2, 44100, Encode(x, wavF32));
  ASSERT_EQ(Vorni(dir, "enhance in.wav -q -o on.wav").status, 0);
  ASSERT_EQ(Vorni(dir, "enhance in.wav -q -o off.wav --ceiling off").status, 0);
  SF_INFO info{};
  const auto on = ReadFloats(dir / "on.wav", info);
  const auto off = ReadFloats(dir / "off.wav", info);
  ASSERT_EQ(on.size(), off.size());
  // The quiet half, less the ceiling's look-ahead (well under 10 ms).
  const std::size_t quiet = (22050 - 441) * 2;
  EXPECT_TRUE(std::equal(on.begin(), on.begin() + static_cast<std::ptrdiff_t>(quiet), off.begin()));
  EXPECT_FALSE(on == off) << "the loud half was not limited";
}

// Amplitude of the component at exactly `hz` (a whole number of cycles in
// the signal), by one bin of a discrete Fourier transform.
double Amplitude(const std::vector<double>& x, double hz, int rate) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double phase = 2.0 * 3.141592653589793 * hz * static_cast<double>(i) / rate;
    re += x[i] * std::cos(phase);
    im -= x[i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

// Narrowing to 16 bits happens after the engine, with TPDF dither: a sine
// near the bottom of the 16-bit range keeps no offset and no harmonics,
// where truncation gives it half a bit of offset and a strong third.
TEST(Enhance, NarrowsAfterTheEngineWithDither) {
  TempDir dir;
  const int rate = 44100;
  const Layout s24{"wav-s24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, 24};
  std::vector<double> x(2 * static_cast<std::size_t>(rate));
  const double amplitude = std::pow(10.0, -70.0 / 20.0);
  for (std::size_t i = 0; i < x.size() / 2; ++i) {
    x[2 * i] = x[2 * i + 1] = amplitude * std::sin(2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / rate);
  }
  WriteFile(dir / "in.wav", s24, 2, rate, Encode(x, s24));
  // The flat preset leaves only the (flat) equaliser: the sine passes as it is.
  for (const char* extra : {"", " --block-size 777"}) {
    const Result r = Vorni(dir, std::string("enhance in.wav -q --preset flat --format s16 --overwrite -o out.wav") + extra);
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    const auto bytes = ReadFile(dir / "out.wav", wavS16, info);
    std::vector<double> left;
    for (std::size_t i = 0; i < bytes.size(); i += 4) left.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    double mean = 0.0;
    for (double v : left) mean += v;
    mean /= static_cast<double>(left.size());
    const double fundamental = Amplitude(left, 1000.0, rate);
    EXPECT_NEAR(fundamental, amplitude * 32768.0, 0.05 * amplitude * 32768.0);
    EXPECT_LT(std::fabs(mean), 0.05) << "offset in LSB";
    EXPECT_LT(20.0 * std::log10(Amplitude(left, 3000.0, rate) / fundamental), -50.0) << "third harmonic";
    EXPECT_LT(20.0 * std::log10(Amplitude(left, 5000.0, rate) / fundamental), -50.0) << "fifth harmonic";
    // Seeded: the same file every time, however it is split into blocks.
    const std::string first = Slurp(dir / "out.wav");
    ASSERT_EQ(Vorni(dir, "enhance in.wav -q --preset flat --format s16 --overwrite -o again.wav").status, 0);
    EXPECT_TRUE(Slurp(dir / "again.wav") == first);
  }
}

TEST(Enhance, BlockSizeAndJobsDoNotChangeAByte) {
  TempDir dir;
  MakeBatch(dir);
  ASSERT_EQ(Vorni(dir, "enhance a.wav b.wav c.wav --output-dir one --jobs 1 --quiet").status, 0);
  const struct {
    const char* args;
  } variants[] = {{"--jobs 3 --block-size 1"}, {"--jobs 2 --block-size 333"}, {"--jobs 3 --block-size 65536"}};
  int n = 0;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.args);
    const std::string outDir = "v" + std::to_string(n++);
    const Result r = Vorni(dir, std::string("enhance a.wav b.wav c.wav --quiet --output-dir ") + outDir + " " + v.args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
      EXPECT_EQ(Slurp(dir / outDir / name), Slurp(dir / "one" / name)) << name;
    }
  }
  EXPECT_NE(Slurp(dir / "one" / "a.wav"), Slurp(dir / "a.wav"));
}

TEST(Enhance, ControlsAndEqualiserReachTheEngine) {
  TempDir dir;
  const Encoded e = Encode(Signal(9000, 2, 3u), wavS16);
  WriteFile(dir / "in.wav", wavS16, 2, 44100, e);
  const Result r = Vorni(dir,
                         "enhance in.wav -o out.wav -q --engine-exact --bass-boost 0.9 --sparkle 0 --width 1 --room 0.1 --limiter 0.6 "
                         "--eq 1,2,3,4,5,-1,-2,-3,-4,-5 --eq-band 8000=6 --eq-band 1k=2.5");
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info{};
  const auto got = ReadFile(dir / "out.wav", wavS16, info);
  const auto want = Direct(e.engineBytes, wavS16, 2, 44100, [](VORNI_Handle h) {
    VORNI_SetBassBoost(h, 0.9f);
    VORNI_SetSparkle(h, 0.0f);
    VORNI_SetWidth(h, 1.0f);
    VORNI_SetRoom(h, 0.1f);
    VORNI_SetLimiter(h, 0.6f);
    const float gains[10] = {1, 2, 3, 4, 5, 2.5f, -2, -3, 6, -5};
    for (std::uint32_t b = 0; b < 10; ++b) VORNI_SetEQGain(h, b, gains[b]);
  });
  EXPECT_TRUE(got == want);
}

TEST(Enhance, FormatOptionAndExtensionChangeTheOutput) {
  TempDir dir;
  const Encoded e = Encode(Signal(5000, 2, 5u), wavS16);
  WriteFile(dir / "in.wav", wavS16, 2, 44100, e);
  ASSERT_EQ(Vorni(dir, "enhance in.wav -o out24.wav --format s24 -q --engine-exact").status, 0);
  ASSERT_EQ(Vorni(dir, "enhance in.wav -o out.flac -q --engine-exact").status, 0);
  SF_INFO info{};
  const Layout s24{"wav-s24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, 24};
  const auto got24 = ReadFile(dir / "out24.wav", s24, info);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  // 16-bit input widened exactly, then processed as 24-bit.
  std::vector<std::uint8_t> widened;
  for (std::size_t i = 0; i < e.engineBytes.size(); i += 2) {
    widened.insert(widened.end(), {0, e.engineBytes[i], e.engineBytes[i + 1]});
  }
  EXPECT_TRUE(got24 == Direct(widened, s24, 2, 44100));
  const auto gotFlac = ReadFile(dir / "out.flac", wavS16, info);
  EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  EXPECT_TRUE(gotFlac == Direct(e.engineBytes, wavS16, 2, 44100));
}

TEST(Enhance, StreamsThroughPipes) {
  TempDir dir;
  const Encoded e = Encode(Signal(12345, 2, 9u), wavS16);
  WriteFile(dir / "in.wav", wavS16, 2, 44100, e);
  const auto want = Direct(e.engineBytes, wavS16, 2, 44100);
  {
    std::ofstream raw(dir / "in.pcm", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(e.engineBytes.data()), static_cast<std::streamsize>(e.engineBytes.size()));
  }
  // Raw PCM in and out: the bytes are the engine's own.
  Result r = Shell(dir, "cat in.pcm | '" + exe + "' enhance --raw s16le:44100:2 - -o - -q --engine-exact > out.pcm");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string raw = Slurp(dir / "out.pcm");
  EXPECT_TRUE(std::vector<std::uint8_t>(raw.begin(), raw.end()) == want);
  // WAV through a pipe both ways, once from our own file and once from a
  // writer that cannot go back to fill in the length.
  r = Shell(dir, "cat in.wav | '" + exe + "' enhance - -o - -q --engine-exact > piped.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Shell(dir, "ffmpeg -nostdin -loglevel error -i in.wav -f wav - | '" + exe + "' enhance - -o - -q --engine-exact | cat > ff.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"piped.wav", "ff.wav"}) {
    SCOPED_TRACE(name);
    SF_INFO info{};
    const auto got = ReadFile(dir / name, wavS16, info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_TRUE(got == want);
  }
}

// The largest resident size, in KiB, of any process that commandLine starts
// (measured in a child of its own, so that earlier tests do not count).
long PeakResidentKiB(const TempDir& dir, const std::string& commandLine) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const int status = std::system(("cd '" + dir.path.string() + "' && " + commandLine).c_str());
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const long peak = status == 0 ? usage.ru_maxrss : -1;
    (void)!write(pipeFds[1], &peak, sizeof peak);
    _exit(0);
  }
  close(pipeFds[1]);
  long peak = -1;
  if (read(pipeFds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) peak = -1;
  close(pipeFds[0]);
  waitpid(pid, nullptr, 0);
  return peak;
}

// A FLAC on a pipe cannot be decoded as it arrives (the decoder seeks): the
// tool keeps it on disk, not in memory, so a stream a hundred times longer
// costs no more memory than a short one.
TEST(Enhance, NonWavStandardInputKeepsMemoryFlat) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow state grows with the memory each thread
  // touches: the peak it leaves is its own, not the tool's.
  GTEST_SKIP() << "resident memory under the thread sanitizer is the sanitizer's";
#endif
  TempDir dir;
  const Layout flac{"flac-s16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, 16};
  WriteFile(dir / "short.flac", flac, 2, 44100, Encode(Signal(44100, 2, 3u), flac));
  WriteFile(dir / "long.flac", flac, 2, 44100, Encode(Signal(100 * 44100, 2, 4u), flac));
  const auto bytes = static_cast<long>(fs::file_size(dir / "long.flac") / 1024);
  ASSERT_GT(bytes, 8 * 1024);  // the long stream is well above the margin below
  const std::string tool = "timeout 120 '" + exe + "' enhance - -q --overwrite -o ";
  const long shortPeak = PeakResidentKiB(dir, "cat short.flac | " + tool + "short-out.flac");
  const long longPeak = PeakResidentKiB(dir, "cat long.flac | " + tool + "long-out.flac");
  ASSERT_GT(shortPeak, 0);
  ASSERT_GT(longPeak, 0);
  EXPECT_LT(longPeak - shortPeak, 4 * 1024) << "the " << bytes << " KiB stream raised the peak from "
                                           << shortPeak << " to " << longPeak << " KiB";
  SF_INFO info{};
  (void)ReadFile(dir / "long-out.flac", flac, info);
  EXPECT_EQ(info.frames, 100 * 44100);
}

// With the audio on stdout, the JSON report goes to stderr and the stream
// stays a WAV that a decoder reads to the last sample.
TEST(Enhance, JsonReportStaysOutOfAudioOnStdout) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(12345, 2, 8u), wavS16));
  ASSERT_EQ(Vorni(dir, "enhance in.wav -q -o file.wav").status, 0);
  const Result r = Shell(dir, "timeout 60 '" + exe + "' enhance in.wav -o - --json 2> report.json | "
                              "timeout 60 ffmpeg -nostdin -loglevel error -f wav -i - -f s16le -y decoded.pcm");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::json::parse(Slurp(dir / "report.json"));
  EXPECT_EQ(report["frames"], 12345);
  SF_INFO info{};
  const auto want = ReadFile(dir / "file.wav", wavS16, info);
  const std::string decoded = Slurp(dir / "decoded.pcm");
  EXPECT_TRUE(std::vector<std::uint8_t>(decoded.begin(), decoded.end()) == want) << decoded.size() << " bytes decoded";
}

// A lossy encoder adds peaks of its own: what a listener gets from an OGG,
// Opus or MP3 output is its decoded file, and that must hold the ceiling,
// by ffmpeg's meter and libebur128's, with the report giving its figure.
// Loud, dense input at 48 kHz (Opus's rate), well over the ceiling.
class LossyCeiling : public ::testing::TestWithParam<const char*> {};

TEST_P(LossyCeiling, DecodedFileHoldsTheCeilingAndIsReported) {
  TempDir dir;
  std::vector<double> x = Signal(48000 * 4, 2, 31u);
  for (double& v : x) v *= 1.6;
  WriteFile(dir / "in.wav", wavF32, 2, 48000, Encode(x, wavF32));
  const std::string out = std::string("out.") + GetParam();
  const Result r = Vorni(dir, "enhance in.wav -o " + out + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out);
  const double reported = report["after"]["truePeakDbtp"].get<double>();
  const IndependentLoudness ffmpeg = FfmpegLoudness(dir, out);
  EXPECT_LE(ffmpeg.truePeakDbtp, -1.0);
  EXPECT_LE(TruePeakDbtp(dir / out), -1.0);
  EXPECT_LE(reported, -1.0) << r.err;
  EXPECT_NEAR(reported, ffmpeg.truePeakDbtp, 0.1) << "the report is not the decoded file's figure";
}

INSTANTIATE_TEST_SUITE_P(Codecs, LossyCeiling, ::testing::Values("ogg", "opus", "mp3"),
                         [](const auto& param) { return std::string(param.param); });

// A float input may carry anything: a sample of 1e20, the largest float,
// an infinity, a NaN. The file the tool writes still holds the ceiling by
// ffmpeg's meter and libebur128's, and holds no NaN.
TEST(Enhance, CeilingHoldsWhateverAFloatInputCarries) {
  TempDir dir;
  std::vector<double> x = Signal(44100 * 3, 2, 41u);
  x[2 * 30000] = 1e20;
  x[2 * 60000 + 1] = static_cast<double>(std::numeric_limits<float>::max());
  x[2 * 90000] = -HUGE_VAL;
  x[2 * 100000 + 1] = std::nan("");
  WriteFile(dir / "in.wav", wavF32, 2, 44100, Encode(x, wavF32));
  const Result r = Vorni(dir, "enhance in.wav -o out.wav --json");
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info{};
  const auto bytes = ReadFile(dir / "out.wav", wavF32, info);
  std::size_t nans = 0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float v;
    std::memcpy(&v, &bytes[i], sizeof v);
    if (std::isnan(v)) ++nans;
  }
  EXPECT_EQ(nans, 0u);
  EXPECT_LE(TruePeakDbtp(dir / "out.wav"), -1.0);
  EXPECT_LE(FfmpegLoudness(dir, "out.wav").truePeakDbtp, -1.0);
}

// The meters take the common layouts as they are and the rest widened to
// double: the same samples in 16-bit, 32-bit, float and double files must
// give the same figures to the last bit, at a rate where the tool reads
// the true peak and at one where libebur128 does.
TEST(Enhance, ReportsTheSameFiguresForTheSameSamplesInAnyLayout) {
  TempDir dir;
  const Layout layouts[] = {wavS16, {"wav-s32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, false, 32}, wavF32,
                            {"wav-f64", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, true, 64}};
  for (int rate : {44100, 96000}) {
    SCOPED_TRACE(rate);
    const std::vector<double> x = Signal(3 * static_cast<std::size_t>(rate), 2, 3u);
    std::optional<nlohmann::json> first;
    for (const Layout& l : layouts) {
      SCOPED_TRACE(l.name);
      Encoded e;
      e.engineBytes.resize(x.size() * Bytes(l));
      for (double v : x) {
        const auto code = static_cast<std::int16_t>(std::floor(std::clamp(v, -1.0, 1.0) * 32767.0));
        if (!l.isFloat) e.ints.push_back(code * 65536);
        if (l.isFloat && l.bits == 32) e.floats.push_back(static_cast<float>(code) / 32768.0f);
        if (l.isFloat && l.bits == 64) e.doubles.push_back(code / 32768.0);
      }
      WriteFile(dir / "in.wav", l, 2, rate, e);
      const Result r = TimedVorni(dir, "enhance in.wav -o out.wav --overwrite --ceiling off --json");
      ASSERT_EQ(r.status, 0) << r.err;
      const nlohmann::json before = nlohmann::json::parse(r.out)["before"];
      ASSERT_TRUE(before.is_object());
      if (!first) first = before;
      EXPECT_EQ(before, *first);
    }
  }
}

TEST(Enhance, ReportsLoudnessAsAnIndependentMeterDoes) {
  TempDir dir;
  ASSERT_EQ(Vorni(dir, "demo -q").status, 0);
  const Result r = Vorni(dir, "enhance demo-original.wav -o out.wav --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_NEAR(report["durationSeconds"].get<double>(), 6.0, 1e-9);
  auto ffmpegLoudness = [&](const char* file) { return FfmpegLoudness(dir, file).integratedLufs; };
  // ffmpeg prints one decimal, so this is within 0.05 + 0.05 LU. (Its
  // loudness range is computed on a different short-term grid and disagrees
  // on a clip this short, so it is not compared.)
  EXPECT_NEAR(report["before"]["integratedLufs"].get<double>(), ffmpegLoudness("demo-original.wav"), 0.1);
  EXPECT_NEAR(report["after"]["integratedLufs"].get<double>(), ffmpegLoudness("out.wav"), 0.1);
  EXPECT_GT(report["after"]["integratedLufs"].get<double>(), report["before"]["integratedLufs"].get<double>());
  // The sample peak is plain arithmetic on the written file.
  SF_INFO info{};
  const auto bytes = ReadFile(dir / "out.wav", wavS16, info);
  int peak = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const int v = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
    peak = std::max(peak, std::abs(v));
  }
  EXPECT_NEAR(report["after"]["samplePeakDbfs"].get<double>(), 20.0 * std::log10(peak / 32768.0), 1e-6);
}

// The meters run only for a report; --quiet with --json still has one, and
// the figures and the audio do not depend on whether a report is shown.
TEST(Enhance, QuietReportsOnlyThroughJsonAndWritesTheSameAudio) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(44100, 2, 21u), wavS16));
  const Result shown = TimedVorni(dir, "enhance in.wav -o shown.wav --json");
  const Result quiet = TimedVorni(dir, "enhance in.wav -o quiet.wav --json --quiet");
  const Result silent = TimedVorni(dir, "enhance in.wav -o silent.wav --quiet");
  ASSERT_EQ(shown.status, 0) << shown.err;
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  ASSERT_EQ(silent.status, 0) << silent.err;
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
  const auto a = nlohmann::json::parse(shown.out);
  const auto b = nlohmann::json::parse(quiet.out);
  for (const char* side : {"before", "after"}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(a[side], b[side]);
    EXPECT_TRUE(a[side]["integratedLufs"].is_number());
    EXPECT_TRUE(a[side]["truePeakDbtp"].is_number());
  }
  EXPECT_EQ(Slurp(dir / "shown.wav"), Slurp(dir / "quiet.wav"));
  EXPECT_EQ(Slurp(dir / "shown.wav"), Slurp(dir / "silent.wav"));

  // compare: the same files quiet or not, and its JSON keeps the figures.
  const Result compared = TimedVorni(dir, "compare in.wav --json --quiet");
  ASSERT_EQ(compared.status, 0) << compared.err;
  const auto c = nlohmann::json::parse(compared.out);
  EXPECT_TRUE(c["enhanced"]["after"]["integratedLufs"].is_number());
  const std::string enhanced = Slurp(dir / "in.enhanced.wav");
  ASSERT_EQ(TimedVorni(dir, "compare in.wav --quiet --overwrite").status, 0);
  EXPECT_EQ(Slurp(dir / "in.enhanced.wav"), enhanced);
}

TEST(Demo, EnhancedFileIsWhatEnhanceMakesOfTheOriginal) {
  TempDir dir;
  Result r = Vorni(dir, "demo --out d1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("LUFS"), std::string::npos);
  ASSERT_EQ(Vorni(dir, "demo --out d2 -q").status, 0);
  EXPECT_EQ(Slurp(dir / "d1/demo-original.wav"), Slurp(dir / "d2/demo-original.wav"));
  ASSERT_EQ(Vorni(dir, "enhance d1/demo-original.wav -o again.wav -q").status, 0);
  EXPECT_EQ(Slurp(dir / "again.wav"), Slurp(dir / "d1/demo-enhanced.wav"));
  SF_INFO info{};
  const auto original = ReadFile(dir / "d1/demo-original.wav", wavS16, info);
  EXPECT_EQ(info.channels, 2);
  EXPECT_GT(info.frames, 44100 * 3);
  ASSERT_EQ(Vorni(dir, "enhance d1/demo-original.wav -o exact.wav -q --engine-exact").status, 0);
  EXPECT_TRUE(Direct(original, wavS16, 2, 44100) == ReadFile(dir / "exact.wav", wavS16, info));
}

TEST(Presets, ShownJsonLoadsBackToTheSameOutput) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(6000, 2, 11u), wavS16));
  for (const char* name : {"default", "flat", "bass", "vocal", "headphones", "loud"}) {
    SCOPED_TRACE(name);
    const std::string n(name);
    ASSERT_EQ(Shell(dir, "'" + exe + "' presets --show " + n + " > " + n + ".json").status, 0);
    ASSERT_EQ(Vorni(dir, "enhance in.wav -q -o by-name-" + n + ".wav --preset " + n).status, 0);
    ASSERT_EQ(Vorni(dir, "enhance in.wav -q -o by-file-" + n + ".wav --preset " + n + ".json").status, 0);
    EXPECT_EQ(Slurp(dir / ("by-name-" + n + ".wav")), Slurp(dir / ("by-file-" + n + ".wav")));
  }
  EXPECT_EQ(Slurp(dir / "by-name-default.wav"), (Vorni(dir, "enhance in.wav -q -o plain.wav"), Slurp(dir / "plain.wav")));
  EXPECT_NE(Slurp(dir / "by-name-bass.wav"), Slurp(dir / "by-name-vocal.wav"));
  const auto flat = nlohmann::json::parse(Slurp(dir / "flat.json"));
  EXPECT_EQ(flat["width"], 0.0);
}

// The tool against the project's preset table, the file every host reads:
// its listing in the file's order, and each name and alias shown as the
// file's entry. The table's "default" is a fresh engine's values.
TEST(Presets, TheToolShowsThePresetTableFile) {
  const auto table = nlohmann::json::parse(Slurp(VORNI_PRESET_TABLE));
  ASSERT_TRUE(table.is_array());
  ASSERT_FALSE(table.empty());
  TempDir dir;
  const Result listing = Vorni(dir, "presets");
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> listed;
  std::stringstream lines(listing.out);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ') listed.push_back(line.substr(0, line.find(' ')));
  }
  std::vector<std::string> names;
  for (const auto& entry : table) {
    const std::string name = entry.at("name");
    SCOPED_TRACE(name);
    names.push_back(name);
    nlohmann::json expected = entry;
    expected.erase("aliases");
    std::vector<std::string> calls = {name};
    for (const auto& alias : entry.value("aliases", nlohmann::json::array())) calls.push_back(alias);
    for (const auto& call : calls) {
      const Result shown = Vorni(dir, "presets --show " + call);
      ASSERT_EQ(shown.status, 0) << call << ": " << shown.err;
      EXPECT_EQ(nlohmann::json::parse(shown.out), expected) << call;
    }
  }
  EXPECT_EQ(listed, names);
  const auto& defaults = table.at(0);
  ASSERT_EQ(defaults.at("name"), "default");
  const vorni::cli::Controls fresh = vorni::cli::EffectiveControls({});
  const float values[] = {fresh.bassBoost, fresh.sparkle, fresh.width, fresh.room, fresh.limiter};
  const char* keys[] = {"bass-boost", "sparkle", "width", "room", "limiter"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(defaults.at(keys[i]).get<float>(), values[i]) << keys[i];
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(defaults.at("eq").at(i).get<float>(), fresh.eqDb[i]);
}

struct ErrorCase {
  const char* what;
  const char* setup;  // shell commands run first in the directory
  const char* args;
  int status;
  const char* message;
  const char* mustNotExist;  // an output that must not appear
};

// The command-line cases print as the command they run.
template <typename Case>
  requires requires(const Case& c) { c.args; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << "vorni " << c.args;
}


class EnhanceErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EnhanceErrors, RefusesWithCodeAndMessageAndLeavesNoPartialFile) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  WriteSmallInput(dir);
  const std::string inputBefore = Slurp(dir / "in.wav");
  if (*c.setup) {
    ASSERT_EQ(Shell(dir, c.setup).status, 0);
  }
  auto before = Listing(dir);
  const std::string existing = Slurp(dir / "exists.wav");
  const Result r = Vorni(dir, c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
  if (c.status == 1) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
  EXPECT_EQ(Slurp(dir / "in.wav"), inputBefore) << "the input changed";
  EXPECT_EQ(Slurp(dir / "exists.wav"), existing);
  if (*c.mustNotExist) {
    EXPECT_FALSE(fs::exists(dir / c.mustNotExist));
  }
  EXPECT_EQ(Listing(dir), before) << "files appeared or vanished";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnhanceErrors,
    ::testing::Values(
        ErrorCase{"missing_input", "", "enhance nothere.wav -o out.wav", 1, "nothere.wav: cannot read: no such file", "out.wav"},
        ErrorCase{"unreadable_input", "echo 'not audio at all' > junk.wav", "enhance junk.wav -o out.wav", 1,
                  "junk.wav: cannot read", "out.wav"},
        ErrorCase{"output_exists", "echo keep > exists.wav", "enhance in.wav -o exists.wav", 1,
                  "exists.wav: exists (use --overwrite", ""},
        ErrorCase{"output_is_input", "", "enhance in.wav -o ./in.wav --overwrite", 1, "is the input file", ""},
        ErrorCase{"output_is_input_by_link", "ln -s in.wav link.wav", "enhance in.wav -o link.wav --overwrite", 1,
                  "is the input file", ""},
        ErrorCase{"bad_preset_key", "echo '{\"widht\": 0.5}' > p.json", "enhance in.wav -o out.wav --preset p.json", 2,
                  "key \"widht\" is not a preset key", "out.wav"},
        // A number beyond double's range is a JSON error of another kind
        // than a syntax error; found by fuzz/PresetFuzzer.cpp.
        ErrorCase{"preset_number_overflow", "echo '{\"room\": 1e999}' > p.json",
                  "enhance in.wav -o out.wav --preset p.json", 2, "p.json: not valid JSON", "out.wav"},
        ErrorCase{"preset_out_of_range", "echo '{\"room\": 1.5}' > p.json", "enhance in.wav -o out.wav --preset p.json",
                  2, "key \"room\" must be from 0 to 1", "out.wav"},
        // Root can write anywhere, so an unwritable place is one that cannot
        // be a directory: a path under a regular file.
        ErrorCase{"unwritable_directory", "echo x > plain", "enhance in.wav -o plain/out.wav", 1, "cannot write in plain",
                  ""},
        ErrorCase{"unwritable_output_dir", "echo x > plain", "enhance in.wav --output-dir plain/sub", 1,
                  "plain/sub: cannot create the output directory", ""},
        ErrorCase{"disk_full", "", "enhance in.wav -o - > /dev/full", 1, "(stdout): write error", ""},
        ErrorCase{"output_is_directory", "mkdir sub", "enhance in.wav -o sub --overwrite", 1, "sub: is a directory", ""},
        ErrorCase{"unknown_extension", "", "enhance in.wav -o out.m4a", 1, "cannot write '.m4a' files", "out.m4a"},
        ErrorCase{"unsupported_extension", "", "enhance in.wav -o out.voc", 1, ".wav .aif", "out.voc"},
        ErrorCase{"raw_extension", "", "enhance in.wav -o out.raw", 1, "cannot write '.raw' files", "out.raw"},
        ErrorCase{"control_nan", "", "enhance in.wav -o out.wav --bass-boost nan", 2, "--bass-boost: 'nan' is not a number",
                  "out.wav"},
        ErrorCase{"output_dir_when_every_input_fails", "", "enhance nothere.wav --output-dir newdir", 1,
                  "nothere.wav: cannot read", "newdir"},
        ErrorCase{"no_output", "", "enhance in.wav", 2, "exactly one of -o OUTPUT and --output-dir", ""},
        ErrorCase{"two_inputs_one_output", "cp in.wav b.wav", "enhance in.wav b.wav -o out.wav", 2, "takes one input",
                  "out.wav"},
        ErrorCase{"short_eq", "", "enhance in.wav -o out.wav --eq 1,2,3", 2, "ten gains", "out.wav"},
        ErrorCase{"not_a_band", "", "enhance in.wav -o out.wav --eq-band 70=3", 2, "not a band centre", "out.wav"},
        ErrorCase{"control_out_of_range", "", "enhance in.wav -o out.wav --bass-boost 1.5", 2, "--bass-boost",
                  "out.wav"},
        // WAV headers on a pipe whose sizes claim more than the stream holds:
        // a chunk of nearly 4 GB (once reserved in full before reading), and
        // one of 0xFFFFFFFF (once padded round to 0, so that its contents
        // were read as chunk headers).
        ErrorCase{"stream_chunk_past_header",
                  "printf 'RIFF\\134\\000\\000\\000WAVEjunk\\376\\377\\377\\377' > huge.wav && "
                  "head -c 84 /dev/zero >> huge.wav",
                  "enhance - -o out.wav < huge.wav", 1,
                  "(stdin): cannot read: WAV chunk \"junk\" runs past the end of its header", "out.wav"},
        ErrorCase{"stream_chunk_size_wraps",
                  "printf 'RIFF\\134\\000\\000\\000WAVEjunk\\377\\377\\377\\377fmt \\376\\377\\377\\377' "
                  "> wrap.wav && head -c 76 /dev/zero >> wrap.wav",
                  "enhance - -o out.wav < wrap.wav", 1,
                  "(stdin): cannot read: WAV chunk \"junk\" runs past the end of its header", "out.wav"},
        // The input's fault, not the output's.
        ErrorCase{"stream_rate_zero",
                  "printf 'RIFF\\377\\377\\377\\377WAVEfmt \\020\\000\\000\\000\\001\\000\\002\\000"
                  "\\000\\000\\000\\000\\000\\000\\000\\000\\004\\000\\020\\000data\\377\\377\\377\\377' > zero.wav "
                  "&& head -c 64 /dev/zero >> zero.wav",
                  "enhance - -o out.wav < zero.wav", 1, "(stdin): cannot read: WAV stream has a sample rate of 0 Hz",
                  "out.wav"},
        // Nothing at all on stdin: refused like any unreadable input (the
        // in-memory reader once handed memcpy a null pointer).
        ErrorCase{"empty_stdin", "", "enhance - -o out.wav < /dev/null", 1, "(stdin): cannot read", "out.wav"}),
    [](const auto& param) { return std::string(param.param.what); });

// A stream's header may carry chunks the tool does not know, of odd size
// (padded) or large, before and after the format: they are skipped.
TEST(Enhance, StreamSkipsUnknownChunks) {
  TempDir dir;
  const Encoded e = Encode(Signal(2000, 2, 4u), wavS16);
  const auto want = Direct(e.engineBytes, wavS16, 2, 44100);
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  const std::string fmt = std::string("fmt ") + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(44100) +
                          le32(44100 * 4) + std::string("\x04\x00\x10\x00", 4);
  const std::string odd = std::string("LIST") + le32(5) + std::string("INFOx\0", 6);
  const std::string large = std::string("junk") + le32(3u << 20) + std::string(3u << 20, '\x55');
  const std::string samples(reinterpret_cast<const char*>(e.engineBytes.data()), e.engineBytes.size());
  const std::string body = "WAVE" + odd + fmt + large + "data" + le32(static_cast<std::uint32_t>(samples.size())) + samples;
  {
    std::ofstream out(dir / "chunks.wav", std::ios::binary);
    out << "RIFF" << le32(static_cast<std::uint32_t>(body.size())) << body;
  }
  const Result r = Shell(dir, "cat chunks.wav | '" + exe + "' enhance - -o out.wav -q --engine-exact");
  ASSERT_EQ(r.status, 0) << r.err;
  SF_INFO info{};
  EXPECT_TRUE(ReadFile(dir / "out.wav", wavS16, info) == want);
}

// Layouts the engine takes but the loudness meter does not (more than 64
// channels, rates outside its range) are enhanced all the same, and the
// report says the loudness could not be measured.
TEST(Enhance, LayoutsTheMeterRefusesAreEnhanced) {
  struct Case {
    int channels, rate;
  };
  // Within the layouts the tool takes (up to 64 channels and 1 MHz), the
  // meter refuses rates below 16 Hz.
  for (const Case c : {Case{2, 8}, Case{1, 15}, Case{3, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels at " << c.rate << " Hz");
    TempDir dir;
    const Encoded e = Encode(Signal(1500, c.channels, 6u), wavS16);
    WriteFile(dir / "in.wav", wavS16, c.channels, c.rate, e);
    const Result r = Vorni(dir, "enhance in.wav -o out.wav --engine-exact");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("loudness: not measurable"), std::string::npos) << r.out;
    SF_INFO info{};
    const auto got = ReadFile(dir / "out.wav", wavS16, info);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.samplerate, c.rate);
    EXPECT_TRUE(got == Direct(e.engineBytes, wavS16, c.channels, c.rate));
  }
}

// A device or a pipe named as the output is a sink: it is written to in
// place and stays what it was, with or without --overwrite.
TEST(Enhance, WritesDevicesAndPipesInPlace) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(7000, 2, 4u), wavS16));
  ASSERT_EQ(Vorni(dir, "enhance in.wav -o file.wav -q").status, 0);
  // The node of /dev/null (character device 1,3) made here, so that the
  // test never risks the real one.
  ASSERT_EQ(Shell(dir, "mknod null c 1 3 && mkfifo fifo").status, 0);
  const struct {
    const char* what;
    const char* args;
  } cases[] = {{"device", "enhance in.wav -o null -q"},
               {"device_overwrite", "enhance in.wav -o null -q --overwrite"},
               {"fifo_overwrite", "enhance in.wav -o fifo -q --overwrite"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A reader on the FIFO, so that opening it for writing does not block;
    // both have a timeout, so a tool that never opens it fails the test.
    const bool fifo = std::string(c.what).starts_with("fifo");
    const Result r = Shell(dir, std::string(fifo ? "{ timeout 20 cat fifo > captured.wav & } ; " : "") + "timeout 20 '" + exe + "' " + c.args +
                                    "; status=$?; [ $status = 0 ] || timeout 5 sh -c ': > fifo'; wait; exit $status");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file(dir / "null"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    if (fifo) {
      EXPECT_TRUE(Slurp(dir / "captured.wav") == Slurp(dir / "file.wav")) << "not what a file output holds";
    }
    fs::remove(dir / "captured.wav");
  }
  const auto names = Listing(dir);
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "file.wav", "in.wav", "null"})) << "a temporary was left";
}

struct MessageCase {
  const char* what;
  const char* setup;  // shell commands run first, beside a 3000-frame in.wav
  const char* args;
  int status;
  bool onStdout;      // where the text is expected
  std::string text;   // must appear
  const char* absent; // must not appear in either stream
};

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, SayWhatHappened) {
  const MessageCase& c = GetParam();
  TempDir dir;
  WriteSmallInput(dir);
  if (*c.setup) {
    ASSERT_EQ(Shell(dir, c.setup).status, 0);
  }
  const Result r = Vorni(dir, c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE((c.onStdout ? r.out : r.err).find(c.text), std::string::npos) << "stdout: " << r.out << "\nstderr: " << r.err;
  if (*c.absent) {
    EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
  }
}

const std::string version = "vorni " + std::to_string(VORNI_VERSION_MAJOR) + "." + std::to_string(VORNI_VERSION_MINOR) +
                            "." + std::to_string(VORNI_VERSION_PATCH) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Messages,
    ::testing::Values(
        MessageCase{"typo", "", "enhnace in.wav", 2, false,
                    "vorni: unknown subcommand 'enhnace' (did you mean 'enhance'?)\n", "required"},
        MessageCase{"no_such_command", "", "frobnicate", 2, false, "vorni: unknown subcommand 'frobnicate'\n", "did you"},
        MessageCase{"version", "", "--version", 0, true, version, ""},
        MessageCase{"help", "", "help", 0, true, "Usage: vorni", "required"},
        MessageCase{"help_command", "", "help enhance", 0, true, "--engine-exact", "required"},
        MessageCase{"help_unknown", "", "help nothing", 2, false, "vorni: no command 'nothing'", ""},
        MessageCase{"help_sink", "", "help sink", 0, true, "bypass", "enhance audio files"},
        MessageCase{"sink_needs_action", "", "sink", 2, false, "vorni: A subcommand is required", ""},
        MessageCase{"parse_error_prefix", "", "enhance in.wav -o out.wav --eq 1,2", 2, false,
                    "vorni: --eq: expects exactly ten gains", ""},
        MessageCase{"raw_rate_fraction", "", "enhance --raw s16le:44.1:2 - -o out.wav < /dev/null", 2, false,
                    "vorni: --raw: '44.1' is not a sample rate", ""},
        MessageCase{"raw_rate_words", "", "enhance --raw s16le:44100Hz:2 - -o out.wav < /dev/null", 2, false,
                    "'44100Hz' is not a sample rate", ""},
        MessageCase{"raw_rate_khz", "", "enhance --raw s16le:44.1k:2 - -o out.wav --json < in.wav", 0, true,
                    "\"sampleRate\":44100,", ""},
        MessageCase{"truncated_wav", "head -c 1000 in.wav > cut.wav", "enhance cut.wav -o out.wav", 0, false,
                    "vorni: warning: cut.wav is shorter than its header says (239 of 3000 frames)\n", ""},
        MessageCase{"truncated_mp3",
                    "timeout 60 ffmpeg -nostdin -loglevel error -i in.wav cut.mp3 && head -c 300 cut.mp3 > short.mp3",
                    "enhance short.mp3 -o out.wav", 1, false, "vorni: short.mp3: cannot read: ", "possibly a pipe"},
        MessageCase{"preset_values_as_written", "", "presets --show default", 0, true, "\"sparkle\": 0.3,\n", "00000"},
        MessageCase{"ogg_label", "timeout 60 ffmpeg -nostdin -loglevel error -i in.wav -c:a libvorbis in.ogg",
                    "enhance in.ogg -o out.wav", 0, true, "OGG vorbis, 44100 Hz", "OGA"},
        MessageCase{"mp3_label", "timeout 60 ffmpeg -nostdin -loglevel error -i in.wav in.mp3",
                    "enhance in.mp3 -o out.wav", 0, true, "MP3, 44100 Hz", "M1A"},
        MessageCase{"signed_8_bit_label", "", "enhance in.wav -o out.aiff --format s8", 0, true, "-> AIFF s8\n", "u8"},
        MessageCase{"svg_to_stdout", "", "response --svg - && test ! -e ./-", 0, true, "<svg ", "wrote"},
        MessageCase{"too_short_to_measure", "head -c 100 in.wav > tiny.wav", "enhance tiny.wav -o out.wav", 0, true,
                    "\u2014 LUFS", "inf"},
        MessageCase{"no_range_without_loudness", "head -c 100 in.wav > tiny.wav", "enhance tiny.wav -o out.wav", 0, true,
                    "(range \u2014 LU -> \u2014 LU)", "0.0 LU"},
        MessageCase{"help_names_the_tool", "", "help enhance", 0, true, "Usage: vorni enhance [OPTIONS]", "Usage: enhance"},
        MessageCase{"loudness_missed_with_the_ceiling_off",
                    "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=d=3:c=pink:a=0.3:seed=1 -ac 2 loud.wav",
                    "enhance loud.wav -o out.wav --ceiling off --loudness -2", 0, false,
                    "LUFS, not -2.0: its peaks clip at full scale (the ceiling is off)\n", "holds its peaks down"},
        MessageCase{"decoder_warnings_stay_quiet",
                    "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=44100:d=2 -ac 2 one.mp3 && "
                    "cat one.mp3 one.mp3 > two.mp3",
                    "enhance two.mp3 -o out.wav", 0, true, "two.mp3 -> out.wav", "Xing"},
        MessageCase{"truncated_stream", "head -c 1000 in.wav > cut.wav", "enhance - -o out.wav < cut.wav", 0, false,
                    "vorni: warning: (stdin) is shorter than its header says (239 of 3000 frames)\n", ""},
        MessageCase{"truncated_flac",
                    "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=44100:d=5 -ac 2 long.flac && "
                    "head -c 30000 long.flac > cut.flac",
                    "enhance cut.flac -o out.wav", 0, false, "vorni: warning: cut.flac is shorter than its header says (",
                    "lost sync"}),
    [](const auto& param) { return std::string(param.param.what); });

// Outputs get the permissions any new file gets under the umask.
TEST(Enhance, OutputHonoursTheUmask) {
  TempDir dir;
  WriteSmallInput(dir);
  for (const char* mask : {"022", "077", "027"}) {
    SCOPED_TRACE(mask);
    // A new file each time: one replaced keeps the mode it had.
    ASSERT_EQ(Shell(dir, std::string("rm -f out.wav && umask ") + mask + " && '" + exe + "' enhance in.wav -q -o out.wav").status, 0);
    const auto perms = static_cast<unsigned>(fs::status(dir / "out.wav").permissions()) & 0777u;
    EXPECT_EQ(perms, 0666u & ~static_cast<unsigned>(std::stoul(mask, nullptr, 8)));
  }
}

TEST(Enhance, OneBadFileDoesNotStopTheBatch) {
  TempDir dir;
  MakeBatch(dir);
  const Result r = Vorni(dir, "enhance a.wav missing.wav c.wav --output-dir out --jobs 2 --json");
  EXPECT_EQ(r.status, 1);
  std::stringstream lines(r.out);
  std::string line;
  std::vector<nlohmann::json> reports;
  while (std::getline(lines, line)) reports.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]["ok"], true);
  EXPECT_EQ(reports[1]["ok"], false);
  EXPECT_EQ(reports[2]["ok"], true);
  EXPECT_TRUE(fs::exists(dir / "out/a.wav"));
  EXPECT_TRUE(fs::exists(dir / "out/c.wav"));
  EXPECT_FALSE(fs::exists(dir / "out/missing.wav"));
}

class Interrupt : public ::testing::TestWithParam<int> {};

// Every signal that asks the tool to stop (Ctrl-C, kill, a closed terminal,
// Ctrl-\) removes the temporary output and exits 128 + the signal.
TEST_P(Interrupt, LeavesNoPartialFile) {
  const int signalNumber = GetParam();
  std::signal(SIGPIPE, SIG_IGN);  // a tool that died early must fail the test, not kill it
  TempDir dir;
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(toChild[0], STDIN_FILENO);
    close(toChild[1]);
    if (chdir(dir.path.c_str()) != 0) _exit(99);
    execl(exe.c_str(), exe.c_str(), "enhance", "--raw", "s16le:44100:2", "-", "-o", "out.wav", "-q",
          static_cast<char*>(nullptr));
    _exit(98);
  }
  close(toChild[0]);
  std::vector<std::uint8_t> second(44100 * 4, 0);
  ASSERT_EQ(write(toChild[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  // Wait until the tool holds its output open, so it is well into its work.
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started = HoldsFileIn(pid, dir.path);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started);
  kill(pid, signalNumber);
  int status = 0;
  waitpid(pid, &status, 0);
  close(toChild[1]);
  if (signalNumber == SIGKILL) {
    // Nothing can clean up after KILL: the output has no name until done.
    EXPECT_TRUE(WIFSIGNALED(status));
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signalNumber);
  }
  EXPECT_TRUE(Listing(dir).empty()) << "left behind: " << (Listing(dir).empty() ? "" : Listing(dir)[0]);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// Every output format --help lists can be written and read back as what
// its extension says.
TEST(Help, ListsOnlyOutputFormatsThatWork) {
  TempDir dir;
  // At 48 kHz, which every listed codec takes (Opus takes no 44.1 kHz).
  WriteFile(dir / "in.wav", wavS16, 2, 48000, Encode(Signal(4800, 2, 2u), wavS16));
  const Result help = Vorni(dir, "enhance --help");
  ASSERT_EQ(help.status, 0);
  const std::regex line(R"(\n  (\.[a-z0-9]+)  )");
  std::vector<std::string> listed;
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), line); it != std::sregex_iterator(); ++it) {
    listed.push_back((*it)[1]);
  }
  EXPECT_GE(listed.size(), 5u) << help.out;
  for (const auto& ext : listed) {
    SCOPED_TRACE(ext);
    const Result r = Vorni(dir, "enhance in.wav -q -o out" + ext);
    EXPECT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / ("out" + ext)).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_close(f);
    EXPECT_EQ(info.channels, 2);
  }
}

// Lossy sources decode to float, which FLAC cannot store: the tool picks
// 24 bits and says so.
TEST(Enhance, LossySourceToFlacIsWrittenAt24Bits) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(22050, 2, 6u), wavS16));
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -i in.wav -c:a libvorbis in.ogg").status, 0);
  const Result r = Vorni(dir, "enhance in.ogg -o out.flac");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("FLAC s24 (24-bit for a lossy source)"), std::string::npos) << r.out;
  SF_INFO info{};
  SNDFILE* f = sf_open((dir / "out.flac").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
}

// Runs the tool with its stderr on a pseudo-terminal of the given width
// (stdout to /dev/null) and returns what the terminal received; gives up
// after 60 seconds.
struct TagCase {
  const char* in;   // extension of the input, tagged by ffmpeg
  const char* out;  // extension of the output
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << "." << c.in << " -> ." << c.out; }

class Tags : public ::testing::TestWithParam<TagCase> {};

TEST_P(Tags, SurviveEnhancement) {
  const TagCase& c = GetParam();
  TempDir dir;
  const std::string in = std::string("in.") + c.in, out = std::string("out.") + c.out;
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 "
                       "-metadata 'title=Über Tag' -metadata artist=Someone -metadata album='An Album' "
                       "-metadata date=2026 " + in).status, 0);
  const Result r = Vorni(dir, "enhance " + in + " -q -o " + out);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto tags = ProbeTags(dir, out);
  EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "Über Tag");
  EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "Someone");
  EXPECT_EQ(tags.count("album") ? tags.at("album") : "", "An Album");
  EXPECT_EQ(tags.count("date") ? tags.at("date").substr(0, 4) : "", "2026");
}

INSTANTIATE_TEST_SUITE_P(Containers, Tags,
                         ::testing::Values(TagCase{"wav", "wav"}, TagCase{"flac", "flac"}, TagCase{"mp3", "mp3"},
                                           TagCase{"ogg", "ogg"}, TagCase{"opus", "opus"}, TagCase{"flac", "wav"},
                                           TagCase{"mp3", "flac"}, TagCase{"wav", "ogg"}),
                         [](const auto& param) { return std::string(param.param.in) + "_to_" + param.param.out; });

TEST(Help, EverySubcommandHasHelpWithExamples) {
  TempDir dir;
  for (const char* sub : {"", "enhance ", "compare ", "demo ", "presets ", "response "}) {
    SCOPED_TRACE(sub);
    const Result r = Vorni(dir, std::string(sub) + "--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Examples:"), std::string::npos);
  }
}

struct DryRunCase {
  const char* name;
  const char* args;
  const char* key;       // a key of the plan
  const char* expected;  // its value, as JSON
};

class DryRun : public ::testing::TestWithParam<DryRunCase> {};

// A dry run says what a run would do and leaves the directory as it was,
// whatever it is asked to write.
TEST_P(DryRun, DescribesTheRunAndWritesNothing) {
  const DryRunCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 48000, Encode(Signal(4800, 2, 5u), wavS16));
  const auto before = Listing(dir);
  const Result r = TimedVorni(dir, std::string("enhance in.wav --dry-run ") + c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(dir), before);
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan[c.key], nlohmann::json::parse(c.expected)) << r.out;
  EXPECT_EQ(plan["sampleRate"], 48000);
  EXPECT_EQ(plan["frames"], 4800);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, DryRun,
    ::testing::Values(
        DryRunCase{"output", "-o out.flac", "output", R"("out.flac")"},
        DryRunCase{"output_dir", "--output-dir newdir", "output", R"("newdir/in.wav")"},
        DryRunCase{"format_by_extension", "-o out.flac --format s24", "outputFormat", R"("FLAC s24")"},
        DryRunCase{"preset", "-o out.wav --preset bass", "preset", R"("bass")"},
        DryRunCase{"preset_controls", "-o out.wav --preset bass --width 0.3", "controls",
                   R"({"bass-boost":0.85,"sparkle":0.25,"width":0.3,"room":0.3,"limiter":0.35})"},
        DryRunCase{"overrides", "-o out.wav --preset bass --width 0.3 --eq-band 60=2", "overrides",
                   R"({"width":0.3,"eq-60Hz":2.0})"},
        DryRunCase{"eq", "-o out.wav --preset bass --eq-band 16k=-2", "eq", "[3,4,2,0,-1,0,0,0,0,-2]"},
        DryRunCase{"latency", "-o out.wav", "latencyFrames", "200"},
        DryRunCase{"bypass_has_no_latency", "-o out.wav --preset flat", "latencyFrames", "0"},
        DryRunCase{"ceiling", "-o out.wav --ceiling -2.5", "ceilingDbtp", "-2.5"},
        DryRunCase{"ceiling_off", "-o out.wav --ceiling off", "ceilingDbtp", "null"},
        DryRunCase{"dither_off", "-o out.wav --dither off", "dither", "false"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DryRun, RefusesWhatTheRunWouldRefuse) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(1000, 2, 5u), wavS16));
  const Result r = TimedVorni(dir, "enhance in.wav -o in.wav --dry-run --overwrite");
  EXPECT_EQ(r.status, 1);
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan["ok"], false);
  EXPECT_NE(plan["error"].get<std::string>().find("is the input file"), std::string::npos);
}

struct ExcerptCase {
  const char* name;
  int rate;
  const char* args;
  std::size_t startFrame, frames;
};

class Excerpts : public ::testing::TestWithParam<ExcerptCase> {};

// The excerpt is cut at the frames asked for, before the engine: enhancing
// it is enhancing a file that holds just those frames, which the test cuts
// itself.
TEST_P(Excerpts, CutAtTheFramesAskedFor) {
  const ExcerptCase& c = GetParam();
  TempDir dir;
  const std::size_t total = static_cast<std::size_t>(c.rate);  // one second
  const std::vector<double> x = Signal(total, 2, 21u);
  std::vector<float> whole(x.begin(), x.end());
  WriteFloats(dir / "in.wav", 2, c.rate, whole);
  const std::vector<float> part(whole.begin() + static_cast<std::ptrdiff_t>(2 * c.startFrame),
                                whole.begin() + static_cast<std::ptrdiff_t>(2 * (c.startFrame + c.frames)));
  WriteFloats(dir / "part.wav", 2, c.rate, part);
  for (const char* preset : {"default", "flat"}) {
    SCOPED_TRACE(preset);
    const std::string common = std::string(" -q --overwrite --ceiling off --preset ") + preset;
    ASSERT_EQ(TimedVorni(dir, std::string("enhance in.wav -o cut.wav ") + c.args + common).status, 0);
    ASSERT_EQ(TimedVorni(dir, "enhance part.wav -o want.wav" + common).status, 0);
    SF_INFO info{};
    const auto got = ReadFloats(dir / "cut.wav", info);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(c.frames));
    EXPECT_TRUE(got == ReadFloats(dir / "want.wav", info)) << "not the frames asked for";
    if (std::string(preset) == "flat") {
      // The equaliser alone, flat: the input's own samples, whose noise
      // tells any neighbouring frame apart.
      ASSERT_EQ(got.size(), part.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], part[i], 1e-6f) << "sample " << i;
    }
  }
  // The JSON report says where the excerpt starts.
  const Result r = TimedVorni(dir, std::string("enhance in.wav -o cut.wav --overwrite --json ") + c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["startFrame"], c.startFrame);
  EXPECT_EQ(report["frames"], c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Times, Excerpts,
    ::testing::Values(ExcerptCase{"seconds", 44100, "--start 0.25 --duration 0.5", 11025, 22050},
                      ExcerptCase{"minutes_and_seconds", 48000, "--start 0:00.1 --duration 0:0.2", 4800, 9600},
                      ExcerptCase{"start_only", 22050, "--start 0.6", 13230, 22050 - 13230},
                      ExcerptCase{"duration_only", 32000, "--duration 0.0001", 0, 3},
                      ExcerptCase{"past_the_end", 44100, "--start 0.9 --duration 5", 39690, 44100 - 39690}),
    [](const auto& param) { return std::string(param.param.name); });

// Each argument list, after "vorni enhance", is a usage error that says
// why and writes nothing.
void ExpectUsageErrors(std::initializer_list<const char*> argumentLists, const std::string& saying) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(4410, 2, 5u), wavS16));
  for (const char* args : argumentLists) {
    SCOPED_TRACE(args);
    const Result r = TimedVorni(dir, std::string("enhance ") + args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(saying), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
}

TEST(Excerpts, RefuseWhatIsNoTime) {
  ExpectUsageErrors({"in.wav -o out.wav --start -1", "in.wav -o out.wav --start 1:60", "in.wav -o out.wav --duration 1e3",
                     "in.wav -o out.wav --start 1:2:3:4", "in.wav -o out.wav --duration abc",
                     "in.wav -o out.wav --start ''"},
                    "is not a time");
}

// compare's two takes are the same excerpt at the same loudness, as an
// independent meter reads them; the original take is the input's own
// samples, and the report gives both figures.
TEST(Compare, WritesTwoExcerptsAtTheSameLoudness) {
  TempDir dir;
  ASSERT_EQ(TimedVorni(dir, "demo -q").status, 0);
  for (const char* preset : {"default", "loud", "vocal"}) {
    SCOPED_TRACE(preset);
    const Result r =
        TimedVorni(dir, std::string("compare demo-original.wav --start 1 --duration 3 --overwrite --json --preset ") + preset);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto report = nlohmann::json::parse(r.out);
    const IndependentLoudness original = FfmpegLoudness(dir, "demo-original.original.wav");
    const IndependentLoudness enhanced = FfmpegLoudness(dir, "demo-original.enhanced.wav");
    EXPECT_NEAR(original.integratedLufs, enhanced.integratedLufs, 0.2);
    EXPECT_NEAR(report["original"]["after"]["integratedLufs"].get<double>(), original.integratedLufs, 0.1);
    EXPECT_NEAR(report["enhanced"]["after"]["integratedLufs"].get<double>(), enhanced.integratedLufs, 0.1);
    EXPECT_LT(enhanced.truePeakDbtp, -1.0 + 0.05) << "over the ceiling";
    SF_INFO info{};
    const auto input = ReadFile(dir / "demo-original.wav", wavS16, info);
    const auto take = ReadFile(dir / "demo-original.original.wav", wavS16, info);
    EXPECT_EQ(info.frames, 3 * 44100);
    const std::size_t from = 44100 * 2 * 2;
    ASSERT_LE(from + take.size(), input.size());
    if (report["original"]["gainDb"] == 0.0) {
      EXPECT_TRUE(std::equal(take.begin(), take.end(), input.begin() + static_cast<std::ptrdiff_t>(from)))
          << "the original take is not the input's excerpt";
    }
    EXPECT_NE(ReadFile(dir / "demo-original.enhanced.wav", wavS16, info), take);
  }
}

struct LoudnessCase {
  const char* name;
  double targetLufs;
  double ceilingDbtp;
  const char* excerpt;  // --start/--duration, or nothing
  double level;         // of the test signal, linear
};

class LoudnessTarget : public ::testing::TestWithParam<LoudnessCase> {};

// The output lands on the target as an independent meter reads it, with its
// true peak under the ceiling, whether the target needs the level up (the
// ceiling then has work to do) or down; and the report shows the gain.
TEST_P(LoudnessTarget, LandsOnTheTargetUnderTheCeiling) {
  const LoudnessCase& c = GetParam();
  TempDir dir;
  std::vector<double> x = Signal(3 * 44100, 2, 31u);
  for (double& v : x) v *= c.level;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(x, wavS16));
  std::ostringstream args;
  args << "enhance in.wav -o out.wav --json --loudness " << c.targetLufs << " --ceiling " << c.ceilingDbtp << ' '
       << c.excerpt;
  const Result r = TimedVorni(dir, args.str());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out);
  const IndependentLoudness measured = FfmpegLoudness(dir, "out.wav");
  EXPECT_NEAR(measured.integratedLufs, c.targetLufs, 0.2);
  EXPECT_LE(measured.truePeakDbtp, c.ceilingDbtp) << "over the ceiling";
  EXPECT_EQ(report["loudnessTargetLufs"], c.targetLufs);
  ASSERT_TRUE(report["gainDb"].is_number()) << r.out;
  // The gain reported is the one that moved the engine's output: turned
  // down, the loudness moves by it exactly; turned up, the ceiling may take
  // some back, never add.
  ASSERT_EQ(TimedVorni(dir, std::string("enhance in.wav -o untouched.wav -q --ceiling off ") + c.excerpt).status, 0);
  const double untouched = FfmpegLoudness(dir, "untouched.wav").integratedLufs;
  const double gainDb = report["gainDb"].get<double>();
  if (gainDb < 0.0) {
    EXPECT_NEAR(untouched + gainDb, c.targetLufs, 0.25) << "gain " << gainDb;
  } else {
    EXPECT_GE(untouched + gainDb, c.targetLufs - 0.2) << "gain " << gainDb;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LoudnessTarget,
    ::testing::Values(LoudnessCase{"streaming", -14.0, -1.0, "", 0.5}, LoudnessCase{"broadcast", -23.0, -1.0, "", 1.0},
                      LoudnessCase{"quiet_input_raised", -16.0, -2.0, "", 0.05},
                      LoudnessCase{"loud_target_through_the_ceiling", -11.0, -1.5, "", 0.3},
                      LoudnessCase{"excerpt", -18.0, -1.0, "--start 1 --duration 1.5", 0.7}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LoudnessTarget, RefusesWhatItCannotDo) {
  ExpectUsageErrors({"in.wav -o out.wav --loudness -14 --engine-exact",
                     "in.wav -o out.wav --loudness 3"},
                    "--loudness");
}

// The tool's runtime files installed into dir/prefix as `cmake --install`
// puts them there.
bool InstallRuntime(const TempDir& dir) {
  const Result r = Shell(dir, std::string("timeout 120 '") + VORNI_CMAKE + "' --install '" + VORNI_BUILD_DIR +
                                  "' --prefix prefix --component runtime");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

TEST(Install, ManPageRendersEveryCommandAndOption) {
  TempDir dir;
  ASSERT_TRUE(InstallRuntime(dir));
  ASSERT_TRUE(fs::exists(dir / "prefix/bin/vorni"));
  const Result r = Shell(dir, "MANPAGER=cat MANWIDTH=120 timeout 60 man -l prefix/share/man/man1/vorni.1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "man warns about the page";
  // man emboldens by overstriking when its output is no terminal.
  const std::string page = std::regex_replace(r.out, std::regex(".\b"), "");
  EXPECT_NE(page.find("vorni - enhance audio files"), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(page.find("SYNOPSIS"), std::string::npos);
  for (const char* command : {"enhance", "compare", "demo", "presets", "response", "sink"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(std::regex_search(page, std::regex(std::string("\n   ") + command + "\n"))) << "no section";
    // The page is the command's own help, so that the two never disagree.
    const Result help = TimedVorni(dir, std::string("help ") + command);
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("--") == std::string::npos) continue;
      EXPECT_NE(page.find(line.substr(line.find("--"))), std::string::npos) << line;
    }
  }
}

struct CompletionCase {
  const char* name;
  const char* words;  // the command line so far, the last word being completed
  std::vector<std::string> expected;  // each among the completions
  std::vector<std::string> excluded;  // none of these
};

class Completion : public ::testing::TestWithParam<CompletionCase> {};

// The installed script's completion function, called as bash calls it.
TEST_P(Completion, OffersWhatTheCommandLineTakesNext) {
  const CompletionCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(InstallRuntime(dir));
  std::ofstream(dir / "song.flac") << "";
  std::ofstream(dir / "mine.json") << "{}";
  std::ofstream(dir / "complete.sh") << ". prefix/share/bash-completion/completions/vorni\n"
                                      << "complete -p vorni\n"
                                      << "COMP_WORDS=(" << c.words << ")\n"
                                      << "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                      << "_vorni\n"
                                      << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const Result r = Shell(dir, "timeout 30 bash --norc complete.sh");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> offered;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) offered.push_back(line);
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered[0], "complete -F _vorni vorni");
  for (const auto& word : c.expected) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), word), offered.end()) << "missing " << word << " in\n" << r.out;
  }
  for (const auto& word : c.excluded) {
    EXPECT_EQ(std::find(offered.begin(), offered.end(), word), offered.end()) << "offers " << word;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, Completion,
    ::testing::Values(
        CompletionCase{"commands", "vorni ''", {"enhance", "compare", "demo", "presets", "response", "sink"}, {"--loudness"}},
        CompletionCase{"command_prefix", "vorni co", {"compare"}, {"enhance", "demo"}},
        CompletionCase{"enhance_options", "vorni enhance --l", {"--loudness", "--limiter"}, {"--svg"}},
        CompletionCase{"enhance_new_options", "vorni enhance song.flac --d", {"--dry-run", "--duration", "--dither"}, {}},
        CompletionCase{"compare_options", "vorni compare --s", {"--start", "--sparkle"}, {"--svg", "--show"}},
        CompletionCase{"response_options", "vorni response --s", {"--svg", "--sparkle"}, {"--start"}},
        CompletionCase{"preset_names_and_files", "vorni enhance --preset ''", {"bass", "vocal", "mine.json"}, {"song.flac"}},
        CompletionCase{"formats", "vorni enhance --format s", {"s16", "s24", "s32"}, {"f32"}},
        CompletionCase{"input_files", "vorni enhance so", {"song.flac"}, {}},
        CompletionCase{"after_global_option", "vorni --version ''", {"enhance"}, {}},
        CompletionCase{"sink_commands", "vorni sink ''", {"install", "set", "bypass", "default"}, {"enhance", "song.flac"}},
        CompletionCase{"sink_controls", "vorni sink set bass-boost=0.8 ''", {"sparkle=", "ceiling=", "--eq-band"}, {"install"}},
        CompletionCase{"sink_presets", "vorni sink preset ''", {"headphones", "mine.json"}, {"song.flac"}},
        CompletionCase{"sink_bypass", "vorni sink bypass ''", {"on", "off"}, {"install"}},
        CompletionCase{"sink_install", "vorni sink install --", {"--system", "--no-restart"}, {"--eq-band"}}),
    [](const auto& param) { return std::string(param.param.name); });

// A curve of a response picture, turned back into hertz and decibels by the
// plot's mapping that the picture carries.
std::vector<std::pair<double, double>> CurvePoints(const std::string& svg, const std::string& id) {
  auto attribute = [&](const std::string& name) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(svg, m, std::regex(name + "=\"(-?[0-9.]+)\""))) << name;
    return m.empty() ? std::nan("") : std::stod(m[1]);
  };
  const double left = attribute("data-plot-left"), top = attribute("data-plot-top");
  const double width = attribute("data-plot-width"), height = attribute("data-plot-height");
  const double minHz = attribute("data-min-hz"), maxHz = attribute("data-max-hz");
  const double topDb = attribute("data-top-db"), bottomDb = attribute("data-bottom-db");
  std::smatch m;
  std::vector<std::pair<double, double>> points;
  if (!std::regex_search(svg, m, std::regex("<polyline id=\"" + id + "\"[^>]* points=\"([^\"]*)\""))) {
    ADD_FAILURE() << "no curve " << id;
    return points;
  }
  std::istringstream pairs(m[1].str());
  for (std::string pair; pairs >> pair;) {
    const double x = std::stod(pair.substr(0, pair.find(','))), y = std::stod(pair.substr(pair.find(',') + 1));
    points.emplace_back(minHz * std::pow(maxHz / minHz, (x - left) / width),
                        topDb - (y - top) / height * (topDb - bottomDb));
  }
  return points;
}

// The steady-state gain of the engine at a preset's controls for a sine at
// -20 dBFS: two seconds through the C interface, then the amplitude by a
// least-squares fit of a sine and a cosine at that frequency over the last
// half second, against the input's.
double SineGainDb(const std::string& preset, double frequencyHz) {
  const double amplitude = 0.1, rate = 44100.0;
  const std::size_t frames = 88200, from = 66150;
  std::vector<float> x(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    x[2 * i] = x[2 * i + 1] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequencyHz * static_cast<double>(i) / rate));
  }
  VORNI_Handle engine = VORNI_Init(nullptr);
  vorni::cli::FindBuiltInPreset(preset)->settings.ApplyTo(engine);
  VORNI_Process(engine, x.data(), static_cast<std::uint32_t>(x.size() * sizeof(float)), 44100, 2, 1, 32);
  VORNI_Destroy(engine);
  double gains = 0.0;
  for (std::size_t c = 0; c < 2; ++c) {
    // Normal equations of y = a sin + b cos.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < frames; ++i) {
      const double phase = 2.0 * M_PI * frequencyHz * static_cast<double>(i) / rate;
      const double sn = std::sin(phase), cs = std::cos(phase), y = static_cast<double>(x[2 * i + c]);
      ss += sn * sn, cc += cs * cs, sc += sn * cs, ys += y * sn, yc += y * cs;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    gains += std::hypot(a, b) / amplitude;
  }
  return 20.0 * std::log10(gains / 2.0);
}

// The chain picture shows what the controls do to the low end, which the
// equaliser's own curve cannot: the bass preset's lift as a sine through
// the engine measures it, and the default preset's lift although its
// equaliser is flat.
TEST(Response, ChainCurveShowsTheLowEndLiftASineMeasures) {
  TempDir dir;
  for (const char* preset : {"bass", "default"}) {
    SCOPED_TRACE(preset);
    const Result r = TimedVorni(dir, std::string("response --preset ") + preset + " --svg out.svg");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = Slurp(dir / "out.svg");
    EXPECT_NE(svg.find(std::string("preset ") + preset + ", 44100 Hz</text>"), std::string::npos) << "title";
    const auto chain = CurvePoints(svg, "chain");
    ASSERT_GT(chain.size(), 50u);
    double largestLowLiftDb = -100.0;
    for (const auto& [hz, db] : chain) {
      if (hz < 30.0 || hz > 130.0) continue;
      SCOPED_TRACE(hz);
      EXPECT_NEAR(db, SineGainDb(preset, hz), 0.5);
      largestLowLiftDb = std::max(largestLowLiftDb, db);
    }
    EXPECT_GT(largestLowLiftDb, 6.0) << "no low-end lift drawn";
    if (std::string(preset) == "default") {
      for (const auto& [hz, db] : CurvePoints(svg, "response")) {
        if (hz < 130.0) {
          EXPECT_NEAR(db, 0.0, 0.1) << hz << " Hz: the equaliser is flat here";
        }
      }
    }
  }
}

}  // namespace
