// Buffers through the whole engine: conversion with the anti-denormal
// offset, unsupported layouts, the sample-rate bookkeeping, the bypass rule,
// block-size invariance and the band recombination.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "api/Engine.h"
#include "dsp/filter/Crossover.h"
#include "vorni/vorni.h"

namespace {

using vorni::Engine;

constexpr float offset = 1.0e-10f;

void AllControlsOff(VORNI_Handle h) {
  VORNI_SetBassBoost(h, 0.0f);
  VORNI_SetSparkle(h, 0.0f);
  VORNI_SetWidth(h, 0.0f);
  VORNI_SetRoom(h, 0.0f);
  VORNI_SetLimiter(h, 0.0f);
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(VORNI_Init(&handle), nullptr);
    AllControlsOff(handle);
  }
  void TearDown() override { VORNI_Destroy(handle); }
  template <class T>
  void Run(std::vector<T>& buffer, uint32_t channels, uint32_t format, uint32_t bits,
           uint32_t rate = 44100) {
    VORNI_Process(handle, buffer.data(), static_cast<uint32_t>(buffer.size() * sizeof(T)), rate,
                  channels, format, bits);
  }
  Engine& engine() { return *static_cast<Engine*>(handle); }
  VORNI_Handle handle = nullptr;
};

// The delay that VORNI_LatencyFrames reports, measured with an impulse: the
// first output frame that is more than the anti-denormal offset is the
// impulse's own, that many frames late, for several control sets and rates.
TEST_F(Process, ReportedLatencyIsTheImpulsesDelay) {
  struct Case {
    const char* name;
    float bassBoost, sparkle, width, room, limiter;
    uint32_t rate;
  };
  const Case cases[] = {
      {"bypass", 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 44100},
      {"at the bypass level", 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 44100},
      {"defaults", 0.5f, 0.3f, 0.75f, 0.4f, 0.2f, 44100},
      {"width alone", 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 8000},
      {"all at 1", 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 96000},
  };
  const uint32_t frames = 4096;
  const uint32_t at = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VORNI_SetBassBoost(handle, c.bassBoost);
    VORNI_SetSparkle(handle, c.sparkle);
    VORNI_SetWidth(handle, c.width);
    VORNI_SetRoom(handle, c.room);
    VORNI_SetLimiter(handle, c.limiter);
    VORNI_Reset(handle);  // envelopes at 1: no fade-in to hide the impulse
    std::vector<float> buffer(2 * frames, 0.0f);
    buffer[2 * at] = 0.5f;
    buffer[2 * at + 1] = 0.5f;
    Run(buffer, 2, 1, 32, c.rate);
    uint32_t first = frames;
    for (uint32_t i = 0; i < frames && first == frames; ++i)
      if (std::fabs(buffer[2 * i]) > 1e-6f || std::fabs(buffer[2 * i + 1]) > 1e-6f) first = i;
    EXPECT_EQ(first, at + VORNI_LatencyFrames(handle));
  }
  EXPECT_EQ(VORNI_LatencyFrames(nullptr), 0u);
}

// Blocks whose chain overflows: full-scale float square waves at 8 kHz with
// every control at 1 (the band sums exceed the float range), and every band
// at +12000 dB (the equaliser itself blows up). The block that overflows
// writes no NaN (a NaN goes out as +0.0), and no infinity or NaN reaches
// any later block.
TEST_F(Process, ANonFiniteBlockNeitherWritesNaNNorPoisonsTheNext) {
  struct Case {
    const char* name;
    bool hugeEq;
    uint32_t rate;
  };
  const float big = std::numeric_limits<float>::max();
  for (const Case& c : {Case{"overflowing bands", false, 8000}, Case{"blown-up equaliser", true, 44100}}) {
    SCOPED_TRACE(c.name);
    VORNI_Handle h = VORNI_Init(nullptr);
    ASSERT_NE(h, nullptr);
    VORNI_SetBassBoost(h, 1.0f);
    VORNI_SetSparkle(h, 1.0f);
    VORNI_SetWidth(h, 1.0f);
    VORNI_SetRoom(h, 1.0f);
    VORNI_SetLimiter(h, 1.0f);
    if (c.hugeEq)
      for (uint32_t band = 0; band < 10; ++band) VORNI_SetEQGain(h, band, 12000.0f);
    const uint32_t frames = 2048;
    std::vector<float> square(2 * frames);
    for (uint32_t i = 0; i < 2 * frames; ++i) square[i] = (i / 16) % 2 == 0 ? big : -big;
    VORNI_Process(h, square.data(), 2 * frames * sizeof(float), c.rate, 2, 1, 32);
    bool overflowed = false;
    for (float v : square) {
      EXPECT_FALSE(std::isnan(v));
      overflowed |= !std::isfinite(v) || v == 0.0f;
    }
    EXPECT_TRUE(overflowed);  // the case does reach the fault
    for (uint32_t band = 0; band < 10; ++band) VORNI_SetEQGain(h, band, 0.0f);

    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.5, 0.5);
    for (int block = 0; block < 4; ++block) {
      std::vector<double> later(2 * frames);
      for (double& v : later) v = noise(random);
      VORNI_Process(h, later.data(), 2 * frames * sizeof(double), c.rate, 2, 1, 64);
      for (uint32_t i = 0; i < 2 * frames; ++i) ASSERT_TRUE(std::isfinite(later[i])) << block << " " << i;
    }
    VORNI_Destroy(h);
  }
}

TEST_F(Process, SixteenBitOffsetSignAcrossFrames) {
  // Frames 0..127 get -o (left) / -2o (right), 128..255 get +o / +2o; the
  // output truncates toward zero, so 1/32768 - o comes back as 0 and
  // -1/32768 + 2o as 0.
  std::vector<int16_t> buffer(2 * 256);
  for (size_t i = 0; i < 256; ++i) {
    buffer[2 * i] = 1;
    buffer[2 * i + 1] = -1;
  }
  Run(buffer, 2, 0, 16);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], -1);
  EXPECT_EQ(buffer[2 * 127], 0);
  EXPECT_EQ(buffer[2 * 128], 1);
  EXPECT_EQ(buffer[2 * 128 + 1], 0);
  EXPECT_EQ(buffer[2 * 255 + 1], 0);
}

TEST_F(Process, OffsetPhaseRunsOnAcrossBuffersAndResets) {
  std::vector<float> first(2 * 100, 0.0f), second(2 * 100, 0.0f);
  Run(first, 2, 1, 32);
  Run(second, 2, 1, 32);
  for (size_t i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[2 * i], -offset);
    EXPECT_EQ(first[2 * i + 1], -2.0f * offset);
    const float sign = i < 28 ? -1.0f : 1.0f;  // frame 100 + i of the stream
    EXPECT_EQ(second[2 * i], sign * offset);
    EXPECT_EQ(second[2 * i + 1], sign * 2.0f * offset);
  }
  VORNI_Reset(handle);
  std::vector<float> third(2 * 1, 0.0f);
  Run(third, 2, 1, 32);
  EXPECT_EQ(third[0], -offset);
}

TEST_F(Process, EightBitComesBackUnchanged) {
  std::vector<uint8_t> buffer(2 * 256);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  const auto original = buffer;
  Run(buffer, 2, 0, 8);
  EXPECT_EQ(buffer, original);
}

TEST_F(Process, PartialFramesAndShortBuffers) {
  // 10 bytes of 16-bit stereo: two frames; the last two bytes are not touched.
  std::vector<int16_t> buffer = {1, -1, 3000, 4000, 5555};
  VORNI_Process(handle, buffer.data(), 10, 44100, 2, 0, 16);
  EXPECT_EQ(buffer, (std::vector<int16_t>{0, -1, 3000, 4000, 5555}));
  // Fewer bytes than one frame: nothing is written, the rate still counts.
  std::vector<int16_t> tiny = {1234, 4321};
  VORNI_Process(handle, tiny.data(), 3, 48000, 2, 0, 16);
  EXPECT_EQ(tiny, (std::vector<int16_t>{1234, 4321}));
  EXPECT_EQ(engine().SampleRate(), 48000u);
}

TEST_F(Process, SampleRateBookkeeping) {
  EXPECT_EQ(engine().SampleRate(), 0u);
  std::vector<float> buffer(8, 0.25f);
  Run(buffer, 2, 1, 32, 0);  // unknown rate: the engine keeps its own
  EXPECT_EQ(engine().SampleRate(), 0u);
  Run(buffer, 2, 1, 32, 44100);
  EXPECT_EQ(engine().SampleRate(), 44100u);
  Run(buffer, 2, 1, 32, 0);
  EXPECT_EQ(engine().SampleRate(), 44100u);
  // An unsupported layout still reports its rate.
  Run(buffer, 0, 1, 32, 96000);
  EXPECT_EQ(engine().SampleRate(), 96000u);
}

TEST_F(Process, UnsupportedLayoutsAreLeftUntouched) {
  struct Case {
    uint32_t channels, format, bits;
  };
  const Case cases[] = {{0, 0, 16},          {2, 0, 0},  {2, 0, 72}, {2, 1, 16}, {2, 1, 24},
                        {0x80000002u, 0, 16}, {0x40000002u, 0, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << "/" << c.format << "/" << c.bits);
    std::vector<uint8_t> buffer(64);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 31 + 1);
    const auto original = buffer;
    VORNI_Process(handle, buffer.data(), 64, 44100, c.channels, c.format, c.bits);
    EXPECT_EQ(buffer, original);
  }
}

TEST_F(Process, ThirdChannelIsLeftAlone) {
  std::vector<int16_t> buffer(3 * 300);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<int16_t>(i * 37 % 20000 - 10000);
  auto expected = buffer;
  // Channels 0 and 1 behave as a stereo pair: frames 128..255 have a
  // positive offset and, being exact 16-bit values, come back unchanged.
  Run(buffer, 3, 0, 16);
  for (size_t frame = 128; frame < 256; ++frame) {
    EXPECT_EQ(buffer[3 * frame], expected[3 * frame]);
    EXPECT_EQ(buffer[3 * frame + 1], expected[3 * frame + 1]);
  }
  for (size_t frame = 0; frame < 300; ++frame) EXPECT_EQ(buffer[3 * frame + 2], expected[3 * frame + 2]);
}

TEST_F(Process, MonoIsTheMeanOfTheProcessedChannels) {
  // Left gets x - o, right x - 2o; the output is the truncated 32768 × mean.
  std::vector<int16_t> buffer = {1, -1, 16384, -3};
  Run(buffer, 1, 0, 16);
  const auto expected = [](int16_t s) {
    const float x = static_cast<float>(s) / 32768.0f;
    const double mean = (static_cast<double>(x - offset) + static_cast<double>(x - 2.0f * offset)) * 0.5;
    return static_cast<int16_t>(static_cast<float>(mean * 32768.0));
  };
  EXPECT_EQ(buffer, (std::vector<int16_t>{expected(1), expected(-1), expected(16384), expected(-3)}));
  EXPECT_EQ(buffer[0], 0);
}

// Every control at 0 and a flat equaliser: the chain leaves the block
// exactly as it entered, so float input comes back as input plus offset.
TEST_F(Process, BypassIsBitExact) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::vector<float> buffer(2 * 512);
  for (float& s : buffer) s = sample(random);
  const auto input = buffer;
  Run(buffer, 2, 1, 32);
  for (size_t i = 0; i < 512; ++i) {
    const float sign = i < 128 || (i >= 256 && i < 384) ? -1.0f : 1.0f;
    ASSERT_EQ(buffer[2 * i], input[2 * i] + sign * offset) << i;
    ASSERT_EQ(buffer[2 * i + 1], input[2 * i + 1] + sign * 2.0f * offset) << i;
  }
}

TEST_F(Process, AnyControlAboveTheBypassLevelRunsTheChain) {
  // Width 0.02 alone: the limiter's 200-sample look-ahead now delays the
  // output, so an impulse at frame 0 no longer comes out at frame 0.
  VORNI_SetWidth(handle, 0.02f);
  std::vector<float> buffer(2 * 512, 0.0f);
  buffer[0] = buffer[1] = 0.5f;
  Run(buffer, 2, 1, 32);
  EXPECT_LT(std::fabs(buffer[0]), 1e-6f);
  // 0.01 itself is still off.
  AllControlsOff(handle);
  VORNI_SetWidth(handle, 0.01f);
  std::vector<float> again(2 * 4, 0.0f);
  again[0] = 0.5f;
  Run(again, 2, 1, 32);
  EXPECT_EQ(again[0], 0.5f - offset);
}

struct FormatCase {
  const char* name;
  uint32_t format, bits, bytes;
};

// One call against the same stream cut at random points: identical bytes.
TEST(ProcessSplits, BlockSizeInvariance) {
  const FormatCase formats[] = {{"u8", 0, 8, 1},   {"i16", 0, 16, 2}, {"i24", 0, 24, 3},
                                {"i32", 0, 32, 4}, {"i48", 0, 48, 6}, {"i64", 0, 64, 8},
                                {"f32", 1, 32, 4}, {"f64", 1, 64, 8}};
  std::mt19937 random(1234);
  for (const FormatCase& f : formats) {
    for (uint32_t channels : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << f.name << " x" << channels);
      const uint32_t frames = 3000;
      const size_t frameBytes = f.bytes * channels;
      std::vector<uint8_t> input(frames * frameBytes);
      if (f.format == 1) {
        for (size_t i = 0; i < frames * channels; ++i) {
          const double v = std::sin(0.01 * static_cast<double>(i)) * 0.8;
          if (f.bytes == 4) {
            const float s = static_cast<float>(v);
            std::memcpy(&input[i * 4], &s, 4);
          } else {
            std::memcpy(&input[i * 8], &v, 8);
          }
        }
      } else {
        for (uint8_t& b : input) b = static_cast<uint8_t>(random());
      }
      auto whole = input;
      auto pieces = input;
      VORNI_Handle a = VORNI_Init(nullptr);
      VORNI_Handle b = VORNI_Init(nullptr);
      VORNI_SetEQGain(a, 2, 4.0f);
      VORNI_SetEQGain(b, 2, 4.0f);
      VORNI_Process(a, whole.data(), static_cast<uint32_t>(whole.size()), 48000, channels, f.format, f.bits);
      size_t at = 0;
      while (at < frames) {
        const size_t n = std::min<size_t>(frames - at, random() % 700);
        VORNI_Process(b, pieces.data() + at * frameBytes, static_cast<uint32_t>(n * frameBytes), 48000,
                      channels, f.format, f.bits);
        at += n;
      }
      EXPECT_EQ(whole, pieces);
      EXPECT_NE(whole, input);
      VORNI_Destroy(a);
      VORNI_Destroy(b);
    }
  }
}

// The recombination with processors that pass their bands through: after a
// reset the bass compressor's envelope is 1 and, with BassBoost 0 and every
// band below 0 dB, only delays the low band by 50 samples; Sparkle 0 is
// unity; Room 0 passes the dry signal; Limiter 0 delays by 200 samples and
// applies -1 dB. What remains to check is the arithmetic of the bands.
TEST_F(Process, BandRecombinationWithWidth) {
  VORNI_SetWidth(handle, 1.0f);  // widthFactor 2
  VORNI_Reset(handle);
  const uint32_t n = 1024;
  std::vector<float> buffer(2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    buffer[2 * i] = 0.4f * static_cast<float>(std::sin(0.05 * i));
    buffer[2 * i + 1] = 0.3f * static_cast<float>(std::sin(0.31 * i + 1.0));
  }
  std::vector<float> left(n), right(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float sign = (i % 256) < 128 ? -1.0f : 1.0f;
    left[i] = buffer[2 * i] + sign * offset;
    right[i] = buffer[2 * i + 1] + sign * 2.0f * offset;
  }
  Run(buffer, 2, 1, 32);

  vorni::Crossover crossover;
  ASSERT_TRUE(crossover.Prepare(n));
  crossover.Process(left.data(), right.data(), n);
  const vorni::BandSplit& bands = crossover.Bands();
  const float* lowL = bands.low.Left();
  const float* lowR = bands.low.Right();
  const float* midL = bands.mid.Left();
  const float* midR = bands.mid.Right();
  const float* highL = bands.high.Left();
  const float* highR = bands.high.Right();
  const double limiterGain = std::pow(10.0, -1.0 * 0.05);
  for (uint32_t i = 250; i < n; ++i) {
    const uint32_t j = i - 200;  // the limiter's delay
    const float low0 = j >= 50 ? lowL[j - 50] : 0.0f;
    const float low1 = j >= 50 ? lowR[j - 50] : 0.0f;
    const float m = (((midL[j] + highL[j]) + midR[j]) + highR[j]) * 0.5f;
    const float s = (((midL[j] + highL[j]) - midR[j]) - highR[j]) * 1.0f;
    const float l = (low0 + m) + s;
    const float r = (low1 + m) - s;
    ASSERT_EQ(buffer[2 * i], static_cast<float>(static_cast<double>(l) * limiterGain)) << i;
    ASSERT_EQ(buffer[2 * i + 1], static_cast<float>(static_cast<double>(r) * limiterGain)) << i;
  }
}

}  // namespace
