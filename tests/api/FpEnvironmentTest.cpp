// The engine computes in its own floating-point environment, whatever the
// host left in the SSE control register or the x87 control word: the same
// bytes and getter values as under the default, no trap at a NaN or an
// out-of-range sample, and the host's register and word exactly as they
// were after every call.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vorni/vorni.h"

namespace {

constexpr unsigned int defaultControl = 0x1F80u;
// Round to nearest, 64-bit precision, all exceptions masked: the x87 word a
// process starts with.
constexpr uint16_t defaultX87Control = 0x037Fu;

uint16_t GetX87Control() noexcept {
  uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}

void SetX87Control(uint16_t word) noexcept { __asm__ volatile("fldcw %0" : : "m"(word)); }

struct Layout {
  uint32_t sampleFormat;
  uint32_t bits;
  uint32_t bytesPerSample;
};

// Every container, and for the float ones the samples a host can hand over
// that make an unguarded engine trap or round differently: NaN, infinities,
// values beyond float's range, subnormals (read as zero under DAZ).
constexpr Layout layouts[] = {{1, 32, 4}, {1, 64, 8}, {0, 8, 1},  {0, 16, 2}, {0, 24, 3}, {0, 32, 4},
                              {0, 40, 5}, {0, 48, 6}, {0, 56, 7}, {0, 64, 8}, {0, 36, 5}, {0, 60, 8}};

std::vector<unsigned char> MakeBuffer(const Layout& layout, uint32_t frameCount, uint32_t seed) {
  const uint32_t count = 2 * frameCount;
  std::vector<unsigned char> bytes(count * layout.bytesPerSample);
  uint32_t state = seed;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* at = bytes.data() + i * layout.bytesPerSample;
    // A float in [-1.5, 1.5) from the top 24 bits, exactly.
    const float uniform = static_cast<float>(next() >> 8) * 0x1p-23f - 1.0f;
    const float sample = uniform * 1.5f;
    if (layout.sampleFormat == 1 && layout.bits == 32) {
      const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), 3.0e38f,
                                std::numeric_limits<float>::denorm_min(), -1.0e-39f};
      const float value = i % 37 == 5 ? specials[(i / 37) % 6] : sample;
      std::memcpy(at, &value, sizeof value);
    } else if (layout.sampleFormat == 1) {
      const double specials[] = {std::numeric_limits<double>::quiet_NaN(), 1.0e300, -1.0e300,
                                 std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::denorm_min(), 1.0e-310};
      const double value = i % 37 == 5 ? specials[(i / 37) % 6] : static_cast<double>(sample);
      std::memcpy(at, &value, sizeof value);
    } else {
      for (uint32_t b = 0; b < layout.bytesPerSample; ++b)
        at[b] = static_cast<unsigned char>(next() >> 24);
      // Every third sample of a wide container quiet: below 2^31 in
      // magnitude, where the conversion takes another road than for loud
      // samples.
      if (layout.bytesPerSample > 4 && i % 3 == 1)
        for (uint32_t b = 4; b < layout.bytesPerSample; ++b) at[b] = (at[3] & 0x80u) != 0 ? 0xFFu : 0x00u;
    }
  }
  return bytes;
}

// What a host sees of one session: every output byte, every getter value
// and the control register and x87 control word after every call.
struct Session {
  std::vector<unsigned char> bytes;
  std::vector<float> getters;
  std::vector<unsigned int> controlAfterCall;
  std::vector<uint16_t> x87AfterCall;
};

void ReadGetters(VORNI_Handle handle, Session& session, unsigned int& control) {
  session.getters.push_back(VORNI_GetBassBoost(handle));
  session.getters.push_back(VORNI_GetSparkle(handle));
  session.getters.push_back(VORNI_GetWidth(handle));
  session.getters.push_back(VORNI_GetRoom(handle));
  session.getters.push_back(VORNI_GetLimiter(handle));
  session.getters.push_back(VORNI_GetEQGain(handle, 3));
  control = _mm_getcsr();
}

// Runs the whole session with the host's register at hostControl. Between
// the calls the host does no floating-point arithmetic of its own, so that
// nothing but the engine could trap or raise a flag; the inputs are made
// beforehand.
Session RunSession(unsigned int hostControl, uint16_t hostX87Control) {
  std::vector<std::vector<unsigned char>> buffers;
  uint32_t seed = 12345;
  for (const Layout& layout : layouts) buffers.push_back(MakeBuffer(layout, 700, seed++));
  Session session;
  session.controlAfterCall.reserve(64);
  session.getters.reserve(64);
  unsigned int control = 0;
  session.x87AfterCall.reserve(64);
  auto record = [&session] {
    session.controlAfterCall.push_back(_mm_getcsr());
    session.x87AfterCall.push_back(GetX87Control());
  };

  SetX87Control(hostX87Control);
  _mm_setcsr(hostControl);
  VORNI_Handle handle = VORNI_Init(nullptr);
  record();
  ReadGetters(handle, session, control);
  session.controlAfterCall.push_back(control);
  VORNI_SetBassBoost(handle, 0.9f);
  record();
  VORNI_SetSparkle(handle, 0.7f);
  record();
  VORNI_SetWidth(handle, 0.33f);
  record();
  VORNI_SetRoom(handle, 0.61f);
  record();
  VORNI_SetLimiter(handle, 0.45f);
  record();
  VORNI_SetEQGain(handle, 3, 7.3f);
  record();
  VORNI_SetEQGain(handle, 8, -11.9f);
  record();
  ReadGetters(handle, session, control);
  session.controlAfterCall.push_back(control);
  const uint32_t rates[] = {44100, 44100, 96000, 0, 8000, 48000, 32000, 22050, 11025, 44100, 48000, 8000};
  // Stereo, then mono and four channels: each has decode and encode loops
  // of its own.
  for (const uint32_t channelCount : {2u, 1u, 4u}) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      const Layout& layout = layouts[i];
      VORNI_Process(handle, buffers[i].data(), static_cast<uint32_t>(buffers[i].size()), rates[i],
                    channelCount, layout.sampleFormat, layout.bits);
      record();
    }
  }
  VORNI_Reset(handle);
  record();
  VORNI_Process(handle, buffers[0].data(), static_cast<uint32_t>(buffers[0].size()), 44100, 2,
                layouts[0].sampleFormat, layouts[0].bits);
  record();
  VORNI_Destroy(handle);
  _mm_setcsr(defaultControl);
  SetX87Control(defaultX87Control);

  for (const auto& buffer : buffers) session.bytes.insert(session.bytes.end(), buffer.begin(), buffer.end());
  return session;
}

struct HostEnvironment {
  const char* name;
  unsigned int control;
  uint16_t x87Control;
};

class FpEnvironment : public ::testing::TestWithParam<HostEnvironment> {};

TEST_P(FpEnvironment, SameResultsAndTheHostsRegisterKept) {
  const HostEnvironment& host = GetParam();
  char trace[64];
  std::snprintf(trace, sizeof trace, "host MXCSR 0x%04X, x87 control word 0x%04X", host.control,
                static_cast<unsigned int>(host.x87Control));
  SCOPED_TRACE(trace);
  const Session reference = RunSession(defaultControl, defaultX87Control);
  const Session session = RunSession(host.control, host.x87Control);

  ASSERT_EQ(session.bytes.size(), reference.bytes.size());
  size_t differing = 0;
  for (size_t i = 0; i < session.bytes.size(); ++i) differing += session.bytes[i] != reference.bytes[i];
  EXPECT_EQ(differing, 0u) << "of " << session.bytes.size() << " output bytes";
  ASSERT_EQ(session.getters.size(), reference.getters.size());
  for (size_t i = 0; i < session.getters.size(); ++i) {
    uint32_t got = 0, expected = 0;
    std::memcpy(&got, &session.getters[i], sizeof got);
    std::memcpy(&expected, &reference.getters[i], sizeof expected);
    EXPECT_EQ(got, expected) << "getter value " << i;
  }
  for (size_t i = 0; i < session.controlAfterCall.size(); ++i)
    EXPECT_EQ(session.controlAfterCall[i], host.control) << "after call " << i;
  for (size_t i = 0; i < session.x87AfterCall.size(); ++i)
    EXPECT_EQ(session.x87AfterCall[i], host.x87Control) << "x87 word after call " << i;
}

// MXCSR 0x1900: invalid, divide-by-zero and overflow unmasked, as some
// Windows hosts run; 0x7F80: round toward zero; 0x9FC0: flush-to-zero and
// denormals-are-zero; 0x1FBF: default modes with every status flag already
// raised by the host, which must find them still raised. x87 word 0x0F7F:
// round toward zero (chop), 0x077F: round down, both an old trick of audio
// code for fast truncation; 0x007F: 24-bit precision. On 32-bit x86 the
// x87 stack carries return values and integer conversions, so a rounding
// store there would follow the word.
INSTANTIATE_TEST_SUITE_P(Hosts, FpEnvironment,
                         ::testing::Values(HostEnvironment{"Unmasked", 0x1900u, defaultX87Control},
                                           HostEnvironment{"TowardZero", 0x7F80u, defaultX87Control},
                                           HostEnvironment{"FlushToZero", 0x9FC0u, defaultX87Control},
                                           HostEnvironment{"FlagsRaised", 0x1FBFu, defaultX87Control},
                                           HostEnvironment{"X87Chop", defaultControl, 0x0F7Fu},
                                           HostEnvironment{"X87Down", defaultControl, 0x077Fu},
                                           HostEnvironment{"X87SinglePrecision", defaultControl, 0x007Fu},
                                           HostEnvironment{"X87ChopAndTowardZero", 0x7F80u, 0x0F7Fu}),
                         [](const ::testing::TestParamInfo<HostEnvironment>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
