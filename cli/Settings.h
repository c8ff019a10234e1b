// Enhancement settings: the five controls and the equaliser, as given by a
// preset and the command line, and how they reach an engine.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <vorni/vorni.h>

namespace vorni::cli {

inline constexpr std::array<int, 10> bandCentresHz = {30, 60, 120, 250, 500, 1000, 2000, 4000, 8000, 16000};
inline constexpr float maxEqGainDb = 30.0f;

/// A value left empty is not set on the engine, which keeps its own default:
/// an engine told nothing is exactly a fresh engine.
struct Settings {
  std::optional<float> bassBoost, sparkle, width, room, limiter;
  std::array<std::optional<float>, 10> eqDb{};

  /// Values of other override this one's where other has them.
  void OverrideWith(const Settings& other);
  void ApplyTo(VORNI_Handle engine) const;
};

/// Reads --eq's text, ten comma-separated gains in dB from the 30 Hz band
/// up, each within ±maxEqGainDb, into settings.eqDb. Returns false with
/// error set (and settings partly written) for anything else.
bool ParseEqGains(const std::string& text, Settings& settings, std::string& error);

/// Reads one --eq-band HZ=DB into its band of settings.eqDb. HZ is a band
/// centre as listed in bandCentresHz, or from 1000 Hz up also in kHz ("1k");
/// DB is a gain within ±maxEqGainDb. Returns false with error set otherwise.
bool ParseEqBand(const std::string& text, Settings& settings, std::string& error);

struct Preset {
  std::string name;
  std::vector<std::string> aliases;  ///< other names a built-in preset answers to
  std::string description;
  Settings settings;
};

/// The built-in presets, in presets/presets.json's order (compiled in).
const std::vector<Preset>& BuiltInPresets();
/// A built-in preset by its name or one of its aliases; null if none.
const Preset* FindBuiltInPreset(const std::string& name);

/// The preset as JSON with every value filled in (engine defaults where the
/// preset leaves one unset), in the form LoadPresetFile accepts.
std::string PresetToJson(const Preset& preset);

/// Reads a JSON preset; throws std::runtime_error naming the offending key.
Preset LoadPresetFile(const std::string& path);

/// A built-in name or a file; throws std::runtime_error if neither.
Preset ResolvePreset(const std::string& nameOrFile);

/// The double nearest the shortest decimal that reads back as value (0.1,
/// not 0.10000000149011612, the float 0.1f widened): what a person wrote.
double ShortestDecimal(float value);

/// The engine's own defaults, read from a fresh engine.
struct Controls {
  float bassBoost, sparkle, width, room, limiter;
  std::array<float, 10> eqDb;
};
Controls EffectiveControls(const Settings& settings);

}  // namespace vorni::cli
