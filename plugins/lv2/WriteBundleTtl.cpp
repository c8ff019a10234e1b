// Writes the LV2 bundle's description at build time: the ports from the
// plug-in's own table (Ports.h), the defaults from a fresh engine and the
// presets from the project's preset table (presets/presets.json), so that
// none is copied by hand.
//
//   vorni_lv2_ttl BUNDLE_DIR BINARY_NAME PRESET_TABLE
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Ports.h"
#include "Uris.h"
#include "vorni/vorni.h"
#include "vorni/vorni_ceiling.h"

namespace {

using namespace vorni::plugins;

// The shortest text that reads back as the same float, in a form Turtle
// reads as a number with a fraction (a bare "1" would be an integer).
std::string Number(float value) {
  // For example, 1.0f gives "1" and becomes "1.0", 0.5f stays "0.5", and a text with an exponent
  // is left alone because Turtle already reads it as a number.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // std::to_chars writes no terminating null, so the end of the text comes from result.ptr.
  std::string s(text, result.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The latency port's upper bound: the engine's look-ahead and the ceiling's
// latency at the highest rate it takes, asked of the library.
std::uint32_t MaxCeilingLatency() {
  VORNI_Ceiling ceiling = VORNI_CeilingCreate(1000000, 2, defaultCeilingDbtp);
  const std::uint32_t frames = VORNI_CeilingLatencyFrames(ceiling);
  VORNI_CeilingDestroy(ceiling);
  return frames;
}

const char* prefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";

// The audio ports as one stereo group each way: hosts such as GStreamer
// offer a plug-in as a single stereo filter only with them.
std::string Group(PortKind kind) { return std::string(lv2PluginUri) + (kind == PortKind::AudioIn ? ":in" : ":out"); }

void WritePlugin(std::ostream& out) {
  out << prefixes;
  out << '<' << Group(PortKind::AudioIn) << ">\n  a pg:InputGroup, pg:StereoGroup ;\n  lv2:symbol \"in\" ;\n"
      << "  rdfs:label \"Input\" .\n\n";
  out << '<' << Group(PortKind::AudioOut) << ">\n  a pg:OutputGroup, pg:StereoGroup ;\n  lv2:symbol \"out\" ;\n"
      << "  rdfs:label \"Output\" ;\n  pg:source <" << Group(PortKind::AudioIn) << "> .\n\n";
  out << '<' << lv2PluginUri << ">\n"
      << "  a lv2:Plugin, lv2:DynamicsPlugin, doap:Project ;\n"
      << "  doap:name \"" << pluginName << "\" ;\n"
      << "  doap:maintainer [ a foaf:Person ; foaf:name \"" << pluginMaker << "\" ] ;\n"
      << "  lv2:minorVersion " << VORNI_VERSION_MINOR << " ;\n"
      << "  lv2:microVersion " << VORNI_VERSION_PATCH << " ;\n"
      << "  rdfs:comment \"Bass boost, treble sparkle, stereo width, room, a ten-band equaliser and an "
         "output limiter, then a true-peak output ceiling (-1 dBTP unless set otherwise or turned off). The "
         "reported latency is the limiter's look-ahead plus the ceiling's.\" ;\n"
      << "  lv2:optionalFeature lv2:hardRTCapable, urid:map, opts:options ;\n"
      << "  opts:supportedOption bufsz:maxBlockLength ;\n"
      << "  pg:mainInput <" << Group(PortKind::AudioIn) << "> ;\n"
      << "  pg:mainOutput <" << Group(PortKind::AudioOut) << "> ;\n"
      << "  lv2:port";
  for (std::uint32_t i = 0; i < ports.size(); ++i) {
    const PortInfo& port = ports[i];
    out << (i == 0 ? " [\n" : " , [\n");
    switch (port.kind) {
      case PortKind::AudioIn: out << "    a lv2:AudioPort, lv2:InputPort ;\n"; break;
      case PortKind::AudioOut: out << "    a lv2:AudioPort, lv2:OutputPort ;\n"; break;
      case PortKind::Control:
      case PortKind::Enabled:
      case PortKind::Ceiling:
      case PortKind::CeilingEnabled: out << "    a lv2:ControlPort, lv2:InputPort ;\n"; break;
      case PortKind::Latency: out << "    a lv2:ControlPort, lv2:OutputPort ;\n"; break;
    }
    out << "    lv2:index " << i << " ;\n    lv2:symbol \"" << port.symbol << "\" ;\n    lv2:name \"" << port.name << '"';
    if (port.kind == PortKind::AudioIn || port.kind == PortKind::AudioOut) {
      const bool left = i == inLeftPort || i == outLeftPort;
      out << " ;\n    pg:group <" << Group(port.kind) << "> ;\n    lv2:designation " << (left ? "pg:left" : "pg:right");
    } else if (port.kind == PortKind::Control) {
      out << " ;\n    lv2:default " << Number(DefaultValue(i)) << " ;\n    lv2:minimum " << Number(port.minimum)
          << " ;\n    lv2:maximum " << Number(port.maximum);
      if (i >= firstBandPort) out << " ;\n    units:unit units:db";
    } else if (port.kind == PortKind::Enabled) {
      out << " ;\n    lv2:designation lv2:enabled ;\n    lv2:portProperty lv2:toggled ;\n"
          << "    lv2:default 1 ;\n    lv2:minimum 0 ;\n    lv2:maximum 1";
    } else if (port.kind == PortKind::Ceiling) {
      out << " ;\n    lv2:default " << Number(DefaultValue(i)) << " ;\n    lv2:minimum " << Number(port.minimum)
          << " ;\n    lv2:maximum " << Number(port.maximum) << " ;\n    units:unit units:db";
    } else if (port.kind == PortKind::CeilingEnabled) {
      // An integer with two named values rather than a toggle: hosts that
      // start every toggle off (GStreamer 1.22) honour this default, so
      // the ceiling is on unless turned off.
      out << " ;\n    lv2:portProperty lv2:integer, lv2:enumeration ;\n"
          << "    lv2:scalePoint [ rdfs:label \"off\" ; rdf:value 0 ] , [ rdfs:label \"on\" ; rdf:value 1 ] ;\n"
          << "    lv2:default 1 ;\n    lv2:minimum 0 ;\n    lv2:maximum 1";
    } else if (port.kind == PortKind::Latency) {
      out << " ;\n    lv2:designation lv2:latency ;\n    lv2:portProperty lv2:reportsLatency, lv2:integer, "
             "pprops:notOnGUI ;\n    lv2:minimum 0 ;\n    lv2:maximum "
          << VORNI_LATENCY_FRAMES + MaxCeilingLatency() << " ;\n    units:unit units:frame";
    }
    out << "\n  ]";
  }
  out << " .\n";
}

nlohmann::json presetTable;

std::string PresetUri(const nlohmann::json& preset) {
  return std::string(lv2PresetUriPrefix) + preset.at("name").get<std::string>();
}

void WritePresets(std::ostream& out) {
  out << prefixes;
  for (const auto& preset : presetTable) {
    out << '<' << PresetUri(preset) << ">\n  a pset:Preset ;\n  lv2:appliesTo <" << lv2PluginUri << "> ;\n"
        << "  rdfs:label \"" << preset.at("name").get<std::string>() << "\" ;\n  rdfs:comment \""
        << preset.at("description").get<std::string>() << "\" ;\n  lv2:port";
    for (std::uint32_t i = 0; i < controlCount + bandCount; ++i) {
      const char* symbol = ports[firstControlPort + i].symbol;
      // The table's keys are the tool's: bass-boost for bass_boost.
      std::string key = symbol;
      if (key == "bass_boost") key = "bass-boost";
      const auto value = i < controlCount ? preset.at(key).get<float>() : preset.at("eq").at(i - controlCount).get<float>();
      out << (i == 0 ? " [\n" : " , [\n") << "    lv2:symbol \"" << symbol << "\" ;\n    pset:value " << Number(value)
          << "\n  ]";
    }
    out << " .\n\n";
  }
}

void WriteManifest(std::ostream& out, const std::string& binary) {
  out << prefixes << '<' << lv2PluginUri << ">\n  a lv2:Plugin ;\n  lv2:binary <" << binary
      << "> ;\n  rdfs:seeAlso <vorni.ttl> .\n";
  for (const auto& preset : presetTable) {
    out << "\n<" << PresetUri(preset) << ">\n  a pset:Preset ;\n  lv2:appliesTo <" << lv2PluginUri
        << "> ;\n  rdfs:seeAlso <presets.ttl> .\n";
  }
}

// If the file cannot be opened the stream is already in a failed state, the writer's output goes
// nowhere, and the check at the end reports it.
bool Write(const std::string& path, void (*write)(std::ostream&)) {
  std::ofstream out(path);
  write(out);
  // Closing flushes the buffer, so a full disk may show only now; the stream is tested after this
  // for that reason.
  out.close();
  if (!out) std::cerr << "vorni_lv2_ttl: cannot write " << path << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vorni_lv2_ttl BUNDLE_DIR BINARY_NAME PRESET_TABLE\n";
    return 2;
  }
  try {
    std::ifstream table(argv[3]);
    presetTable = nlohmann::json::parse(table);
    if (!presetTable.is_array()) throw std::runtime_error("expected a JSON list of presets");
    std::ostringstream check;  // every key there before anything is written
    WritePresets(check);
  } catch (const std::exception& e) {
    std::cerr << "vorni_lv2_ttl: " << argv[3] << ": " << e.what() << '\n';
    return 1;
  }
  const std::string dir = argv[1];
  static std::string binary;
  binary = argv[2];
  bool ok = Write(dir + "/vorni.ttl", WritePlugin);
  ok = Write(dir + "/presets.ttl", WritePresets) && ok;
  ok = Write(dir + "/manifest.ttl", [](std::ostream& out) { WriteManifest(out, binary); }) && ok;
  return ok ? 0 : 1;
}
