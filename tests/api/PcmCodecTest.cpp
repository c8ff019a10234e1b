// The PCM containers one by one: what each stored code decodes to, what each
// chain value encodes to, and where the clipping boundaries lie. Expected
// values are written out from the formats' definitions, not from the codec.
#include "api/PcmCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <iterator>
#include <vector>

namespace vorni {
namespace {

constexpr float offset = 1.0e-10f;

struct Format {
  const char* name;
  uint32_t sampleFormat;
  uint32_t bits;
};

std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
  std::vector<unsigned char> out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

// Decodes one mono sample right after a reset (phase 0: the offset is
// negative), checks that both channels carry the offset (o on the left, 2o
// on the right, each sum rounded to float) and returns the decoded value
// without it.
float DecodeOne(const Format& format, const std::vector<unsigned char>& bytes, float expected) {
  const PcmLayout layout = DescribePcm(1, format.sampleFormat, format.bits);
  EXPECT_TRUE(layout.supported);
  float left = 0, right = 0;
  uint8_t phase = 0;
  DecodePcm(layout, bytes.data(), 1, &left, &right, phase);
  EXPECT_EQ(phase, 1);
  EXPECT_EQ(left, expected - offset);
  EXPECT_EQ(right, expected - 2.0f * offset);
  return left;
}

std::vector<unsigned char> EncodeOne(const Format& format, float y) {
  const PcmLayout layout = DescribePcm(2, format.sampleFormat, format.bits);
  std::vector<unsigned char> frame(2 * layout.bytesPerSample, 0xAA);
  EncodePcm(layout, frame.data(), 1, &y, &y);
  const auto sampleBytes = static_cast<std::ptrdiff_t>(layout.bytesPerSample);
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + sampleBytes, frame.begin() + sampleBytes));
  frame.resize(layout.bytesPerSample);
  return frame;
}

constexpr Format u8{"u8", 0, 8}, i16{"i16", 0, 16}, i24{"i24", 0, 24}, i32{"i32", 0, 32},
    i40{"i40", 0, 40}, i48{"i48", 0, 48}, i56{"i56", 0, 56}, i64{"i64", 0, 64}, f32{"f32", 1, 32},
    f64{"f64", 1, 64};

struct DecodeCase {
  Format format;
  std::vector<unsigned char> bytes;
  float expected;
};

TEST(PcmCodec, DecodesEveryContainer) {
  const float wideTop = std::ldexp(1.0f, 0);  // (F - 1) / F rounds to 1 for 4+ bytes
  const std::vector<DecodeCase> cases = {
      {u8, Bytes({0}), -1.0f},
      {u8, Bytes({128}), 0.0f},
      {u8, Bytes({255}), 127.0f / 128.0f},
      {i16, Bytes({0x00, 0x80}), -1.0f},
      {i16, Bytes({0xFF, 0x7F}), 32767.0f / 32768.0f},
      {i16, Bytes({0xFF, 0xFF}), -1.0f / 32768.0f},
      {i24, Bytes({0x00, 0x00, 0x80}), -1.0f},
      {i24, Bytes({0xFF, 0xFF, 0x7F}), 1.0f - std::ldexp(1.0f, -23)},
      {i24, Bytes({0x01, 0x00, 0x00}), std::ldexp(1.0f, -23)},
      {i32, Bytes({0x00, 0x00, 0x00, 0x80}), -1.0f},
      {i32, Bytes({0xFF, 0xFF, 0xFF, 0x7F}), wideTop},
      {i40, Bytes({0x00, 0x00, 0x00, 0x00, 0x80}), -1.0f},
      {i40, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), wideTop},
      {i48, Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x80}), -1.0f},
      {i56, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), wideTop},
      {i64, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80}), -1.0f},
      {i64, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), wideTop},
      // 2^60 + 2^36 + 1: rounded through a double first it would lose the
      // final 1 and then tie down to 2^60; rounded once it goes up to
      // 2^60 + 2^37, that is 2^-3 + 2^-26 of full scale.
      {i64, Bytes({0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x10}),
       std::ldexp(1.0f, -3) + std::ldexp(1.0f, -26)},
      // The same on the negative side, through the complemented bytes.
      {i64, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xEF}),
       -(std::ldexp(1.0f, -3) + std::ldexp(1.0f, -26))},
      {f32, Bytes({0x00, 0x00, 0xC0, 0x3F}), 1.5f},
      {f32, Bytes({0x00, 0x00, 0xC0, 0x7F}), 0.0f},  // NaN reads as silence
      {f32, Bytes({0x00, 0x00, 0x80, 0xFF}), 0.0f},  // -Inf reads as silence
      {f64, Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}), 1.5f},
      {f64, Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x7F}), 0.0f},  // +Inf
      {f64, Bytes({0x9C, 0x75, 0x88, 0x3C, 0xE4, 0x37, 0x7E, 0x7E}), 0.0f},  // 1e300
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.format.name);
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    DecodeOne(c.format, c.bytes, c.expected);
  }
}

TEST(PcmCodec, DecodesDoublesToTheNearestFloat) {
  const double s = 0.1;  // not a float: must round to the nearest one
  std::vector<unsigned char> bytes(8);
  std::memcpy(bytes.data(), &s, 8);
  DecodeOne(f64, bytes, 0.1f);
}

struct EncodeCase {
  Format format;
  float y;
  std::vector<unsigned char> expected;
};

TEST(PcmCodec, EncodesWithClippingAndTruncation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float belowZero = -1.0f / 65536.0f;  // v = -0.5: truncates to 0
  const std::vector<EncodeCase> cases = {
      {u8, 1.0f, Bytes({255})},
      {u8, -1.0f, Bytes({0})},
      {u8, 0.0f, Bytes({128})},
      {u8, 2.0f, Bytes({255})},
      {u8, -3.0f, Bytes({0})},
      {u8, nan, Bytes({128})},
      {i16, 1.0f, Bytes({0xFF, 0x7F})},
      {i16, -1.0f, Bytes({0x00, 0x80})},
      {i16, -1.5f, Bytes({0x00, 0x80})},
      {i16, belowZero, Bytes({0x00, 0x00})},
      {i16, nan, Bytes({0x00, 0x00})},
      {i24, 1.0f, Bytes({0xFF, 0xFF, 0x7F})},
      {i24, -1.0f, Bytes({0x00, 0x00, 0x80})},
      {i24, 5.0f, Bytes({0xFF, 0xFF, 0x7F})},
      {i24, nan, Bytes({0, 0, 0})},
      {i32, 1.0f, Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {i32, -1.0f, Bytes({0x00, 0x00, 0x00, 0x80})},
      {i32, -1.5f, Bytes({0x01, 0x00, 0x00, 0x80})},
      {i32, nan, Bytes({0, 0, 0, 0})},
      {i40, 1.0f, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {i48, -1.0f, Bytes({0, 0, 0, 0, 0, 0x80})},
      // 7 and 8 bytes: full scale must write the largest value, never wrap.
      {i56, 1.0f, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {i56, -1.0f, Bytes({0, 0, 0, 0, 0, 0, 0x80})},
      {i64, 1.0f, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {i64, -1.0f, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {i64, -7.0f, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {i64, 0.5f, Bytes({0, 0, 0, 0, 0, 0, 0, 0x40})},
      {i64, nan, Bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {f32, 3.0f, Bytes({0x00, 0x00, 0x40, 0x40})},  // float output is never clipped
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.format.name);
    SCOPED_TRACE(c.y);
    EXPECT_EQ(EncodeOne(c.format, c.y), c.expected);
  }
}

TEST(PcmCodec, SixteenBitTruncatesTowardZero) {
  // 0.99999 × 32768 = 32767.67: truncated, not rounded.
  EXPECT_EQ(EncodeOne(i16, 0.99999f), Bytes({0xFF, 0x7F}));
  // -0.99999 × 32768 = -32767.67 truncates to -32767.
  EXPECT_EQ(EncodeOne(i16, -0.99999f), Bytes({0x01, 0x80}));
}

TEST(PcmCodec, MonoWritesTheMeanOfBothChannels) {
  const PcmLayout layout = DescribePcm(1, 0, 16);
  int16_t sample = 0;
  float left = 0.5f, right = 0.25f;
  EncodePcm(layout, reinterpret_cast<unsigned char*>(&sample), 1, &left, &right);
  EXPECT_EQ(sample, 12288);  // 32768 × 0.375

  // The 8-byte float container stores the mean as a double: no rounding.
  const PcmLayout wide = DescribePcm(1, 1, 64);
  double stored = 0;
  left = 1.0f;
  right = std::nextafter(1.0f, 2.0f);
  EncodePcm(wide, reinterpret_cast<unsigned char*>(&stored), 1, &left, &right);
  EXPECT_EQ(stored, 1.0 + std::ldexp(1.0, -24));
}

TEST(PcmCodec, OffsetSignFollowsBitSevenOfThePhase) {
  const PcmLayout layout = DescribePcm(2, 1, 32);
  std::vector<float> silence(2 * 300, 0.0f);
  std::vector<float> left(300), right(300);
  uint8_t phase = 0;
  DecodePcm(layout, reinterpret_cast<const unsigned char*>(silence.data()), 300, left.data(),
            right.data(), phase);
  EXPECT_EQ(phase, static_cast<uint8_t>(300 % 256));
  for (uint32_t i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const float sign = (i % 256) < 128 ? -1.0f : 1.0f;
    EXPECT_EQ(left[i], sign * offset);
    EXPECT_EQ(right[i], sign * 2.0f * offset);
  }
}

TEST(PcmCodec, MoreThanTwoChannelsReadsAndWritesChannelsZeroAndOne) {
  const PcmLayout layout = DescribePcm(3, 0, 16);
  ASSERT_TRUE(layout.supported);
  int16_t frames[6] = {16384, -16384, 1234, 8192, -8192, 4321};
  float left[2], right[2];
  uint8_t phase = 128;  // positive offset: left and right truncate back to the input
  DecodePcm(layout, reinterpret_cast<unsigned char*>(frames), 2, left, right, phase);
  EXPECT_FLOAT_EQ(left[1], 0.25f);
  EXPECT_FLOAT_EQ(right[1], -0.25f);
  left[0] = right[0] = left[1] = right[1] = 0.0f;
  EncodePcm(layout, reinterpret_cast<unsigned char*>(frames), 2, left, right);
  const int16_t expected[6] = {0, 0, 1234, 0, 0, 4321};
  EXPECT_TRUE(std::equal(frames, frames + 6, expected));
}

TEST(PcmCodec, UnsupportedLayouts) {
  struct Case {
    uint32_t channels, format, bits;
  };
  const Case cases[] = {{0, 0, 16},   {2, 0, 0},          {2, 0, 65},         {2, 1, 16},
                        {2, 1, 24},   {1, 1, 48},         {0x80000002u, 0, 16}, {0x40000002u, 0, 32},
                        {0xFFFFFFFFu, 0, 8 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " " << c.format << " " << c.bits);
    EXPECT_FALSE(DescribePcm(c.channels, c.format, c.bits).supported);
  }
  // 12 bits live in a 2-byte container with the 16-bit scale; 33 bits in 5.
  EXPECT_EQ(DescribePcm(2, 0, 12).bytesPerSample, 2u);
  EXPECT_EQ(DescribePcm(2, 0, 33).bytesPerSample, 5u);
  EXPECT_EQ(DescribePcm(0xFFFFFFFFu, 0, 8).frameBytes, 0xFFFFFFFFu);
}


// --- sweeps through the frame loops ---------------------------------------
// Every 8-, 16- and 24-bit code, and edge and random codes of the other
// containers, through mono, stereo and 3-channel buffers in blocks of odd
// sizes, against the containers' definitions written out per sample: x = s / F
// rounded once to the nearest float (ties to even) in integer arithmetic, and
// on the way out the documented product, clip and truncation. A frame loop that
// reads a neighbour's bytes, loses a sign extension or rounds a boundary
// differently fails here on the first code it gets wrong.

struct Layout {
  const char* name;
  uint32_t channels;
};
constexpr Layout layouts[] = {{"mono", 1}, {"stereo", 2}, {"3 channels", 3}};

// Block sizes the sweeps cycle through: odd, around the sizes a vector loop
// would step by, and one of a single frame.
constexpr uint32_t blockFrames[] = {1, 7, 3, 64, 65, 511, 4095, 33};

uint32_t BytesOf(const Format& format) { return (format.bits + 7) / 8; }

// s / 2^(bits - 1) as the nearest float: s cut to 24 significant bits by
// hand, rounded to nearest with ties to even, then scaled (exactly).
float NearestScaled(int64_t s, uint32_t bits) {
  const uint64_t magnitude = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  uint64_t kept = magnitude;
  int cut = 0;
  while ((kept >> cut) >= (uint64_t{1} << 24)) ++cut;
  if (cut > 0) {
    const uint64_t rest = magnitude & ((uint64_t{1} << cut) - 1);
    const uint64_t half = uint64_t{1} << (cut - 1);
    kept = magnitude >> cut;
    if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;  // 2^24 is still a float
  }
  const float value = std::ldexp(static_cast<float>(kept), cut - static_cast<int>(bits - 1));
  return s < 0 ? -value : value;
}

float ReferenceDecode(const Format& format, const unsigned char* p) {
  const uint32_t bytes = BytesOf(format);
  if (format.sampleFormat == 1) {
    if (bytes == 4) {
      float s;
      std::memcpy(&s, p, 4);
      return std::isfinite(s) ? s : 0.0f;
    }
    double s;
    std::memcpy(&s, p, 8);
    const auto x = static_cast<float>(s);
    return std::isfinite(x) ? x : 0.0f;
  }
  if (bytes == 1) return static_cast<float>((static_cast<double>(p[0]) - 128.0) / 128.0);
  int64_t s = 0;
  for (uint32_t b = 0; b < bytes; ++b) s |= static_cast<int64_t>(uint64_t{p[b]} << (8 * b));
  const uint32_t bits = 8 * bytes;
  if (bits < 64 && (s >> (bits - 1)) != 0) s -= static_cast<int64_t>(uint64_t{1} << bits);
  return NearestScaled(s, bits);
}

// y × 2^(bits - 1), clipped to the signed range of bits and truncated. The
// clip is decided on y: from 1 up the product is F or more, and every value
// of [F - 1, F) truncates to F - 1 anyway; inside (-1, 1) the product is
// exact in double and below 2^63.
int64_t ClipAndTruncate(double y, uint32_t bits) {
  const uint64_t f = uint64_t{1} << (bits - 1);
  if (std::isnan(y)) return 0;
  if (y >= 1.0) return static_cast<int64_t>(f - 1);
  if (y <= -1.0) return static_cast<int64_t>(0 - f);
  return static_cast<int64_t>(std::trunc(std::ldexp(y, static_cast<int>(bits - 1))));
}

// The bytes a container stores for the chain value y (a float's value, or
// mono's mean in double).
// Written to out, BytesOf(format) bytes.
void ReferenceEncode(const Format& format, double y, unsigned char* out) {
  const uint32_t bytes = BytesOf(format);
  if (format.sampleFormat == 1) {
    const double stored = std::isnan(y) ? 0.0 : y;
    if (bytes == 4) {
      const auto f = static_cast<float>(stored);
      std::memcpy(out, &f, 4);
    } else {
      std::memcpy(out, &stored, 8);
    }
    return;
  }
  int64_t code = 0;
  if (bytes == 1) {
    // (y + 1) × 128 in double, then rounded to float, clipped and truncated.
    const auto v = static_cast<float>((y + 1.0) * 128.0);
    code = std::isnan(v) ? 128 : v >= 255.0f ? 255 : v <= 0.0f ? 0 : static_cast<int64_t>(std::trunc(v));
  } else if (bytes == 2) {
    const auto v = static_cast<float>(y * 32768.0);
    code = std::isnan(v)            ? 0
           : v >= 32767.0f          ? 32767
           : v <= -32768.0f         ? -32768
                                    : static_cast<int64_t>(std::trunc(v));
  } else if (bytes == 4) {
    // Below the range clips to -(2^31 - 1); exactly -2^31 is kept.
    const auto v = static_cast<float>(y * 2147483648.0);
    code = std::isnan(v)              ? 0
           : v >= 2147483648.0f       ? 2147483647
           : v < -2147483648.0f       ? -2147483647
                                      : static_cast<int64_t>(std::trunc(v));
  } else {
    // 3 and 5 to 8 bytes: y × F exactly, clipped to [-F, F - 1].
    code = ClipAndTruncate(y, 8 * bytes);
  }
  for (uint32_t b = 0; b < bytes; ++b) out[b] = static_cast<unsigned char>(static_cast<uint64_t>(code) >> (8 * b));
}

// Decodes `samples` (one container-sized code after another) laid out in
// the given channel count, channel 2 filled with junk, in blocks cycling
// through blockFrames, and compares every decoded value with the reference.
void CheckDecode(const Format& format, const Layout& shape, const std::vector<unsigned char>& samples) {
  SCOPED_TRACE(format.name);
  SCOPED_TRACE(shape.name);
  const uint32_t bytes = BytesOf(format);
  const PcmLayout layout = DescribePcm(shape.channels, format.sampleFormat, format.bits);
  ASSERT_TRUE(layout.supported);
  const uint32_t perFrame = shape.channels == 1 ? 1 : 2;  // codes read per frame
  const std::size_t codes = samples.size() / bytes;
  const auto frames = static_cast<uint32_t>(codes / perFrame);
  std::vector<unsigned char> buffer(std::size_t{frames} * layout.frameBytes, 0x5A);
  for (uint32_t i = 0; i < frames; ++i)
    std::memcpy(&buffer[std::size_t{i} * layout.frameBytes], &samples[std::size_t{i} * perFrame * bytes],
                std::size_t{perFrame} * bytes);
  std::vector<float> left(frames), right(frames);
  uint8_t phase = 100;  // crosses the sign change at 128 early on
  uint32_t done = 0;
  for (std::size_t block = 0; done < frames; ++block) {
    const uint32_t n = std::min(blockFrames[block % std::size(blockFrames)], frames - done);
    DecodePcm(layout, &buffer[std::size_t{done} * layout.frameBytes], n, &left[done], &right[done], phase);
    done += n;
  }
  ASSERT_EQ(phase, static_cast<uint8_t>(100 + frames));
  long failures = 0;
  for (uint32_t i = 0; i < frames && failures < 10; ++i) {
    const float o = static_cast<uint8_t>(100 + i) >= 128 ? offset : -offset;
    const unsigned char* frame = &samples[std::size_t{i} * perFrame * bytes];
    const float l = ReferenceDecode(format, frame);
    const float r = shape.channels == 1 ? l : ReferenceDecode(format, frame + bytes);
    if (std::bit_cast<uint32_t>(left[i]) != std::bit_cast<uint32_t>(l + o) ||
        std::bit_cast<uint32_t>(right[i]) != std::bit_cast<uint32_t>(r + 2.0f * o)) {
      ADD_FAILURE() << "frame " << i << " bytes " << ::testing::PrintToString(std::vector<unsigned char>(
                                                         frame, frame + std::size_t{perFrame} * bytes))
                    << ": " << left[i] << " " << right[i] << ", expected " << l + o << " " << r + 2.0f * o;
      ++failures;
    }
  }
}

// Encodes the values as left and right (mono: as left and the neighbouring
// value as right, whose mean is then stored) and compares every frame's
// bytes with the reference; channel 2 must keep its bytes.
void CheckEncode(const Format& format, const Layout& shape, const std::vector<float>& values) {
  SCOPED_TRACE(format.name);
  SCOPED_TRACE(shape.name);
  const uint32_t bytes = BytesOf(format);
  const PcmLayout layout = DescribePcm(shape.channels, format.sampleFormat, format.bits);
  ASSERT_TRUE(layout.supported);
  const auto frames = static_cast<uint32_t>(values.size() / 2);
  std::vector<float> left(frames), right(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    left[i] = values[2 * std::size_t{i}];
    right[i] = values[2 * std::size_t{i} + 1];
  }
  std::vector<unsigned char> buffer(std::size_t{frames} * layout.frameBytes, 0x5A);
  uint32_t done = 0;
  for (std::size_t block = 0; done < frames; ++block) {
    const uint32_t n = std::min(blockFrames[block % std::size(blockFrames)], frames - done);
    EncodePcm(layout, &buffer[std::size_t{done} * layout.frameBytes], n, &left[done], &right[done]);
    done += n;
  }
  long failures = 0;
  for (uint32_t i = 0; i < frames && failures < 10; ++i) {
    unsigned char expected[3 * 8];
    std::memset(expected, 0x5A, sizeof expected);
    if (shape.channels == 1) {
      ReferenceEncode(format, (static_cast<double>(left[i]) + static_cast<double>(right[i])) / 2.0, expected);
    } else {
      ReferenceEncode(format, static_cast<double>(left[i]), expected);
      ReferenceEncode(format, static_cast<double>(right[i]), expected + bytes);
    }
    const auto* frame = &buffer[std::size_t{i} * layout.frameBytes];
    if (!std::equal(expected, expected + layout.frameBytes, frame)) {
      ADD_FAILURE() << "frame " << i << " (" << left[i] << ", " << right[i] << "): wrote "
                    << ::testing::PrintToString(std::vector<unsigned char>(frame, frame + layout.frameBytes))
                    << ", expected "
                    << ::testing::PrintToString(std::vector<unsigned char>(expected, expected + layout.frameBytes));
      ++failures;
    }
  }
}

// Pseudo-random bytes, the same on every run.
std::vector<unsigned char> RandomBytes(std::size_t count, uint64_t seed) {
  std::vector<unsigned char> out(count);
  for (unsigned char& b : out) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    b = static_cast<unsigned char>(seed >> 56);
  }
  return out;
}

// Every code of a container of up to 3 bytes, in order, and again reversed
// so that each code meets other neighbours in a stereo frame.
std::vector<unsigned char> EveryCode(uint32_t bytes) {
  const uint32_t count = 1u << (8 * bytes);
  std::vector<unsigned char> out(std::size_t{2} * count * bytes);
  for (uint32_t pass = 0; pass < 2; ++pass)
    for (uint32_t c = 0; c < count; ++c) {
      const uint32_t code = pass == 0 ? c : count - 1 - c;
      for (uint32_t b = 0; b < bytes; ++b)
        out[(std::size_t{pass} * count + c) * bytes + b] = static_cast<unsigned char>(code >> (8 * b));
    }
  return out;
}

// The codes at the ends of the range and around zero, then random codes.
std::vector<unsigned char> EdgeAndRandomCodes(uint32_t bytes) {
  std::vector<unsigned char> out;
  const int64_t edges[] = {0, 1, -1, 2, -2, 0x7F, 0x80, -0x80, 0xFFFFFF, 0x1000000, -0x1000000, 0x7FFFFFFF};
  for (int64_t e : edges)
    for (int64_t top : {int64_t{0}, int64_t{-1}})
      for (uint32_t b = 0; b < bytes; ++b) {
        // e as is, then e with the top byte's sign bit flipped in
        const uint64_t code = static_cast<uint64_t>(e) ^ (top != 0 ? uint64_t{0x80} << (8 * (bytes - 1)) : 0);
        out.push_back(static_cast<unsigned char>(code >> (8 * b)));
      }
  const std::vector<unsigned char> random = RandomBytes(std::size_t{20000} * bytes, bytes);
  out.insert(out.end(), random.begin(), random.end());
  return out;
}

class PcmCodecSweep : public ::testing::TestWithParam<Format> {};

TEST_P(PcmCodecSweep, DecodesEveryShortCodeAndSampledWideCodes) {
  const Format& format = GetParam();
  const uint32_t bytes = BytesOf(format);
  const std::vector<unsigned char> samples =
      bytes <= 3 && format.sampleFormat == 0 ? EveryCode(bytes) : EdgeAndRandomCodes(bytes);
  for (const Layout& shape : layouts) CheckDecode(format, shape, samples);
}

// For each integer code k of a container with scale F: the float k / F and
// its two neighbours, which straddle the truncation boundary; below -1 and
// above 1 they are clip cases.
void AddBoundaries(std::vector<float>& out, int64_t k, int bits) {
  const auto y = static_cast<float>(std::ldexp(static_cast<double>(k), -(bits - 1)));
  out.push_back(y);
  out.push_back(std::nextafter(y, 2.0f));
  out.push_back(std::nextafter(y, -2.0f));
}

std::vector<float> EncodeValues(const Format& format) {
  const auto bits = static_cast<int>(8 * BytesOf(format));
  std::vector<float> out;
  if (bits <= 24) {
    for (int64_t k = -(int64_t{1} << (bits - 1)) - 1; k <= (int64_t{1} << (bits - 1)) + 1; ++k)
      AddBoundaries(out, k, bits);
  } else {
    const std::vector<unsigned char> random = RandomBytes(4 * 30000, static_cast<uint64_t>(bits));
    for (std::size_t i = 0; i < random.size(); i += 4) {
      uint32_t u;
      std::memcpy(&u, &random[i], 4);
      out.push_back(std::ldexp(static_cast<float>(u & 0xFFFFFF), -24) * ((u >> 24 & 1) != 0 ? -1.0f : 1.0f));
    }
  }
  const float special[] = {0.0f,        -0.0f,       1.0f,         -1.0f,         2.0f,
                           -2.0f,       1e30f,       -1e30f,       std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),  std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::max(),       -std::numeric_limits<float>::max()};
  for (float v : special) {
    out.push_back(v);
    out.push_back(std::nextafter(v, 0.0f));
  }
  if (out.size() % 2 != 0) out.push_back(0.5f);
  return out;
}

TEST_P(PcmCodecSweep, EncodesAroundEveryBoundaryAndTheClipLimits) {
  const Format& format = GetParam();
  const std::vector<float> values = EncodeValues(format);
  for (const Layout& shape : layouts) CheckEncode(format, shape, values);
}

INSTANTIATE_TEST_SUITE_P(Containers, PcmCodecSweep, ::testing::Values(u8, i16, i24, i32, i40, i48, i56, i64, f32, f64),
                         [](const ::testing::TestParamInfo<Format>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace vorni
