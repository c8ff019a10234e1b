// Reading and writing audio through libsndfile and plain streams, always in
// the engine's own sample layouts (see Pcm.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pcm.h"
#include "RawFormat.h"
#include "Tags.h"

namespace vorni::cli {

/// An error that names its cause in one line; the caller adds the file.
struct AudioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StreamInfo {
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  SampleLayout layout;                    ///< what Read delivers
  std::optional<std::uint64_t> frames; ///< unknown for streams
  /// frames is what the input holds unless it is cut short (not a lossy
  /// decoder's estimate).
  bool framesExact = false;
  int sndfileFormat = 0;               ///< container | codec, 0 for raw streams
  std::string description;             ///< "WAV s16", "FLAC s24", ...
  /// What reads it: "libsndfile", "FFmpeg aac", "WAV stream", "raw".
  std::string decoder;
  /// Decoded from a lossy codec (its samples have no format of their own
  /// worth keeping).
  bool lossy = false;
  /// Set when the header promises more frames than the file holds.
  std::optional<std::uint64_t> headerFrames;
  /// Which speaker each channel feeds (libsndfile's SF_CHANNEL_MAP_*
  /// values), where the input says; empty where it does not.
  std::vector<int> channelMap;
};

/// An input: delivers whole frames in the engine layout of Info().layout.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] const StreamInfo& Info() const { return info; }
  /// Reads up to frameCount frames into out; returns the frames read, 0 at
  /// the end. Throws AudioError on a read error.
  virtual std::size_t Read(std::uint8_t* out, std::size_t frameCount) = 0;
  /// The input's tags, as far as they were read (a stream's that come
  /// before its samples, or after them once they are all read).
  [[nodiscard]] virtual TagSet Tags() const { return tags; }

 protected:
  StreamInfo info;
  TagSet tags;
};

/// Opens a file, or standard input for "-" (WAV streamed as it arrives,
/// any other format read whole first). raw: headerless PCM instead.
std::unique_ptr<Source> OpenSource(const std::string& path, const std::optional<RawFormat>& raw);

/// Copies all of standard input into an unlinked temporary file, from which
/// "-" then opens afresh each time (for a run that reads its input more
/// than once). Throws AudioError.
void KeepStandardInput();

/// The most samples a RIFF WAV's 32-bit sizes hold, with room to spare for
/// its header and tag chunks.
inline constexpr std::uint64_t maxWavDataBytes = 0xFFFFFFFFull - (64u << 20);

/// What to write: the container and codec, and the layout the engine works in.
struct OutputFormat {
  int sndfileFormat = 0;  ///< for files; for standard output only WAV or raw
  SampleLayout layout;
  bool toStdout = false;
  bool rawStream = false;  ///< standard output without a header
  bool rawBigEndian = false;
  bool rawSigned8 = false;  ///< headerless 8-bit output stored signed
  bool inPlace = false;     ///< a device or pipe, written directly
  std::string description;
  std::vector<int> channelMap;  ///< the input's, kept where the container can say it
  /// libsndfile's compression level for a lossy codec, 0 (best) to 1
  /// (smallest); empty: its default.
  std::optional<double> compressionLevel;
  /// SF_BITRATE_MODE_CONSTANT for a bitrate asked for, VARIABLE for a quality.
  std::optional<int> bitrateMode;
};

/// True for an existing character device, FIFO or socket: an output that is
/// written in place rather than replaced.
bool IsSpecialOutput(const std::string& path);

/// Works out the output format from the input, the output path's extension
/// and an optional explicit layout. Throws AudioError when they cannot meet.
OutputFormat ChooseOutputFormat(const StreamInfo& input, const std::string& outputPath,
                                const std::optional<SampleLayout>& explicitLayout,
                                const std::optional<RawFormat>& rawOut);

/// An output. File outputs are written to a temporary file beside the
/// destination and only renamed onto it by Commit.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Writes frameCount frames in the output format's layout; throws
  /// AudioError if anything is not written in full.
  virtual void Write(const std::uint8_t* data, std::size_t frameCount) = 0;
  /// Finishes the output; for files, renames the temporary file into place.
  virtual void Commit() = 0;
  /// Throws away whatever was written (no partial file remains). Never throws.
  virtual void Abort() noexcept = 0;
};

std::unique_ptr<Sink> OpenSink(const std::string& path, const OutputFormat& format,
                               std::uint32_t sampleRate, std::uint32_t channels,
                               std::optional<std::uint64_t> frames, bool overwrite);

}  // namespace vorni::cli
