// Sample conversions between the engine's layouts, through integers
// left-justified in 32 bits and doubles.
#include "Pcm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The files' common case, in a loop of its own that runs in lanes: a value
// of 24 bits or fewer is a float, and scaling it by a power of two is
// exact, so this is the general path's result.
template <std::uint32_t Bits>
void WidenToFloat(const std::uint8_t* in, std::uint8_t* out, std::size_t sampleCount) {
  constexpr float scale = 1.0f / static_cast<float>(1u << (Bits - 1));
  for (std::size_t i = 0; i < sampleCount; ++i) {
    const std::int32_t v = ReadIntJustified(in + i * (Bits / 8), Bits) >> (32 - Bits);
    const float f = static_cast<float>(v) * scale;
    std::memcpy(out + i * 4, &f, sizeof f);
  }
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
  if (!from.isFloat && from.bits <= 24 && to == SampleLayout{true, 32}) {
    switch (from.bits) {
      case 8: return WidenToFloat<8>(in, out, sampleCount);
      case 16: return WidenToFloat<16>(in, out, sampleCount);
      default: return WidenToFloat<24>(in, out, sampleCount);
    }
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

namespace {

// lanes steps of the generator from each byte of a state, alone.
using JumpTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr JumpTables MakeJumpTables(std::uint32_t (*step)(std::uint32_t), std::size_t steps) {
  JumpTables tables{};
  for (std::size_t b = 0; b < 4; ++b) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      std::uint32_t x = v << (8 * b);
      for (std::size_t k = 0; k < steps; ++k) x = step(x);
      tables[b][v] = x;
    }
  }
  return tables;
}

}  // namespace

std::uint32_t TpdfDither::Jump(std::uint32_t x) {
  static constexpr JumpTables tables = MakeJumpTables(Step, lanes);
  return tables[0][x & 0xFFu] ^ tables[1][(x >> 8) & 0xFFu] ^ tables[2][(x >> 16) & 0xFFu] ^ tables[3][x >> 24];
}

void TpdfDither::Fill(double* out, std::size_t count) {
  // One step after another is a chain of dependent shifts; the lanes hold
  // successive states and each jumps ahead by their number, so that the
  // lanes' jumps are independent of each other.
  constexpr std::size_t valuesPerRound = lanes / 2;
  std::size_t done = 0;
  if (count >= 2 * valuesPerRound) {
    std::uint32_t lane[lanes];
    std::uint32_t x = state;
    for (std::size_t i = 0; i < lanes; ++i) lane[i] = x = Step(x);
    for (; done + valuesPerRound <= count; done += valuesPerRound) {
      for (std::size_t j = 0; j < valuesPerRound; ++j) {
        out[done + j] = static_cast<double>(lane[2 * j]) / 4294967296.0 +
                        static_cast<double>(lane[2 * j + 1]) / 4294967296.0 - 1.0;
      }
      state = lane[lanes - 1];
      for (std::size_t i = 0; i < lanes; ++i) lane[i] = Jump(lane[i]);
    }
  }
  for (; done < count; ++done) out[done] = Next();
}

namespace {

// Rounds to the nearest integer, ties to even, as nearbyint does in the
// default rounding mode: adding and taking away 1.5 * 2^52 leaves no
// fraction in between. Exact for magnitudes below 2^51; larger ones, and
// infinities, come out beyond every full scale with their sign, where the
// clip makes of them what it makes of nearbyint's. Plain arithmetic, so
// that the encoding loop runs in vector lanes instead of calling libm per
// sample.
constexpr double roundingShift = 6755399441055744.0;
// How near a code a sample is taken as on it, in steps (2^-10: exact in
// binary, so the test is the same on every target).
constexpr double exactWithin = 1.0 / 1024.0;
inline double RoundToNearest(double v) {
  return (v + roundingShift) - roundingShift;
}

// Float samples to integer codes of Bits bits: scaled, dither added where
// given, rounded to nearest, clipped (NaN to 0), written little-endian as
// WriteIntJustified would. The dither's values are drawn first, in order,
// so that the arithmetic after them has no dependence between samples.
// Returns how many codes are the lowest or the highest.
template <std::uint32_t Bits>
std::size_t EncodeRounded(const float* in, std::uint8_t* out, std::size_t sampleCount, TpdfDither* dither) {
  constexpr double full = static_cast<double>(std::uint64_t{1} << (Bits - 1));
  constexpr std::size_t step = Bits / 8;
  constexpr std::size_t batch = 512;
  double noise[batch];
  std::int32_t codes[batch];
  std::size_t atFullScale = 0;
  for (std::size_t done = 0; done < sampleCount; done += batch) {
    const std::size_t n = std::min(batch, sampleCount - done);
    if (dither) dither->Fill(noise, n);
    if (dither && dither->KeepsExact()) {
      // On the grid to within a thousandth of a step: what the chain
      // passed through (its float arithmetic moves a sample by far less)
      // and silence with the engine's vanishing tails.
      for (std::size_t k = 0; k < n; ++k) {
        const double scaled = static_cast<double>(in[done + k]) * full;
        if (std::fabs(RoundToNearest(scaled) - scaled) <= exactWithin) noise[k] = 0.0;
      }
    }
    std::size_t j = 0;
#if defined(__SSE2__)
    // Two samples a vector, each lane with the scalar loop's operations in
    // its order. maxpd and minpd give the clip's choices for every number;
    // a NaN, which they would turn into a bound, is set to 0 after them, as
    // below.
    const __m128d scale = _mm_set1_pd(full), low = _mm_set1_pd(-full), high = _mm_set1_pd(full - 1.0);
    const __m128d shift = _mm_set1_pd(roundingShift);
    __m128i counted = _mm_setzero_si128();
    for (; j + 2 <= n; j += 2) {
      const __m128 pair = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + done + j)));
      __m128d scaled = _mm_mul_pd(_mm_cvtps_pd(pair), scale);
      if (dither) scaled = _mm_add_pd(scaled, _mm_loadu_pd(noise + j));
      const __m128d rounded = _mm_sub_pd(_mm_add_pd(scaled, shift), shift);
      const __m128d clipped =
          _mm_andnot_pd(_mm_cmpunord_pd(rounded, rounded), _mm_min_pd(_mm_max_pd(rounded, low), high));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + j), _mm_cvttpd_epi32(clipped));
      // Each comparison's true lane is -1 as a 64-bit integer.
      counted = _mm_sub_epi64(counted, _mm_castpd_si128(_mm_cmpeq_pd(clipped, high)));
      counted = _mm_sub_epi64(counted, _mm_castpd_si128(_mm_cmpeq_pd(clipped, low)));
    }
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), counted);
    atFullScale += static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; j < n; ++j) {
      double scaled = static_cast<double>(in[done + j]) * full;
      if (dither) scaled += noise[j];
      const double rounded = RoundToNearest(scaled);
      double clipped = rounded < -full ? -full : rounded;
      clipped = full - 1.0 < clipped ? full - 1.0 : clipped;
      clipped = rounded != rounded ? 0.0 : clipped;
      codes[j] = static_cast<std::int32_t>(clipped);
      atFullScale += static_cast<std::size_t>(clipped == full - 1.0) + static_cast<std::size_t>(clipped == -full);
    }
    std::uint8_t* p = out + done * step;
    for (std::size_t k = 0; k < n; ++k, p += step) {
      const auto u = static_cast<std::uint32_t>(codes[k]);
      if constexpr (Bits == 8) {
        p[0] = static_cast<std::uint8_t>((u & 0xFFu) ^ 0x80u);
      } else {
        for (std::size_t b = 0; b < step; ++b) p[b] = static_cast<std::uint8_t>(u >> (8 * b));
      }
    }
  }
  return atFullScale;
}

}  // namespace

std::size_t EncodeFloats(const float* in, std::uint8_t* out, SampleLayout to, std::size_t sampleCount,
                         TpdfDither* dither) {
  // Dither only where it is coarser than float's own precision.
  if (to.isFloat || to.bits > 24) dither = nullptr;
  if (!to.isFloat) {
    switch (to.bits) {
      case 8: return EncodeRounded<8>(in, out, sampleCount, dither);
      case 16: return EncodeRounded<16>(in, out, sampleCount, dither);
      case 24: return EncodeRounded<24>(in, out, sampleCount, dither);
      default: return EncodeRounded<32>(in, out, sampleCount, dither);
    }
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
