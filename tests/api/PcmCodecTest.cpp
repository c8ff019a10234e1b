// The PCM containers one by one: what each stored code decodes to, what each
// chain value encodes to, and where the clipping boundaries lie. Expected
// values are written out from the formats' definitions, not from the codec.
#include "api/PcmCodec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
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

}  // namespace
}  // namespace vorni
