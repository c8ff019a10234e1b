// The tool's WAV stream parser on arbitrary bytes, as a pipe would deliver
// them: it either refuses the stream with an AudioError or describes a
// layout it can read, and then reads whole frames without touching memory
// it does not own. The allocation limit (-malloc_limit_mb) catches a header
// that makes it reserve memory the stream cannot fill.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AudioFile.h"
#include "StreamSource.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vorni WAV stream fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // A memory file reads like a pipe that has everything queued.
  const int fd = memfd_create("wav", 0);
  if (fd < 0) Fail("no memory file");
  if (size > 0 && ::write(fd, bytes, size) != static_cast<ssize_t>(size)) Fail("cannot fill the memory file");
  if (::lseek(fd, 0, SEEK_SET) != 0) Fail("cannot rewind the memory file");
  vorni::cli::StreamSource source(fd, true);
  std::uint8_t magic[4]{};
  if (::read(fd, magic, 4) != 4) return 0;
  try {
    source.ParseWavHeader(magic);
  } catch (const vorni::cli::AudioError&) {
    return 0;
  }
  const vorni::cli::StreamInfo& info = source.Info();
  if (info.channels == 0) Fail("a stream with no channel was accepted");
  const std::size_t frameBytes = info.layout.BytesPerSample() * info.channels;
  if (frameBytes == 0) Fail("a stream with empty frames was accepted");
  // The tool reads in blocks of this many frames.
  constexpr std::size_t blockFrames = 64;
  if (frameBytes > (std::size_t{1} << 24)) return 0;
  std::vector<std::uint8_t> block(blockFrames * frameBytes);
  std::uint64_t total = 0;
  try {
    for (std::size_t got; (got = source.Read(block.data(), blockFrames)) > 0;) {
      if (got > blockFrames) Fail("Read delivered more frames than asked for");
      total += got;
    }
  } catch (const vorni::cli::AudioError&) {
    return 0;
  }
  if (info.frames && total > *info.frames) Fail("more frames read than the data chunk holds");
  if (total * frameBytes > size) Fail("more frames read than the stream holds");
  return 0;
}
