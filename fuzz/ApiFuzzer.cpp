// Drives the C interface with a sequence of calls chosen by the input, and
// checks after each what the header promises whatever the host hands over:
// no byte outside the frames written, unsupported layouts left alone,
// getters in range, no NaN in float output, and no non-finite sample that
// outlives the block it appeared in.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "vorni/vorni.h"

namespace {

constexpr uint8_t canary = 0xA5;
constexpr size_t canaryBytes = 64;
// Beyond a few thousand frames the engine only repeats what smaller buffers
// already reach; a short cap keeps executions fast.
constexpr uint32_t maxBufferBytes = 4096;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vorni api fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Values at the edges of what float arithmetic survives, so that the fuzzer
// reaches them without guessing bit patterns.
constexpr std::array<float, 16> edgeValues = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-45f, -1e-45f, 1.17549435e-38f, 3.40282347e38f, -3.40282347e38f,
    1e6f, -1e6f, 12000.0f, -12000.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};

float ConsumeAnyFloat(FuzzedDataProvider& data) {
  if (data.ConsumeIntegralInRange<uint8_t>(0, 3) == 0)
    return edgeValues[data.ConsumeIntegralInRange<size_t>(0, edgeValues.size() - 1)];
  // Every bit pattern: NaNs of either sign, infinities, denormals.
  return std::bit_cast<float>(data.ConsumeIntegral<uint32_t>());
}

// The bytes read as 16-bit samples scaled into ±1: audio as a host has it,
// which no engine state that recovered can turn into a non-finite value.
void FillAudio(std::vector<uint8_t>& samples, uint32_t bytes) {
  for (size_t i = 0; i + bytes <= samples.size(); i += bytes) {
    const auto raw = static_cast<int16_t>(samples[i] | (samples[i + 1] << 8));
    const float value = static_cast<float>(raw) / 32768.0f;
    if (bytes == 4) {
      std::memcpy(&samples[i], &value, 4);
    } else {
      const auto wide = static_cast<double>(value);
      std::memcpy(&samples[i], &wide, 8);
    }
  }
}

// A full-scale square wave at an amplitude the input chooses, in place of
// raw bytes: loud periodic input is what drives the filters to their edges.
void FillSquare(std::vector<uint8_t>& samples, uint32_t bytes, float amplitude, uint32_t halfPeriod) {
  for (size_t i = 0; i + bytes <= samples.size(); i += bytes) {
    const bool high = (i / bytes / halfPeriod) % 2 == 0;
    if (bytes == 4) {
      const float value = high ? amplitude : -amplitude;
      std::memcpy(&samples[i], &value, 4);
    } else {
      const double value = static_cast<double>(high ? amplitude : -amplitude);
      std::memcpy(&samples[i], &value, 8);
    }
  }
}

uint32_t ConsumeRate(FuzzedDataProvider& data, uint32_t lastRate) {
  // Mostly the rate of the stream so far: every change designs the filters
  // anew, the slowest thing the engine does.
  static constexpr std::array<uint32_t, 12> common = {0,     1,     8000,   11025,  16000,  22050,
                                                      44100, 48000, 96000, 192000, 384000, 0xFFFFFFFFu};
  switch (data.ConsumeIntegralInRange<uint8_t>(0, 3)) {
    case 0:
      return common[data.ConsumeIntegralInRange<size_t>(0, common.size() - 1)];
    case 1:
      return data.ConsumeIntegral<uint32_t>();
    default:
      return lastRate;
  }
}

using Getter = float (*)(VORNI_Handle);
using Setter = void (*)(VORNI_Handle, float);
struct Control {
  Setter set;
  Getter get;
  const char* name;
};
constexpr std::array<Control, 5> controls = {{{VORNI_SetBassBoost, VORNI_GetBassBoost, "bass boost"},
                                               {VORNI_SetSparkle, VORNI_GetSparkle, "sparkle"},
                                               {VORNI_SetWidth, VORNI_GetWidth, "width"},
                                               {VORNI_SetRoom, VORNI_GetRoom, "room"},
                                               {VORNI_SetLimiter, VORNI_GetLimiter, "limiter"}}};

// What the fuzzer knows of the engine between calls.
struct Shadow {
  std::array<uint32_t, 10> bandBits{};  // bit patterns, as GetEQGain must return them
  bool lastBlockNonFinite = false;
  uint32_t lastRate = 44100;
};

void CheckGetters(VORNI_Handle handle, const Shadow& shadow) {
  for (const Control& control : controls) {
    const float value = control.get(handle);
    if (!(value >= 0.0f && value <= 1.0f)) Fail(control.name);
  }
  for (uint32_t band = 0; band < 10; ++band)
    Check(std::bit_cast<uint32_t>(VORNI_GetEQGain(handle, band)) == shadow.bandBits[band],
          "GetEQGain differs from the gain stored");
  Check(VORNI_GetEQGain(handle, 10) == 0.0f && VORNI_GetEQGain(handle, 0xFFFFFFFFu) == 0.0f,
        "GetEQGain outside 0..9 is not 0");
}

void SetControl(VORNI_Handle handle, FuzzedDataProvider& data) {
  const Control& control = controls[data.ConsumeIntegralInRange<size_t>(0, controls.size() - 1)];
  const float before = control.get(handle);
  const float value = ConsumeAnyFloat(data);
  control.set(handle, value);
  const float after = control.get(handle);
  if (std::isnan(value)) Check(std::bit_cast<uint32_t>(after) == std::bit_cast<uint32_t>(before), "a NaN changed a control");
  // The getters map the stored units back, which rounds in float.
  constexpr float roundTrip = 1e-5f;
  if (!std::isnan(value)) {
    const float clamped = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
    Check(std::fabs(after - clamped) <= roundTrip, "a control reads back other than the clamped value");
  }
}

void SetBand(VORNI_Handle handle, FuzzedDataProvider& data, Shadow& shadow) {
  const uint32_t band = data.ConsumeBool() ? data.ConsumeIntegralInRange<uint32_t>(0, 9) : data.ConsumeIntegral<uint32_t>();
  const float gainDb = data.ConsumeBool() ? data.ConsumeFloatingPointInRange<float>(-60.0f, 60.0f) : ConsumeAnyFloat(data);
  VORNI_SetEQGain(handle, band, gainDb);
  if (band >= 10) return;  // CheckGetters finds any band that moved
  const uint32_t now = std::bit_cast<uint32_t>(VORNI_GetEQGain(handle, band));
  // Either taken exactly or ignored; never taken when it is not finite.
  if (!std::isfinite(gainDb)) Check(now == shadow.bandBits[band], "a non-finite gain was taken");
  Check(now == shadow.bandBits[band] || now == std::bit_cast<uint32_t>(gainDb), "GetEQGain is neither the old nor the new gain");
  shadow.bandBits[band] = now;
}

// The container the header describes, or 0 when the layout is left untouched.
uint32_t ContainerBytes(uint32_t format, uint32_t bits) {
  if (bits == 0 || bits > 64) return 0;
  const uint32_t bytes = (bits + 7) / 8;
  if (format == 1 && bytes != 4 && bytes != 8) return 0;
  return bytes;
}

// memcmp with a length of 0 may still not be given a null pointer.
bool Same(const uint8_t* a, const uint8_t* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

bool NonFinite(const uint8_t* sample, uint32_t bytes) {
  if (bytes == 4) {
    float f;
    std::memcpy(&f, sample, 4);
    return !std::isfinite(f);
  }
  double d;
  std::memcpy(&d, sample, 8);
  return !std::isfinite(d);
}

bool IsNan(const uint8_t* sample, uint32_t bytes) {
  if (bytes == 4) {
    float f;
    std::memcpy(&f, sample, 4);
    return std::isnan(f);
  }
  double d;
  std::memcpy(&d, sample, 8);
  return std::isnan(d);
}

// An ordinary block: float samples finite and within ±1 (integer samples
// always are), and equaliser gains within what a host's UI offers. From such
// a block a recovered engine makes finite output; past these bounds a
// block can overflow on its own account.
bool OrdinaryInput(const uint8_t* samples, uint32_t frames, uint32_t channels, uint32_t format, uint32_t bytes,
                   const Shadow& shadow) {
  for (uint32_t bits : shadow.bandBits) {
    if (!(std::fabs(std::bit_cast<float>(bits)) <= 40.0f)) return false;
  }
  if (format != 1) return true;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    for (uint32_t channel = 0; channel < std::min(channels, 2u); ++channel) {
      const uint8_t* sample = samples + (static_cast<size_t>(frame) * channels + channel) * bytes;
      double value;
      if (bytes == 4) {
        float f;
        std::memcpy(&f, sample, 4);
        value = static_cast<double>(f);
      } else {
        std::memcpy(&value, sample, 8);
      }
      if (!(std::fabs(value) <= 1.0)) return false;
    }
  }
  return true;
}

void Process(VORNI_Handle handle, FuzzedDataProvider& data, Shadow& shadow) {
  const uint32_t rate = ConsumeRate(data, shadow.lastRate);
  shadow.lastRate = rate;
  // Half the time a layout hosts use, else any three numbers.
  struct Layout {
    uint32_t channels, format, bits;
  };
  static constexpr std::array<Layout, 8> common = {
      {{2, 1, 32}, {1, 1, 32}, {2, 1, 64}, {3, 1, 32}, {2, 0, 16}, {2, 0, 24}, {1, 0, 8}, {2, 0, 32}}};
  Layout layout = common[0];
  if (data.ConsumeBool()) {
    layout = common[data.ConsumeIntegralInRange<size_t>(0, common.size() - 1)];
  } else {
    layout.channels = data.ConsumeBool() ? data.ConsumeIntegralInRange<uint32_t>(0, 9) : data.ConsumeIntegral<uint32_t>();
    layout.format = data.ConsumeBool() ? data.ConsumeIntegralInRange<uint32_t>(0, 1) : data.ConsumeIntegral<uint32_t>();
    layout.bits = data.ConsumeBool() ? 8u * data.ConsumeIntegralInRange<uint32_t>(1, 8) : data.ConsumeIntegralInRange<uint32_t>(0, 70);
  }
  const uint32_t channels = layout.channels;
  const uint32_t format = layout.format;
  const uint32_t bits = layout.bits;
  const bool nullBuffer = data.ConsumeIntegralInRange<uint8_t>(0, 15) == 0;
  const uint32_t byteCount = data.ConsumeIntegralInRange<uint32_t>(0, maxBufferBytes);
  std::vector<uint8_t> input = data.ConsumeBytes<uint8_t>(byteCount);
  input.resize(byteCount, 0);  // past the input's end: silence
  const uint32_t bytes = ContainerBytes(format, bits);
  if (format == 1 && bytes != 0) {
    switch (data.ConsumeIntegralInRange<int>(0, 2)) {
      case 1:
        FillSquare(input, bytes, ConsumeAnyFloat(data),
                   data.ConsumeIntegralInRange<uint32_t>(1, 64) * std::max(channels, 1u));
        break;
      case 2:
        FillAudio(input, bytes);
        break;
      default:
        break;  // the bytes as they came
    }
  }
  std::vector<uint8_t> buffer(input);
  buffer.insert(buffer.end(), canaryBytes, canary);

  VORNI_Process(handle, nullBuffer ? nullptr : buffer.data(), byteCount, rate, channels, format, bits);

  for (size_t i = byteCount; i < buffer.size(); ++i) Check(buffer[i] == canary, "a byte past byteCount was written");
  const uint64_t frameBytes = static_cast<uint64_t>(channels) * bytes;
  if (nullBuffer || frameBytes == 0) {
    Check(Same(buffer.data(), input.data(), byteCount), "an unsupported layout was written");
    return;
  }
  const auto frames = static_cast<uint32_t>(byteCount / frameBytes);
  const size_t whole = static_cast<size_t>(frames * frameBytes);
  Check(Same(buffer.data() + whole, input.data() + whole, byteCount - whole),
        "a trailing partial frame was written");
  for (uint32_t frame = 0; frame < frames && channels > 2; ++frame) {
    const size_t at = static_cast<size_t>(frame * frameBytes) + 2u * bytes;
    Check(Same(buffer.data() + at, input.data() + at, static_cast<size_t>(frameBytes) - 2u * bytes),
          "a channel past the stereo pair was written");
  }
  if (format != 1 || frames == 0) return;
  bool nonFinite = false;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    for (uint32_t channel = 0; channel < std::min(channels, 2u); ++channel) {
      const uint8_t* sample = buffer.data() + static_cast<size_t>(frame * frameBytes) + channel * bytes;
      Check(!IsNan(sample, bytes), "a NaN in float output");
      nonFinite = nonFinite || NonFinite(sample, bytes);
    }
  }
  if (shadow.lastBlockNonFinite && OrdinaryInput(input.data(), frames, channels, format, bytes, shadow))
    Check(!nonFinite, "a non-finite sample outlived its block");
  shadow.lastBlockNonFinite = nonFinite;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  VORNI_Handle handle = nullptr;
  if (data.ConsumeBool()) {
    VORNI_Handle stored = reinterpret_cast<VORNI_Handle>(&handle);  // anything but the result
    handle = VORNI_Init(&stored);
    Check(stored == handle, "VORNI_Init stored another handle than it returned");
  } else {
    handle = VORNI_Init(nullptr);
  }
  if (handle == nullptr) return 0;
  Shadow shadow;
  CheckGetters(handle, shadow);
  while (data.remaining_bytes() > 0) {
    switch (data.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        SetControl(handle, data);
        break;
      case 1:
        SetBand(handle, data, shadow);
        break;
      case 2:
        VORNI_Reset(handle);
        break;
      default:
        Process(handle, data, shadow);
        break;
    }
    CheckGetters(handle, shadow);
  }
  VORNI_Destroy(handle);
  return 0;
}
