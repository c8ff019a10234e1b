// vorni: enhance audio files with the vorni engine from the command line.
#include <sched.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <tuple>

#include <CLI/CLI.hpp>
#include <vorni/vorni.h>

#include "AudioFile.h"
#include "Compare.h"
#include "Excerpt.h"
#include "Demo.h"
#include "Enhance.h"
#include "RawFormat.h"
#include "Response.h"
#include "Settings.h"
#include "Sink.h"
#include "SndfileFormats.h"

namespace {

using namespace vorni::cli;

// The options shared by enhance and response, gathered before they are
// merged: preset first, then --eq, then --eq-band, then single controls.
struct SettingsOptions {
  // Empty stands for "not given" here and for eq: Build and Overrides test empty() and then leave
  // the preset step or the equaliser list out.
  std::string preset;
  std::string eq;
  std::vector<std::string> eqBands;
  // Unset is different from 0: --width 0 holds a value and counts as an override, while a control
  // left out stays without one and so keeps what the preset or the engine's defaults say.
  std::optional<float> bassBoost, sparkle, width, room, limiter;

  // Binds each option to a member of this object by reference, so the object must stay where it is
  // until the parser has run; the members hold nothing from the command line before that. The
  // three commands that call this each have an object of their own.
  void AddTo(CLI::App& app) {
    // The lambda takes app by reference and is used only inside this call. The five controls share
    // one range and one finiteness check through it, so a new control added here gets both.
    auto control = [&](const char* name, std::optional<float>& target, const char* help) {
      // NaN passes a range check (every comparison with it is false), so
      // finiteness is checked first.
      app.add_option(name, target, help)
          ->check(CLI::Validator(
              [](std::string& text) {
                // strtod leaves end at the first character it could not use. For "0.5" that is the
                // closing zero and the text is accepted; for "0.5x" it is the x, and for "loud" it
                // is the start of the text, so both are refused. "inf" is read to its end but
                // fails isfinite.
                char* end = nullptr;
                const double value = std::strtod(text.c_str(), &end);
                // A CLI11 validator says yes with an empty string and no with the error message,
                // hence the two arms.
                return (end != text.c_str() && *end == '\0' && std::isfinite(value)) ? std::string()
                                                                                      : "'" + text + "' is not a number";
              },
              "", "finite"))
          ->check(CLI::Range(0.0f, 1.0f))
          ->type_name("0..1");
    };
    control("--bass-boost", bassBoost, "compressed low-band boost (engine default 0.5)");
    control("--sparkle", sparkle, "treble exciter drive (default 0.3)");
    control("--width", width, "stereo width (default 0.75)");
    control("--room", room, "room ambience (default 0.4)");
    control("--limiter", limiter, "output limiter threshold and make-up gain (default 0.2)");
    app.add_option("--eq", eq, "ten comma-separated band gains in dB (30 Hz ... 16 kHz), e.g. 3,2,0,0,0,0,0,1,2,3")
        ->type_name("DB,...");
    app.add_option("--eq-band", eqBands, "one band by its centre frequency, e.g. --eq-band 60=4 (repeatable)")
        ->type_name("HZ=DB");
    app.add_option("--preset", preset, "a built-in preset (see `vorni presets`) or a JSON preset file")
        ->type_name("NAME|FILE");
  }

  // Merges in two steps: the preset gives the starting settings and the command line's own values
  // go over them. Call it after the parser has run. Text that does not parse leaves as a
  // CLI::ValidationError, which main turns into exit status 2.
  Settings Build() const {
    Settings settings;
    if (!preset.empty()) {
      try {
        // A preset that cannot be resolved throws a plain exception. It is turned into a
        // ValidationError naming the option, since main's handler for other exceptions would end
        // with status 1, a failed run, instead of 2, a usage error.
        settings = ResolvePreset(preset).settings;
      } catch (const std::exception& e) {
        throw CLI::ValidationError("--preset", e.what());
      }
    }
    settings.OverrideWith(Overrides());
    return settings;
  }

  // What the command line sets over the preset.
  Settings Overrides() const {
    // Kept apart from the preset so that callers can ask what the command line alone changed:
    // ResponseTitle does, and main stores the result beside the merged settings.
    Settings overrides;
    std::string error;
    // The list and the single bands are written into the same object, the bands second. With --eq
    // and --eq-band 60=4 together the list is laid down first and the 60 Hz entry goes on top of
    // it; in the other order the list would be written over the band.
    if (!eq.empty() && !ParseEqGains(eq, overrides, error)) throw CLI::ValidationError("--eq", error);
    for (const auto& text : eqBands) {
      if (!ParseEqBand(text, overrides, error)) throw CLI::ValidationError("--eq-band", error);
    }
    // The optionals are copied whole, so a control that was not given stays unset in the result
    // instead of becoming a number.
    overrides.bassBoost = bassBoost;
    overrides.sparkle = sparkle;
    overrides.width = width;
    overrides.room = room;
    overrides.limiter = limiter;
    return overrides;
  }
};

// Returns the exit status: 0 when something was printed, 2 for a name that is no built-in preset.
// An empty name asks for the table. With --show, standard output carries the JSON and nothing
// else, so it can be redirected into a preset file; the error goes to standard error.
int PrintPresets(const std::string& show) {
  if (!show.empty()) {
    const Preset* preset = FindBuiltInPreset(show);
    if (!preset) {
      std::fprintf(stderr, "vorni: no built-in preset '%s' (run `vorni presets` for the list)\n", show.c_str());
      return 2;
    }
    std::printf("%s\n", PresetToJson(*preset).c_str());
    return 0;
  }
  std::printf("%-11s %6s %7s %6s %6s %7s  %s\n", "preset", "bass", "sparkle", "width", "room", "limiter",
              "eq dB (30 60 120 250 500 1k 2k 4k 8k 16k)");
  for (const auto& preset : BuiltInPresets()) {
    const Controls c = EffectiveControls(preset.settings);
    std::string eq;
    // Joins the gains with single blanks, none before the first. %g drops trailing zeros, so 3.0
    // prints as 3. A float needs at most 12 characters this way (as in -1.23457e+06), which with
    // the blank and the closing zero fits the 16 of item.
    for (float g : c.eqDb) {
      char item[16];
      std::snprintf(item, sizeof item, "%s%g", eq.empty() ? "" : " ", static_cast<double>(g));
      eq += item;
    }
    std::printf("%-11s %6.2f %7.2f %6.2f %6.2f %7.2f  %s\n", preset.name.c_str(), static_cast<double>(c.bassBoost),
                static_cast<double>(c.sparkle), static_cast<double>(c.width), static_cast<double>(c.room),
                static_cast<double>(c.limiter), eq.c_str());
    // The empty first column, as wide as the name's, sets the description on a second line under
    // the figures.
    std::printf("%-11s %s\n", "", preset.description.c_str());
  }
  return 0;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn a into b, for suggesting the subcommand a typo meant.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits from the first i characters of a to the first j of b. The extra
  // row and column stand for the empty prefix, so the answer for the whole words is in the last
  // cell.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // To reach an empty word from i characters takes i deletions, and to reach j characters from an
  // empty one takes j insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a's character, adding b's, or going on from both prefixes one
      // shorter, which is free when the characters agree. Row by row, the three cells it reads are
      // already filled.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      // Counts two neighbours in the wrong order as one edit. For "ehnance" against "enhance", at
      // i = 3 and j = 3 the pairs "hn" and "nh" cross, so the cell becomes d[1][1] + 1 = 1 where
      // two substitutions would give 2. The tests for i > 1 and j > 1 come first because the line
      // looks two characters back.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string VersionText() {
  return "vorni " + std::to_string(VORNI_VERSION_MAJOR) + "." + std::to_string(VORNI_VERSION_MINOR) + "." +
         std::to_string(VORNI_VERSION_PATCH);
}

// What the picture draws, by name, and at which rate.
std::string ResponseTitle(const SettingsOptions& options) {
  // Looks at what was given, not at whether it differs: a --width equal to the preset's own value
  // still counts as a change. Overrides throws on bad equaliser text, so the caller runs Build
  // first, which has then already refused it.
  const Settings overrides = options.Overrides();
  bool overridden = false;
  for (const auto* value : {&overrides.bassBoost, &overrides.sparkle, &overrides.width, &overrides.room, &overrides.limiter}) {
    overridden = overridden || value->has_value();
  }
  for (const auto& gain : overrides.eqDb) overridden = overridden || gain.has_value();
  // The four outcomes are "the engine's defaults" (nothing given), "settings" (only single
  // controls or bands), "preset vocal", and, with the next line, "preset vocal with changes".
  std::string what = options.preset.empty() ? (overridden ? "settings" : "the engine's defaults") : "preset " + options.preset;
  if (!options.preset.empty() && overridden) what += " with changes";
  return "vorni response: " + what + ", " + std::to_string(responseSampleRateHz) + " Hz";
}

// The controls and the equaliser in force, in one line.
std::string ControlsText(const Settings& settings) {
  const Controls c = EffectiveControls(settings);
  // The fixed words take 53 characters and five %g figures at most 13 each, 118 in all, so the
  // line fits with room to spare. Adding a control means counting again, since snprintf would cut
  // the text without a word.
  char text[160];
  std::snprintf(text, sizeof text, "bass-boost %g, sparkle %g, width %g, room %g, limiter %g; eq dB",
                ShortestDecimal(c.bassBoost), ShortestDecimal(c.sparkle), ShortestDecimal(c.width),
                ShortestDecimal(c.room), ShortestDecimal(c.limiter));
  // Copied out before the loop, which uses the same buffer for each band's gain.
  std::string line = text;
  for (float g : c.eqDb) {
    std::snprintf(text, sizeof text, " %g", ShortestDecimal(g));
    line += text;
  }
  return line;
}

// --start and --duration, shared by enhance and compare.
struct ExcerptOptions {
  // Kept as text because a time may be written as MM:SS, which the parser's own number reading
  // would refuse. ApplyTo converts them once the command line is read.
  std::optional<std::string> start, duration;

  void AddTo(CLI::App& app) {
    app.add_option("--start", start, "enhance from this time on (seconds, or MM:SS or HH:MM:SS), cut at the nearest frame")
        ->type_name("TIME");
    app.add_option("--duration", duration, "enhance this long an excerpt (a preview), cut at the nearest frame")
        ->type_name("TIME");
  }

  // Touches only the fields whose option was given, so the defaults in options stand for the
  // others. Throws a ValidationError on text that is no time.
  void ApplyTo(EnhanceOptions& options) const {
    std::string error;
    if (start && !ParseTime(*start, options.startSeconds, error)) throw CLI::ValidationError("--start", error);
    if (duration) {
      // Read into a local first, so that durationSeconds is set only to a length that has parsed
      // and is not 0. A start of 0 needs no such test: it is the beginning of the file.
      double seconds = 0.0;
      if (!ParseTime(*duration, seconds, error)) throw CLI::ValidationError("--duration", error);
      if (seconds == 0.0) throw CLI::ValidationError("--duration", "0 is no length: the excerpt would be empty");
      options.durationSeconds = seconds;
    }
  }
};

std::optional<double> ParseCeiling(const std::string& text) {
  // An empty optional means no ceiling at all, which is not the same as no --ceiling option:
  // callers leave this function uncalled in that case and the default stays.
  if (text == "off") return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The range is tested as "not inside" so that NaN is refused: "nan" parses, both comparisons
  // with it are false, and the negation makes the whole test true. "-1dB" fails earlier, as
  // reading stops at the d. Both ends, -60 and 0, are allowed.
  if (end == text.c_str() || *end != '\0' || !(value >= -60.0 && value <= 0.0)) {
    throw CLI::ValidationError("--ceiling", "'" + text + "' is not a ceiling from -60 to 0 dBTP or 'off'");
  }
  return value;
}

// The cores this process may run on (taskset, cgroups' cpusets), not
// every core the machine has.
unsigned UsableCores() {
  // The set has a fixed size, and the call fails where the kernel's own mask is larger; then the
  // library's count is used. Under taskset -c 0-3 on a sixteen-core machine this gives 4.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  // hardware_concurrency may return 0 when it cannot tell. The result is at least 1 on both paths,
  // which the number of jobs needs.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Runs in a fixed order: declare the commands with their options bound to locals, answer help and
// mistyped commands, rewrite the --json words, parse, check combinations of options, then hand
// over to one Run function. The parser keeps references to the locals, so they are declared out
// here and live until the end. The status is 0 for done, 1 for a failed run and 2 for wrong usage.
int main(int argc, char** argv) {
  CLI::App app{"vorni: audio enhancement from the command line (bass, sparkle, width, room, limiter, equaliser)"};
  app.name("vorni");
  // Exactly one command must be given, so at most one of the parsed() branches below applies.
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText(), "print the version and exit");
  // Every message the tool prints starts with its name, parse errors too.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    std::string text = "vorni: " + std::string(e.what()) + "\n";
    if (failed && failed->get_parent()) text += "Run `vorni " + failed->get_name() + " --help` for its options.\n";
    else text += "Run `vorni --help` for the commands.\n";
    return text;
  });
  app.footer(
      "Examples:\n"
      "  vorni demo                          make and enhance a built-in clip\n"
      "  vorni enhance song.flac -o out.flac\n"
      "  vorni enhance *.wav --output-dir enhanced --preset loud\n"
      "  vorni compare song.flac --start 1:00 --duration 20   a fair A/B excerpt\n"
      "  vorni presets --show vocal > mine.json\n"
      "  vorni response --eq-band 60=6 --svg eq.svg\n"
      "  vorni sink install                  everything played enhanced, live (PipeWire)\n\n"
      "Run `vorni COMMAND --help` for each command's options.");

  // enhance
  EnhanceOptions enhance;
  // Holds the preset and control options apart from enhance until they are parsed; Build then
  // merges them into enhance.settings.
  SettingsOptions enhanceSettings;
  std::string formatText, rawText;
  auto* enhanceCmd = app.add_subcommand("enhance", "enhance audio files");
  enhanceCmd->add_option("INPUT", enhance.inputs, "input files ('-' for standard input)")->required();
  enhanceCmd->add_option("-o,--output", enhance.output, "output file ('-' for standard output: WAV, or raw with --raw)");
  enhanceCmd->add_option("--output-dir", enhance.outputDir, "write each output under its input's name into DIR")
      ->type_name("DIR");
  enhanceSettings.AddTo(*enhanceCmd);
  enhanceCmd->add_option("--block-size", enhance.blockFrames, "frames per engine call (does not change the output)")
      ->check(CLI::Range(1u, 1u << 20))
      ->default_val(4096u);
  // Set before the option is declared, so it is the value that stands when --jobs is not given.
  enhance.jobs = UsableCores();
  enhanceCmd->add_option("-j,--jobs", enhance.jobs,
                         "files processed in parallel, and the cores one file's stages may share when there are "
                         "fewer files (default: the cores this process may run on)")
      ->check(CLI::Range(1u, 1024u));
  enhanceCmd->add_flag("--overwrite", enhance.overwrite, "replace an existing output");
  enhanceCmd->add_flag("-q,--quiet", enhance.quiet, "no progress and no report (errors still show)");
  enhanceCmd->add_flag("--engine-exact", enhance.engineExact,
                       "the engine's own bytes, as a player's plug-in makes them: on the file's layout, delayed by "
                       "the engine's look-ahead, nothing after it");
  // The option is phrased as a negative and the setting as a positive; the two are turned round
  // once, after parsing.
  bool keepDc = false;
  enhanceCmd->add_flag("--no-dc-filter", keepDc,
                       "keep DC and content below 10 Hz (by default a high-pass takes them out before the engine, "
                       "whose bass boost would raise them)");
  // Text and not a number, because "off" is a value too. Left empty, it keeps the ceiling that
  // EnhanceOptions starts with.
  std::string ceilingText;
  enhanceCmd->add_option("--ceiling", ceilingText,
                         "true-peak ceiling after the engine, in dBTP (default -1), or 'off'")
      ->type_name("DBTP|off");
  std::string ditherText;
  enhanceCmd->add_option("--dither", ditherText,
                         "TPDF dither when writing integer samples: auto (default: every sample the chain changed; "
                         "silence and untouched samples stay exact), on (every sample) or off")
      ->check(CLI::IsMember({"auto", "on", "off"}))
      ->type_name("auto|on|off");
  enhanceCmd->add_option("--loudness", enhance.loudnessLufs,
                         "scale to this integrated loudness in LUFS (e.g. -14), measured in a first pass on the "
                         "enhanced signal, before the ceiling")
      ->check(CLI::Range(-70.0, 0.0))
      ->type_name("LUFS");
  enhanceCmd->add_option("--gain", enhance.gainDb, "a gain in dB after the engine, before the ceiling (e.g. -3)")
      ->check(CLI::Range(-60.0, 40.0))
      ->type_name("DB");
  enhanceCmd->add_flag("--normalize", enhance.normalize,
                       "bring the enhanced peak to the ceiling (true peak), or to 0 dBFS with --ceiling off");
  std::optional<std::string> fadeInText, fadeOutText;
  enhanceCmd->add_option("--fade-in", fadeInText, "fade in over this long from the start (seconds, or MM:SS)")
      ->type_name("TIME");
  enhanceCmd->add_option("--fade-out", fadeOutText, "fade out over this long to the end")->type_name("TIME");
  ExcerptOptions enhanceExcerpt;
  enhanceExcerpt.AddTo(*enhanceCmd);
  enhanceCmd->add_flag("--dry-run", enhance.dryRun,
                       "print the effective settings of each file as JSON and process nothing");
  enhanceCmd->add_flag("--json", enhance.json,
                       "one JSON report per file on standard output (on standard error when the audio goes there "
                       "with -o -), or with --json FILE.json into that file");
  // --json FILE.json reaches the parser as --json --json-file FILE.json
  // (see below): a word after --json is the report's file only when it
  // says so, never an input taken for one.
  enhanceCmd->add_option("--json-file", enhance.jsonFile)->group("");
  // Gathers --format, and after parsing also --type and --bits, so that one loop decides for all
  // three what is a sample format and what is a container.
  std::vector<std::string> formatTexts;
  enhanceCmd->add_option("--format", formatTexts,
                         "output sample format: u8 s16 s24 s32 f32 f64 (default: as the input); or, with --output-dir, "
                         "the outputs' container as an extension (flac, wav, mp3, ...); repeatable")
      ->type_name("FMT|EXT");
  enhanceCmd->add_option("--quality", enhance.quality, "lossy outputs (MP3, Vorbis, Opus): 0 smallest ... 10 best")
      ->check(CLI::Range(0.0, 10.0))
      ->type_name("0..10");
  enhanceCmd->add_option("--bitrate", enhance.bitrateKbps,
                         "MP3 and Opus outputs: the bitrate in kbps (default: a lossy source's own)")
      ->check(CLI::Range(8.0, 512.0))
      ->type_name("KBPS");
  enhanceCmd->add_option("--rate", enhance.rateHz, "the output's sample rate in Hz, resampled with libsoxr after the engine")
      ->check(CLI::Range(1000u, maxSampleRateHz))
      ->type_name("HZ");
  enhanceCmd->add_option("--channels", enhance.channels,
                         "1: stereo mixed to mono ((L+R)/2) after the engine, before the ceiling; 2: mono made "
                         "stereo before the engine (mono or stereo input only)")
      ->check(CLI::IsMember({1u, 2u}))
      ->type_name("1|2");
  std::optional<unsigned> bits;
  enhanceCmd->add_option("--bits", bits, "integer output of N bits (8, 16, 24, 32): as --format sN")
      ->check(CLI::IsMember({8u, 16u, 24u, 32u}))
      ->type_name("N");
  std::string typeText;
  enhanceCmd->add_option("-t,--type", typeText, "the outputs' container under --output-dir, as an extension (flac, opus, ...)")
      ->type_name("EXT");
  enhanceCmd->add_flag("-r,--recursive", enhance.recursive,
                       "take the audio files under each directory given, mirroring the tree under --output-dir");
  enhanceCmd->add_option("--raw", rawText, "input is headerless PCM, e.g. s16le:44100:2 ('-o -' then writes it raw too)")
      ->type_name("FMT:RATE:CH");
  {
    // The list in the help comes from the same function that knows the formats, so it follows when
    // a format is added. The footer keeps its own copy of the text, and the string can end with
    // this block.
    std::string formats;
    for (const auto& name : SupportedFormats()) formats += "  " + name + "\n";
    enhanceCmd->footer(
        "Examples:\n"
        "  vorni enhance song.wav -o song-enhanced.wav\n"
        "  vorni enhance a.flac b.flac --output-dir out --jobs 2 --bass-boost 0.8\n"
        "  vorni enhance in.wav -o out.flac --format s24 --eq-band 60=3 --eq-band 8000=2\n"
        "  ffmpeg -i in.mp3 -f wav - | vorni enhance - -o - | aplay\n"
        "  vorni enhance --raw s16le:44100:2 - -o - < in.pcm > out.pcm\n"
        "  vorni enhance song.flac -o song-14.flac --loudness -14   levelled as streaming services do\n\n"
        "The output keeps the input's container, sample format, rate and channels unless --format\n"
        "or the output's extension says otherwise (--channels 1|2 for mono or stereo). Channels\n"
        "beyond the first two pass unchanged.\n"
        "Exit status: 0 all done, 1 a file failed (the others are still done), 2 usage error.\n\n"
        "Input formats: what libsndfile reads (WAV, AIFF, FLAC, Ogg Vorbis and Opus, MP3, ...) and,\n"
        "through FFmpeg's libraries, the rest they decode: M4A/MP4 (AAC, ALAC), WMA, Matroska and\n"
        "WebM (Opus, Vorbis, FLAC), WavPack, APE, TTA, AC-3, AAC streams, the audio of a video file.\n"
        "Gapless: the encoder's priming and padding are taken off where the file records them.\n\n"
        "Output formats (chosen by the output's extension):\n" +
        formats);
  }

  // demo
  std::string demoDir = ".";
  bool demoQuiet = false;
  auto* demoCmd = app.add_subcommand("demo", "make a short music clip and enhance it (demo-original.wav, demo-enhanced.wav)");
  demoCmd->add_option("--out", demoDir, "directory for the two files (default: the current one)")->type_name("DIR");
  demoCmd->add_flag("-q,--quiet", demoQuiet, "print nothing");
  demoCmd->footer(
      "Examples:\n"
      "  vorni demo\n"
      "  vorni demo --out /tmp/vorni && aplay /tmp/vorni/demo-enhanced.wav\n\n"
      "demo-enhanced.wav is exactly what `vorni enhance demo-original.wav` gives. Existing demo files are replaced.");

  // presets
  std::string showPreset;
  auto* presetsCmd = app.add_subcommand("presets", "list the built-in presets");
  presetsCmd->add_option("--show", showPreset, "print one preset as JSON, for --preset FILE")->type_name("NAME");
  presetsCmd->footer(
      "Examples:\n"
      "  vorni presets\n"
      "  vorni presets --show headphones > mine.json   (edit, then: vorni enhance in.wav -o out.wav --preset mine.json)\n\n"
      "Preset files hold: name, description, bass-boost, sparkle, width, room, limiter (0..1) and eq (ten dB values);\n"
      "any key left out keeps the engine's default.");

  // compare
  EnhanceOptions compare;
  SettingsOptions compareSettings;
  ExcerptOptions compareExcerpt;
  std::string compareCeiling;
  // The INPUT option below is bound to a reference to element 0. The element must exist by then,
  // and the vector must not grow before parsing, or the reference would point at freed memory.
  compare.inputs.resize(1);
  auto* compareCmd = app.add_subcommand(
      "compare", "write an excerpt as it is and enhanced, matched in loudness, for a fair A/B (IN.original.wav, IN.enhanced.wav)");
  compareCmd->add_option("INPUT", compare.inputs[0], "the file to compare")->required();
  compareSettings.AddTo(*compareCmd);
  compareExcerpt.AddTo(*compareCmd);
  compareCmd->add_option("--ceiling", compareCeiling, "true-peak ceiling of the enhanced take, in dBTP (default -1), or 'off'")
      ->type_name("DBTP|off");
  compareCmd->add_option("--output-dir", compare.outputDir, "write the two files into DIR (default: beside the input)")
      ->type_name("DIR");
  compareCmd->add_flag("--overwrite", compare.overwrite, "replace existing comparison files");
  compareCmd->add_flag("-q,--quiet", compare.quiet, "no report (errors still show)");
  compareCmd->add_flag("--json", compare.json, "both reports as one JSON object");
  compareCmd->footer(
      "Examples:\n"
      "  vorni compare song.flac --start 1:00 --duration 20\n"
      "  vorni compare song.flac --preset bass && aplay song.original.wav song.enhanced.wav\n\n"
      "The louder take is turned down to the quieter's integrated loudness (a louder take always\n"
      "sounds better, whatever else differs); the report shows both figures and the gain.");

  // response
  SettingsOptions responseSettings;
  std::string svgPath;
  auto* responseCmd = app.add_subcommand(
      "response", "draw the equaliser's and the whole chain's magnitude response as an SVG picture");
  responseSettings.AddTo(*responseCmd);
  responseCmd->add_option("--svg", svgPath, "the picture to write")->required()->type_name("FILE");
  responseCmd->footer(
      "Examples:\n"
      "  vorni response --eq 6,4,2,0,0,0,0,2,4,6 --svg smile.svg\n"
      "  vorni response --preset vocal --svg vocal.svg\n\n"
      "Two curves, both measured through the engine at 44100 Hz: the equaliser alone (an impulse\n"
      "with the five controls at 0), and the whole chain at the controls given, in steady state\n"
      "for a -20 dBFS sine a sixth of an octave apart (the bass boost, exciter and limiter show\n"
      "there, not in the equaliser's curve).");

  // sink
  SinkRequest sink;
  std::string bypassText;
  auto* sinkCmd = app.add_subcommand("sink", "a system-wide \"vorni\" output in PipeWire: turn it on, steer it live");
  // `vorni sink` alone is an error as well: it needs exactly one of its own subcommands.
  sinkCmd->require_subcommand(1);
  auto* sinkInstall = sinkCmd->add_subcommand("install", "add the \"vorni\" output to PipeWire, in the running session too");
  auto* sinkRemove = sinkCmd->add_subcommand("remove", "take it away again, leaving PipeWire's configuration as it was");
  // Both commands write the same two fields. That causes no clash, since only one of them can be
  // on a command line.
  for (auto* cmd : {sinkInstall, sinkRemove}) {
    cmd->add_flag("--system", sink.system, "for every user: /etc/pipewire/pipewire.conf.d (as root)");
    cmd->add_flag("--no-restart", sink.noRestart, "change only the configuration: what runs stays until PipeWire next starts");
  }
  auto* sinkStatus = sinkCmd->add_subcommand("status", "is it installed, loaded, the default output? its controls and ceiling");
  auto* sinkSet = sinkCmd->add_subcommand("set", "change controls live: bass-boost sparkle width room limiter (0..1), ceiling (dBTP|on|off)");
  sinkSet->add_option("NAME=VALUE", sink.assignments, "e.g. bass-boost=0.8 ceiling=-1");
  sinkSet->add_option("--eq-band", sink.eqBands, "one band by its centre frequency, e.g. --eq-band 60=4 (repeatable)")
      ->type_name("HZ=DB");
  auto* sinkPreset = sinkCmd->add_subcommand("preset", "run a built-in preset (see `vorni presets`) or a JSON preset file");
  sinkPreset->add_option("NAME|FILE", sink.preset, "the preset")->required();
  auto* sinkBypass = sinkCmd->add_subcommand("bypass", "on: pass the audio unprocessed (as delayed as when processed); off: enhance");
  sinkBypass->add_option("on|off", bypassText, "")->required()->check(CLI::IsMember({"on", "off"}));
  auto* sinkDefault = sinkCmd->add_subcommand("default", "make \"vorni\" the default output");
  sinkCmd->footer(
      "Examples:\n"
      "  vorni sink install && vorni sink default   turn it on for everything that plays\n"
      "  vorni sink set bass-boost=0.8 --eq-band 60=4\n"
      "  vorni sink preset headphones\n"
      "  vorni sink status\n"
      "  vorni sink remove\n\n"
      "The output enhances what plays through it and passes it on to the default device, with the\n"
      "true-peak ceiling last. Commands go through PipeWire's tools (pw-dump, pw-cli, wpctl), each\n"
      "bounded in time. Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error.");
  const std::pair<CLI::App*, const char*> sinkExamples[] = {
      {sinkInstall, "  vorni sink install             for this user: ~/.config/pipewire/pipewire.conf.d\n"
                    "  sudo vorni sink install --system"},
      {sinkRemove, "  vorni sink remove"},
      {sinkStatus, "  vorni sink status"},
      {sinkSet, "  vorni sink set bass-boost=0.8 width=0.9\n"
                "  vorni sink set --eq-band 60=4 --eq-band 8k=2\n"
                "  vorni sink set ceiling=-1.5        (ceiling=off turns it off, ceiling=on back on)"},
      {sinkPreset, "  vorni sink preset vocal\n  vorni sink preset mine.json"},
      {sinkBypass, "  vorni sink bypass on"},
      {sinkDefault, "  vorni sink default"}};
  // Done in one pass after all the subcommands exist, since the table holds their pointers.
  for (const auto& [cmd, text] : sinkExamples) cmd->footer(std::string("Example:\n") + text);

  // `vorni help [COMMAND]`, and a word that is no command, before the parser
  // (which would only say that a command is required).
  if (argc >= 2 && argv[1][0] != '-') {
    const std::string word = argv[1];
    std::vector<std::string> names;
    // With a filter, get_subcommands lists every declared command that passes it; without one it
    // lists those already parsed, which is none at this point.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
    if (word == "help") {
      if (argc == 2) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
      }
      // Only the word right after help is looked up, so `vorni help sink set` prints the help of
      // sink.
      for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == argv[2]) {
          std::fputs(sub->help("vorni").c_str(), stdout);  // "Usage: vorni enhance", as --help says
          return 0;
        }
      }
      std::fprintf(stderr, "vorni: no command '%s' to help with (commands: enhance, compare, demo, presets, response, sink)\n", argv[2]);
      return 2;
    }
    if (std::find(names.begin(), names.end(), word) == names.end()) {
      std::string best;
      std::size_t bestDistance = 3;  // further than two edits is no typo
      for (const auto& name : names) {
        // Strictly smaller, so of two equally near names the one declared first is suggested.
        // "enhnace" is one swap from "enhance" and gets that suggestion; a word three or more
        // edits from every name leaves best empty, and the message then has no suggestion.
        const std::size_t distance = EditDistance(word, name);
        if (distance < bestDistance) {
          bestDistance = distance;
          best = name;
        }
      }
      std::fprintf(stderr, "vorni: unknown subcommand '%s'%s\nRun `vorni --help` for the commands.\n", word.c_str(),
                   best.empty() ? "" : (" (did you mean '" + best + "'?)").c_str());
      return 2;
    }
  }

  // "--json FILE.json" and "--json=FILE.json" name the report's file.
  std::vector<std::string> words(argv + 1, argv + argc);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Longer than five characters, so that a bare ".json" is not taken for a file name and substr
    // never starts before the beginning.
    auto isJsonName = [](const std::string& w) { return w.size() > 5 && w.substr(w.size() - 5) == ".json"; };
    // "--json r.json" becomes "--json --json-file r.json". "--json song.flac" is left alone, and
    // song.flac stays an input.
    if (words[i] == "--json" && i + 1 < words.size() && isJsonName(words[i + 1])) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, "--json-file");
      // Moves to the file name, which the loop's own step then passes, so the inserted words are
      // not looked at again.
      i += 2;
    } else if (words[i].rfind("--json=", 0) == 0) {
      // Seven is the length of "--json=". With the equals sign the name is unmistakable, so it
      // need not end in .json. It is copied out before the word it comes from is overwritten.
      const std::string file = words[i].substr(7);
      words[i] = "--json";
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, {"--json-file", file});
      i += 2;
    }
  }
  std::reverse(words.begin(), words.end());  // CLI11 takes the arguments last first

  try {
    // Each option has been checked alone when this returns. What follows checks how they go
    // together, and throws the same kind of error so that messages and status match the parser's.
    app.parse(words);
    if (enhanceCmd->parsed()) {
      // The two are equal when both are empty or both are given, so one comparison refuses both
      // cases.
      if (enhance.output.empty() == enhance.outputDir.empty()) {
        throw CLI::ValidationError("enhance", "give exactly one of -o OUTPUT and --output-dir DIR");
      }
      if (!enhance.output.empty() && enhance.inputs.size() != 1) {
        throw CLI::ValidationError("-o", "takes one input; use --output-dir DIR for several");
      }
      if (!enhance.outputDir.empty()) {
        for (const auto& input : enhance.inputs) {
          if (input == "-") throw CLI::ValidationError("--output-dir", "standard input needs -o OUTPUT");
        }
      } else if (enhance.recursive) {
        throw CLI::ValidationError("--recursive", "needs --output-dir DIR to mirror the tree into");
      }
      if (std::count(enhance.inputs.begin(), enhance.inputs.end(), std::string("-")) > 1) {
        throw CLI::ValidationError("INPUT", "standard input can be read once");
      }
      // These two go to the end of the list, and a later entry of the same kind replaces an
      // earlier one: --format s16 --bits 24 writes s24. Eight bits is named u8, the unsigned form,
      // where the other sizes take an s.
      if (!typeText.empty()) formatTexts.push_back(typeText);
      if (bits) formatTexts.push_back(*bits == 8 ? "u8" : "s" + std::to_string(*bits));
      if (enhance.rateHz && enhance.engineExact) throw CLI::ValidationError("--rate", "changes the engine's bytes; not with --engine-exact");
      if (enhance.channels && enhance.engineExact) {
        throw CLI::ValidationError("--channels", "changes the engine's bytes; not with --engine-exact");
      }
      // A sample format and a container are kept in separate fields, so --format s24 --format flac
      // sets both.
      for (const std::string& text : formatTexts) {
        SampleLayout layout;
        int codec = 0;
        // "flac" and ".flac" both become ".flac". The lookup below wants a file name, so an x is
        // put in front.
        const std::string extension = "." + (text.starts_with(".") ? text.substr(1) : text);
        if (ParseLayout(text, layout)) {
          enhance.format = layout;
        } else if (ContainerFromExtension("x" + extension, codec) != 0) {
          if (enhance.outputDir.empty()) {
            throw CLI::ValidationError("--format", "'" + text + "' names a container: with -o, the name's extension says it");
          }
          enhance.outputExtension = extension;
        } else {
          throw CLI::ValidationError("--format", "'" + text + "' is none of u8 s16 s24 s32 f32 f64, nor an extension the tool writes (" +
                                                     WritableExtensions() + ")");
        }
      }
      if (!rawText.empty()) {
        // Parsed into a local and stored only on success.
        RawFormat raw;
        std::string error;
        if (!ParseRawFormat(rawText, raw, error)) throw CLI::ValidationError("--raw", error);
        enhance.raw = raw;
      }
      if (!ceilingText.empty()) enhance.ceilingDbtp = ParseCeiling(ceilingText);
      enhanceExcerpt.ApplyTo(enhance);
      // One body serves both fades. The tuples hold pointers, so the parsed time lands in enhance
      // although the loop works on copies.
      for (auto [text, seconds, name] : {std::tuple{&fadeInText, &enhance.fadeInSeconds, "--fade-in"},
                                          std::tuple{&fadeOutText, &enhance.fadeOutSeconds, "--fade-out"}}) {
        std::string error;
        if (*text && !ParseTime(**text, *seconds, error)) throw CLI::ValidationError(name, error);
        if (*text && enhance.engineExact) throw CLI::ValidationError(name, "changes the engine's bytes; not with --engine-exact");
      }
      if (enhance.quality && enhance.bitrateKbps) throw CLI::ValidationError("--quality", "give --quality or --bitrate, not both");
      // At most one option may decide the level: --normalize, --gain and --loudness exclude each
      // other, and none goes with --engine-exact. This test covers the pairs with --normalize, the
      // two blocks after it the rest.
      if (enhance.normalize && (enhance.gainDb || enhance.loudnessLufs || enhance.engineExact)) {
        throw CLI::ValidationError("--normalize", "chooses the gain itself: not with --gain, --loudness or --engine-exact");
      }
      if (enhance.gainDb) {
        if (enhance.engineExact) throw CLI::ValidationError("--gain", "changes the engine's bytes; not with --engine-exact");
        if (enhance.loudnessLufs) throw CLI::ValidationError("--gain", "--loudness chooses the gain; give one of them");
      }
      if (enhance.loudnessLufs) {
        if (enhance.engineExact) throw CLI::ValidationError("--loudness", "changes the engine's bytes; not with --engine-exact");

      }
      enhance.dcFilter = !keepDc;
      // No --dither and "auto" give dither on with exact samples left alone; "on" sets both flags;
      // "off" clears both.
      enhance.dither = ditherText != "off";
      enhance.ditherExactSamples = ditherText == "on";
      enhance.settings = enhanceSettings.Build();
      enhance.presetName = enhanceSettings.preset;
      // The merged settings alone no longer show where a value came from, so the preset's name and
      // the command line's own values are passed along beside them.
      enhance.overrides = enhanceSettings.Overrides();
      // Comes after the option checks and before the first long work, so that reading standard
      // input below is already covered.
      InstallInterruptHandlers();
      if ((enhance.loudnessLufs || enhance.normalize) && std::find(enhance.inputs.begin(), enhance.inputs.end(), std::string("-")) != enhance.inputs.end()) {
        // The loudness is measured in passes before the run: standard input
        // is kept, to be read as often as a file.
        try {
          // A failure here is a failed input, not wrong usage, so it is reported under the name
          // (stdin) and ends with 1.
          KeepStandardInput();
        } catch (const AudioError& e) {
          std::fprintf(stderr, "vorni: (stdin): %s\n", e.what());
          return 1;
        }
      }
      return RunEnhance(enhance);
    }
    if (compareCmd->parsed()) {
      if (compare.inputs[0] == "-") throw CLI::ValidationError("INPUT", "compare reads its input three times: give a file");
      if (!compareCeiling.empty()) compare.ceilingDbtp = ParseCeiling(compareCeiling);
      compareExcerpt.ApplyTo(compare);
      compare.settings = compareSettings.Build();
      InstallInterruptHandlers();
      return RunCompare(compare);
    }
    if (demoCmd->parsed()) return RunDemo(demoDir, demoQuiet);
    if (sinkCmd->parsed()) {
      const std::pair<CLI::App*, SinkAction> actions[] = {
          {sinkInstall, SinkAction::Install}, {sinkRemove, SinkAction::Remove}, {sinkStatus, SinkAction::Status},
          {sinkSet, SinkAction::Set},         {sinkPreset, SinkAction::Preset}, {sinkBypass, SinkAction::Bypass},
          {sinkDefault, SinkAction::Default}};
      for (const auto& [cmd, action] : actions) {
        // One of the seven matches, because the parser has already insisted on exactly one
        // subcommand of sink.
        if (cmd->parsed()) sink.action = action;
      }
      // Empty unless the bypass command was given, and then false; the value has a meaning only
      // together with SinkAction::Bypass.
      sink.bypass = bypassText == "on";
      return RunSink(sink);
    }
    if (presetsCmd->parsed()) return PrintPresets(showPreset);
    if (responseCmd->parsed()) {
      // Outside the inner try on purpose: a bad option must leave as a ValidationError and end
      // with 2, while a failure to measure or write the picture is caught below and ends with 1.
      const Settings settings = responseSettings.Build();
      try {
        WriteResponseSvg(svgPath, settings, ResponseTitle(responseSettings), ControlsText(settings));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vorni: %s\n", e.what());
        return 1;
      }
      // The note goes to standard output, so it is left out when the picture's name is "-".
      if (svgPath != "-") std::printf("wrote %s\n", svgPath.c_str());
      return 0;
    }
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before its own, or asking for help would end with 2. exit prints the text and
    // returns 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit prints the message, but its return value is dropped: CLI11 has a code of its own for
    // each kind of error, and the tool promises 2 for all of them.
    app.exit(e);
    return 2;
  } catch (const std::bad_alloc&) {
    // Stands before the handler for std::exception, which would catch it too. A fixed string is
    // written, which needs no memory for building a message.
    std::fputs("vorni: out of memory\n", stderr);
    return 1;
  } catch (const std::exception& e) {
    // Whatever else goes wrong ends the run with a message, never with an
    // abort.
    std::fprintf(stderr, "vorni: %s\n", e.what());
    return 1;
  }
  // Each of the six commands returns from its own branch above, so this is only a fallback should
  // a command be declared without a branch.
  return 2;
}
