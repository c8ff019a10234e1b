// The LV2 bundle as a host reads it, through lilv: the ports and their
// defaults against a fresh engine, and the presets against the project's
// preset table (presets/presets.json), loaded and run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>
#include <lv2/urid/urid.h>

#include <nlohmann/json.hpp>

#include "UridMap.h"
#include "vorni/vorni.h"
#include "vorni/vorni_ceiling.h"

namespace {

// Opens the built LV2 bundle in a lilv world made anew for each test and compares what it declares
// with what the engine does. The port tests read ranges, designations and indices from that world.
// The preset test sends each table entry down two paths, one through lilv's preset state and a
// plug-in instance, the other through direct calls to the engine and then the ceiling, and wants
// identical bytes from both. The order of the control symbols ties it together: one index picks a
// port symbol, an engine getter and a slot in the wanted values.
constexpr const char* pluginUri = "urn:vorni:plugin:stereo";
constexpr std::uint32_t sampleRateHz = 48000;
// Index order matters: 0 to 4 are the single controls, 5 to 14 the equaliser bands, so "eq_250" at
// index 8 is band 3. FreshEngineValue and the preset test rely on the same numbering.
const char* const controlSymbols[15] = {"bass_boost", "sparkle", "width",  "room",   "limiter",
                                        "eq_30",      "eq_60",   "eq_120", "eq_250", "eq_500",
                                        "eq_1k",      "eq_2k",   "eq_4k",  "eq_8k",  "eq_16k"};

using vorni::testing::UridMap;

// Frees nodes the caller owns. Node locals in a test body are gone before TearDown frees the world
// they came from.
struct NodeDeleter {
  void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

/// The build's bundle and nothing else: no LV2_PATH, no system plug-ins.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = lilv_world_new();
    // The trailing slash is required: lilv takes a bundle as a directory URI ending in one.
    const Node bundle(lilv_new_file_uri(world, nullptr, VORNI_TEST_LV2_BUNDLE "/"));
    lilv_world_load_bundle(world, bundle.get());
    const Node uri(lilv_new_uri(world, pluginUri));
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
    // A fatal failure here skips the test body, so the tests use plugin without a null check. The
    // pointer belongs to the world and must not be freed on its own.
    ASSERT_NE(plugin, nullptr) << "no " << pluginUri << " in " << VORNI_TEST_LV2_BUNDLE;
  }
  void TearDown() override { lilv_world_free(world); }

  Node Uri(const char* uri) const { return Node(lilv_new_uri(world, uri)); }
  // Null when the plug-in has no port with this symbol. The port belongs to the plug-in, so
  // callers do not free it, and the lookup node may go on return.
  const LilvPort* PortBySymbol(const char* symbol) const {
    const Node node(lilv_new_string(world, symbol));
    return lilv_plugin_get_port_by_symbol(plugin, node.get());
  }

  LilvWorld* world = nullptr;
  const LilvPlugin* plugin = nullptr;
};

// Builds an engine for each call, so the value read is one no setter has touched. Controls from 5
// up map to a band by subtracting 5: control 14 reads band 9.
float FreshEngineValue(std::uint32_t control) {
  std::unique_ptr<void, void (*)(void*)> engine(VORNI_Init(nullptr), VORNI_Destroy);
  switch (control) {
    case 0: return VORNI_GetBassBoost(engine.get());
    case 1: return VORNI_GetSparkle(engine.get());
    case 2: return VORNI_GetWidth(engine.get());
    case 3: return VORNI_GetRoom(engine.get());
    case 4: return VORNI_GetLimiter(engine.get());
    default: return VORNI_GetEQGain(engine.get(), control - 5);
  }
}

TEST_F(BundleTest, ControlDefaultsAreTheFreshEnginesValues) {
  for (std::uint32_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(controlSymbols[i]);
    const LilvPort* port = PortBySymbol(controlSymbols[i]);
    ASSERT_NE(port, nullptr);
    // lilv hands over ownership of these three nodes and leaves null where the bundle gives no
    // value.
    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(plugin, port, &def, &min, &max);
    ASSERT_NE(def, nullptr);
    // Exact comparison, without tolerance: a default written in the bundle must parse to the very
    // float the engine returns.
    EXPECT_EQ(lilv_node_as_float(def), FreshEngineValue(i));
    EXPECT_LT(lilv_node_as_float(min), lilv_node_as_float(max));
    lilv_node_free(def);
    lilv_node_free(min);
    lilv_node_free(max);
  }
}

TEST_F(BundleTest, LatencyAndBypassPortsCarryTheirDesignations) {
  const Node latency = Uri(LV2_CORE__latency), enabled = Uri(LV2_CORE__enabled);
  const Node reports = Uri(LV2_CORE__reportsLatency), output = Uri(LV2_CORE__OutputPort);
  const Node control = Uri(LV2_CORE__ControlPort), input = Uri(LV2_CORE__InputPort);
  const LilvPort* latencyPort = lilv_plugin_get_port_by_designation(plugin, output.get(), latency.get());
  ASSERT_NE(latencyPort, nullptr);
  EXPECT_TRUE(lilv_port_has_property(plugin, latencyPort, reports.get()));
  EXPECT_TRUE(lilv_port_is_a(plugin, latencyPort, control.get()));
  // lilv's own latency lookup must land on the port found by designation, or hosts using one way
  // or the other would read different ports.
  EXPECT_EQ(lilv_plugin_get_latency_port_index(plugin), lilv_port_get_index(plugin, latencyPort));
  const LilvPort* enabledPort = lilv_plugin_get_port_by_designation(plugin, input.get(), enabled.get());
  ASSERT_NE(enabledPort, nullptr);
  const Node hardRt = Uri(LV2_CORE__hardRTCapable);
  // True whether the bundle lists the feature as required or as optional.
  EXPECT_TRUE(lilv_plugin_has_feature(plugin, hardRt.get()));
}

// The ceiling is on at -1 dBTP unless a host says otherwise, and its switch
// is an integer with two named values, whose default hosts honour.
TEST_F(BundleTest, TheCeilingPortsDefaultToOnAtMinusOneDbtp) {
  // Initialisers run symbol, default, minimum, maximum.
  struct Expected {
    const char* symbol;
    float def, min, max;
  };
  for (const Expected& e : {Expected{"ceiling", -1.0f, -20.0f, 0.0f}, Expected{"ceiling_enabled", 1.0f, 0.0f, 1.0f}}) {
    SCOPED_TRACE(e.symbol);
    const LilvPort* port = PortBySymbol(e.symbol);
    ASSERT_NE(port, nullptr);
    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(plugin, port, &def, &min, &max);
    ASSERT_TRUE(def != nullptr && min != nullptr && max != nullptr);
    EXPECT_EQ(lilv_node_as_float(def), e.def);
    EXPECT_EQ(lilv_node_as_float(min), e.min);
    EXPECT_EQ(lilv_node_as_float(max), e.max);
    lilv_node_free(def);
    lilv_node_free(min);
    lilv_node_free(max);
  }
  const LilvPort* enabled = PortBySymbol("ceiling_enabled");
  LilvScalePoints* points = lilv_port_get_scale_points(plugin, enabled);
  EXPECT_EQ(lilv_scale_points_size(points), 2u);
  lilv_scale_points_free(points);
  // Hosts connect buffers by index, and PluginTest hard-codes 21 and 22 too, so moving either port
  // breaks both.
  EXPECT_EQ(lilv_port_get_index(plugin, PortBySymbol("ceiling")), 21u) << "appended after the latency port";
  EXPECT_EQ(lilv_port_get_index(plugin, enabled), 22u);
}

// Filled by CollectPortValue, which has no return value to report through, hence the error list.
// The map is borrowed and must be the one the state was loaded with, or the type numbers would not
// match.
struct PortValues {
  UridMap* map;
  std::map<std::string, float> values;
  std::vector<std::string> errors;
};

// Called by lilv for each port value in a state. The type is a number from the shared map, so
// mapping the URI again gives the number to compare with. The size is checked before any bytes are
// copied.
void CollectPortValue(const char* symbol, void* userData, const void* value, uint32_t size, uint32_t type) {
  auto* out = static_cast<PortValues*>(userData);
  if (type == out->map->Map(out->map, LV2_ATOM__Float) && size == sizeof(float)) {
    float v;
    std::memcpy(&v, value, sizeof v);
    out->values[symbol] = v;
  } else if (type == out->map->Map(out->map, LV2_ATOM__Double) && size == sizeof(double)) {
    double v;
    std::memcpy(&v, value, sizeof v);
    // The same narrowing from double to float as for the table's values, so the exact comparison
    // in the preset test holds.
    out->values[symbol] = static_cast<float>(v);
  } else {
    out->errors.push_back(std::string(symbol) + ": not a number");
  }
}

// The enhanced output of a stream for one set of port values, run through
// an instance lilv makes, in blocks of 512 frames.
std::vector<float> RunThroughPlugin(const LilvPlugin* plugin, std::map<std::string, float> values,
                                    const std::vector<float>& left, const std::vector<float>& right) {
  // No features are offered, so the instance has to come up without a URID map or a block length.
  LilvInstance* instance = lilv_plugin_instantiate(plugin, sampleRateHz, nullptr);
  // The empty result fails the caller's size check, which reports the failed instantiation.
  if (instance == nullptr) return {};
  // The instance keeps pointers into this vector and the audio buffers below, so none of them may
  // be resized once connected.
  std::vector<float> ports(lilv_plugin_get_num_ports(plugin), 0.0f);
  const std::size_t frames = left.size();
  std::vector<float> inL(512), inR(512), outL(512), outR(512), result(2 * frames);
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
    const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
    if (symbol == "in_l") lilv_instance_connect_port(instance, i, inL.data());
    else if (symbol == "in_r") lilv_instance_connect_port(instance, i, inR.data());
    else if (symbol == "out_l") lilv_instance_connect_port(instance, i, outL.data());
    else if (symbol == "out_r") lilv_instance_connect_port(instance, i, outR.data());
    else {
      // What a preset does not name stays at its default, as a host leaves it.
      LilvNode* def = nullptr;
      lilv_port_get_range(plugin, port, &def, nullptr, nullptr);
      // The preset's value wins, then the bundle's default, then 0. "ceiling", for instance, is
      // not among a preset's 15 values and so runs at its default of -1.
      ports[i] = values.count(symbol) ? values.at(symbol) : def != nullptr ? lilv_node_as_float(def) : 0.0f;
      lilv_node_free(def);
      lilv_instance_connect_port(instance, i, &ports[i]);
    }
  }
  lilv_instance_activate(instance);
  for (std::size_t done = 0; done < frames; done += 512) {
    // The last block may be short: 24000 frames make 46 blocks of 512 and one of 448.
    const std::size_t n = std::min<std::size_t>(512, frames - done);
    std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(done), n, inL.begin());
    std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(done), n, inR.begin());
    lilv_instance_run(instance, static_cast<uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      result[2 * (done + i)] = outL[i];
      result[2 * (done + i) + 1] = outR[i];
    }
  }
  lilv_instance_deactivate(instance);
  lilv_instance_free(instance);
  return result;
}

TEST_F(BundleTest, PresetsAreThePresetTableAndRunAsAnEngineSetFromIt) {
  std::ifstream tableFile(VORNI_TEST_PRESET_TABLE);
  const auto presets = nlohmann::json::parse(tableFile);
  ASSERT_FALSE(presets.empty());
  const Node presetClass = Uri(LV2_PRESETS__Preset);
  LilvNodes* related = lilv_plugin_get_related(plugin, presetClass.get());
  // Catches presets in the bundle that the table lacks, which the loop over the table below would
  // miss.
  EXPECT_EQ(lilv_nodes_size(related), presets.size()) << "presets the bundle lists for the plug-in";
  lilv_nodes_free(related);

  // Half a second of tones with loud passages, the same for every preset.
  const std::size_t frames = sampleRateHz / 2;
  std::vector<float> left(frames), right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRateHz;
    // Frames 0 to 2999, 9000 to 11999 and 18000 to 20999 are loud, peaking near 1.0 on the left
    // and 0.75 on the right; the rest peak near 0.2 and 0.15.
    const double loud = (i / 3000) % 3 == 0 ? 2.5 : 0.5;
    left[i] = static_cast<float>(loud * std::sin(2 * M_PI * 70 * t) * 0.4);
    right[i] = static_cast<float>(loud * std::sin(2 * M_PI * 3300 * t) * 0.3);
  }
  UridMap map;
  for (const auto& preset : presets) {
    const std::string name = preset.at("name");
    SCOPED_TRACE(name);
    const std::string uri = "urn:vorni:preset:" + name;
    const Node node = Uri(uri.c_str());
    // The preset's own data must be loaded into the world before a state can be built from it.
    lilv_world_load_resource(world, node.get());
    LilvState* state = lilv_state_new_from_world(world, &map.feature, node.get());
    ASSERT_NE(state, nullptr) << "lilv cannot load " << uri;
    EXPECT_STREQ(lilv_state_get_label(state), name.c_str());
    PortValues loaded{&map, {}, {}};
    // The callback copies symbols and numbers, so the state can be freed straight after.
    lilv_state_emit_port_values(state, CollectPortValue, &loaded);
    lilv_state_free(state);
    // The message is evaluated on failure alone, so front() is not reached with an empty list.
    EXPECT_TRUE(loaded.errors.empty()) << loaded.errors.front();

    float wanted[15];
    const char* keys[5] = {"bass-boost", "sparkle", "width", "room", "limiter"};
    for (std::uint32_t i = 0; i < 15; ++i) {
      wanted[i] = static_cast<float>(i < 5 ? preset.at(keys[i]).get<double>() : preset.at("eq").at(i - 5).get<double>());
    }
    // With the symbol check below, this shows a preset sets these 15 controls and no other port,
    // such as the ceiling.
    ASSERT_EQ(loaded.values.size(), 15u);
    for (std::uint32_t i = 0; i < 15; ++i) {
      ASSERT_TRUE(loaded.values.count(controlSymbols[i])) << controlSymbols[i];
      EXPECT_EQ(loaded.values[controlSymbols[i]], wanted[i]) << controlSymbols[i];
    }

    // A fresh engine given every value of the table's entry.
    std::unique_ptr<void, void (*)(void*)> engine(VORNI_Init(nullptr), VORNI_Destroy);
    VORNI_SetBassBoost(engine.get(), wanted[0]);
    VORNI_SetSparkle(engine.get(), wanted[1]);
    VORNI_SetWidth(engine.get(), wanted[2]);
    VORNI_SetRoom(engine.get(), wanted[3]);
    VORNI_SetLimiter(engine.get(), wanted[4]);
    for (std::uint32_t b = 0; b < 10; ++b) VORNI_SetEQGain(engine.get(), b, wanted[5 + b]);
    std::vector<float> expected(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      expected[2 * i] = left[i];
      expected[2 * i + 1] = right[i];
    }
    // The size is in bytes, 24000 frames * 2 channels * 4 = 192000, whereas the ceiling below
    // takes frames. The whole stream goes in one call while the plug-in gets blocks of 512, so a
    // match also needs output that does not depend on block size.
    VORNI_Process(engine.get(), expected.data(), static_cast<uint32_t>(expected.size() * sizeof(float)), sampleRateHz,
                  2, 1, 32);
    // Then the output ceiling at its ports' defaults: on, -1 dBTP.
    std::unique_ptr<VORNI_CeilingState, void (*)(VORNI_Ceiling)> ceiling(VORNI_CeilingCreate(sampleRateHz, 2, -1.0f),
                                                                          VORNI_CeilingDestroy);
    // Works in place on the engine's output, so it has to follow VORNI_Process.
    VORNI_CeilingProcess(ceiling.get(), expected.data(), static_cast<uint32_t>(frames));
    const std::vector<float> got = RunThroughPlugin(plugin, loaded.values, left, right);
    // Must stop the test on a mismatch, since memcmp below reads the same length from both
    // buffers.
    ASSERT_EQ(got.size(), expected.size());
    // Compares bits, so even 0.0 against -0.0 counts as a difference.
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
        << "the plug-in at the preset differs from an engine set from the table";
  }
}

}  // namespace
