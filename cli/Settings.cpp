// The built-in presets, preset files in JSON, the equaliser options' text,
// and how settings reach an engine.
#include "Settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vorni::cli {

// presets/presets.json, compiled in (the generated PresetTable.cpp).
extern const char presetTableJson[];

namespace {

// Lets a unique_ptr<void> own an engine, so that VORNI_Destroy runs on every way out of a scope,
// exceptions included; unique_ptr skips the deleter for a null handle.
struct EngineDeleter {
  void operator()(void* engine) const { VORNI_Destroy(engine); }
};
using EnginePtr = std::unique_ptr<void, EngineDeleter>;

// Same order as controlFields, and as the value lists in EffectiveControls and PresetToJson, which
// are paired by index: a new control goes into each at the same place, and the literal 5 in the
// loops grows with it.
const char* const controlKeys[] = {"bass-boost", "sparkle", "width", "room", "limiter"};

// Pointers to members let one loop reach the controls of any Settings object:
// settings.*controlFields[1] is settings.sparkle.
std::optional<float> Settings::*const controlFields[] = {&Settings::bassBoost, &Settings::sparkle, &Settings::width,
                                                         &Settings::room, &Settings::limiter};

// stof throws on text that is no number or is beyond float's range, and the check below throws
// too, so one catch words the error for all of them. gainDb is written only on success.
bool ParseGain(const std::string& text, float& gainDb, std::string& error) {
  try {
    std::size_t used = 0;
    const float value = std::stof(text, &used);
    // used counts the characters stof consumed: "4dB" stops at 1 of 3 and is refused. The range
    // test is negated so that NaN, which fails any comparison, is refused as well.
    if (used != text.size() || !(std::fabs(value) <= maxEqGainDb)) throw std::invalid_argument(text);
    gainDb = value;
    return true;
  } catch (const std::exception&) {
    error = "'" + text + "' is not a gain from -30 to 30 dB";
    return false;
  }
}

// One preset object. In the built-in table (builtIn) every key must be
// given, and "aliases" may list other names for it; a file may leave keys
// out, which keep the engine's defaults.
Preset ReadPreset(const nlohmann::json& j, const std::string& source, bool builtIn) {
  if (!j.is_object()) throw std::runtime_error("preset " + source + ": expected a JSON object");
  Preset preset;
  // A preset without a "name" key goes by its source, which for a file is the path.
  preset.name = source;
  // Never returns: it throws, so the code after a check can rely on what the check tested.
  auto fail = [&](const std::string& key, const std::string& why) {
    throw std::runtime_error("preset " + source + ": key \"" + key + "\" " + why);
  };
  for (const auto& [key, value] : j.items()) {
    if (key == "name" || key == "description") {
      if (!value.is_string()) fail(key, "must be a string");
      (key == "name" ? preset.name : preset.description) = value.get<std::string>();
      continue;
    }
    // In a preset file "aliases" is not accepted and ends at the unknown-key error below.
    if (builtIn && key == "aliases") {
      if (!value.is_array()) fail(key, "must be an array of names");
      for (const auto& alias : value) {
        if (!alias.is_string()) fail(key, "must be an array of names");
        preset.aliases.push_back(alias.get<std::string>());
      }
      continue;
    }
    bool known = false;
    for (std::size_t i = 0; i < 5; ++i) {
      if (key != controlKeys[i]) continue;
      known = true;
      if (!value.is_number()) fail(key, "must be a number from 0 to 1");
      const double v = value.get<double>();
      if (!(v >= 0.0 && v <= 1.0)) fail(key, "must be from 0 to 1 (got " + value.dump() + ")");
      preset.settings.*controlFields[i] = static_cast<float>(v);
    }
    if (key == "eq") {
      known = true;
      // The size is settled before the loop indexes value, bandCentresHz and eqDb with the same i.
      if (!value.is_array() || value.size() != 10) fail(key, "must be an array of ten gains in dB");
      for (std::size_t i = 0; i < 10; ++i) {
        if (!value[i].is_number()) fail(key, "must be an array of ten gains in dB");
        const double v = value[i].get<double>();
        if (!(std::fabs(v) <= static_cast<double>(maxEqGainDb))) {
          fail(key, "band " + std::to_string(bandCentresHz[i]) + " Hz must be within ±30 dB (got " + value[i].dump() + ")");
        }
        preset.settings.eqDb[i] = static_cast<float>(v);
      }
    }
    if (!known) fail(key, "is not a preset key (known: name, description, bass-boost, sparkle, width, room, limiter, eq)");
  }
  if (builtIn) {
    // The loop above sees only keys that are present, so absent ones need this second pass.
    // "aliases" is not in the list and stays optional.
    for (const char* key : {"name", "description", "bass-boost", "sparkle", "width", "room", "limiter", "eq"}) {
      if (!j.contains(key)) fail(key, "is missing (a built-in preset gives every key)");
    }
  }
  return preset;
}

// Any fault in the table throws, naming the entry counted from 1, so one bad entry means no
// built-in presets at all.
std::vector<Preset> ReadPresetTable() {
  const std::string source = "table presets.json";
  nlohmann::json table;
  try {
    table = nlohmann::json::parse(presetTableJson);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(source + ": not valid JSON (" + e.what() + ")");
  }
  if (!table.is_array()) throw std::runtime_error(source + ": expected a JSON list of presets");
  std::vector<Preset> presets;
  for (std::size_t i = 0; i < table.size(); ++i) {
    presets.push_back(ReadPreset(table[i], source + " entry " + std::to_string(i + 1), true));
  }
  return presets;
}

}  // namespace

// The test is for presence, not for value: a 0 given in other overrides, an empty optional does
// not.
void Settings::OverrideWith(const Settings& other) {
  for (auto field : controlFields) {
    if (other.*field) this->*field = other.*field;
  }
  for (std::size_t i = 0; i < eqDb.size(); ++i) {
    if (other.eqDb[i]) eqDb[i] = other.eqDb[i];
  }
}

void Settings::ApplyTo(VORNI_Handle engine) const {
  if (bassBoost) VORNI_SetBassBoost(engine, *bassBoost);
  if (sparkle) VORNI_SetSparkle(engine, *sparkle);
  if (width) VORNI_SetWidth(engine, *width);
  if (room) VORNI_SetRoom(engine, *room);
  if (limiter) VORNI_SetLimiter(engine, *limiter);
  // The position in eqDb is passed as the engine's band number: 0 for the 30 Hz band, 9 for 16000
  // Hz.
  for (std::size_t i = 0; i < eqDb.size(); ++i) {
    if (eqDb[i]) VORNI_SetEQGain(engine, static_cast<std::uint32_t>(i), *eqDb[i]);
  }
}

bool ParseEqGains(const std::string& text, Settings& settings, std::string& error) {
  std::stringstream in(text);
  std::string item;
  std::size_t band = 0;
  while (std::getline(in, item, ',')) {
    // Tested before the write, so that an eleventh gain cannot land past the end of eqDb.
    if (band >= 10) {
      error = "expects exactly ten gains";
      return false;
    }
    float gainDb = 0.0f;
    // An empty item, as in "1,,2", is refused here too, since stof finds no number in it.
    if (!ParseGain(item, gainDb, error)) return false;
    settings.eqDb[band++] = gainDb;
  }
  if (band != 10) {
    error = "expects exactly ten gains, got " + std::to_string(band);
    return false;
  }
  return true;
}

bool ParseEqBand(const std::string& text, Settings& settings, std::string& error) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    error = "expects HZ=DB, got '" + text + "'";
    return false;
  }
  const std::string hz = text.substr(0, equals);
  // The size of the table, one past the last band, stands for "no match".
  std::size_t band = bandCentresHz.size();
  for (std::size_t i = 0; i < bandCentresHz.size(); ++i) {
    // Compared as text: the 16000 Hz band matches "16000" and "16k", while "060" or "1000.0" match
    // nothing.
    if (hz == std::to_string(bandCentresHz[i]) ||
        (bandCentresHz[i] >= 1000 && hz == std::to_string(bandCentresHz[i] / 1000) + "k")) {
      band = i;
    }
  }
  if (band == bandCentresHz.size()) {
    error = "'" + hz + "' is not a band centre (30 60 120 250 500 1000 2000 4000 8000 16000)";
    return false;
  }
  float gainDb = 0.0f;
  if (!ParseGain(text.substr(equals + 1), gainDb, error)) return false;
  settings.eqDb[band] = gainDb;
  return true;
}

const std::vector<Preset>& BuiltInPresets() {
  // Read at the first call and kept until the program ends, so pointers from FindBuiltInPreset
  // stay valid. If reading throws, the static stays uninitialised and the next call tries again.
  static const std::vector<Preset> presets = ReadPresetTable();
  return presets;
}

const Preset* FindBuiltInPreset(const std::string& name) {
  for (const auto& preset : BuiltInPresets()) {
    // The first match in table order wins, so an earlier preset's alias hides a later preset of
    // that name.
    if (preset.name == name) return &preset;
    for (const auto& alias : preset.aliases) {
      if (alias == name) return &preset;
    }
  }
  return nullptr;
}

// Applies the settings to a throwaway engine and reads everything back, so that values left empty
// come out as the engine's defaults.
Controls EffectiveControls(const Settings& settings) {
  EnginePtr engine(VORNI_Init(nullptr));
  if (!engine) throw std::runtime_error("out of memory");
  settings.ApplyTo(engine.get());
  Controls c{};
  c.bassBoost = VORNI_GetBassBoost(engine.get());
  c.sparkle = VORNI_GetSparkle(engine.get());
  c.width = VORNI_GetWidth(engine.get());
  c.room = VORNI_GetRoom(engine.get());
  c.limiter = VORNI_GetLimiter(engine.get());
  for (std::uint32_t i = 0; i < 10; ++i) c.eqDb[i] = VORNI_GetEQGain(engine.get(), i);
  // Show what was asked for, not the engine's round trip through its units.
  for (std::size_t i = 0; i < 5; ++i) {
    // Only controls that were given are replaced; the bands keep what the engine reported.
    if (settings.*controlFields[i]) {
      float* target[] = {&c.bassBoost, &c.sparkle, &c.width, &c.room, &c.limiter};
      *target[i] = *(settings.*controlFields[i]);
    }
  }
  return c;
}

double ShortestDecimal(float value) {
  char text[32];
  // Without a precision, to_chars writes the fewest digits that read back as the same float. It
  // adds no terminator, so result.ptr marks the end of the text.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::strtod(std::string(text, result.ptr).c_str(), nullptr);
}

std::string PresetToJson(const Preset& preset) {
  const Controls c = EffectiveControls(preset.settings);
  // ordered_json keeps the keys in the order they are added here, where the plain json type would
  // sort them.
  nlohmann::ordered_json j;
  j["name"] = preset.name;
  j["description"] = preset.description;
  const float values[] = {c.bassBoost, c.sparkle, c.width, c.room, c.limiter};
  for (std::size_t i = 0; i < 5; ++i) j[controlKeys[i]] = ShortestDecimal(values[i]);
  j["eq"] = nlohmann::json::array();
  for (float g : c.eqDb) j["eq"].push_back(ShortestDecimal(g));
  return j.dump(2);
}

Preset LoadPresetFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("preset " + path + ": cannot read the file");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number beyond double's range
    throw std::runtime_error("preset " + path + ": not valid JSON (" + e.what() + ")");
  }
  return ReadPreset(j, path, false);
}

Preset ResolvePreset(const std::string& nameOrFile) {
  // A built-in name or alias wins over a file of the same name.
  if (const Preset* builtIn = FindBuiltInPreset(nameOrFile)) return *builtIn;
  // Opened only to tell an unknown name, whose error lists the built-in ones, from a file with
  // faulty contents, which LoadPresetFile reports after opening it again.
  std::ifstream probe(nameOrFile);
  if (!probe) {
    std::string names;
    for (const auto& p : BuiltInPresets()) names += (names.empty() ? "" : ", ") + p.name;
    throw std::runtime_error("preset " + nameOrFile + ": neither a built-in preset (" + names + ") nor a readable file");
  }
  return LoadPresetFile(nameOrFile);
}

}  // namespace vorni::cli
