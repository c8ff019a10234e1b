// The --raw option's description of headerless PCM: how its samples are
// stored, its rate and its channel count, and how the option's text reads.
#pragma once

#include <cstdint>
#include <string>

#include "Pcm.h"

namespace vorni::cli {

/// The most any input may declare: more is no audio anyone records, and a
/// header that claims it would only make the stages' buffers huge.
inline constexpr std::uint32_t maxSampleRateHz = 1000000;
inline constexpr std::uint32_t maxChannels = 64;

/// Headerless PCM as given by --raw FORMAT:RATE:CHANNELS (e.g. s16le:44100:2).
struct RawFormat {
  SampleLayout layout;
  bool bigEndian = false;
  std::uint32_t sampleRate = 44100;
  std::uint32_t channels = 2;
  bool signed8IsUnsigned = true;  ///< false for s8: flipped to the engine's unsigned 8-bit
};
bool ParseRawFormat(const std::string& text, RawFormat& raw, std::string& error);

}  // namespace vorni::cli
