// The built-in demonstration clip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorni::cli {

inline constexpr std::uint32_t demoSampleRateHz = 44100;

/// A few seconds of kick, bass line, chords and hats in stereo as
/// interleaved 16-bit samples. Generated with our own arithmetic (no libm
/// beyond floor), so it is the same on every run.
std::vector<std::int16_t> SynthesiseDemoClip(double seconds);

/// Writes demo-original.wav and demo-enhanced.wav into dir and prints the
/// report; returns the exit code.
int RunDemo(const std::string& dir, bool quiet);

}  // namespace vorni::cli
