// PCM containers to the chain's two float channels and back: one loop per
// container size, the anti-denormal offset added on the way in, integer
// formats clipped to their range on the way out.
#include "api/PcmCodec.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/BitCast.h"
#include "platform/Dispatch.h"

#if defined(VORNI_AVX_CODE)
#include <immintrin.h>
#endif

namespace vorni {

static_assert(std::endian::native == std::endian::little,
              "the PCM codec reads little-endian samples with plain loads");

namespace {

// 1.0e-10 as a float: small enough to be inaudible, large enough to keep
// every filter memory out of the denormal range. Its sign flips every 128
// frames so that it averages out instead of building a DC offset.
constexpr float denormalOffset = 1.0e-10f;

template <class T>
T Load(const unsigned char* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <class T>
void Store(unsigned char* p, T value) noexcept {
  std::memcpy(p, &value, sizeof(T));
}

// The nearest float to a 64-bit integer, rounded once. The integer is cut
// to 32 significant bits with a sticky bit for whatever was cut off; that
// converts to double exactly, and the one rounding to float is then the
// correct one. (A direct conversion could round twice on some targets.)
//
// The 32 bits go to double as two 16-bit halves, each an int32 that SSE2
// converts exactly, so the one rounding is an SSE2 one under the engine's
// MXCSR. Converted as a 64-bit integer, the value would pass through the
// x87 stack on 32-bit x86 and be rounded to float there, by the rounding
// mode the host left in the x87 control word.
float NearestFloat(int64_t s) noexcept {
  const bool negative = s < 0;
  uint64_t m = negative ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  int shift = 0;
  if (m >= (uint64_t{1} << 32)) {
    shift = 64 - std::countl_zero(m) - 32;
    const uint64_t cut = m & ((uint64_t{1} << shift) - 1);
    m = (m >> shift) | (cut != 0 ? 1u : 0u);
  }
  const double high = static_cast<double>(static_cast<int32_t>(m >> 16));
  const double low = static_cast<double>(static_cast<int32_t>(m & 0xFFFFu));
  float f = static_cast<float>(high * 65536.0 + low);  // exact until the cast
  f *= BitCast<float>(static_cast<uint32_t>((127 + shift) << 23));  // 2^shift, exact
  return negative ? -f : f;
}

// 2^-(8 × bytes − 1) as a float: the scale of a wide container.
float WideScale(uint32_t bytes) noexcept {
  return BitCast<float>(static_cast<uint32_t>((127 - (8 * bytes - 1)) << 23));
}

// --- the containers --------------------------------------------------------
// One struct per container size, each with Decode (bytes to the float x) and
// Encode (the chain's value y, widened to double, to bytes). The frame loops
// are instantiated per container, with its size a constant, so that each
// runs without a branch on the format and every load and store has a fixed
// width. DecodePair and EncodePair take a frame's channels 0 and 1 together;
// a container that can do better than two single samples hides them.

template <class Container, uint32_t size>
struct Samples {
  static constexpr uint32_t bytes = size;
  static void DecodePair(const unsigned char* p, float& l, float& r) noexcept {
    l = Container::Decode(p);
    r = Container::Decode(p + bytes);
  }
  static void EncodePair(unsigned char* p, float l, float r) noexcept {
    Container::Encode(p, static_cast<double>(l));
    Container::Encode(p + bytes, static_cast<double>(r));
  }
};

// A NaN is written to a float container as +0.0, the silence the integer
// containers write for it: no NaN reaches a host, and since a NaN's sign and
// payload depend on the processor, every target writes the same bytes.
inline double NaNAsSilence(double y) noexcept { return y != y ? 0.0 : y; }

struct Float32 : Samples<Float32, 4> {
  static float Decode(const unsigned char* p) noexcept {
    const float s = Load<float>(p);
    return std::isfinite(s) ? s : 0.0f;
  }
  static void Encode(unsigned char* p, double y) noexcept {
    Store<float>(p, static_cast<float>(NaNAsSilence(y)));
  }
};

struct Float64 : Samples<Float64, 8> {
  static float Decode(const unsigned char* p) noexcept {
    // A finite double beyond the float range would round to infinity; like
    // NaN and infinity it is read as silence.
    const float x = static_cast<float>(Load<double>(p));
    return std::isfinite(x) ? x : 0.0f;
  }
  static void Encode(unsigned char* p, double y) noexcept { Store<double>(p, NaNAsSilence(y)); }
};

struct Unsigned8 : Samples<Unsigned8, 1> {
  static float Decode(const unsigned char* p) noexcept {
    return static_cast<float>(static_cast<int32_t>(p[0]) - 128) * 0.0078125f;
  }
  static void Encode(unsigned char* p, double y) noexcept {
    const auto v = static_cast<float>((y + 1.0) * 128.0);
    unsigned char out = 128;  // NaN writes silence
    if (v > 255.0f)
      out = 255;
    else if (v < 0.0f)
      out = 0;
    else if (v == v)
      out = static_cast<unsigned char>(v);
    p[0] = out;
  }
};

struct Signed16 : Samples<Signed16, 2> {
  static float Decode(const unsigned char* p) noexcept {
    return static_cast<float>(Load<int16_t>(p)) * 0x1p-15f;
  }
  static void Encode(unsigned char* p, double y) noexcept {
    const auto v = static_cast<float>(y * 32768.0);
    int16_t out = 0;  // NaN writes silence
    if (v > 32767.0f)
      out = 32767;
    else if (v < -32768.0f)
      out = -32768;
    else if (v == v)
      out = static_cast<int16_t>(v);
    Store<int16_t>(p, out);
  }
};

// 3 bytes: the scale F = 2^23. A 24-bit integer converts to float exactly and
// scaling by a power of two is exact, so x = s / F needs none of the wide
// containers' care about rounding once; on the way out, y × F is exact in
// float as well (a float times 2^23 cannot round: beyond the float range it
// is infinite and clips), so a stereo frame is encoded without widening.
struct Signed24 : Samples<Signed24, 3> {
  static constexpr float top = 8388607.0f;      // F − 1
  static constexpr float bottom = -8388608.0f;  // −F

  static float Scaled(int32_t s) noexcept { return static_cast<float>(s) * 0x1p-23f; }
  static float Decode(const unsigned char* p) noexcept {
    const uint32_t u = uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24;
    return Scaled(static_cast<int32_t>(u) >> 8);  // sign-extended
  }
  // The frame's first six bytes as two 4-byte loads, each sample shifted to
  // the top three bytes of its word and back down with its sign: neither
  // load reads past channel 1.
  static void DecodePair(const unsigned char* p, float& l, float& r) noexcept {
    l = Scaled(static_cast<int32_t>(Load<uint32_t>(p) << 8) >> 8);
    r = Scaled(Load<int32_t>(p + 2) >> 8);
  }

  // Clipping before the truncation is the same as clipping after it (every
  // value above F − 1 truncates to F − 1 or more), and lets the clip be two
  // selects instead of branches. NaN fails every comparison and writes 0.
  template <class T>
  static int32_t Code(T v) noexcept {
    T c = v > static_cast<T>(top) ? static_cast<T>(top) : v;
    c = c < static_cast<T>(bottom) ? static_cast<T>(bottom) : c;
    c = c == c ? c : T{0};
    return static_cast<int32_t>(c);
  }
  // Mono's mean is a double that need not be a float: it stays double.
  static void Encode(unsigned char* p, double y) noexcept {
    const auto u = static_cast<uint32_t>(Code(y * 8388608.0));
    Store<uint16_t>(p, static_cast<uint16_t>(u));
    p[2] = static_cast<unsigned char>(u >> 16);
  }
  static void EncodePair(unsigned char* p, float l, float r) noexcept {
    const auto a = static_cast<uint32_t>(Code(l * 8388608.0f));
    const auto b = static_cast<uint32_t>(Code(r * 8388608.0f));
    Store<uint32_t>(p, (a & 0xFFFFFFu) | b << 24);
    Store<uint16_t>(p + 4, static_cast<uint16_t>(b >> 8));
  }
};

struct Signed32 : Samples<Signed32, 4> {
  static float Decode(const unsigned char* p) noexcept {
    return static_cast<float>(Load<int32_t>(p)) * 0x1p-31f;
  }
  static void Encode(unsigned char* p, double y) noexcept {
    const auto v = static_cast<float>(y * 2147483648.0);
    int32_t out = 0;  // NaN writes silence
    if (v >= 2147483648.0f)
      out = 2147483647;
    else if (v < -2147483648.0f)
      out = -2147483647;  // only values below the range: exactly -2^31 stays -2^31
    else if (v == v)
      out = static_cast<int32_t>(v);
    Store<int32_t>(p, out);
  }
};

// 5 to 8 bytes: signed little-endian, scaled by F = 2^(8 × size − 1).
template <uint32_t size>
struct SignedWide : Samples<SignedWide<size>, size> {
  // The sample's bytes in the low end of a register, put together from loads
  // that end within the sample: copied into a zeroed 8-byte variable, they
  // would be read back through memory at once, which stalls on the partial
  // stores.
  static uint64_t LoadLow(const unsigned char* p) noexcept {
    if constexpr (size == 8) {
      return Load<uint64_t>(p);
    } else {
      uint64_t u = Load<uint32_t>(p);
      if constexpr (size >= 6) u |= uint64_t{Load<uint16_t>(p + 4)} << 32;
      if constexpr (size % 2 != 0) u |= uint64_t{p[size - 1]} << (8 * (size - 1));
      return u;
    }
  }
  static float Decode(const unsigned char* p) noexcept {
    const uint64_t u = LoadLow(p);
    constexpr uint32_t unused = 64 - 8 * size;
    const int64_t s = static_cast<int64_t>(u << unused) >> unused;  // sign-extended
    return NearestFloat(s) * WideScale(size);  // s / F, rounded once
  }
  static void Encode(unsigned char* p, double y) noexcept {
    constexpr uint32_t bits = 8 * size - 1;
    constexpr uint64_t f = uint64_t{1} << bits;
    const double F = BitCast<double>(uint64_t{1023u + bits} << 52);
    // v = y × F is exact. The clip test v > F − 1 must be exact as well: F − 1
    // is a double only up to 6 bytes; above that no double lies strictly
    // between F − 1 and F, so the test becomes v ≥ F. Done in double, F − 1
    // would round up to F and a full-scale sample would wrap to the most
    // negative value.
    const double v = y * F;
    uint64_t out = 0;  // NaN writes silence
    const bool above = size >= 7 ? v >= F : v > F - 1.0;
    if (above)
      out = f - 1;
    else if (v < -F)
      out = 0 - f;
    else if (v == v)
      out = static_cast<uint64_t>(static_cast<int64_t>(v));
    std::memcpy(p, &out, size);  // the low bytes: two's complement
  }
};

// Negative while bit 7 of the phase is clear, positive while it is set.
inline float DenormalOffset(uint8_t phase) noexcept {
  return (phase & 0x80u) != 0 ? denormalOffset : -denormalOffset;
}

template <class Container>
void DecodeFrames(const PcmLayout& layout, const unsigned char* buffer, uint32_t frames,
                  float* left, float* right, uint8_t& denormalPhase) noexcept {
  const std::size_t stride = layout.frameBytes;
  uint8_t phase = denormalPhase;
  if (layout.isMono) {
    for (uint32_t i = 0; i < frames; ++i) {
      const float x = Container::Decode(buffer + i * stride);
      const float o = DenormalOffset(phase++);
      left[i] = x + o;
      right[i] = x + 2.0f * o;
    }
  } else {
    for (uint32_t i = 0; i < frames; ++i) {
      float l, r;
      Container::DecodePair(buffer + i * stride, l, r);
      const float o = DenormalOffset(phase++);
      left[i] = l + o;
      right[i] = r + 2.0f * o;
    }
  }
  denormalPhase = phase;
}

template <class Container>
void EncodeFrames(const PcmLayout& layout, unsigned char* buffer, uint32_t frames,
                  const float* left, const float* right) noexcept {
  const std::size_t stride = layout.frameBytes;
  if (layout.isMono) {
    // The chain always runs in stereo; mono output is the channels' mean,
    // in double (only the 4-byte float container rounds it to float).
    for (uint32_t i = 0; i < frames; ++i) {
      const double y = (static_cast<double>(left[i]) + static_cast<double>(right[i])) * 0.5;
      Container::Encode(buffer + i * stride, y);
    }
  } else {
    for (uint32_t i = 0; i < frames; ++i) Container::EncodePair(buffer + i * stride, left[i], right[i]);
  }
}

// Calls Loop<Container>::Run with the buffer's container type.
template <template <class> class Loop, class... Args>
void ForContainer(const PcmLayout& layout, Args&&... args) noexcept {
  if (layout.isFloat) {
    if (layout.bytesPerSample == 4)
      Loop<Float32>::Run(layout, args...);
    else
      Loop<Float64>::Run(layout, args...);
    return;
  }
  switch (layout.bytesPerSample) {
    case 1: Loop<Unsigned8>::Run(layout, args...); break;
    case 2: Loop<Signed16>::Run(layout, args...); break;
    case 3: Loop<Signed24>::Run(layout, args...); break;
    case 4: Loop<Signed32>::Run(layout, args...); break;
    case 5: Loop<SignedWide<5>>::Run(layout, args...); break;
    case 6: Loop<SignedWide<6>>::Run(layout, args...); break;
    case 7: Loop<SignedWide<7>>::Run(layout, args...); break;
    default: Loop<SignedWide<8>>::Run(layout, args...); break;
  }
}

template <class Container>
struct DecodeLoop {
  static void Run(const PcmLayout& layout, const unsigned char* buffer, uint32_t frames,
                  float* left, float* right, uint8_t& phase) noexcept {
    DecodeFrames<Container>(layout, buffer, frames, left, right, phase);
  }
};

template <class Container>
struct EncodeLoop {
  static void Run(const PcmLayout& layout, unsigned char* buffer, uint32_t frames,
                  const float* left, const float* right) noexcept {
    EncodeFrames<Container>(layout, buffer, frames, left, right);
  }
};

#if defined(VORNI_AVX_CODE)
// Frames i to i + 7 of the chain's two channels, from l and r with each
// frame's denormal offset added (o on the left, 2o on the right): that of
// frame i taken from bit 7 of its phase, phase + i modulo 256, as
// DenormalOffset takes it.
VORNI_AVX __attribute__((always_inline)) inline void StoreWithOffsets(__m256 l, __m256 r, float* left, float* right,
                                                                      uint8_t phase) noexcept {
  const __m256i phases = _mm256_add_epi32(_mm256_set1_epi32(phase), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i bit7 = _mm256_set1_epi32(0x80);
  const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(phases, bit7), bit7);
  const __m256 o =
      _mm256_blendv_ps(_mm256_set1_ps(-denormalOffset), _mm256_set1_ps(denormalOffset), _mm256_castsi256_ps(set));
  _mm256_storeu_ps(left, _mm256_add_ps(l, o));
  _mm256_storeu_ps(right, _mm256_add_ps(r, _mm256_mul_ps(_mm256_set1_ps(2.0f), o)));
}

// DecodeFrames<Signed16> over interleaved 16-bit stereo, eight frames at a
// time, for the frames that fill whole groups of eight; returns how many it
// read. Each 32-bit lane holds one frame, left in its low half: both
// samples sign-extended, converted (exact) and scaled by 2^-15 (exact).
VORNI_AVX __attribute__((noinline)) uint32_t DecodeSigned16Stereo8(const unsigned char* buffer, uint32_t frames,
                                                                   float* left, float* right,
                                                                   uint8_t phase) noexcept {
  const __m256 scale = _mm256_set1_ps(0x1p-15f);
  uint32_t i = 0;
  for (; frames - i >= 8; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + 4 * std::size_t{i}));
    const __m256 l = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16)), scale);
    const __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(v, 16)), scale);
    StoreWithOffsets(l, r, left + i, right + i, static_cast<uint8_t>(phase + i));
  }
  return i;
}

// Signed16::EncodePair over eight interleaved 16-bit stereo frames at a
// time, for the frames that fill whole groups of eight; returns how many
// it wrote. y × 32768 in double rounded to float is x × 32768 in float (a
// power of two: exact, or infinite beyond the float range), so the samples
// stay in float. NaN is zeroed first, then the clip is a max and a min
// (no NaN left for them to pass on) and the truncation is the scalar one;
// the clipped values fit 16 bits, so the saturating pack only narrows. The
// interleave puts each left sample beside its right one before the pack.
VORNI_AVX __attribute__((noinline)) uint32_t EncodeSigned16Stereo8(unsigned char* buffer, uint32_t frames,
                                                                   const float* left, const float* right) noexcept {
  const __m256 scale = _mm256_set1_ps(32768.0f);
  const __m256 top = _mm256_set1_ps(32767.0f);
  const __m256 bottom = _mm256_set1_ps(-32768.0f);
  const auto code = [&](const float* x) noexcept VORNI_AVX {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x), scale);
    const __m256 ordered = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(ordered, bottom), top));
  };
  uint32_t i = 0;
  for (; frames - i >= 8; i += 8) {
    const __m256i l = code(left + i);
    const __m256i r = code(right + i);
    const __m256i packed = _mm256_packs_epi32(_mm256_unpacklo_epi32(l, r), _mm256_unpackhi_epi32(l, r));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buffer + 4 * std::size_t{i}), packed);
  }
  return i;
}

// DecodeFrames<Float32> over interleaved float stereo, eight frames at a
// time, for the frames that fill whole groups of eight; returns how many it
// read. The channels are taken apart by shuffles alone; a sample that is
// not finite (its magnitude not below infinity, NaN included) is masked to
// +0.0, as Float32::Decode reads it.
VORNI_AVX __attribute__((noinline)) uint32_t DecodeFloat32Stereo8(const unsigned char* buffer, uint32_t frames,
                                                                  float* left, float* right,
                                                                  uint8_t phase) noexcept {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 infinity = _mm256_castsi256_ps(_mm256_set1_epi32(0x7F800000));
  const auto finite = [&](__m256 x) noexcept VORNI_AVX {
    return _mm256_and_ps(x, _mm256_cmp_ps(_mm256_and_ps(x, magnitude), infinity, _CMP_LT_OQ));
  };
  // The 64-bit pairs (l0 l1, l4 l5, l2 l3, l6 l7) a lane-wise shuffle
  // leaves, put in order.
  const auto ordered = [&](__m256 x) noexcept VORNI_AVX {
    return _mm256_permute4x64_pd(_mm256_castps_pd(x), _MM_SHUFFLE(3, 1, 2, 0));
  };
  uint32_t i = 0;
  for (; frames - i >= 8; i += 8) {
    const auto* p = reinterpret_cast<const float*>(buffer + 8 * std::size_t{i});
    const __m256 a = _mm256_loadu_ps(p);      // frames 0-3
    const __m256 b = _mm256_loadu_ps(p + 8);  // frames 4-7
    const __m256 l = finite(_mm256_castpd_ps(ordered(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)))));
    const __m256 r = finite(_mm256_castpd_ps(ordered(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)))));
    StoreWithOffsets(l, r, left + i, right + i, static_cast<uint8_t>(phase + i));
  }
  return i;
}

// Float32::EncodePair over eight interleaved float stereo frames at a time,
// for the frames that fill whole groups of eight; returns how many it
// wrote. A float widened to double and back is itself, so the only change
// is NaN to +0.0, a mask; the channels are put side by side by shuffles.
VORNI_AVX __attribute__((noinline)) uint32_t EncodeFloat32Stereo8(unsigned char* buffer, uint32_t frames,
                                                                  const float* left, const float* right) noexcept {
  // x where it is a number, else +0.0 (a capture-default, so that the
  // closure has no conversion to a plain function, whose ABI lacks AVX).
  const auto silenced = [&](__m256 x) noexcept VORNI_AVX { return _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q)); };
  uint32_t i = 0;
  for (; frames - i >= 8; i += 8) {
    const __m256 l = silenced(_mm256_loadu_ps(left + i));
    const __m256 r = silenced(_mm256_loadu_ps(right + i));
    const __m256 low = _mm256_unpacklo_ps(l, r);   // frames 0, 1, 4, 5
    const __m256 high = _mm256_unpackhi_ps(l, r);  // frames 2, 3, 6, 7
    auto* p = reinterpret_cast<float*>(buffer + 8 * std::size_t{i});
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
  }
  return i;
}
#endif

}  // namespace

PcmLayout DescribePcm(uint32_t channelCount, uint32_t sampleFormat, uint32_t bitsPerSample) noexcept {
  PcmLayout layout;
  if (bitsPerSample == 0 || bitsPerSample > 64 || channelCount == 0) return layout;
  layout.bytesPerSample = (bitsPerSample + 7) / 8;
  const uint64_t frameBytes = uint64_t{layout.bytesPerSample} * channelCount;
  if (frameBytes > UINT32_MAX) return layout;
  layout.frameBytes = static_cast<uint32_t>(frameBytes);
  layout.isFloat = sampleFormat == 1;
  if (layout.isFloat && layout.bytesPerSample != 4 && layout.bytesPerSample != 8) return layout;
  layout.isMono = channelCount == 1;
  layout.supported = true;
  return layout;
}

VORNI_DISPATCH
void DecodePcm(const PcmLayout& layout, const unsigned char* buffer, uint32_t frames, float* left,
               float* right, uint8_t& denormalPhase) noexcept {
#if defined(VORNI_AVX_CODE)
  const bool stereo16 = !layout.isFloat && layout.bytesPerSample == 2 && !layout.isMono && layout.frameBytes == 4;
  const bool stereoFloat = layout.isFloat && layout.bytesPerSample == 4 && !layout.isMono && layout.frameBytes == 8;
  if ((stereo16 || stereoFloat) && AvxRuns()) {
    const uint32_t done = stereo16 ? DecodeSigned16Stereo8(buffer, frames, left, right, denormalPhase)
                                   : DecodeFloat32Stereo8(buffer, frames, left, right, denormalPhase);
    denormalPhase = static_cast<uint8_t>(denormalPhase + done);
    buffer += std::size_t{layout.frameBytes} * done;
    left += done;
    right += done;
    frames -= done;
  }
#endif
  if (frames != 0) ForContainer<DecodeLoop>(layout, buffer, frames, left, right, denormalPhase);
}

VORNI_DISPATCH
void EncodePcm(const PcmLayout& layout, unsigned char* buffer, uint32_t frames, const float* left,
               const float* right) noexcept {
#if defined(VORNI_AVX_CODE)
  const bool stereo16 = !layout.isFloat && layout.bytesPerSample == 2 && !layout.isMono && layout.frameBytes == 4;
  const bool stereoFloat = layout.isFloat && layout.bytesPerSample == 4 && !layout.isMono && layout.frameBytes == 8;
  if ((stereo16 || stereoFloat) && AvxRuns()) {
    const uint32_t done = stereo16 ? EncodeSigned16Stereo8(buffer, frames, left, right)
                                   : EncodeFloat32Stereo8(buffer, frames, left, right);
    buffer += std::size_t{layout.frameBytes} * done;
    left += done;
    right += done;
    frames -= done;
  }
#endif
  if (frames != 0) ForContainer<EncodeLoop>(layout, buffer, frames, left, right);
}

}  // namespace vorni
