// Whole-engine golden vectors: a fixed set of scenarios run through the C
// API alone, their output recorded as hashes and sampled bit patterns in
// tests/data/golden_vectors.txt, and compared with that file by the test
// suite. Every byte the engine writes is part of its contract, so any change
// to the output, however small, fails the comparison and must be a
// deliberate regeneration.
//
//   vorni_golden --check tests/data/golden_vectors.txt   (the test)
//   vorni_golden --write tests/data/golden_vectors.txt   (regeneration)
//
// The inputs are made here from integers and plain float and double
// arithmetic only (a SplitMix64 generator and a recurrence oscillator, no
// C runtime maths), and the bytes are assembled by shifts, so the program
// produces the same inputs, and must see the same outputs, on every target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "vorni/vorni.h"

namespace {

// --- deterministic inputs ----------------------------------------------------

struct SplitMix64 {
  uint64_t state;
  uint64_t Next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1) on a grid of 2^-52: every step is exact.
  double Uniform() {
    return static_cast<double>(static_cast<int64_t>(Next() >> 11)) * 0x1p-52 - 1.0;
  }
};

// The "magic circle" oscillator: x -= e·y, y += e·x. Two multiplies and two
// additions a step, each rounded once, so the sequence is the same wherever
// IEEE double arithmetic is. Its frequency is about e / 2π cycles a sample.
struct Oscillator {
  double e;
  double x;
  double y = 0.0;
  double Next() {
    x = x - e * y;
    y = y + e * x;
    return y;
  }
};

enum class Signal { noise, sine, loud, mix };

const char* SignalName(Signal signal) {
  switch (signal) {
    case Signal::noise: return "noise";
    case Signal::sine: return "sine";
    case Signal::loud: return "loud";
    case Signal::mix: return "mix";
  }
  return "?";
}

// One endless stream of frames (up to three channels), continuous across
// buffers. Values are nominally in [-1, 1]; "loud" passes full scale so that
// integer containers clip and float ones carry values above 1.
class Source {
 public:
  Source(Signal kind, uint32_t frameCount, uint64_t seed)
      : signal(kind), totalFrames(frameCount), random{seed} {}

  void NextFrame(double* out) {
    const uint32_t i = frame++;
    double l = 0.0;
    double r = 0.0;
    const double low[2] = {lowLeft.Next(), lowRight.Next()};
    const double high[2] = {highLeft.Next(), highRight.Next()};
    const double n[3] = {random.Uniform(), random.Uniform(), random.Uniform()};
    switch (signal) {
      case Signal::noise:
        l = 0.5 * n[0];
        r = 0.5 * n[1];
        break;
      case Signal::sine:
        l = low[0] + 0.5 * high[0];
        r = low[1] + 0.5 * high[1];
        break;
      case Signal::loud:
        // Near and beyond full scale, with bursts of exact ±1.
        l = 2.75 * low[0] + 0.05 * n[0];
        r = 2.75 * low[1] + 0.05 * n[1];
        if (i % 700 < 40) {
          l = (i / 10) % 2 == 0 ? 1.0 : -1.0;
          r = -l;
        }
        break;
      case Signal::mix:
        // A tone, then noise, then silence broken by one impulse: the tail
        // of every stage's memory is heard in the last third.
        if (i < totalFrames / 3) {
          l = low[0] + 0.5 * high[0];
          r = 0.25 * n[1];
        } else if (i < 2 * totalFrames / 3) {
          l = 0.25 * n[0];
          r = 0.25 * n[1];
        } else if (i == 2 * totalFrames / 3 + 100) {
          l = 0.9;
          r = -0.9;
        }
        break;
    }
    out[0] = l;
    out[1] = r;
    out[2] = 0.5 * n[2];
  }

 private:
  Signal signal;
  uint32_t totalFrames;
  uint32_t frame = 0;
  SplitMix64 random;
  // Amplitudes 0.4 and 0.3; about 64 Hz and 2.4 kHz at 44.1 kHz on the left,
  // 95 Hz and 3.6 kHz on the right.
  Oscillator lowLeft{0.0091, 0.4};
  Oscillator lowRight{0.0135, 0.4};
  Oscillator highLeft{0.34, 0.3};
  Oscillator highRight{0.51, 0.3};
};

// --- the PCM containers ------------------------------------------------------

struct Format {
  const char* name;
  uint32_t sampleFormat;  // 1: float
  uint32_t bitsPerSample;
  uint32_t Bytes() const { return (bitsPerSample + 7) / 8; }
  bool IsFloat() const { return sampleFormat == 1; }
};

void StoreLittle(unsigned char* p, uint64_t value, uint32_t bytes) {
  for (uint32_t k = 0; k < bytes; ++k) p[k] = static_cast<unsigned char>(value >> (8 * k));
}

uint64_t LoadLittle(const unsigned char* p, uint32_t bytes) {
  uint64_t value = 0;
  for (uint32_t k = 0; k < bytes; ++k) value |= uint64_t{p[k]} << (8 * k);
  return value;
}

uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

uint64_t DoubleBits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Writes x in the container. Integers: x × 2^(8·bytes − 1), truncated and
// clipped, with the bits below 16-bit resolution (but not those of the two
// extremes) replaced by random ones so that wide containers carry content
// the engine must round from.
void EncodeSample(const Format& format, unsigned char* p, double x, SplitMix64& random) {
  const uint32_t bytes = format.Bytes();
  if (format.IsFloat()) {
    if (bytes == 4)
      StoreLittle(p, FloatBits(static_cast<float>(x)), 4);
    else
      StoreLittle(p, DoubleBits(x), 8);
    return;
  }
  const uint32_t bits = 8 * bytes - 1;
  const double scale = static_cast<double>(uint64_t{1} << bits);
  const int64_t top = static_cast<int64_t>((uint64_t{1} << bits) - 1);
  const int64_t bottom = -top - 1;
  const double v = x * scale;
  int64_t s = 0;
  if (v >= scale)
    s = top;
  else if (v < -scale)
    s = bottom;
  else
    s = static_cast<int64_t>(v);
  const uint64_t noiseBits = random.Next();
  // Full scale stays exact: the clipped extremes must reach the engine.
  if (bytes >= 3 && s != top && s != bottom) {
    const uint64_t lowMask = (uint64_t{1} << (bits - 15)) - 1;
    s = static_cast<int64_t>((static_cast<uint64_t>(s) & ~lowMask) | (noiseBits & lowMask));
  }
  if (bytes == 1) {
    StoreLittle(p, static_cast<uint64_t>(s + 128), 1);
    return;
  }
  StoreLittle(p, static_cast<uint64_t>(s), bytes);
}

// Float input the engine reads as silence, and values it must pass as they
// are, at fixed frames of the float scenarios.
void InjectSpecials(const Format& format, unsigned char* frameBytes, uint32_t frame) {
  const uint32_t bytes = format.Bytes();
  if (bytes == 4) {
    // A quiet NaN, ±infinity, two subnormals and the largest float.
    const uint32_t specials[] = {0x7FC00000u, 0x7F800000u, 0xFF800000u, 0x00012345u, 0x80000001u,
                                 0x7F7FFFFFu};
    if (frame >= 100 && frame < 100 + std::size(specials))
      StoreLittle(frameBytes, specials[frame - 100], 4);
  } else {
    // A NaN with a payload, ±infinity, 2^128 (beyond the float range),
    // 2^-150 (half the smallest float subnormal) and the largest double.
    const uint64_t specials[] = {0x7FF8000000000123ull, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
                                 0x47F0000000000000ull, 0x3690000000000000ull, 0x7FEFFFFFFFFFFFFFull};
    if (frame >= 100 && frame < 100 + std::size(specials))
      StoreLittle(frameBytes, specials[frame - 100], 8);
  }
}

// --- scenarios ---------------------------------------------------------------

constexpr float notSet = -1000.0f;  // in a Setup: leave that value alone

// Controls in the order BassBoost, Sparkle, Width, Room, Limiter, then the
// ten band gains in dB.
struct Setup {
  const char* name;
  float controls[5];
  float bands[10];
};

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

#define KEEP_BANDS {notSet, notSet, notSet, notSet, notSet, notSet, notSet, notSet, notSet, notSet}
#define KEEP_CONTROLS {notSet, notSet, notSet, notSet, notSet}
const Setup defaults{"defaults", KEEP_CONTROLS, KEEP_BANDS};
const Setup allOne{"all-one", {1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, KEEP_BANDS};
const Setup allZero{"all-zero", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, KEEP_BANDS};
const Setup middle{"middle", {0.37f, 0.81f, 0.13f, 0.66f, 0.92f}, KEEP_BANDS};
const Setup equalised{"equalised", KEEP_CONTROLS, {6.0f, -4.5f, 3.0f, -2.25f, 1.5f, -7.0f, 4.0f, -3.0f, 9.0f, -12.0f}};
const Setup bypassEq{"bypass-equalised", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                     {-3.0f, 5.5f, -1.0f, 2.0f, -6.0f, 0.75f, -2.5f, 7.0f, -9.5f, 3.0f}};
// Every control at the bypass level, and one just above it.
const Setup atBypassLevel{"at-bypass-level", {0.01f, 0.01f, 0.01f, 0.01f, 0.01f}, KEEP_BANDS};
const Setup aboveBypassLevel{"above-bypass-level", {0.01f, 0.01f, 0.01f, 0.01f, 0.0101f}, KEEP_BANDS};
// Clamped and ignored values; band 5 keeps its gain because the second
// value is not finite.
const Setup outOfRange{"out-of-range", {2.0f, -1.0f, nan, inf, -inf},
                       {30.0f, -30.0f, 0.0f, nan, inf, 1.0f, -inf, 0.5f, -0.5f, 0.0f}};
const Setup flatBands{"flat-bands", KEEP_CONTROLS, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
#undef KEEP_BANDS
#undef KEEP_CONTROLS

// One call of VORNI_Process, with what happens on the handle just before it.
struct Step {
  uint32_t frames;
  uint32_t sampleRate;
  const Setup* changeBefore = nullptr;
  bool resetBefore = false;
  uint32_t trailingBytes = 0;  // bytes after the last whole frame
  bool nullBuffer = false;     // a null buffer: only the rate is taken
};

struct Scenario {
  const char* name;
  Format format;
  uint32_t channels;
  Signal signal;
  const Setup* setup;
  std::vector<Step> steps;
};

constexpr Format u8{"u8", 0, 8};
constexpr Format s12{"s12-format2", 2, 12};
constexpr Format s16{"s16", 0, 16};
constexpr Format s20{"s20", 0, 20};
constexpr Format s24{"s24", 0, 24};
constexpr Format s32{"s32", 0, 32};
constexpr Format s40{"s40", 0, 40};
constexpr Format s48{"s48", 0, 48};
constexpr Format s56{"s56", 0, 56};
constexpr Format s64{"s64", 0, 64};
constexpr Format f32{"f32", 1, 32};
constexpr Format f64{"f64", 1, 64};

// Buffer lengths in frames that differ from each other, grow and shrink (so
// the engine grows its buffers mid-stream) and include a single frame.
std::vector<Step> Split(uint32_t rate, std::vector<uint32_t> lengths) {
  std::vector<Step> steps;
  for (uint32_t frames : lengths) steps.push_back(Step{frames, rate});
  return steps;
}

std::vector<Scenario> Scenarios() {
  const std::vector<uint32_t> a{700, 1500, 31, 1769};
  const std::vector<uint32_t> b{512, 1024, 1, 2047, 416};
  const std::vector<uint32_t> c{1200, 64, 3000, 333};
  return {
      {"u8-mono-8000-defaults", u8, 1, Signal::noise, &defaults, Split(8000, a)},
      {"u8-stereo-44100-all-one", u8, 2, Signal::loud, &allOne, Split(44100, b)},
      {"s16-stereo-44100-defaults", s16, 2, Signal::mix, &defaults, Split(44100, b)},
      {"s16-mono-48000-all-zero", s16, 1, Signal::sine, &allZero, Split(48000, a)},
      {"s16-stereo-96000-equalised", s16, 2, Signal::noise, &equalised, Split(96000, c)},
      {"s16-stereo-44100-bypass-equalised", s16, 2, Signal::mix, &bypassEq, Split(44100, a)},
      {"s16-stereo-44100-at-bypass-level", s16, 2, Signal::mix, &atBypassLevel, Split(44100, c)},
      {"s16-stereo-44100-above-bypass-level", s16, 2, Signal::mix, &aboveBypassLevel, Split(44100, c)},
      {"s12-format2-stereo-22050-middle", s12, 2, Signal::sine, &middle, Split(22050, b)},
      {"s24-stereo-48000-defaults", s24, 2, Signal::mix, &defaults, Split(48000, c)},
      {"s24-mono-44100-all-one", s24, 1, Signal::loud, &allOne, Split(44100, a)},
      {"s20-stereo-96000-equalised", s20, 2, Signal::sine, &equalised, Split(96000, b)},
      {"s32-stereo-44100-defaults", s32, 2, Signal::noise, &defaults, Split(44100, a)},
      {"s32-mono-8000-all-one", s32, 1, Signal::loud, &allOne, Split(8000, c)},
      {"s40-stereo-48000-middle", s40, 2, Signal::mix, &middle, Split(48000, b)},
      {"s48-mono-44100-defaults", s48, 1, Signal::noise, &defaults, Split(44100, c)},
      {"s56-stereo-96000-all-zero", s56, 2, Signal::loud, &allZero, Split(96000, a)},
      {"s64-stereo-44100-all-one", s64, 2, Signal::mix, &allOne, Split(44100, c)},
      {"s64-mono-48000-equalised", s64, 1, Signal::loud, &equalised, Split(48000, b)},
      {"f32-stereo-44100-defaults", f32, 2, Signal::loud, &defaults, Split(44100, b)},
      {"f32-mono-96000-equalised", f32, 1, Signal::mix, &equalised, Split(96000, a)},
      {"f32-stereo-8000-all-one", f32, 2, Signal::noise, &allOne, Split(8000, c)},
      {"f32-stereo-44100-bypass-equalised", f32, 2, Signal::sine, &bypassEq, Split(44100, c)},
      {"f64-stereo-48000-middle", f64, 2, Signal::loud, &middle, Split(48000, a)},
      {"f64-mono-44100-all-zero", f64, 1, Signal::sine, &allZero, Split(44100, b)},
      {"f64-stereo-44100-out-of-range", f64, 2, Signal::mix, &outOfRange, Split(44100, a)},
      // Rate changes between buffers: a new rate, "unknown" (0) keeping the
      // current one, and a null buffer that only sets the rate.
      {"s16-stereo-rate-changes", s16, 2, Signal::mix, &defaults,
       {{900, 44100}, {700, 44100}, {1100, 48000}, {500, 0}, {0, 96000, nullptr, false, 0, true},
        {1300, 96000}, {800, 8000}, {600, 44100}}},
      // Controls and band gains changed between buffers.
      {"f32-stereo-control-changes", f32, 2, Signal::mix, &defaults,
       {{800, 48000}, {900, 48000, &allOne}, {700, 48000, &equalised}, {600, 48000, &middle},
        {1000, 48000, &allZero}, {500, 48000, &flatBands}, {700, 48000, &outOfRange}}},
      // Reset between buffers, once with a control change and once with a
      // rate change at the same boundary.
      {"s24-stereo-resets", s24, 2, Signal::noise, &equalised,
       {{1000, 44100}, {800, 44100, nullptr, true}, {900, 44100, &allOne, true}, {1200, 44100},
        {700, 96000, nullptr, true}}},
      // Channels beyond the pair and bytes after the last whole frame are
      // left as they are.
      {"s16-three-channels-44100-defaults", s16, 3, Signal::noise, &defaults,
       {{1000, 44100, nullptr, false, 5}, {1500, 44100}, {777, 44100, nullptr, false, 1}, {1200, 44100}}},
  };
}

// --- running and recording ---------------------------------------------------

class Fnv1a64 {
 public:
  void Add(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      hash ^= bytes[i];
      hash *= 0x100000001B3ull;
    }
  }
  uint64_t Value() const { return hash; }

 private:
  uint64_t hash = 0xCBF29CE484222325ull;
};

std::string Hex(uint64_t value, uint32_t digits) {
  std::string out(digits, '0');
  for (uint32_t k = 0; k < digits; ++k) out[digits - 1 - k] = "0123456789abcdef"[(value >> (4 * k)) & 0xFu];
  return out;
}

// Appends the parts in turn, numbers in decimal. (Appending, not operator+:
// GCC 12 reports a false -Wrestrict on chains of std::string additions.)
void PutOne(std::string& out, std::string_view part) { out.append(part); }
void PutOne(std::string& out, uint32_t number) { out.append(std::to_string(number)); }
template <class... Parts>
void Put(std::string& out, const Parts&... parts) {
  (PutOne(out, parts), ...);
}

void PutGetters(std::string& out, VORNI_Handle engine) {
  Put(out, "  getters");
  for (float value : {VORNI_GetBassBoost(engine), VORNI_GetSparkle(engine), VORNI_GetWidth(engine),
                      VORNI_GetRoom(engine), VORNI_GetLimiter(engine)})
    Put(out, " ", Hex(FloatBits(value), 8));
  Put(out, " eq");
  for (uint32_t band = 0; band < 10; ++band) Put(out, " ", Hex(FloatBits(VORNI_GetEQGain(engine, band)), 8));
  Put(out, "\n");
}

void Apply(VORNI_Handle engine, const Setup& setup) {
  void(VORNI_CALL* const setters[5])(VORNI_Handle, float) = {VORNI_SetBassBoost, VORNI_SetSparkle, VORNI_SetWidth,
                                                    VORNI_SetRoom, VORNI_SetLimiter};
  for (uint32_t k = 0; k < 5; ++k)
    if (FloatBits(setup.controls[k]) != FloatBits(notSet)) setters[k](engine, setup.controls[k]);
  for (uint32_t band = 0; band < 10; ++band)
    if (FloatBits(setup.bands[band]) != FloatBits(notSet)) VORNI_SetEQGain(engine, band, setup.bands[band]);
}

constexpr uint32_t sampledCount = 12;

// Runs one scenario on a fresh engine and returns its record: the getters
// after setup (and after every change), each buffer's hash, the samples at
// fixed positions and the hash of every output byte in order.
std::string Run(const Scenario& scenario, uint64_t seed) {
  const Format& format = scenario.format;
  const uint32_t bytes = format.Bytes();
  const uint32_t frameBytes = bytes * scenario.channels;
  uint32_t totalFrames = 0;
  for (const Step& step : scenario.steps) totalFrames += step.frames;

  std::string record;
  Put(record, "scenario ", scenario.name, "\n");
  Put(record, "  format ", format.sampleFormat, " bits ", format.bitsPerSample, " channels ", scenario.channels,
      " signal ", SignalName(scenario.signal), " setup ", scenario.setup->name, "\n");

  VORNI_Handle engine = VORNI_Init(nullptr);
  if (engine == nullptr) {
    Put(record, "  no engine\n");
    return record;
  }
  Apply(engine, *scenario.setup);
  PutGetters(record, engine);

  Source source(scenario.signal, totalFrames, seed);
  SplitMix64 lowBits{seed ^ 0xA5A5A5A5A5A5A5A5ull};
  Fnv1a64 whole;
  std::vector<unsigned char> output;  // every whole frame's output, for sampling
  uint32_t frameOffset = 0;
  uint32_t index = 0;
  for (const Step& step : scenario.steps) {
    if (step.resetBefore) {
      VORNI_Reset(engine);
      Put(record, "  reset\n");
    }
    if (step.changeBefore != nullptr) {
      Apply(engine, *step.changeBefore);
      Put(record, "  change ", step.changeBefore->name, "\n");
      PutGetters(record, engine);
    }
    if (step.nullBuffer) {
      VORNI_Process(engine, nullptr, 0, step.sampleRate, scenario.channels, format.sampleFormat,
                    format.bitsPerSample);
      Put(record, "  null buffer rate ", step.sampleRate, "\n");
      continue;
    }
    const uint32_t byteCount = step.frames * frameBytes + step.trailingBytes;
    std::vector<unsigned char> buffer(byteCount);
    for (uint32_t i = 0; i < step.frames; ++i) {
      double values[3];
      source.NextFrame(values);
      unsigned char* frame = buffer.data() + size_t{i} * frameBytes;
      if (scenario.channels == 1) {
        EncodeSample(format, frame, values[0], lowBits);
      } else {
        for (uint32_t ch = 0; ch < scenario.channels; ++ch)
          EncodeSample(format, frame + ch * bytes, values[ch], lowBits);
      }
      if (format.IsFloat())
        for (uint32_t ch = 0; ch < scenario.channels; ++ch)
          InjectSpecials(format, frame + ch * bytes, frameOffset + i + 2 * ch);
    }
    for (uint32_t k = 0; k < step.trailingBytes; ++k)
      buffer[size_t{step.frames} * frameBytes + k] = static_cast<unsigned char>(0xA5u + k);

    VORNI_Process(engine, buffer.data(), byteCount, step.sampleRate, scenario.channels, format.sampleFormat,
                  format.bitsPerSample);

    Fnv1a64 one;
    one.Add(buffer.data(), buffer.size());
    whole.Add(buffer.data(), buffer.size());
    output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size_t{step.frames} * frameBytes));
    Put(record, "  buffer ", index++, " rate ", step.sampleRate, " frames ", frameOffset, "..",
        frameOffset + step.frames, " bytes ", byteCount, " hash ", Hex(one.Value(), 16), "\n");
    frameOffset += step.frames;
  }
  VORNI_Destroy(engine);

  // Fixed positions spread over the whole output, alternating channels.
  const uint32_t channelsWritten = scenario.channels == 1 ? 1 : 2;
  for (uint32_t k = 0; k < sampledCount && totalFrames > 0; ++k) {
    const uint32_t frame = static_cast<uint32_t>(uint64_t{totalFrames - 1} * k / (sampledCount - 1));
    const uint32_t ch = k % channelsWritten;
    const uint64_t sample = LoadLittle(output.data() + size_t{frame} * frameBytes + ch * bytes, bytes);
    Put(record, "  at frame ", frame, " channel ", ch, " ", Hex(sample, 2 * bytes), "\n");
  }
  Put(record, "  hash ", Hex(whole.Value(), 16), "\n");
  return record;
}

const char* const header =
    "# vorni golden vectors: whole-engine output through the C API, written by\n"
    "# tests/golden/GoldenVectors.cpp. Do not edit; regenerate from the\n"
    "# repository root with\n"
    "#   cmake --build --preset ci --target vorni_golden\n"
    "#   build/ci/tests/vorni_golden --write tests/data/golden_vectors.txt\n"
    "# and say in the commit why the output changed. The test suite runs\n"
    "#   vorni_golden --check tests/data/golden_vectors.txt\n"
    "# Per scenario: the getters' bit patterns after setup and after every\n"
    "# change (five controls, then the ten band gains), each buffer's output\n"
    "# frames and FNV-1a 64 hash (trailing bytes included), output samples at\n"
    "# fixed positions as little-endian container values in hex, and the\n"
    "# FNV-1a 64 hash of every output byte in order.\n";

std::string Generate() {
  std::string text = header;
  uint64_t seed = 1;
  for (const Scenario& scenario : Scenarios()) text += Run(scenario, seed++);
  return text;
}

// --- comparison --------------------------------------------------------------

struct Block {
  std::string name;
  std::vector<std::string> lines;
};

// Splits a record into the header (name "") and one block per scenario.
// Carriage returns are dropped so that a checkout with CRLF line ends still
// compares.
std::vector<Block> SplitBlocks(const std::string& text) {
  std::vector<Block> blocks{Block{}};
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line.rfind("scenario ", 0) == 0) blocks.push_back(Block{line.substr(9), {}});
    blocks.back().lines.push_back(line);
  }
  return blocks;
}

std::string Kind(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return line.substr(first, line.find(' ', first) - first);
}

// Prints, for one scenario, the first differing line of each kind (getters,
// buffer, at, hash, ...) as expected and got: the first differing buffer
// and sampled position say where the output changed.
void ReportBlock(const Block& want, const Block& got) {
  std::printf("scenario %s differs\n", want.name.c_str());
  std::vector<std::string> reported;
  const size_t n = want.lines.size() > got.lines.size() ? want.lines.size() : got.lines.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string w = i < want.lines.size() ? want.lines[i] : "(none)";
    const std::string g = i < got.lines.size() ? got.lines[i] : "(none)";
    if (w == g) continue;
    const std::string kind = Kind(w) == "" ? Kind(g) : Kind(w);
    bool seen = false;
    for (const std::string& k : reported) seen = seen || k == kind;
    if (seen) continue;
    reported.push_back(kind);
    std::printf("  first differing %s line:\n    expected: %s\n    got:      %s\n", kind.c_str(), w.c_str(),
                g.c_str());
  }
}

int Check(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 2;
  }
  std::string expected;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) expected.append(chunk, n);
  std::fclose(file);

  const std::vector<Block> want = SplitBlocks(expected);
  const std::vector<Block> got = SplitBlocks(Generate());
  uint32_t differing = 0;
  if (want[0].lines != got[0].lines) {
    std::printf("the header differs from the generator's\n");
    ++differing;
  }
  for (size_t i = 1; i < got.size(); ++i) {
    const Block* match = nullptr;
    for (size_t j = 1; j < want.size(); ++j)
      if (want[j].name == got[i].name) match = &want[j];
    if (match == nullptr) {
      std::printf("scenario %s is not in %s\n", got[i].name.c_str(), path.c_str());
      ++differing;
    } else if (match->lines != got[i].lines) {
      ReportBlock(*match, got[i]);
      ++differing;
    }
  }
  for (size_t j = 1; j < want.size(); ++j) {
    bool generated = false;
    for (size_t i = 1; i < got.size(); ++i) generated = generated || got[i].name == want[j].name;
    if (!generated) {
      std::printf("scenario %s is no longer generated\n", want[j].name.c_str());
      ++differing;
    }
  }
  if (differing != 0) {
    std::printf("%u of %u scenarios differ from %s.\n"
                "If the change is intended, regenerate (see the file's header) and commit the data.\n",
                differing, static_cast<unsigned>(got.size() - 1), path.c_str());
    return 1;
  }
  std::printf("%u scenarios match %s\n", static_cast<unsigned>(got.size() - 1), path.c_str());
  return 0;
}

int Write(const std::string& path) {
  const std::string text = Generate();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return Check(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return Write(argv[2]);
  std::fprintf(stderr, "usage: %s --check FILE | --write FILE\n", argv[0]);
  return 2;
}
