// The tool's FFmpeg input on arbitrary bytes, as a file libsndfile did not
// recognise: it either refuses the file with an AudioError or describes a
// layout within the tool's bounds, and then reads whole frames, never more
// than asked for, until the end or an AudioError.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "AudioFile.h"
#include "FfmpegSource.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vorni FFmpeg input fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const int fd = memfd_create("input", 0);
  if (fd < 0) Fail("no memory file");
  if (size > 0 && ::write(fd, bytes, size) != static_cast<ssize_t>(size)) Fail("cannot fill the memory file");
  std::unique_ptr<vorni::cli::Source> source;
  try {
    source = vorni::cli::OpenFfmpegSource(fd, "", "libsndfile: format not recognised");
  } catch (const vorni::cli::AudioError&) {
    return 0;
  }
  const vorni::cli::StreamInfo& info = source->Info();
  if (info.channels == 0 || info.sampleRate == 0) Fail("a file with no channel or no rate was accepted");
  // OpenSource refuses what lies beyond these; the source itself sizes
  // nothing by them but one decoded frame.
  if (info.channels > vorni::cli::maxChannels || info.sampleRate > vorni::cli::maxSampleRateHz) return 0;
  const std::size_t frameBytes = info.layout.BytesPerSample() * info.channels;
  if (frameBytes == 0) Fail("a file with empty frames was accepted");
  constexpr std::size_t blockFrames = 256;
  std::vector<std::uint8_t> block(blockFrames * frameBytes);
  try {
    for (std::size_t got; (got = source->Read(block.data(), blockFrames)) > 0;) {
      if (got > blockFrames) Fail("Read delivered more frames than asked for");
    }
  } catch (const vorni::cli::AudioError&) {
    return 0;
  }
  return 0;
}
