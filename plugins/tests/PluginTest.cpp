// The built plug-in binaries, loaded as a host loads them (dlopen and the
// descriptor function), against the libraries' own processing (the engine,
// then the output ceiling): any block sizes in one stream give the one-call
// output, run() allocates nothing once activated, the bypass passes the
// input delayed by the reported latency, the ceiling's ports take effect,
// and a second activation starts from the reset state.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <ladspa.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include "api/HeapCounter.h"
#include "UridMap.h"
#include "vorni/vorni.h"
#include "vorni/vorni_ceiling.h"

namespace {

using vorni::testing::HeapCount;
using vorni::testing::HeapCountingMethod;

// LV2 port indices (the LADSPA plug-in has the same without "enabled").
constexpr std::uint32_t inLeft = 0, inRight = 1, outLeft = 2, outRight = 3;
constexpr std::uint32_t firstControl = 4, controlPorts = 15, enabledPort = 19, latencyPort = 20;
constexpr std::uint32_t ceilingPort = 21, ceilingEnabledPort = 22;

// Away from every default, so that a control the plug-in drops shows.
constexpr std::array<float, controlPorts> settings = {0.8f,  0.6f, 0.9f, 0.55f, 0.7f, -3.0f, 4.0f, 1.5f,
                                                      0.0f, -1.0f, 0.5f, 2.0f,  -2.5f, 3.0f, -4.0f};

enum class Api { Lv2, Ladspa };

struct Variant {
  const char* name;
  Api api;
  std::int32_t maxBlockFrames;  // offered as bufsz:maxBlockLength; 0: no option
  bool inPlace;                 // output ports on the input buffers
  std::uint32_t sampleRateHz;
};

void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

using vorni::testing::UridMap;

/// One plug-in instance through its binary's entry points.
class Instance {
 public:
  Instance(const Variant& variant) : api(variant.api) {
    const std::string path = api == Api::Lv2 ? VORNI_TEST_LV2_BINARY : VORNI_TEST_LADSPA_BINARY;
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
      return;
    }
    if (api == Api::Lv2) {
      auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
      lv2 = entry != nullptr ? entry(0) : nullptr;
      if (lv2 == nullptr) {
        ADD_FAILURE() << "no LV2 descriptor";
        return;
      }
      const int32_t maxBlock = variant.maxBlockFrames;
      options = {{
          {LV2_OPTIONS_INSTANCE, 0, map.Map(&map, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
           map.Map(&map, "http://lv2plug.in/ns/ext/atom#Int"), &maxBlockValue},
          {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
      }};
      maxBlockValue = maxBlock;
      mapFeature = {LV2_URID__map, &map.feature};
      optionsFeature = {LV2_OPTIONS__options, options.data()};
      features = {&mapFeature, maxBlock > 0 ? &optionsFeature : nullptr, nullptr};
      handle = lv2->instantiate(lv2, variant.sampleRateHz, "", features.data());
    } else {
      auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(library, "ladspa_descriptor"));
      ladspa = entry != nullptr ? entry(0) : nullptr;
      if (ladspa == nullptr) {
        ADD_FAILURE() << "no LADSPA descriptor";
        return;
      }
      handle = ladspa->instantiate(ladspa, variant.sampleRateHz);
    }
    if (handle == nullptr) ADD_FAILURE() << "instantiate failed";
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    if (handle != nullptr) (lv2 != nullptr ? lv2->cleanup(handle) : ladspa->cleanup(handle));
    if (library != nullptr) dlclose(library);
  }

  [[nodiscard]] bool Ready() const { return handle != nullptr; }

  void Connect(std::uint32_t lv2Port, float* data) {
    if (api == Api::Lv2) return lv2->connect_port(handle, lv2Port, data);
    if (lv2Port == enabledPort) return;
    ladspa->connect_port(handle, lv2Port < enabledPort ? lv2Port : lv2Port - 1, data);
  }
  void Activate() { api == Api::Lv2 ? lv2->activate(handle) : ladspa->activate(handle); }
  void Run(std::uint32_t frames) { api == Api::Lv2 ? lv2->run(handle, frames) : ladspa->run(handle, frames); }
  [[nodiscard]] bool HasBypass() const { return api == Api::Lv2; }

 private:
  Api api;
  void* library = nullptr;
  const LV2_Descriptor* lv2 = nullptr;
  const LADSPA_Descriptor* ladspa = nullptr;
  void* handle = nullptr;
  UridMap map;
  int32_t maxBlockValue = 0;
  std::array<LV2_Options_Option, 2> options{};
  LV2_Feature mapFeature{}, optionsFeature{};
  std::array<const LV2_Feature*, 3> features{};
};

/// Planar stereo, as hosts hand it to a plug-in.
struct Planar {
  std::vector<float> left, right;
  explicit Planar(std::size_t frames) : left(frames), right(frames) {}
  [[nodiscard]] std::size_t Frames() const { return left.size(); }
};

// Tones, noise and loud bursts (the limiter acts on them), from a fixed
// linear congruential generator.
Planar MakeInput(std::size_t frames, std::uint32_t sampleRateHz) {
  std::uint32_t state = 20261224u;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<double>(state >> 8) / 16777216.0 - 0.5);
  };
  Planar p(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRateHz;
    const float burst = (i / 4800) % 4 == 0 ? 3.0f : 1.0f;
    p.left[i] = burst * static_cast<float>(0.3 * std::sin(2 * M_PI * 60 * t) + 0.1 * static_cast<double>(noise()));
    p.right[i] = burst * static_cast<float>(0.25 * std::sin(2 * M_PI * 2500 * t) + 0.1 * static_cast<double>(noise()));
  }
  return p;
}

void Apply(VORNI_Handle engine, const std::array<float, controlPorts>& values) {
  VORNI_SetBassBoost(engine, values[0]);
  VORNI_SetSparkle(engine, values[1]);
  VORNI_SetWidth(engine, values[2]);
  VORNI_SetRoom(engine, values[3]);
  VORNI_SetLimiter(engine, values[4]);
  for (std::uint32_t band = 0; band < 10; ++band) VORNI_SetEQGain(engine, band, values[5 + band]);
}

std::uint32_t CeilingLatency(std::uint32_t sampleRateHz) {
  std::unique_ptr<VORNI_CeilingState, void (*)(VORNI_Ceiling)> ceiling(VORNI_CeilingCreate(sampleRateHz, 2, -1.0f),
                                                                        VORNI_CeilingDestroy);
  return VORNI_CeilingLatencyFrames(ceiling.get());
}

/// The libraries on their own: a fresh engine, the settings, one call per
/// stream, then an output ceiling at ceilingDbtp (+INFINITY: off); between
/// streams VORNI_Reset and VORNI_CeilingReset, as a host starting a new
/// stream does.
std::vector<Planar> LibraryOutput(const std::vector<const Planar*>& streams, std::uint32_t sampleRateHz,
                                  float ceilingDbtp = -1.0f) {
  std::unique_ptr<void, void (*)(void*)> engine(VORNI_Init(nullptr), VORNI_Destroy);
  std::unique_ptr<VORNI_CeilingState, void (*)(VORNI_Ceiling)> ceiling(
      VORNI_CeilingCreate(sampleRateHz, 2, ceilingDbtp), VORNI_CeilingDestroy);
  Apply(engine.get(), settings);
  std::vector<Planar> outputs;
  for (const Planar* in : streams) {
    if (!outputs.empty()) {
      VORNI_Reset(engine.get());
      VORNI_CeilingReset(ceiling.get());
    }
    std::vector<float> interleaved(2 * in->Frames());
    for (std::size_t i = 0; i < in->Frames(); ++i) {
      interleaved[2 * i] = in->left[i];
      interleaved[2 * i + 1] = in->right[i];
    }
    VORNI_Process(engine.get(), interleaved.data(), static_cast<std::uint32_t>(interleaved.size() * sizeof(float)),
                  sampleRateHz, 2, 1, 32);
    VORNI_CeilingProcess(ceiling.get(), interleaved.data(), static_cast<std::uint32_t>(in->Frames()));
    Planar out(in->Frames());
    for (std::size_t i = 0; i < in->Frames(); ++i) {
      out.left[i] = interleaved[2 * i];
      out.right[i] = interleaved[2 * i + 1];
    }
    outputs.push_back(std::move(out));
  }
  return outputs;
}

/// A host's ports: control values and buffers the instance is connected to.
struct Ports {
  std::array<float, controlPorts> controls = settings;
  float enabled = 1.0f;
  float latency = -1.0f;
  float ceiling = -1.0f;
  float ceilingEnabled = 1.0f;
  Planar in, out;
  Ports(Instance& instance, std::size_t frames, bool inPlace) : in(frames), out(frames) {
    for (std::uint32_t i = 0; i < controlPorts; ++i) instance.Connect(firstControl + i, &controls[i]);
    instance.Connect(enabledPort, &enabled);
    instance.Connect(latencyPort, &latency);
    instance.Connect(ceilingPort, &ceiling);
    instance.Connect(ceilingEnabledPort, &ceilingEnabled);
    Planar& output = inPlace ? in : out;
    instance.Connect(inLeft, in.left.data());
    instance.Connect(inRight, in.right.data());
    instance.Connect(outLeft, output.left.data());
    instance.Connect(outRight, output.right.data());
    inPlaceOutput = inPlace;
  }
  bool inPlaceOutput = false;
  Planar& Output() { return inPlaceOutput ? in : out; }
};

constexpr std::array<std::uint32_t, 5> blockCycle = {1, 7, 64, 1000, 4096};

/// Runs a whole stream through the instance in blocks cycling through
/// blockCycle; before each block, atBlock may change the ports.
template <typename AtBlock>
Planar RunStream(Instance& instance, Ports& ports, const Planar& input, AtBlock atBlock) {
  Planar result(input.Frames());
  std::size_t done = 0;
  for (std::size_t b = 0; done < input.Frames(); ++b) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(blockCycle[b % blockCycle.size()],
                                                                         input.Frames() - done));
    atBlock(done);
    std::copy_n(input.left.begin() + static_cast<std::ptrdiff_t>(done), count, ports.in.left.begin());
    std::copy_n(input.right.begin() + static_cast<std::ptrdiff_t>(done), count, ports.in.right.begin());
    instance.Run(count);
    std::copy_n(ports.Output().left.begin(), count, result.left.begin() + static_cast<std::ptrdiff_t>(done));
    std::copy_n(ports.Output().right.begin(), count, result.right.begin() + static_cast<std::ptrdiff_t>(done));
    done += count;
  }
  return result;
}

Planar RunStream(Instance& instance, Ports& ports, const Planar& input) {
  return RunStream(instance, ports, input, [](std::size_t) {});
}

// First frame whose bits differ, or -1.
long FirstDifference(const Planar& a, const Planar& b, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min({to, a.Frames(), b.Frames()});
  for (std::size_t i = from; i < to; ++i) {
    if (std::memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 ||
        std::memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0)
      return static_cast<long>(i);
  }
  return -1;
}

constexpr std::size_t streamFrames = 30000;

// Ports long enough for the longest block any case runs.
constexpr std::size_t longestBlock = 20000;

class PluginTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    instance = std::make_unique<Instance>(GetParam());
    ASSERT_TRUE(instance->Ready());
    ports = std::make_unique<Ports>(*instance, longestBlock, GetParam().inPlace);
  }
  std::unique_ptr<Instance> instance;
  std::unique_ptr<Ports> ports;
};

TEST_P(PluginTest, AnyBlockSizesGiveTheLibrarysOneCallOutput) {
  const Variant& v = GetParam();
  instance->Activate();
  const Planar input = MakeInput(streamFrames, v.sampleRateHz);
  const Planar output = RunStream(*instance, *ports, input);
  const Planar expected = LibraryOutput({&input}, v.sampleRateHz)[0];
  EXPECT_EQ(FirstDifference(output, expected), -1) << "blocks of 1, 7, 64, 1000 and 4096 frames in turn";
}

TEST_P(PluginTest, ASecondActivationStartsFromTheResetEngine) {
  const Variant& v = GetParam();
  const Planar first = MakeInput(streamFrames, v.sampleRateHz);
  const Planar second = MakeInput(streamFrames / 2, v.sampleRateHz);
  instance->Activate();
  const Planar firstOut = RunStream(*instance, *ports, first);
  instance->Activate();
  const Planar secondOut = RunStream(*instance, *ports, second);
  const auto expected = LibraryOutput({&first, &second}, v.sampleRateHz);
  EXPECT_EQ(FirstDifference(firstOut, expected[0]), -1);
  EXPECT_EQ(FirstDifference(secondOut, expected[1]), -1);
}

TEST_P(PluginTest, ReportsTheEnginesAndTheCeilingsDelayAtTheControlsInForce) {
  const std::uint32_t ceiling = CeilingLatency(GetParam().sampleRateHz);
  instance->Activate();
  instance->Run(64);
  EXPECT_EQ(ports->latency, static_cast<float>(VORNI_LATENCY_FRAMES + ceiling)) << "the chain runs";
  // Every enhancement control at zero leaves only the equaliser, undelayed,
  // and the ceiling, which delays alike on or off.
  for (std::uint32_t i = 0; i < 5; ++i) ports->controls[i] = 0.0f;
  ports->ceilingEnabled = 0.0f;
  instance->Run(64);
  EXPECT_EQ(ports->latency, static_cast<float>(ceiling)) << "bypass level, the ceiling off";
}

// The ceiling's ports against the library's ceiling at the same value: a
// lower ceiling, the ceiling off (the engine's output delayed, bit for bit),
// and a value outside the range, which is taken at the range's end.
struct CeilingCase {
  const char* name;
  float port, enabled, libraryDbtp;
};

TEST_P(PluginTest, TheCeilingPortsSetTheLibrarysCeiling) {
  const Variant& v = GetParam();
  const Planar input = MakeInput(streamFrames, v.sampleRateHz);
  for (const CeilingCase& c : {CeilingCase{"-6 dBTP", -6.0f, 1.0f, -6.0f},
                               CeilingCase{"off", -1.0f, 0.0f, std::numeric_limits<float>::infinity()},
                               CeilingCase{"below the range", -50.0f, 1.0f, -20.0f},
                               CeilingCase{"above full scale", 3.0f, 1.0f, 0.0f}}) {
    SCOPED_TRACE(c.name);
    Instance fresh(v);
    ASSERT_TRUE(fresh.Ready());
    Ports p(fresh, longestBlock, v.inPlace);
    p.ceiling = c.port;
    p.ceilingEnabled = c.enabled;
    fresh.Activate();
    const Planar output = RunStream(fresh, p, input);
    EXPECT_EQ(FirstDifference(output, LibraryOutput({&input}, v.sampleRateHz, c.libraryDbtp)[0]), -1);
  }
}

TEST_P(PluginTest, RunAllocatesNothingOnceActivated) {
  const Variant& v = GetParam();
  constexpr auto longest = static_cast<std::uint32_t>(longestBlock);  // longer than any chunk
  instance->Activate();
  const Planar input = MakeInput(longest, v.sampleRateHz);
  std::copy(input.left.begin(), input.left.end(), ports->in.left.begin());
  std::copy(input.right.begin(), input.right.end(), ports->in.right.begin());
  long allocations;
  {
    const HeapCount count;
    for (std::uint32_t frames : {1u, 7u, 64u, 1000u, 4096u, longest}) instance->Run(frames);
    // Every control changed, the chain in and out of bypass level, the
    // bypass port toggled: each is applied inside run().
    for (std::uint32_t i = 0; i < controlPorts; ++i) {
      ports->controls[i] = i < 5 ? 0.0f : 6.0f;
      instance->Run(512);
    }
    ports->enabled = 0.0f;
    instance->Run(longest);
    ports->controls = settings;
    ports->enabled = 1.0f;
    ports->ceiling = -9.0f;
    instance->Run(longest);
    ports->ceilingEnabled = 0.0f;
    instance->Run(longest);
    ports->ceilingEnabled = 1.0f;
    instance->Run(longest);
    allocations = count.Allocations();
  }
  EXPECT_EQ(allocations, 0) << "counted by " << HeapCountingMethod();
}

// Both plug-ins, with and without the host's block length (shorter than
// some of the test's blocks, so that run() splits them), in place and not,
// at three rates.
INSTANTIATE_TEST_SUITE_P(
    Hosts, PluginTest,
    ::testing::Values(Variant{"Lv2NoBlockLength", Api::Lv2, 0, false, 48000},
                      Variant{"Lv2MaxBlock64", Api::Lv2, 64, false, 48000},
                      Variant{"Lv2MaxBlock4096InPlace", Api::Lv2, 4096, true, 44100},
                      Variant{"Lv2MaxBlock100000", Api::Lv2, 100000, false, 96000},
                      Variant{"Ladspa", Api::Ladspa, 0, false, 44100},
                      Variant{"LadspaInPlace", Api::Ladspa, 0, true, 48000}),
    [](const ::testing::TestParamInfo<Variant>& param) { return std::string(param.param.name); });

// --- the LV2 bypass port ----------------------------------------------------

constexpr std::uint32_t fadeFrames = 256;  // the plug-in's crossfade, at most

struct BypassCase {
  const char* name;
  std::size_t offAt, onAt;  // frames where "enabled" goes to 0 and back to 1
};

void PrintTo(const BypassCase& c, std::ostream* out) { *out << c.name; }

class BypassTest : public ::testing::TestWithParam<BypassCase> {};

// Bypassed, the output is the input delayed by the reported latency;
// enabled again, it is the engine's output for the whole stream, which ran
// on throughout; in between, a crossfade of at most fadeFrames.
TEST_P(BypassTest, PassesTheInputDelayedByTheLatencyAndComesBackWarm) {
  const BypassCase& c = GetParam();
  const Variant v{"Lv2", Api::Lv2, 0, false, 48000};
  Instance instance(v);
  ASSERT_TRUE(instance.Ready());
  Ports ports(instance, 4096, false);
  instance.Activate();
  const Planar input = MakeInput(streamFrames, v.sampleRateHz);
  const Planar output = RunStream(instance, ports, input, [&](std::size_t frame) {
    ports.enabled = (frame >= c.offAt && frame < c.onAt) ? 0.0f : 1.0f;
  });
  const Planar wet = LibraryOutput({&input}, v.sampleRateHz)[0];
  Planar dry(input.Frames());
  const std::size_t delay = VORNI_LATENCY_FRAMES + CeilingLatency(v.sampleRateHz);
  for (std::size_t i = delay; i < input.Frames(); ++i) {
    dry.left[i] = input.left[i - delay];
    dry.right[i] = input.right[i - delay];
  }
  // The port is read once per block: a toggle lands on the first block
  // boundary at or after the frame asked for, at most 4095 frames later.
  const std::size_t slack = 4096 + fadeFrames;
  if (c.offAt > 0) {
    EXPECT_EQ(FirstDifference(output, wet, 0, c.offAt), -1) << "before the bypass";
  }
  EXPECT_EQ(FirstDifference(output, dry, c.offAt == 0 ? 0 : c.offAt + slack, c.onAt), -1) << "bypassed";
  if (c.onAt < input.Frames()) {
    EXPECT_EQ(FirstDifference(output, wet, c.onAt + slack), -1) << "enabled again";
  }
  for (std::size_t i = 0; i < output.Frames(); ++i) {
    ASSERT_TRUE(std::isfinite(output.left[i]) && std::isfinite(output.right[i])) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lv2, BypassTest,
                         ::testing::Values(BypassCase{"FromTheStart", 0, streamFrames},
                                           BypassCase{"MidStreamAndBack", 6000, 18000}),
                         [](const ::testing::TestParamInfo<BypassCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
