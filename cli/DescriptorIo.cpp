// Read and write loops on raw descriptors, for pipes and standard output.
#include "DescriptorIo.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AudioFile.h"

namespace vorni::cli {

std::string ErrnoText() { return std::strerror(errno); }

std::mutex& StandardErrorMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<bool> readsCancelled{false};

std::size_t ReadFully(int fd, std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // A signal that lands just before read() would not interrupt it, and a
    // pipe that stays open would then block the tool for good: wait in
    // short polls that look at the flag in between.
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 100) == 0) {
      if (readsCancelled.load(std::memory_order_relaxed)) throw AudioError("interrupted");
    }
    if (readsCancelled.load(std::memory_order_relaxed)) throw AudioError("interrupted");
    const ssize_t n = ::read(fd, out + done, count - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) throw AudioError("interrupted");
      throw AudioError("read error: " + ErrnoText());
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void WriteFully(int fd, const std::uint8_t* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, data + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AudioError("write error: " + ErrnoText());
    }
    if (n == 0) throw AudioError("write error: nothing written");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vorni::cli
