// Sample conversions between the engine's layouts, through integers
// left-justified in 32 bits and doubles.
#include "Pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorni::cli {

std::string SampleLayout::Name() const {
  if (isFloat) return "f" + std::to_string(bits);
  if (bits == 8) return "u8";
  return "s" + std::to_string(bits);
}

bool ParseLayout(const std::string& text, SampleLayout& layout) {
  static const struct {
    const char* name;
    SampleLayout layout;
  } names[] = {{"u8", {false, 8}},   {"s8", {false, 8}},   {"s16", {false, 16}}, {"s24", {false, 24}},
               {"s32", {false, 32}}, {"f32", {true, 32}},  {"f64", {true, 64}}};
  for (const auto& entry : names) {
    if (text == entry.name) {
      layout = entry.layout;
      return true;
    }
  }
  return false;
}

namespace {

// An integer sample left-justified in 32 bits: the common ground for integer
// widths, so widening is a plain shift.
std::int32_t ReadIntJustified(const std::uint8_t* p, std::uint32_t bits) {
  std::uint32_t u = 0;
  switch (bits) {
    case 8: u = static_cast<std::uint32_t>(p[0] ^ 0x80u) << 24; break;
    case 16: u = (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 24); break;
    case 24:
      u = (static_cast<std::uint32_t>(p[0]) << 8) | (static_cast<std::uint32_t>(p[1]) << 16) |
          (static_cast<std::uint32_t>(p[2]) << 24);
      break;
    default:
      u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      break;
  }
  return static_cast<std::int32_t>(u);
}

void WriteIntJustified(std::uint8_t* p, std::uint32_t bits, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  switch (bits) {
    case 8: p[0] = static_cast<std::uint8_t>((u >> 24) ^ 0x80u); break;
    case 16:
      p[0] = static_cast<std::uint8_t>(u >> 16);
      p[1] = static_cast<std::uint8_t>(u >> 24);
      break;
    case 24:
      p[0] = static_cast<std::uint8_t>(u >> 8);
      p[1] = static_cast<std::uint8_t>(u >> 16);
      p[2] = static_cast<std::uint8_t>(u >> 24);
      break;
    default:
      p[0] = static_cast<std::uint8_t>(u);
      p[1] = static_cast<std::uint8_t>(u >> 8);
      p[2] = static_cast<std::uint8_t>(u >> 16);
      p[3] = static_cast<std::uint8_t>(u >> 24);
      break;
  }
}

double ReadFloat(const std::uint8_t* p, std::uint32_t bits) {
  if (bits == 64) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
  }
  float f;
  std::memcpy(&f, p, sizeof f);
  return static_cast<double>(f);
}

void WriteFloat(std::uint8_t* p, std::uint32_t bits, double value) {
  if (bits == 64) {
    std::memcpy(p, &value, sizeof value);
    return;
  }
  const float f = static_cast<float>(value);
  std::memcpy(p, &f, sizeof f);
}

}  // namespace

void ConvertSamples(const std::uint8_t* in, SampleLayout from, std::uint8_t* out, SampleLayout to,
                    std::size_t sampleCount) {
  const std::size_t inStep = from.BytesPerSample();
  const std::size_t outStep = to.BytesPerSample();
  if (from == to) {
    if (sampleCount > 0) std::memcpy(out, in, sampleCount * inStep);
    return;
  }
  for (std::size_t i = 0; i < sampleCount; ++i, in += inStep, out += outStep) {
    if (!from.isFloat && !to.isFloat) {
      // Narrowing keeps the top bits (truncation toward minus infinity).
      const std::int32_t v = ReadIntJustified(in, from.bits);
      const std::uint32_t mask = to.bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32u - to.bits)) - 1u);
      WriteIntJustified(out, to.bits, static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & mask));
    } else if (!from.isFloat) {
      WriteFloat(out, to.bits, static_cast<double>(ReadIntJustified(in, from.bits)) / 2147483648.0);
    } else if (!to.isFloat) {
      // Float to integer: round to nearest at the target width, then clip.
      const double full = std::ldexp(1.0, static_cast<int>(to.bits) - 1);
      const double scaled = std::nearbyint(ReadFloat(in, from.bits) * full);
      const double clipped = std::isnan(scaled) ? 0.0 : std::clamp(scaled, -full, full - 1.0);
      const auto wide = static_cast<std::int64_t>(clipped) * (std::int64_t{1} << (32u - to.bits));
      WriteIntJustified(out, to.bits, static_cast<std::int32_t>(wide));
    } else {
      WriteFloat(out, to.bits, ReadFloat(in, from.bits));
    }
  }
}

std::size_t EncodeFloats(const float* in, std::uint8_t* out, SampleLayout to, std::size_t sampleCount,
                         TpdfDither* dither) {
  if (dither && !to.isFloat && to.bits <= 24) {
    const double full = std::ldexp(1.0, static_cast<int>(to.bits) - 1);
    const std::size_t step = to.BytesPerSample();
    for (std::size_t i = 0; i < sampleCount; ++i) {
      const double x = static_cast<double>(in[i]);
      const double scaled = std::nearbyint(x * full + dither->Next());
      const double clipped = std::isnan(scaled) ? 0.0 : std::clamp(scaled, -full, full - 1.0);
      const auto wide = static_cast<std::int64_t>(clipped) * (std::int64_t{1} << (32u - to.bits));
      WriteIntJustified(out + i * step, to.bits, static_cast<std::int32_t>(wide));
    }
    return CountFullScale(out, to, sampleCount);
  }
  ConvertSamples(reinterpret_cast<const std::uint8_t*>(in), SampleLayout{true, 32}, out, to, sampleCount);
  return CountFullScale(out, to, sampleCount);
}

std::size_t CountFullScale(const std::uint8_t* in, SampleLayout layout, std::size_t sampleCount) {
  std::vector<double> values(sampleCount);
  SamplesToDouble(in, layout, values.data(), sampleCount);
  const double highest = layout.isFloat ? 1.0 : 1.0 - std::ldexp(1.0, 1 - static_cast<int>(layout.bits));
  std::size_t count = 0;
  for (double v : values) {
    if (layout.isFloat ? std::fabs(v) > 1.0 : (v >= highest || v <= -1.0)) ++count;
  }
  return count;
}

void SamplesToDouble(const std::uint8_t* in, SampleLayout layout, double* out, std::size_t sampleCount) {
  const std::size_t step = layout.BytesPerSample();
  for (std::size_t i = 0; i < sampleCount; ++i, in += step) {
    out[i] = layout.isFloat ? ReadFloat(in, layout.bits)
                            : static_cast<double>(ReadIntJustified(in, layout.bits)) / 2147483648.0;
  }
}

void SwapSampleBytes(std::uint8_t* data, std::size_t bytesPerSample, std::size_t sampleCount) {
  if (bytesPerSample < 2) return;
  for (std::size_t i = 0; i < sampleCount; ++i, data += bytesPerSample) {
    std::reverse(data, data + bytesPerSample);
  }
}

}  // namespace vorni::cli
