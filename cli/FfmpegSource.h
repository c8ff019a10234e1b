// Inputs libsndfile does not read (MP4/M4A with AAC or ALAC, ASF/WMA,
// Matroska and WebM, WavPack, APE, AC-3, ...), demuxed and decoded by
// FFmpeg's libraries.
#pragma once

#include <memory>
#include <string>

#include "AudioFile.h"

namespace vorni::cli {

/// Opens the regular file open on fd (which the source then owns, and
/// closes even when it throws) with FFmpeg: the best audio stream, other
/// streams ignored, samples delivered in the decoder's own layout (integer
/// PCM keeps its bits; lossy codecs give float), the encoder's priming and
/// end padding taken off. name is the file's path, or empty for standard
/// input. Throws AudioError naming what was tried; tried says what had
/// failed before (libsndfile's answer), for the message.
std::unique_ptr<Source> OpenFfmpegSource(int fd, const std::string& name, const std::string& tried);

}  // namespace vorni::cli
