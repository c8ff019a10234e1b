// Inputs that cannot seek: a WAV stream on a pipe, its header parsed as it
// arrives, and headerless PCM described by --raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "AudioFile.h"
#include "RawFormat.h"

namespace vorni::cli {

/// Headerless PCM, or a WAV stream read as it arrives (no seeking, the length
/// may be unknown).
class StreamSource final : public Source {
 public:
  /// ownDescriptor: the descriptor is closed with the source.
  StreamSource(int descriptor, bool ownDescriptor) : fd(descriptor), ownFd(ownDescriptor) {}
  ~StreamSource() override;

  /// Reads the descriptor as headerless PCM in raw's layout.
  void SetRaw(const RawFormat& raw);

  /// Parses a RIFF/WAVE header whose first four bytes were already read.
  /// Throws AudioError when the stream is not a WAV the tool can stream.
  void ParseWavHeader(const std::uint8_t* firstFour);

  std::size_t Read(std::uint8_t* out, std::size_t frameCount) override;
  /// A WAV stream's tags: its tag chunks before the samples, and after
  /// them where the header's length says where the samples end.
  [[nodiscard]] TagSet Tags() const override;

 private:
  static std::uint32_t Le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
  static std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }

  int fd;
  bool ownFd;
  bool bigEndian = false;
  bool signed8 = false;
  std::optional<std::uint64_t> remainingBytes;
  std::vector<std::uint8_t> carry;
  /// The stream's chunks other than the samples, as they came (those small
  /// enough to keep), for its tags.
  std::vector<std::uint8_t> chunks;
  bool trailerRead = false;
  std::uint64_t declaredFrames = 0;
};

}  // namespace vorni::cli
