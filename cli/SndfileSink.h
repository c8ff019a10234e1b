// File outputs: written through libsndfile to a temporary file beside the
// destination, renamed into place only once complete, and listed while open
// so that an interrupted run can remove what it leaves behind.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "AudioFile.h"
#include "Tags.h"

namespace vorni::cli {

/// A file output in format; the destination appears, complete, at Commit.
/// An output that is a character device, a FIFO or a socket (/dev/null, a
/// pipe to a player) is written in place instead: such a thing is a sink,
/// not a file to replace, so it is never renamed over or removed.
class SndfileSink final : public Sink {
 public:
  /// Creates the temporary file (or opens the special file for writing);
  /// throws AudioError if it cannot be made or libsndfile refuses the format.
  SndfileSink(const std::string& path, const OutputFormat& format, std::uint32_t sampleRate,
              std::uint32_t channelCount, bool overwriteExisting);
  ~SndfileSink() override;

  void Write(const std::uint8_t* data, std::size_t frameCount) override;
  void Commit() override;
  /// Tags to write into the file at Commit, before it is moved into place.
  void SetTags(TagSet newTags) { tags = std::move(newTags); }
  void Abort() noexcept override;

 private:
  int CreateTemporary(const std::string& path);
  void CloseUnnamed() noexcept;
  static int OpenInPlace(const std::string& path);
  void StartWriteback();

  TagSet tags;
  int sndfileFormat;
  std::string finalPath;
  std::string tempPath;   ///< a named temporary, where there is one
  std::string directory;  ///< the output's
  int unnamedFd = -1;     ///< an O_TMPFILE output, open until linked in
  int fileFd = -1;        ///< the file libsndfile writes, until it closes it
  /// Where in the file the disk's writes have been started up to.
  std::uint64_t writebackFrom = 0;
  SampleLayout layout;
  std::size_t channels;
  bool overwrite;
  bool inPlace;
  SNDFILE* file = nullptr;
  bool raw = false;
  bool swapBytes = false;
  bool signed8 = false;
  bool riffLimited = false;  ///< a container whose sizes are 32-bit
  std::uint64_t dataBytes = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<int> ints;
  std::thread dropReplaced;  ///< letting go of the cached pages of the file replaced
};

/// Removes every temporary output still open (from a signal handler's
/// aftermath, on the main thread).
void RemoveOpenTemporaries() noexcept;

}  // namespace vorni::cli
