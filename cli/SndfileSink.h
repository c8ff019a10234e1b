// File outputs: written through libsndfile to a temporary file beside the
// destination, renamed into place only once complete, and listed while open
// so that an interrupted run can remove what it leaves behind.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "AudioFile.h"

namespace vorni::cli {

/// A file output in format; the destination appears, complete, at Commit.
class SndfileSink final : public Sink {
 public:
  /// Creates the temporary file; throws AudioError if it cannot be made or
  /// libsndfile refuses the format.
  SndfileSink(const std::string& path, const OutputFormat& format, std::uint32_t sampleRate,
              std::uint32_t channelCount, bool overwriteExisting);
  ~SndfileSink() override;

  void Write(const std::uint8_t* data, std::size_t frameCount) override;
  void Commit() override;
  void Abort() noexcept override;

 private:
  std::string finalPath;
  std::string tempPath;
  SampleLayout layout;
  std::size_t channels;
  bool overwrite;
  SNDFILE* file = nullptr;
  bool raw = false;
  bool swapBytes = false;
  bool signed8 = false;
  std::vector<std::uint8_t> bytes;
  std::vector<int> ints;
};

/// Removes every temporary output still open (from a signal handler's
/// aftermath, on the main thread).
void RemoveOpenTemporaries() noexcept;

}  // namespace vorni::cli
