// What the tool knows of libsndfile's formats: a format is a container and
// a codec ORed together, and these tables say which of them carry the
// engine's sample layouts, how they are named, and which a file name asks for.
#pragma once

#include <sndfile.h>

#include <optional>
#include <string>
#include <vector>

#include "Pcm.h"

namespace vorni::cli {

int Container(int format);
int Codec(int format);

/// The codec's own layout, when it is plain PCM.
std::optional<SampleLayout> SampleLayoutOfCodec(int codec);

/// Containers whose PCM samples libsndfile hands over byte for byte through
/// sf_read_raw / sf_write_raw.
bool IsRawCapableContainer(int container);

bool IsLossyContainer(int container);

/// "WAV s16", "FLAC s24", "OGG vorbis", ...
std::string Describe(int format);

/// The container a file name's extension asks for, or 0 for an extension
/// the tool does not know or the installed libsndfile cannot write; codec
/// is set where the extension also names one (.ogg, .opus, .mp3), else 0.
int ContainerFromExtension(const std::string& path, int& codec);

/// The PCM codec that stores layout in container (8-bit unsigned where the
/// container's convention is unsigned, signed elsewhere).
int CodecForLayout(SampleLayout layout, int container);

/// The output extensions that work with the installed libsndfile, each
/// with its container (and codec), for --help.
std::vector<std::string> SupportedFormats();

/// The same extensions on one line, for error messages.
std::string WritableExtensions();

}  // namespace vorni::cli
