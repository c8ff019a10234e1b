// Whole reads and writes on POSIX file descriptors (pipes deliver and take
// bytes in pieces of their own choosing), with failures as AudioError.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorni::cli {

/// Held by whatever writes to standard error while jobs run, and by
/// QuietStandardError, so that no message is written while it is muted.
std::mutex& StandardErrorMutex();

/// Runs open with standard error pointed at /dev/null: for decoders that
/// print their own warnings (libmpg123's "Warning: Xing stream size off")
/// where the tool's messages go.
template <typename Open>
auto QuietStandardError(Open open) {
  std::lock_guard lock(StandardErrorMutex());
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  if (null >= 0) ::close(null);
  auto result = open();
  if (saved >= 0) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  return result;
}

/// strerror(errno), for messages.
std::string ErrnoText();

/// Set (from a signal handler) to make every ReadFully stop at once.
extern std::atomic<bool> readsCancelled;

/// Reads exactly count bytes unless the stream ends; returns the bytes read.
/// Throws AudioError on a read error, and on an interrupted read (a signal
/// asks the tool to stop, or readsCancelled is set).
std::size_t ReadFully(int fd, std::uint8_t* out, std::size_t count);

/// Writes all count bytes, retrying after a signal; throws AudioError if
/// they cannot all be written.
void WriteFully(int fd, const std::uint8_t* data, std::size_t count);

}  // namespace vorni::cli
