// Whole reads and writes on POSIX file descriptors (pipes deliver and take
// bytes in pieces of their own choosing), with failures as AudioError.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorni::cli {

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
