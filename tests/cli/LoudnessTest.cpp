// The tool's meters against independent ones: libebur128 and ffmpeg's
// ebur128 filter for the loudness, a plain reading of every point for the
// true peak.
#include <ebur128.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "KWeightedMeter.h"
#include "Loudness.h"
#include "TruePeakMeter.h"

namespace vorni::clitest {
namespace {

using cli::LoudnessFigures;
using cli::LoudnessMeter;
using cli::SampleLayout;

constexpr double pi = 3.141592653589793;

// A fixed linear congruential sequence, uniform in [-1, 1).
struct Noise {
  std::uint32_t state;
  double Next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  }
};

struct LoudnessCase {
  const char* what;
  enum { sine, pink, speech, master, steps, silence } kind;
  int channels;
  int rate;
  double seconds;
  double levelDb;  // of the sines and steps' first level; of the noises' source
};

// Interleaved floats (as the tool's meters mostly see them): per channel a
// level of its own, so that the channel weights count.
std::vector<float> Make(const LoudnessCase& c) {
  const auto frames = static_cast<std::size_t>(c.seconds * c.rate);
  const auto channels = static_cast<std::size_t>(c.channels);
  std::vector<float> x(frames * channels, 0.0f);
  const double level = std::pow(10.0, c.levelDb / 20.0);
  for (std::size_t ch = 0; ch < channels; ++ch) {
    Noise noise{1234u + 77u * static_cast<std::uint32_t>(ch)};
    // Paul Kellet's economical pink filter on white noise.
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    const double channelGain = 1.0 - 0.1 * static_cast<double>(ch);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / c.rate;
      double v = 0.0;
      switch (c.kind) {
        case LoudnessCase::sine: v = level * std::sin(2.0 * pi * (997.0 + 100.0 * static_cast<double>(ch)) * t); break;
        case LoudnessCase::pink: {
          const double w = noise.Next();
          b0 = 0.99765 * b0 + w * 0.0990460;
          b1 = 0.96300 * b1 + w * 0.2965164;
          b2 = 0.57000 * b2 + w * 1.0526913;
          // Slow swells of 12 dB, for a range of several LU.
          const double swell = std::pow(10.0, (-6.0 + 6.0 * std::sin(2.0 * pi * t / 7.0)) / 20.0);
          v = level * swell * 0.25 * (b0 + b1 + b2 + w * 0.1848);
          break;
        }
        case LoudnessCase::speech: {
          // Syllables: 180 ms tone bursts with noise under a raised cosine,
          // words of four, then 600 ms of digital silence.
          const double word = std::fmod(t, 1.32);
          if (word < 0.72) {
            const double syllable = std::fmod(word, 0.18) / 0.18;
            const double envelope = 0.5 - 0.5 * std::cos(2.0 * pi * syllable);
            const double pitch = 140.0 + 40.0 * std::floor(word / 0.18);
            v = level * envelope * (0.6 * std::sin(2.0 * pi * pitch * t) + 0.3 * std::sin(2.0 * pi * 3.1 * pitch * t) +
                                    0.15 * noise.Next());
          }
          break;
        }
        case LoudnessCase::master: {
          // A pulsing bass, tones and noise, driven into a hard clip.
          const double pulse = 0.5 + 0.5 * std::sin(2.0 * pi * 2.0 * t);
          v = 0.7 * pulse * std::sin(2.0 * pi * 55.0 * t) + 0.3 * std::sin(2.0 * pi * 330.0 * t) +
              0.2 * std::sin(2.0 * pi * 1760.0 * t) + 0.3 * noise.Next();
          v = std::clamp(level * 2.0 * v, -0.98, 0.98);
          break;
        }
        case LoudnessCase::steps: {
          // 5 s at each of four levels, 8 dB apart.
          const double stepDb = c.levelDb - 8.0 * std::floor(std::fmod(t, 20.0) / 5.0);
          v = std::pow(10.0, stepDb / 20.0) * std::sin(2.0 * pi * 440.0 * t);
          break;
        }
        case LoudnessCase::silence: break;
      }
      x[i * channels + ch] = static_cast<float>(v * channelGain);
    }
  }
  return x;
}

struct Oracle {
  double integratedLufs;
  double rangeLu;
};

Oracle Libebur128(const std::vector<float>& x, int channels, int rate) {
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                   EBUR128_MODE_I | EBUR128_MODE_LRA);
  if (st == nullptr) {
    ADD_FAILURE() << "libebur128 refuses " << channels << " channels at " << rate << " Hz";
    return {std::nan(""), std::nan("")};
  }
  ebur128_add_frames_float(st, x.data(), x.size() / static_cast<std::size_t>(channels));
  Oracle o{};
  if (ebur128_loudness_global(st, &o.integratedLufs) != EBUR128_SUCCESS) o.integratedLufs = std::nan("");
  if (ebur128_loudness_range(st, &o.rangeLu) != EBUR128_SUCCESS) o.rangeLu = std::nan("");
  ebur128_destroy(&st);
  return o;
}

// The meter fed in pieces of the sizes given, in turn.
LoudnessFigures Measure(const std::vector<float>& x, int channels, int rate, const std::vector<std::size_t>& pieces) {
  LoudnessMeter meter(static_cast<std::uint32_t>(channels), static_cast<std::uint32_t>(rate));
  const std::size_t frames = x.size() / static_cast<std::size_t>(channels);
  std::size_t done = 0;
  for (std::size_t k = 0; done < frames; ++k) {
    const std::size_t n = std::min(pieces[k % pieces.size()], frames - done);
    meter.Add(reinterpret_cast<const std::uint8_t*>(x.data() + done * static_cast<std::size_t>(channels)),
              SampleLayout{true, 32}, n);
    done += n;
  }
  return meter.Result();
}

class MeterLoudness : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(MeterLoudness, AgreesWithLibebur128) {
  const LoudnessCase& c = GetParam();
  const std::vector<float> x = Make(c);
  const Oracle want = Libebur128(x, c.channels, c.rate);
  const LoudnessFigures got = Measure(x, c.channels, c.rate, {4096});
  ASSERT_TRUE(got.measurable);
  if (std::isinf(want.integratedLufs)) {
    EXPECT_EQ(got.integratedLufs, want.integratedLufs);
  } else {
    EXPECT_NEAR(got.integratedLufs, want.integratedLufs, 0.05);
  }
  EXPECT_NEAR(got.rangeLu, want.rangeLu, 0.1);
  // The same stream in other pieces (odd ones, so that frames wait for
  // their partners, and single frames) gives the same bits.
  const LoudnessFigures split = Measure(x, c.channels, c.rate, {1, 777, 3, 1024, 4410});
  EXPECT_EQ(split.integratedLufs, got.integratedLufs);
  EXPECT_EQ(split.rangeLu, got.rangeLu);
  EXPECT_EQ(split.truePeakDbtp, got.truePeakDbtp);
  EXPECT_EQ(split.samplePeakDbfs, got.samplePeakDbfs);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, MeterLoudness,
    ::testing::Values(LoudnessCase{"sine_minus_20_48k", LoudnessCase::sine, 2, 48000, 10.0, -20.0},
                      LoudnessCase{"sine_minus_3_44k", LoudnessCase::sine, 2, 44100, 6.0, -3.0},
                      LoudnessCase{"sine_minus_45_96k_mono", LoudnessCase::sine, 1, 96000, 5.0, -45.0},
                      LoudnessCase{"sine_near_the_gate", LoudnessCase::sine, 2, 48000, 5.0, -66.0},
                      LoudnessCase{"pink_swells_44k", LoudnessCase::pink, 2, 44100, 30.0, 0.0},
                      LoudnessCase{"pink_192k", LoudnessCase::pink, 2, 192000, 8.0, -6.0},
                      LoudnessCase{"speech_with_silence_16k_mono", LoudnessCase::speech, 1, 16000, 30.0, -6.0},
                      LoudnessCase{"speech_with_silence_48k", LoudnessCase::speech, 2, 48000, 20.0, -12.0},
                      LoudnessCase{"loud_master_44k", LoudnessCase::master, 2, 44100, 20.0, 0.0},
                      LoudnessCase{"level_steps_8k_mono", LoudnessCase::steps, 1, 8000, 40.0, -10.0},
                      LoudnessCase{"level_steps_11025_odd_steps", LoudnessCase::steps, 2, 11025, 40.0, -12.0},
                      LoudnessCase{"pink_5_1_48k", LoudnessCase::pink, 6, 48000, 12.0, -3.0},
                      LoudnessCase{"speech_5_1_44k", LoudnessCase::speech, 6, 44100, 12.0, -6.0},
                      LoudnessCase{"pink_quad", LoudnessCase::pink, 4, 44100, 8.0, -3.0},
                      LoudnessCase{"pink_five_channels", LoudnessCase::pink, 5, 44100, 8.0, -3.0},
                      LoudnessCase{"shorter_than_a_block", LoudnessCase::sine, 2, 44100, 0.3, -10.0},
                      LoudnessCase{"two_blocks", LoudnessCase::sine, 2, 44100, 0.55, -10.0},
                      LoudnessCase{"shorter_than_a_window", LoudnessCase::steps, 2, 48000, 2.9, -10.0},
                      LoudnessCase{"silence", LoudnessCase::silence, 2, 44100, 5.0, 0.0}),
    [](const auto& param) { return std::string(param.param.what); });

// The standard's 48 kHz coefficients, as it lists them, come out of the
// filters' design at 48 kHz.
TEST(KWeighting, GivesTheListedCoefficientsAt48k) {
  struct Row {
    cli::KWeightingSection got, listed;
  } rows[] = {
      {cli::KWeightingShelf(48000.0),
       {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585}},
      {cli::KWeightingHighPass(48000.0), {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621}},
  };
  for (const Row& r : rows) {
    EXPECT_NEAR(r.got.b0, r.listed.b0, 1e-9);
    EXPECT_NEAR(r.got.b1, r.listed.b1, 1e-9);
    EXPECT_NEAR(r.got.b2, r.listed.b2, 1e-9);
    EXPECT_NEAR(r.got.a1, r.listed.a1, 1e-9);
    EXPECT_NEAR(r.got.a2, r.listed.a2, 1e-9);
  }
}

// ffmpeg's ebur128 filter, a meter of its own, on a gated stream and a
// multichannel one; and on 7.1, whose side channels (beyond libebur128's
// default map) it weighs as surrounds. ffmpeg's range takes a 3 s window
// every 100 ms, not every second: on a long, even stream that comes to the
// same, on 12 s of swells a second apart it does not (the range is left
// out there).
TEST(MeterLoudness, AgreesWithFfmpeg) {
  struct {
    LoudnessCase c;
    bool range;
  } cases[] = {
      {{"speech_with_silence", LoudnessCase::speech, 2, 48000, 20.0, -12.0}, true},
      {{"pink_5_1", LoudnessCase::pink, 6, 48000, 12.0, -3.0}, false},
      {{"pink_7_1", LoudnessCase::pink, 8, 48000, 12.0, -3.0}, false},
  };
  for (const auto& [c, range] : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::vector<float> x = Make(c);
    WriteFloats(dir / "in.wav", c.channels, c.rate, x);
    const Result m = Shell(dir, "timeout 60 ffmpeg -nostdin -nostats -hide_banner -i in.wav -filter_complex ebur128 -f null -");
    const auto at = m.err.rfind("Summary:");
    ASSERT_TRUE(m.status == 0 && at != std::string::npos) << m.err;
    const std::string summary = m.err.substr(at);
    std::smatch integrated, rangeLu;
    ASSERT_TRUE(std::regex_search(summary, integrated, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << summary;
    ASSERT_TRUE(std::regex_search(summary, rangeLu, std::regex(R"(LRA:\s+([0-9.]+) LU)"))) << summary;
    const LoudnessFigures got = Measure(x, c.channels, c.rate, {4096});
    // ffmpeg prints a tenth of a LU.
    EXPECT_NEAR(got.integratedLufs, std::stod(integrated[1]), 0.1);
    if (range) {
      EXPECT_NEAR(got.rangeLu, std::stod(rangeLu[1]), 0.15);
    }
  }
}

// Layouts the meter cannot weigh are said to be so, and measure nothing.
TEST(MeterLoudness, RefusesWhatItCannotMeasure) {
  for (auto [channels, rate] : {std::pair{0u, 44100u}, std::pair{2u, 3000u}}) {
    LoudnessMeter meter(channels, rate);
    const std::vector<float> x(1000, 0.5f);
    meter.Add(reinterpret_cast<const std::uint8_t*>(x.data()), SampleLayout{true, 32}, channels ? 500 : 0);
    EXPECT_FALSE(meter.Result().measurable);
  }
}

// Held to one processor, the tool measures on its reading thread instead of
// threads of its own: the report's figures are the same to the bit.
TEST(MeterLoudness, OneProcessorReportsTheSameFigures) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor only: the threads are never started";
  std::size_t first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  TempDir dir;
  const LoudnessCase c{"master", LoudnessCase::master, 2, 44100, 8.0, -3.0};
  WriteFloats(dir / "in.wav", c.channels, c.rate, Make(c));
  const Result threads = TimedVorni(dir, "enhance in.wav -o a.wav --json --quiet");
  const Result one = Shell(dir, "timeout 60 taskset -c " + std::to_string(first) + " '" + exe +
                                    "' enhance in.wav -o b.wav --json --quiet");
  ASSERT_EQ(threads.status, 0) << threads.err;
  ASSERT_EQ(one.status, 0) << one.err;
  const auto a = nlohmann::json::parse(threads.out), b = nlohmann::json::parse(one.out);
  for (const char* side : {"before", "after"}) {
    SCOPED_TRACE(side);
    EXPECT_TRUE(a[side]["integratedLufs"].is_number());
    EXPECT_EQ(a[side], b[side]);
  }
}

// The true peak read by every point, as plainly as it is defined: the
// largest magnitude of a sample or of any of a reader's three phases over
// every window of the stream (silence before it).
template <std::size_t Taps>
double EveryPointTruePeak(const std::array<std::array<double, Taps>, 3>& phases, const std::vector<double>& x,
                          std::size_t channels) {
  const std::size_t frames = x.size() / channels, lead = Taps - 1;
  double peak = 0.0;
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<double> line(lead, 0.0);
    for (std::size_t i = 0; i < frames; ++i) line.push_back(x[i * channels + c]);
    for (double v : line) peak = std::max(peak, std::fabs(v));
    for (std::size_t i = 0; i + Taps <= line.size(); ++i) {
      for (const auto& taps : phases) {
        double sum = 0.0;
        for (std::size_t t = 0; t < Taps; ++t) sum += taps[t] * line[i + t];
        peak = std::max(peak, std::fabs(sum));
      }
    }
  }
  return peak;
}

struct PeakCase {
  const char* what;
  enum { master, nearNyquist, clicks, square, noise, lateCrest } kind;
  std::size_t channels;
  bool sharp;  // the reader for high rates
};

class TruePeakBound : public ::testing::TestWithParam<PeakCase> {};

// The points left unread are those that cannot raise the figure: it is
// the figure of reading every point, to the bit.
TEST_P(TruePeakBound, LeavesTheFigureOfReadingEveryPoint) {
  const PeakCase& c = GetParam();
  const std::size_t frames = 20000;
  std::vector<double> x(frames * c.channels);
  Noise noise{42u};
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      const double t = static_cast<double>(i), shift = 0.9 * static_cast<double>(ch);
      double v = 0.0;
      switch (c.kind) {
        case PeakCase::master:
          v = std::clamp(0.8 * std::sin(0.008 * t + shift) + 0.3 * std::sin(0.75 * t) + 0.2 * noise.Next(), -0.95, 0.95);
          break;
        case PeakCase::nearNyquist: v = 0.9 * std::sin(pi * 0.37 * t + shift) * (0.8 + 0.2 * std::sin(0.001 * t)); break;
        case PeakCase::clicks: v = i % 3001 == 1500 + ch ? (i % 2 ? 0.9 : -1.0) : 0.01 * noise.Next(); break;
        case PeakCase::square: v = std::sin(0.01 * t + shift) >= 0.0 ? 0.7 : -0.7; break;
        case PeakCase::noise: v = noise.Next(); break;
        case PeakCase::lateCrest:
          // Loud early, and a crest between samples of a quarter-rate sine
          // only near the end, under the early sample peak but above it
          // between the samples.
          v = i < 1000 ? 0.8 * std::sin(0.01 * t) : i > 19000 ? 0.88 * std::sin(pi / 2.0 * t + pi / 4.0) : 0.1 * noise.Next();
          break;
      }
      x[i * c.channels + ch] = v;
    }
  }
  cli::TruePeakMeter meter(static_cast<std::uint32_t>(c.channels), c.sharp);
  // In pieces of odd sizes, across the meter's own chunks and groups.
  const std::size_t pieces[] = {1, 999, 4097, 31, 2048};
  for (std::size_t done = 0, k = 0; done < frames; ++k) {
    const std::size_t n = std::min(pieces[k % 5], frames - done);
    meter.Add(x.data() + done * c.channels, n);
    done += n;
  }
  const double want = c.sharp ? EveryPointTruePeak(ceiling::truePeakPhases, x, c.channels)
                              : EveryPointTruePeak(ceiling::shortPeakPhases, x, c.channels);
  EXPECT_EQ(meter.TruePeak(), want);
  double samplePeak = 0.0;
  for (double v : x) samplePeak = std::max(samplePeak, std::fabs(v));
  EXPECT_EQ(meter.SamplePeak(), samplePeak);
  if (c.kind == PeakCase::lateCrest) {
    EXPECT_GT(want, samplePeak);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, TruePeakBound,
                         ::testing::Values(PeakCase{"loud_master_stereo", PeakCase::master, 2, false},
                                           PeakCase{"near_half_the_rate_mono", PeakCase::nearNyquist, 1, false},
                                           PeakCase{"clicks_in_quiet_three_channels", PeakCase::clicks, 3, false},
                                           PeakCase{"square_stereo", PeakCase::square, 2, false},
                                           PeakCase{"full_scale_noise_mono", PeakCase::noise, 1, false},
                                           PeakCase{"crest_between_samples_late", PeakCase::lateCrest, 2, false},
                                           PeakCase{"sharp_loud_master_stereo", PeakCase::master, 2, true},
                                           PeakCase{"sharp_near_half_the_rate_mono", PeakCase::nearNyquist, 1, true},
                                           PeakCase{"sharp_clicks_in_quiet", PeakCase::clicks, 3, true},
                                           PeakCase{"sharp_crest_between_samples_late", PeakCase::lateCrest, 2, true}),
                         [](const auto& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace vorni::clitest
