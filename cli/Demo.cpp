// The demonstration clip, synthesised with plain arithmetic so that it is
// the same on every machine, and the demo command that writes and enhances it.
#include "Demo.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "AudioFile.h"
#include "Enhance.h"

namespace vorni::cli {

namespace {

constexpr double pi = 3.14159265358979323846;

// sin(2π·turns) by range reduction and a Taylor polynomial to x^13 on
// [-π/2, π/2] (error below 1e-9): plain arithmetic, the same everywhere.
double Sine(double turns) {
  double t = turns - std::floor(turns);
  if (t >= 0.5) t -= 1.0;
  double x = 2.0 * pi * t;
  if (x > pi / 2.0) x = pi - x;
  if (x < -pi / 2.0) x = -pi - x;
  const double x2 = x * x;
  double sum = 1.0 / 6227020800.0;
  const double inverse[] = {-1.0 / 39916800.0, 1.0 / 362880.0, -1.0 / 5040.0, 1.0 / 120.0, -1.0 / 6.0, 1.0};
  for (double c : inverse) sum = sum * x2 + c;
  return sum * x;
}

// Envelope falling from 1 to 0 over length seconds, curved by the cube.
double Decay(double t, double length) {
  if (t < 0.0 || t >= length) return 0.0;
  const double u = 1.0 - t / length;
  return u * u * u;
}

struct Noise {
  std::uint32_t state = 0x2545F491u;
  double Next() {  // uniform in [-1, 1)
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  }
};

}  // namespace

std::vector<std::int16_t> SynthesiseDemoClip(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * demoSampleRateHz);
  const double rate = demoSampleRateHz;
  const double beat = 0.5;  // 120 beats a minute
  // A minor, F, C, G: one chord a bar of two beats... three tones each.
  const double chords[4][3] = {{220.00, 261.63, 329.63}, {174.61, 220.00, 261.63},
                               {196.00, 261.63, 329.63}, {196.00, 246.94, 293.66}};
  const double bassNotes[8] = {55.00, 55.00, 65.41, 55.00, 43.65, 43.65, 49.00, 58.27};
  std::vector<std::int16_t> out(2 * frames);
  Noise noise;
  double kickPhase = 0.0, bassPhase = 0.0, previousNoise = 0.0;
  double chordPhase[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double inBeat = t - std::floor(t / beat) * beat;
    const auto beatIndex = static_cast<std::size_t>(std::floor(t / beat));
    // Kick: a falling sine on every beat.
    const double kickEnv = Decay(inBeat, 0.3);
    kickPhase += (45.0 + 90.0 * kickEnv * kickEnv) / rate;
    const double kick = 0.55 * kickEnv * Sine(kickPhase);
    // Bass: eighth notes, a few harmonics.
    const double inEighth = t - std::floor(t / (beat / 2)) * (beat / 2);
    const double bassHz = bassNotes[static_cast<std::size_t>(std::floor(t / (beat / 2))) % 8];
    bassPhase += bassHz / rate;
    const double bassEnv = 0.25 + 0.75 * Decay(inEighth, beat / 2);
    const double bass = 0.22 * bassEnv * (Sine(bassPhase) + 0.5 * Sine(2.0 * bassPhase) + 0.25 * Sine(3.0 * bassPhase));
    // Chords: one per two beats, held, with a soft second harmonic.
    const double* chord = chords[(beatIndex / 2) % 4];
    double chordLeft = 0.0, chordRight = 0.0;
    for (int k = 0; k < 3; ++k) {
      chordPhase[k] += chord[k] / rate;
      const double tone = Sine(chordPhase[k]) + 0.3 * Sine(2.0 * chordPhase[k]);
      const double pan = 0.3 + 0.2 * k;  // spread across the image
      chordLeft += (1.0 - pan) * tone;
      chordRight += pan * tone;
    }
    const double chordEnv = 0.06 * (0.6 + 0.4 * Decay(t - std::floor(t / (2 * beat)) * (2 * beat), 2 * beat));
    // Hats: high-passed noise bursts on the off-beats of every eighth.
    const double white = noise.Next();
    const double bright = white - previousNoise;
    previousNoise = white;
    const double hat = 0.08 * Decay(inEighth, 0.05) * bright;
    const double left = kick + bass + chordEnv * chordLeft + 0.7 * hat;
    const double right = kick + bass + chordEnv * chordRight + 1.0 * hat;
    auto toPcm = [](double v) {
      const double scaled = std::floor(v * 32767.0 + 0.5);
      return static_cast<std::int16_t>(scaled > 32767.0 ? 32767.0 : (scaled < -32768.0 ? -32768.0 : scaled));
    };
    out[2 * i] = toPcm(left);
    out[2 * i + 1] = toPcm(right);
  }
  return out;
}

int RunDemo(const std::string& dir, bool quiet) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string original = (fs::path(dir) / "demo-original.wav").string();
  const std::string enhanced = (fs::path(dir) / "demo-enhanced.wav").string();
  const auto samples = SynthesiseDemoClip(6.0);
  try {
    OutputFormat format;
    format.sndfileFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    format.layout = SampleLayout{false, 16};
    format.description = "WAV s16";
    auto sink = OpenSink(original, format, demoSampleRateHz, 2, samples.size() / 2, true);
    sink->Write(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() / 2);
    sink->Commit();
  } catch (const AudioError& e) {
    std::fprintf(stderr, "vorni: %s: %s\n", original.c_str(), e.what());
    return 1;
  }
  // The enhanced file is made exactly as `vorni enhance` would make it.
  EnhanceOptions options;
  options.overwrite = true;
  options.quiet = quiet;  // nothing to measure for a report nobody sees
  const FileReport report = EnhanceFile(original, enhanced, options, nullptr);
  if (!report.ok) {
    std::fputs(FormatReport(report).c_str(), stderr);
    return 1;
  }
  if (!quiet) {
    std::printf("vorni demo: wrote %s (the clip) and %s (enhanced with the default controls)\n", original.c_str(),
                enhanced.c_str());
    std::fputs(FormatReport(report).c_str(), stdout);
  }
  return 0;
}

}  // namespace vorni::cli
