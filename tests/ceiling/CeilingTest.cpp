// The output ceiling: its readers' kernel, its gain computer frame by frame
// against a plain derivation of the same formulas, and its C interface on
// hard signals, read by independent 16x and 32x readers, libebur128 and
// ffmpeg.
#if defined(VORNI_TEST_EBUR128)
#include <ebur128.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(VORNI_TEST_FFMPEG)
#include <unistd.h>
#endif

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define VORNI_TEST_MXCSR 1
#endif

#include "Ceiling.h"
#include "TruePeakReader.h"
#include "platform/Maths.h"
#include "vorni/vorni.h"
#include "vorni/vorni_ceiling.h"

namespace {

namespace vc = vorni::ceiling;

// The readers' kernel leaves unread the points whose bound says their
// readings cannot pass a figure; every point whose reading does pass it
// must still get it, bit for bit as the plain sum of products gives it.
// Each phase's worst sign pattern at levels just over and under the
// figure, alone or beside a loud far sample, and noise around the figure,
// for both readers.
template <std::size_t Taps>
void CheckUnreadPointsCannotPass(const std::array<std::array<double, Taps>, 3>& phases,
                                 const vc::NearReadingBound<Taps>& bound) {
  const double above = 0.8;
  std::vector<double> line;
  std::uint32_t state = 777u;
  auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  };
  for (std::size_t k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (double h : phases[k]) sum += std::fabs(h);
    for (double over : {0.98, 0.999, 1.0, 1.001, 1.02}) {
      for (int farLoud = 0; farLoud < 2; ++farLoud) {
        const std::size_t start = line.size();
        line.resize(start + 3 * Taps, 0.0);
        for (std::size_t t = 0; t < Taps; ++t) {
          line[start + Taps + t] = (phases[k][t] < 0.0 ? -1.0 : 1.0) * over * above / sum;
        }
        if (farLoud) line[start + Taps] = 0.99;
      }
    }
  }
  for (std::size_t i = 0; i < 4000; ++i) line.push_back(noise() * (i < 2000 ? 0.5 : 0.9));
  const std::size_t count = line.size() - (Taps - 1);
  for (std::size_t offset : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const std::size_t n = count - offset;
    std::vector<double> peaks(n, 0.0);
    for (std::size_t g = 0; g < n; g += 64) {
      vc::RaisePhasePeaks(phases, bound, line.data() + offset + g, std::min<std::size_t>(64, n - g), &peaks[g],
                                  above);
    }
    std::size_t passing = 0, unread = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double expected = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (std::size_t t = 0; t < Taps; ++t) sum += phases[k][t] * line[offset + i + t];
        expected = std::max(expected, std::fabs(sum));
      }
      if (expected > above) {
        ++passing;
        ASSERT_EQ(peaks[i], expected) << "point " << i;
      } else {
        ASSERT_LE(peaks[i], above) << "point " << i;
        if (peaks[i] == 0.0 && expected > 0.0) ++unread;
      }
    }
    // Both kinds were met.
    EXPECT_GT(passing, 20u);
    if (vc::nearBoundSkips) {
      EXPECT_GT(unread, 100u);
    }
  }
}

TEST(TruePeakReaders, LeaveUnreadOnlyPointsThatCannotPassTheFigure) {
  {
    SCOPED_TRACE("sharp");
    CheckUnreadPointsCannotPass(vc::truePeakPhases, vc::truePeakNearBound);
  }
  {
    SCOPED_TRACE("short");
    CheckUnreadPointsCannotPass(vc::shortPeakPhases, vc::shortPeakNearBound);
  }
}

TEST(TruePeakReaders, TapsAreTheWindowedSincsTheyDocument) {
  const double pi = 3.141592653589793;
  auto sinc = [&](double x) { return x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x); };
  auto i0 = [](double x) { return std::cyl_bessel_i(0.0, x); };
  for (std::size_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const double at = static_cast<double>(k) / 4.0;
    std::vector<double> sharp, hann;
    for (std::size_t t = 0; t < vc::truePeakTapCount; ++t) {
      const double d = static_cast<double>(t) - static_cast<double>(vc::truePeakTapsBefore) - at;
      const double r = d / 16.0;
      sharp.push_back(sinc(d) * i0(6.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0(6.0));
    }
    for (std::size_t t = 0; t < vc::shortPeakTapCount; ++t) {
      const double d = static_cast<double>(t) - static_cast<double>(vc::shortPeakTapsBefore) - at;
      hann.push_back(sinc(d) * 0.5 * (1.0 + std::cos(pi * d / 6.0)));
    }
    std::vector<double> wide;
    for (std::size_t t = 0; t < vc::longPeakTapCount; ++t) {
      const double d = static_cast<double>(t) - static_cast<double>(vc::longPeakTapsBefore) - at;
      const double r = d / 48.0;
      wide.push_back(sinc(d) * i0(6.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0(6.0));
    }
    double sharpSum = 0.0, hannSum = 0.0, wideSum = 0.0;
    for (double v : sharp) sharpSum += v;
    for (double v : hann) hannSum += v;
    for (double v : wide) wideSum += v;
    for (std::size_t t = 0; t < sharp.size(); ++t) EXPECT_NEAR(vc::truePeakPhases[k - 1][t], sharp[t] / sharpSum, 1e-12) << t;
    for (std::size_t t = 0; t < hann.size(); ++t) EXPECT_NEAR(vc::shortPeakPhases[k - 1][t], hann[t] / hannSum, 1e-12) << t;
    for (std::size_t t = 0; t < wide.size(); ++t) EXPECT_NEAR(vc::longPeakPhases[k - 1][t], wide[t] / wideSum, 1e-12) << t;
  }
}

// The bound between the 4x points, fed the exact points of a sine of any
// frequency up to half the rate and any phase, never reads under its crest
// (which no 4x point need reach: 0.69 dB under it at half the rate), and
// over it by no more than its documentation says.
TEST(TruePeakReaders, BoundBetweenPointsReachesEveryCrest) {
  const double pi = 3.141592653589793;
  struct Band {
    double frequency;  // of the rate
    double mostOverDb;
  };
  const Band bands[] = {{0.01, 0.01}, {0.1, 0.04}, {0.25, 0.21}, {0.4, 0.5}, {0.45, 0.62}, {0.49, 0.74}, {0.5, 0.74}};
  for (const Band& band : bands) {
    for (int p = 0; p < 64; ++p) {
      const double phase = 2.0 * pi * p / 64.0, w = 2.0 * pi * band.frequency;
      // Frames 0 ... 119 (a period of the slowest and more) and the third
      // phase's point before each.
      constexpr std::size_t n = 120;
      std::vector<double> samples(n + 1), before(n), s1(n), s2(n), s3(n), refined(n, 0.0);
      auto at = [&](double t) { return std::cos(w * t + phase); };
      for (std::size_t i = 0; i <= n; ++i) samples[i] = at(static_cast<double>(i));
      for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        before[i] = at(t - 0.25);
        s1[i] = at(t + 0.25);
        s2[i] = at(t + 0.5);
        s3[i] = at(t + 0.75);
      }
      vc::RaiseRefined(samples.data(), before.data(), s1.data(), s2.data(), s3.data(), n, refined.data());
      const double most = *std::max_element(refined.begin(), refined.end());
      EXPECT_GE(most, 1.0 - 1e-12) << band.frequency << " of the rate, phase " << p;
      EXPECT_LE(most, std::pow(10.0, band.mostOverDb / 20.0)) << band.frequency << " of the rate, phase " << p;
    }
  }
}

// ---- Independent readers of what comes out ----

// An oversampling reader of the true peak, derived here on its own:
// Phases - 1 points between each pair of samples, each a sinc through the
// 2 * Half nearest samples under a Blackman window, its taps summed to 1;
// and the samples themselves. The stream is read from silence before it to
// silence after.
template <int Phases, int Half>
double TruePeakOversampled(const std::vector<float>& x, std::size_t channels) {
  constexpr int half = Half, phases = Phases;
  const double pi = 3.141592653589793;
  static const std::vector<std::array<double, 2 * std::size_t{half}>> taps = [&] {
    std::vector<std::array<double, 2 * std::size_t{half}>> t(phases);
    for (int p = 1; p < phases; ++p) {
      double sum = 0.0;
      for (int m = -half + 1; m <= half; ++m) {
        const double d = m - static_cast<double>(p) / phases;
        const double sinc = std::sin(pi * d) / (pi * d);
        const double w = 0.42 + 0.5 * std::cos(pi * d / half) + 0.08 * std::cos(2.0 * pi * d / half);
        t[static_cast<std::size_t>(p)][static_cast<std::size_t>(m + half - 1)] = sinc * w;
        sum += sinc * w;
      }
      for (double& v : t[static_cast<std::size_t>(p)]) v /= sum;
    }
    return t;
  }();
  const std::size_t frames = x.size() / channels;
  double peak = 0.0;
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<double> line(frames + 4 * half, 0.0);
    for (std::size_t i = 0; i < frames; ++i) line[2 * half + i] = static_cast<double>(x[i * channels + c]);
    for (std::size_t n = half; n + half < line.size(); ++n) {
      peak = std::max(peak, std::fabs(line[n]));
      bool silent = true;
      for (std::size_t j = n - half + 1; j <= n + half && silent; ++j) silent = line[j] == 0.0;
      if (silent) continue;
      for (int p = 1; p < phases; ++p) {
        double sum = 0.0;
        const auto& h = taps[static_cast<std::size_t>(p)];
        for (int m = 0; m < 2 * half; ++m) sum += h[static_cast<std::size_t>(m)] * line[n - half + 1 + static_cast<std::size_t>(m)];
        peak = std::max(peak, std::fabs(sum));
      }
    }
  }
  return peak;
}

// 16x through 48 samples; 32x through 128, flat further up towards half the
// rate.
double TruePeak16(const std::vector<float>& x, std::size_t channels) { return TruePeakOversampled<16, 24>(x, channels); }
double TruePeak32(const std::vector<float>& x, std::size_t channels) { return TruePeakOversampled<32, 64>(x, channels); }

#if defined(VORNI_TEST_EBUR128)
double Ebur128TruePeak(const std::vector<float>& x, std::size_t channels, std::uint32_t rate) {
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), rate, EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(st, x.data(), x.size() / channels);
  double peak = 0.0;
  for (unsigned c = 0; c < channels; ++c) {
    double v = 0.0;
    ebur128_true_peak(st, c, &v);
    peak = std::max(peak, v);
  }
  ebur128_destroy(&st);
  return peak;
}
#endif

#if defined(VORNI_TEST_FFMPEG)
// ffmpeg's meter (ebur128=peak=true) on a float WAV of the stream: its
// summary's true peak in dBFS, to its one decimal; NaN if it did not run.
double FfmpegTruePeakDb(const std::vector<float>& x, std::size_t channels, std::uint32_t rate, const std::string& name) {
  // Named by the process too: the same case may run in two processes at
  // once (each kernel form's).
  const std::string path =
      std::string(VORNI_TEST_WORK_DIR) + "/ceiling-" + name + "-" + std::to_string(getpid()) + ".wav";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::nan("");
  auto u32 = [&](std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
  };
  auto u16 = [&](std::uint32_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
  };
  const auto bytes = static_cast<std::uint32_t>(x.size() * 4);
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(3);  // IEEE float
  u16(static_cast<std::uint32_t>(channels));
  u32(rate);
  u32(rate * static_cast<std::uint32_t>(channels) * 4);
  u16(static_cast<std::uint32_t>(channels) * 4);
  u16(32);
  std::fwrite("data", 1, 4, f);
  u32(bytes);
  std::fwrite(x.data(), 4, x.size(), f);  // little-endian hosts only, as the tests run
  std::fclose(f);
  const std::string command = "timeout 120 " + std::string(VORNI_TEST_FFMPEG) +
                              " -nostdin -hide_banner -nostats -i '" + path +
                              "' -af ebur128=peak=true -f null - 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nan("");
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  const int status = pclose(p);
  std::remove(path.c_str());
  const std::size_t at = out.rfind("True peak:");
  if (status != 0 || at == std::string::npos) return std::nan("");
  const std::size_t peak = out.find("Peak:", at);
  if (peak == std::string::npos) return std::nan("");
  return std::strtod(out.c_str() + peak + 5, nullptr);
}
#endif

// ---- Driving the C interface ----

// The whole stream through a new object in blocks of blockFrames, then the
// latency's frames of silence so that its end comes out.
std::vector<float> RunCeiling(const std::vector<float>& in, std::uint32_t rate, std::uint32_t channels, float ceilingDbtp,
                              std::size_t blockFrames, std::uint64_t* reduced = nullptr) {
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(rate, channels, ceilingDbtp);
  EXPECT_NE(ceiling, nullptr);
  if (ceiling == nullptr) return {};
  const std::size_t latency = VORNI_CeilingLatencyFrames(ceiling);
  std::vector<float> out = in;
  out.resize(in.size() + latency * channels, 0.0f);
  const std::size_t frames = out.size() / channels;
  for (std::size_t done = 0; done < frames; done += blockFrames) {
    const std::size_t n = std::min(blockFrames, frames - done);
    VORNI_CeilingProcess(ceiling, out.data() + done * channels, static_cast<std::uint32_t>(n));
  }
  if (reduced != nullptr) *reduced = VORNI_CeilingReducedFrames(ceiling);
  VORNI_CeilingDestroy(ceiling);
  return out;
}

std::uint32_t NextState(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state;
}

// Music-like material under the ceiling: a low sine and noise, peaks near
// 0.6.
std::vector<float> Bed(std::size_t frames, std::size_t channels, std::uint32_t seed, double level = 0.3) {
  std::vector<float> x(frames * channels);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      const double noise = static_cast<double>(NextState(state) >> 8) / 8388608.0 - 1.0;
      x[i * channels + c] = static_cast<float>(
          level * std::sin(2.0 * 3.141592653589793 * 0.005 * static_cast<double>(i) + static_cast<double>(c)) +
          level * noise);
    }
  }
  return x;
}

bool SameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct HardCase {
  const char* what;
  enum Kind { sine, square, spike, burst, pattern, cut, toneBurst, burstOnBass, master } kind;
  double frequency;  // of the rate, for sines and squares
  double phase;
  double level;      // amplitude; for spikes and bursts the value itself
  std::uint32_t rate;
  std::uint32_t channels;
  float ceilingDbtp;
  std::size_t burstFrames = 400;  // for tone bursts
};

void PrintTo(const HardCase& c, std::ostream* os) { *os << c.what; }

// A loud generated master through the engine at its default controls, by
// its C interface in blocks of 1024 frames, as a host runs it: a kick and a
// bass line, chords, a bright lead, hats of high-passed noise, peaking at
// `level`, after an eighth of silence. Stereo.
std::vector<float> EngineMaster(std::size_t frames, std::uint32_t rate, double level) {
  const double pi = 3.141592653589793;
  std::vector<double> mix(frames * 2, 0.0);
  std::uint32_t state = 4242u;
  double previousNoise = 0.0;
  for (std::size_t i = frames / 8; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate, beat = std::fmod(t, 0.5);
    const double kick = std::exp(-beat * 18.0) * std::sin(2.0 * pi * (50.0 * beat + 60.0 * (1.0 - std::exp(-beat * 30.0)) / 30.0));
    const double bass = 0.5 * std::sin(2.0 * pi * 55.0 * t) + 0.2 * std::sin(2.0 * pi * 110.0 * t);
    const double chord = 0.15 * (std::sin(2.0 * pi * 261.6 * t) + std::sin(2.0 * pi * 329.6 * t) + std::sin(2.0 * pi * 392.0 * t));
    const double lead = 0.12 * std::sin(2.0 * pi * 1760.0 * t + 3.0 * std::sin(2.0 * pi * 5.0 * t)) + 0.06 * std::sin(2.0 * pi * 7040.0 * t);
    const double noise = static_cast<double>(NextState(state) >> 8) / 8388608.0 - 1.0;
    const double hat = 0.25 * std::exp(-std::fmod(t, 0.125) * 60.0) * (noise - previousNoise);
    previousNoise = noise;
    mix[2 * i] = kick + bass + chord + lead + hat;
    mix[2 * i + 1] = 0.9 * kick + bass + 0.8 * chord - lead + hat * 0.7;
  }
  double loudest = 0.0;
  for (double v : mix) loudest = std::max(loudest, std::fabs(v));
  std::vector<float> x(mix.size());
  for (std::size_t i = 0; i < mix.size(); ++i) x[i] = static_cast<float>(mix[i] * level / loudest);
  VORNI_Handle engine = VORNI_Init(nullptr);
  EXPECT_NE(engine, nullptr);
  for (std::size_t done = 0; done < frames; done += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, frames - done);
    VORNI_Process(engine, x.data() + done * 2, static_cast<std::uint32_t>(n * 2 * sizeof(float)), rate, 2, 1, 32);
  }
  VORNI_Destroy(engine);
  return x;
}

std::vector<float> HardSignal(const HardCase& c, std::size_t frames) {
  const double pi = 3.141592653589793;
  std::vector<float> x(frames * c.channels, 0.0f);
  switch (c.kind) {
    case HardCase::sine:
    case HardCase::square:
      for (std::size_t i = frames / 8; i < frames; ++i) {
        const double s = std::sin(2.0 * pi * c.frequency * static_cast<double>(i) + c.phase);
        const double v = c.kind == HardCase::sine ? s : (s >= 0.0 ? 1.0 : -1.0);
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
          x[i * c.channels + ch] = static_cast<float>((ch == 0 ? 1.0 : -0.7) * c.level * v);
        }
      }
      break;
    case HardCase::spike:
    case HardCase::burst: {
      x = Bed(frames, c.channels, 5u, 0.15);
      const std::size_t at = frames / 2, length = c.kind == HardCase::spike ? 1 : 300;
      for (std::size_t i = at; i < at + length; ++i) {
        x[i * c.channels] = static_cast<float>((i % 2 == 0 ? 1.0 : -1.0) * c.level);
      }
      break;
    }
    case HardCase::cut:
    case HardCase::toneBurst: {
      // A sine that starts and stops at once: after a cut at full swing
      // its last cycles ring between the samples.
      const std::size_t end = c.kind == HardCase::cut ? frames / 2 : frames / 2 + c.burstFrames;
      for (std::size_t i = c.kind == HardCase::cut ? frames / 8 : frames / 2; i < end; ++i) {
        const double s = std::sin(2.0 * pi * c.frequency * static_cast<double>(i) + c.phase);
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
          x[i * c.channels + ch] = static_cast<float>((ch == 0 ? 1.0 : -0.8) * c.level * s);
        }
      }
      break;
    }
    case HardCase::burstOnBass: {
      // A bass tone at c.level under a 400-frame burst of c.frequency, just
      // too weak for the ceiling to read it with its long reader: the
      // alternating sum of first differences over eight frames that selects
      // that reader gives 2 sin(pi f) |sin(8 pi (1/2 - f)) / sin(pi (1/2 - f))|
      // times a tone's amplitude, and the burst's is 0.95 of what reaches
      // the target with it.
      const double target = std::pow(10.0, (static_cast<double>(c.ceilingDbtp) - vc::marginDb) / 20.0);
      const double g = 0.5 - c.frequency;
      const double gain = 2.0 * std::sin(pi * c.frequency) * std::fabs(std::sin(8.0 * pi * g) / std::sin(pi * g));
      const double burst = 0.95 * target / gain;
      for (std::size_t i = frames / 8; i < frames; ++i) {
        const double t = static_cast<double>(i);
        double v = c.level * std::sin(2.0 * pi * 100.0 / c.rate * t);
        if (i >= frames / 2 && i < frames / 2 + 400) v += burst * std::sin(2.0 * pi * c.frequency * t + c.phase);
        for (std::size_t ch = 0; ch < c.channels; ++ch) x[i * c.channels + ch] = static_cast<float>(ch == 0 ? v : -v);
      }
      break;
    }
    case HardCase::master:
      x = EngineMaster(frames, c.rate, c.level);
      break;
    case HardCase::pattern: {
      // The sharp reader's worst sign pattern, level chosen so that its
      // reading is c.level times full scale, in silence, then again in the
      // bed: the most one reading can be for so few samples.
      std::size_t worst = 0;
      double most = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (double h : vc::truePeakPhases[k]) sum += std::fabs(h);
        if (sum > most) most = sum, worst = k;
      }
      for (std::size_t t = 0; t < vc::truePeakTapCount; ++t) {
        const float v = static_cast<float>((vc::truePeakPhases[worst][t] < 0.0 ? -1.0 : 1.0) * c.level / most);
        x[(frames / 4 + t) * c.channels] = v;
        x[(frames / 2 + t) * c.channels] = -v;
      }
      break;
    }
  }
  return x;
}

class HardSignals : public ::testing::TestWithParam<HardCase> {};

// Whatever comes in, what comes out reads at or under the ceiling by the
// test's own 16x and 32x readers, by libebur128 and by ffmpeg's meter, holds no NaN,
// is the same bytes however the stream is cut into calls, and is the input
// bit for bit wherever no reduction was needed.
TEST_P(HardSignals, HoldTheCeiling) {
  const HardCase& c = GetParam();
  const std::size_t frames = c.rate / 2;
  const std::vector<float> in = HardSignal(c, frames);
  std::uint64_t reduced = 0;
  const std::vector<float> out = RunCeiling(in, c.rate, c.channels, c.ceilingDbtp, 4096, &reduced);
  ASSERT_EQ(out.size(), in.size() + vc::LatencyFrames(c.rate) * c.channels);
  // A NaN is silence, no reduction.
  if (!std::isnan(c.level)) {
    EXPECT_GT(reduced, 0u) << "the case needs no reduction: it tests nothing";
  }
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FALSE(std::isnan(out[i])) << "sample " << i;
  const double ceiling = std::pow(10.0, static_cast<double>(c.ceilingDbtp) / 20.0);
  EXPECT_LE(TruePeak16(out, c.channels), ceiling);
  EXPECT_LE(TruePeak32(out, c.channels), ceiling);
#if defined(VORNI_TEST_EBUR128)
  EXPECT_LE(Ebur128TruePeak(out, c.channels, c.rate), ceiling);
#endif
#if defined(VORNI_TEST_FFMPEG)
  const double ffmpegDb = FfmpegTruePeakDb(out, c.channels, c.rate, c.what);
  ASSERT_FALSE(std::isnan(ffmpegDb)) << "ffmpeg did not measure";
  EXPECT_LE(ffmpegDb, static_cast<double>(c.ceilingDbtp));
#endif
  for (std::size_t block : {1u, 7u, 64u}) {
    EXPECT_TRUE(SameBytes(RunCeiling(in, c.rate, c.channels, c.ceilingDbtp, block), out)) << block << "-frame calls";
  }
  // Up to a latency and the readers' reach before the first sample that
  // may need reduction, the output is the input, delayed, bit for bit.
  const std::size_t latency = vc::LatencyFrames(c.rate);
  const double target = std::pow(10.0, (static_cast<double>(c.ceilingDbtp) - vc::marginDb) / 20.0) / 2.5;
  std::size_t firstLoud = frames;
  for (std::size_t i = 0; i < in.size() && firstLoud == frames; ++i) {
    if (!(std::fabs(static_cast<double>(in[i])) <= target)) firstLoud = i / c.channels;
  }
  ASSERT_GT(firstLoud, latency + 100) << "nothing to compare";
  const std::size_t untouched = firstLoud - latency - vc::longPeakTapCount;
  EXPECT_EQ(0, std::memcmp(out.data() + latency * c.channels, in.data(), untouched * c.channels * sizeof(float)));
}

constexpr double quarterTurn = 3.141592653589793 / 4;

INSTANTIATE_TEST_SUITE_P(
    Cases, HardSignals,
    ::testing::Values(
        HardCase{"quarter_rate_peaks_between", HardCase::sine, 0.25, quarterTurn, 1.0, 44100, 2, -1.0f},
        HardCase{"quarter_rate_loud", HardCase::sine, 0.25, quarterTurn, 4.0, 48000, 2, -1.0f},
        HardCase{"near_nyquist", HardCase::sine, 0.49, 0.3, 1.0, 44100, 2, -1.0f},
        HardCase{"near_nyquist_mono_96k", HardCase::sine, 0.47, 0.1, 2.0, 96000, 1, -1.0f},
        HardCase{"square_1k_full_scale", HardCase::square, 1000.0 / 44100.0, 0.1, 1.0, 44100, 2, -1.0f},
        HardCase{"square_quarter_rate", HardCase::square, 0.25, quarterTurn, 1.0, 44100, 2, -1.0f},
        HardCase{"square_low_ceiling", HardCase::square, 150.0 / 48000.0, 0.0, 1.0, 48000, 2, -6.0f},
        HardCase{"spike_full_scale", HardCase::spike, 0, 0, 1.0, 44100, 2, -1.0f},
        HardCase{"spike_1e15", HardCase::spike, 0, 0, 1e15, 44100, 2, -1.0f},
        HardCase{"spike_1e20", HardCase::spike, 0, 0, 1e20, 44100, 2, -1.0f},
        HardCase{"spike_flt_max", HardCase::spike, 0, 0, static_cast<double>(FLT_MAX), 44100, 2, -1.0f},
        HardCase{"spike_minus_flt_max_8k", HardCase::spike, 0, 0, -static_cast<double>(FLT_MAX), 8000, 1, -1.0f},
        HardCase{"spike_infinity", HardCase::spike, 0, 0, HUGE_VAL, 44100, 2, -1.0f},
        HardCase{"spike_minus_infinity", HardCase::spike, 0, 0, -HUGE_VAL, 48000, 3, -1.0f},
        HardCase{"spike_nan", HardCase::spike, 0, 0, std::numeric_limits<double>::quiet_NaN(), 44100, 2, -1.0f},
        HardCase{"burst_flt_max", HardCase::burst, 0, 0, static_cast<double>(FLT_MAX), 44100, 2, -1.0f},
        HardCase{"burst_nan", HardCase::burst, 0, 0, std::numeric_limits<double>::quiet_NaN(), 44100, 2, -1.0f},
        HardCase{"burst_1e20_at_0dbtp", HardCase::burst, 0, 0, 1e20, 192000, 2, 0.0f},
        HardCase{"reader_worst_pattern", HardCase::pattern, 0, 0, 1.2, 44100, 2, -1.0f},
        HardCase{"cut_19k_at_48k", HardCase::cut, 19000.0 / 48000.0, 0.2, 1.0, 48000, 2, -1.0f},
        HardCase{"cut_19k_at_44k", HardCase::cut, 19000.0 / 44100.0, 0.2, 1.0, 44100, 2, -1.0f},
        HardCase{"cut_21k_at_44k_loud", HardCase::cut, 21000.0 / 44100.0, 1.1, 3.0, 44100, 2, -1.0f},
        HardCase{"burst_near_half_rate", HardCase::toneBurst, 0.5 - 0.003, 0.4, 1.0, 44100, 2, -1.0f},
        HardCase{"burst_nearer_half_rate_48k", HardCase::toneBurst, 0.5 - 0.0005, 1.3, 1.0, 48000, 2, -1.0f},
        HardCase{"burst_near_half_rate_loud", HardCase::toneBurst, 0.5 - 0.01, 0.0, 8.0, 44100, 1, -1.0f},
        HardCase{"burst_049_of_rate", HardCase::toneBurst, 0.49, 0.8, 1.0, 44100, 2, -1.0f},
        HardCase{"burst_20_frames_045_of_rate", HardCase::toneBurst, 0.45, 1.3, 1.0, 44100, 2, -1.0f, 20},
        HardCase{"burst_20_frames_044_of_rate", HardCase::toneBurst, 0.44, 0.4, 1.0, 44100, 2, -1.0f, 20},
        HardCase{"burst_12_frames_047_of_rate", HardCase::toneBurst, 0.47, 0.8, 1.0, 44100, 2, -1.0f, 12},
        HardCase{"burst_099_of_half_rate_on_bass", HardCase::burstOnBass, 0.5 - 0.003, 0.4, 2.0, 44100, 2, -1.0f},
        HardCase{"burst_044_of_rate_on_bass", HardCase::burstOnBass, 0.44, 1.3, 2.0, 48000, 2, -1.0f},
        HardCase{"engine_loud_master_44k", HardCase::master, 0, 0, 0.97, 44100, 2, -1.0f},
        HardCase{"engine_loud_master_48k", HardCase::master, 0, 0, 0.99, 48000, 2, -1.0f}),
    [](const auto& param) { return std::string(param.param.what); });

// ---- The gain computer frame by frame ----

// The ceiling's output, derived frame by frame from the formulas its
// documentation gives, each window taken whole: the running minimum over
// attack + 96 frames, the release (its depth below 1 decaying by a constant
// factor a frame, to 1 below a millionth), and the average of the last attack's
// released gains, summed as the ceiling sums them (the last block's tail
// from its end, then this block's head from its start).
std::vector<float> EveryFrame(std::vector<float> in, std::uint32_t rate, std::size_t channels, double ceilingDbtp) {
  const std::size_t frames = in.size() / channels;
  const double target = vorni::Pow(10.0, (ceilingDbtp - vc::marginDb) / 20.0);
  vc::Ceiling::MakeFinite(in.data(), in.size());
  // Required gains, read 1000 frames at a time (the ceiling reads 1024).
  std::vector<double> required(frames);
  constexpr std::size_t read = 1000, stride = vc::Ceiling::keptSamples + read;
  std::vector<float> lines(channels * stride, 0.0f);
  for (std::size_t done = 0; done < frames; done += read) {
    const std::size_t n = std::min(read, frames - done);
    vc::Ceiling::RequiredGains(target, channels, in.data() + done * channels, n, done, lines.data(), stride,
                               &required[done]);
  }
  const std::size_t attack = vc::AttackFrames(rate), delay = vc::LatencyFrames(rate);
  const std::size_t span = attack + 2 * vc::Ceiling::minimumReach;
  const double decay = vorni::Exp(-1.0 / (vc::releaseSeconds * static_cast<double>(rate)));
  std::vector<double> released(frames);
  std::vector<float> out(in.size());
  double depth = 0.0;
  auto releasedAt = [&](std::size_t t, std::size_t back) { return t >= back ? released[t - back] : 1.0; };
  for (std::size_t t = 0; t < frames; ++t) {
    double minimum = 1.0;
    for (std::size_t j = t + 1 >= span ? t + 1 - span : 0; j <= t; ++j) minimum = std::min(minimum, required[j]);
    depth = std::max(depth * decay, 1.0 - minimum);
    const double gain = std::min(depth < 1e-6 ? 1.0 : 1.0 - depth, minimum);
    released[t] = gain;
    const std::size_t position = t % attack, blockStart = t - position;
    double tail = 0.0;
    for (std::size_t j = attack; j-- > position + 1;) tail = releasedAt(blockStart + j, attack) + tail;
    double head = 0.0;
    for (std::size_t j = 0; j <= position; ++j) head += released[blockStart + j];
    bool allOne = true;
    for (std::size_t back = 0; back < attack; ++back) allOne = allOne && releasedAt(t, back) == 1.0;
    const double smoothed = allOne ? 1.0 : std::min(1.0, (tail + head) * (1.0 / static_cast<double>(attack)));
    for (std::size_t c = 0; c < channels; ++c) {
      const float x = t >= delay ? in[(t - delay) * channels + c] : 0.0f;
      out[t * channels + c] = smoothed < 1.0 ? static_cast<float>(static_cast<double>(x) * smoothed) : x;
    }
  }
  return out;
}

struct RunsCase {
  const char* what;
  std::uint32_t channels;
  std::size_t blockFrames;
};

void PrintTo(const RunsCase& c, std::ostream* os) { *os << c.what; }

class GainComputer : public ::testing::TestWithParam<RunsCase> {};

// The ceiling passes runs of frames that need no reduction at once while
// its gain rests at 1 and keeps the average's sums block by block; the
// frame-by-frame derivation must give the same bits. Loud bursts start and
// end on either side of the ceiling's chunk edges and of the caller's
// blocks, with gaps shorter and longer than the release, one of 1e20 and
// two that the long reader reads, so that runs begin and end everywhere the
// state can be.
TEST_P(GainComputer, GivesTheBitsOfTheFrameByFrameDerivation) {
  const RunsCase& c = GetParam();
  const std::uint32_t rate = 44100;
  const std::size_t frames = 6 * rate;
  std::vector<float> in = Bed(frames, c.channels, 11u, 0.25);
  const std::size_t bursts[][2] = {{1023, 40},    {4096, 1},     {8190, 3000},  {11263, 2},   {100351, 700},
                                   {101400, 5},   {150000, 1025}, {170031, 9000}, {200000, 1}, {230000, 4095}};
  for (const auto& b : bursts) {
    for (std::size_t i = b[0]; i < b[0] + b[1]; ++i) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) in[i * c.channels + ch] *= 5.0f;
    }
  }
  in[(frames - rate) * c.channels] = 1e20f;
  // Tones just below half the rate that start and stop at once, which the
  // long reader reads, across a chunk's edge and a read's.
  for (std::size_t start : {170900u, 200900u}) {
    for (std::size_t i = start; i < start + 400; ++i) {
      const float v = static_cast<float>(0.5 * std::sin(3.141592653589793 * 0.994 * static_cast<double>(i) + 0.3));
      for (std::size_t ch = 0; ch < c.channels; ++ch) in[i * c.channels + ch] += v;
    }
  }
  std::uint64_t reduced = 0;
  const std::vector<float> out = RunCeiling(in, rate, c.channels, -1.0f, c.blockFrames, &reduced);
  in.resize(out.size(), 0.0f);
  const std::vector<float> expected = EveryFrame(in, rate, c.channels, -1.0);
  // Both regimes were met: reduction, and frames passed untouched.
  EXPECT_GT(reduced, 0u);
  EXPECT_LT(reduced, frames * 9 / 10);
  std::size_t firstDiffering = frames;
  for (std::size_t i = 0; i < out.size() && firstDiffering == frames; ++i) {
    if (std::memcmp(&out[i], &expected[i], sizeof(float)) != 0) firstDiffering = i / c.channels;
  }
  EXPECT_EQ(firstDiffering, frames) << "first differing frame";
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, GainComputer,
    ::testing::Values(RunsCase{"stereo_whole_chunks", 2, 4096}, RunsCase{"stereo_one_frame", 2, 1},
                      RunsCase{"stereo_odd_blocks", 2, 1000}, RunsCase{"mono_short_blocks", 1, 37},
                      RunsCase{"three_channels", 3, 4097}),
    [](const auto& param) { return std::string(param.param.what); });

// ---- The C interface's contract ----

TEST(CeilingInterface, RefusesWhatItCannotServe) {
  struct Case {
    std::uint32_t rate, channels;
    float ceiling;
    bool made;
  };
  const Case cases[] = {{0, 2, -1.0f, false},       {1000001, 2, -1.0f, false}, {44100, 0, -1.0f, false},
                        {44100, 65, -1.0f, false},  {44100, 2, NAN, false},     {44100, 2, -INFINITY, false},
                        {1, 1, -1.0f, true},        {1000000, 64, -1.0f, true}, {44100, 2, INFINITY, true},
                        {44100, 2, -3000.0f, true}, {8000, 1, 40.0f, true}};
  for (const Case& c : cases) {
    VORNI_Ceiling ceiling = VORNI_CeilingCreate(c.rate, c.channels, c.ceiling);
    EXPECT_EQ(ceiling != nullptr, c.made) << c.rate << " Hz, " << c.channels << " channels, " << c.ceiling << " dBTP";
    VORNI_CeilingDestroy(ceiling);
  }
  // A null object does nothing and reads 0.
  float frame[2] = {2.0f, -2.0f};
  VORNI_CeilingProcess(nullptr, frame, 1);
  VORNI_CeilingReset(nullptr);
  VORNI_CeilingSetCeiling(nullptr, -1.0f);
  EXPECT_EQ(frame[0], 2.0f);
  EXPECT_EQ(VORNI_CeilingLatencyFrames(nullptr), 0u);
  EXPECT_EQ(VORNI_CeilingGetCeiling(nullptr), 0.0f);
  EXPECT_EQ(VORNI_CeilingReducedFrames(nullptr), 0u);
  VORNI_CeilingDestroy(nullptr);
}

TEST(CeilingInterface, LatencyIsTheDocumentedFormula) {
  // round(rate / 500) half up, at least 1, plus 95.
  const std::uint32_t rates[][2] = {{1, 96},       {249, 96},      {250, 96},       {8000, 111},    {44100, 183},
                                    {44250, 184},  {48000, 191},   {96000, 287},    {192000, 479},  {1000000, 2095}};
  for (const auto& r : rates) {
    VORNI_Ceiling ceiling = VORNI_CeilingCreate(r[0], 1, -1.0f);
    ASSERT_NE(ceiling, nullptr);
    EXPECT_EQ(VORNI_CeilingLatencyFrames(ceiling), r[1]) << r[0] << " Hz";
    VORNI_CeilingDestroy(ceiling);
  }
}

// Off, or with nothing near the ceiling, every frame comes out as it went
// in, delayed: NaN and infinities too when off. A NaN set is ignored; a
// reset starts the stream again.
TEST(CeilingInterface, PassesFramesBitForBitWhereItMay) {
  const std::uint32_t rate = 48000, channels = 2;
  // Half as loud again would read above -1 dBTP by the 32x reader (white
  // noise at 0.3 peaks between its samples at -0.99 dBTP).
  std::vector<float> quiet = Bed(rate, channels, 3u, 0.2);
  ASSERT_LT(TruePeak32(quiet, channels), std::pow(10.0, -1.5 / 20.0));
  const std::size_t latency = vc::LatencyFrames(rate);
  std::uint64_t reduced = 1;
  const std::vector<float> out = RunCeiling(quiet, rate, channels, -1.0f, 512, &reduced);
  EXPECT_EQ(reduced, 0u);
  EXPECT_EQ(0, std::memcmp(out.data() + latency * channels, quiet.data(), quiet.size() * sizeof(float)));

  std::vector<float> wild = quiet;
  wild[1000] = NAN;
  wild[2001] = INFINITY;
  wild[3000] = 1e30f;
  const std::vector<float> passed = RunCeiling(wild, rate, channels, INFINITY, 333, &reduced);
  EXPECT_EQ(reduced, 0u);
  EXPECT_EQ(0, std::memcmp(passed.data() + latency * channels, wild.data(), wild.size() * sizeof(float)));

  VORNI_Ceiling ceiling = VORNI_CeilingCreate(rate, channels, -2.0f);
  ASSERT_NE(ceiling, nullptr);
  VORNI_CeilingSetCeiling(ceiling, NAN);
  EXPECT_EQ(VORNI_CeilingGetCeiling(ceiling), -2.0f);
  std::vector<float> first = wild, second = wild;
  VORNI_CeilingProcess(ceiling, first.data(), static_cast<std::uint32_t>(first.size() / channels));
  EXPECT_GT(VORNI_CeilingReducedFrames(ceiling), 0u);
  VORNI_CeilingReset(ceiling);
  EXPECT_EQ(VORNI_CeilingReducedFrames(ceiling), 0u);
  VORNI_CeilingProcess(ceiling, second.data(), static_cast<std::uint32_t>(second.size() / channels));
  EXPECT_TRUE(SameBytes(first, second));
  // Turned off mid-stream, from the next call on every frame leaves as it
  // went in.
  VORNI_CeilingSetCeiling(ceiling, INFINITY);
  EXPECT_EQ(VORNI_CeilingGetCeiling(ceiling), INFINITY);
  std::vector<float> third = wild;
  VORNI_CeilingProcess(ceiling, third.data(), static_cast<std::uint32_t>(third.size() / channels));
  EXPECT_EQ(0, std::memcmp(third.data() + latency * channels, wild.data(),
                           (wild.size() - latency * channels) * sizeof(float)));
  VORNI_CeilingDestroy(ceiling);
}

#if defined(VORNI_TEST_MXCSR)
// The caller's SSE control register (rounding toward zero, flush-to-zero,
// denormals-are-zero, the invalid-operation trap unmasked) changes no
// output byte, and the caller gets its register back.
TEST(CeilingInterface, IgnoresTheCallersFloatingPointEnvironment) {
  const std::uint32_t rate = 44100, channels = 2;
  std::vector<float> in = Bed(rate, channels, 9u);
  for (std::size_t i = 0; i < in.size(); i += 97) in[i] *= 4.0f;
  in[5000] = NAN;
  in[6001] = 1e-40f;  // subnormal
  const std::vector<float> expected = RunCeiling(in, rate, channels, -1.0f, 256);
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(rate, channels, -1.0f);
  ASSERT_NE(ceiling, nullptr);
  std::vector<float> out = in;
  out.resize(expected.size(), 0.0f);
  const unsigned int host = 0x1F00u | 0x6000u | 0x8000u | 0x0040u;  // invalid unmasked, RZ, FTZ, DAZ
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(host);
  for (std::size_t done = 0; done < out.size() / channels; done += 256) {
    const std::size_t n = std::min<std::size_t>(256, out.size() / channels - done);
    VORNI_CeilingProcess(ceiling, out.data() + done * channels, static_cast<std::uint32_t>(n));
  }
  const unsigned int after = _mm_getcsr();
  _mm_setcsr(saved);
  VORNI_CeilingDestroy(ceiling);
  EXPECT_EQ(after, host);
  EXPECT_TRUE(SameBytes(out, expected));
}
#endif

}  // namespace
