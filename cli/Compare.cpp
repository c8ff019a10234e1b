// Matching the loudness of the two takes and writing them.
#include "Compare.h"
#include "JsonText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace vorni::cli {

ComparePaths ComparePathsFor(const std::string& input, const std::string& outputDir) {
  std::filesystem::path stem(input);
  stem.replace_extension();
  if (!outputDir.empty()) stem = std::filesystem::path(outputDir) / stem.filename();
  return {stem.string() + ".original.wav", stem.string() + ".enhanced.wav"};
}

int RunCompare(EnhanceOptions options) {
  const std::string input = options.inputs.at(0);
  const ComparePaths paths = ComparePathsFor(input, options.outputDir);
  EnhanceOptions original = options;
  original.useEngine = false;
  // The original as it is: a ceiling would change it where it already
  // peaks over one, and it is only ever turned down.
  original.ceilingDbtp.reset();
  double originalLufs = 0.0, enhancedLufs = 0.0;
  bool matchable = false;
  try {
    originalLufs = MeasureLoudness(input, original);
    enhancedLufs = MeasureLoudness(input, options);
    matchable = std::isfinite(originalLufs) && std::isfinite(enhancedLufs);
    // The quieter take's level, reached by the other through its ceiling.
    const double target = std::min(originalLufs, enhancedLufs);
    original.gainDb = matchable ? target - originalLufs : 0.0;
    options.gainDb = matchable ? GainForLoudness(input, options, target).value_or(0.0) : 0.0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorni: %s: %s\n", input.c_str(), e.what());
    return 1;
  }
  // An original left at its level is written as it came, without dither's
  // noise.
  if (*original.gainDb == 0.0) original.dither = false;

  const FileReport a = EnhanceFile(input, paths.original, original, nullptr);
  const FileReport b = a.ok ? EnhanceFile(input, paths.enhanced, options, nullptr) : FileReport{};
  if (!a.ok || !b.ok) {
    std::fputs(FormatReport(a.ok ? b : a).c_str(), stderr);
    return 1;
  }
  if (options.json) {
    nlohmann::ordered_json j;
    j["original"] = nlohmann::json::parse(FormatJsonReport(a));
    j["enhanced"] = nlohmann::json::parse(FormatJsonReport(b));
    j["matched"] = matchable;
    std::printf("%s\n", JsonLine(j).c_str());
  } else if (!options.quiet) {
    std::printf("original  %s\n%senhanced  %s\n%s", paths.original.c_str(), FormatReport(a).c_str(),
                paths.enhanced.c_str(), FormatReport(b).c_str());
    if (matchable) {
      std::printf("both at %.1f LUFS (enhanced measured %.1f LUFS before matching, original %.1f LUFS)\n",
                  b.after.integratedLufs, enhancedLufs, originalLufs);
    }
  }
  if (!matchable) std::fputs("vorni: warning: silence cannot be loudness-matched; both are at their own level\n", stderr);
  for (const FileReport* r : {&a, &b}) {
    if (!options.quiet) std::fputs(FormatWarnings(*r).c_str(), stderr);
  }
  return 0;
}

}  // namespace vorni::cli
