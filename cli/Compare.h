// The compare command: the original and the enhanced excerpt side by side,
// at the same loudness, for a fair A/B.
#pragma once

#include <string>

#include "Enhance.h"

namespace vorni::cli {

/// The two files compare writes beside input (or in outputDir, where
/// given): its name without the extension, then ".original.wav" and
/// ".enhanced.wav".
struct ComparePaths {
  std::string original, enhanced;
};
ComparePaths ComparePathsFor(const std::string& input, const std::string& outputDir);

/// Writes the excerpt of options.inputs[0] the options cut, once as it is
/// and once enhanced, the louder turned down to the quieter's integrated
/// loudness (a louder take always sounds better, whatever else differs), and
/// prints both reports. Returns the exit code.
int RunCompare(EnhanceOptions options);

}  // namespace vorni::cli
