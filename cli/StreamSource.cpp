// Reading an input that cannot seek: a WAV header parsed chunk by chunk as
// it arrives, then whole frames of PCM.
#include "StreamSource.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DescriptorIo.h"

namespace vorni::cli {

StreamSource::~StreamSource() {
  if (ownFd) ::close(fd);
}

void StreamSource::SetRaw(const RawFormat& raw) {
  info.layout = raw.layout;
  info.sampleRate = raw.sampleRate;
  info.channels = raw.channels;
  info.description = "raw " + raw.layout.Name() + (raw.bigEndian ? "be" : "le");
  bigEndian = raw.bigEndian;
  signed8 = raw.layout.bits == 8 && !raw.signed8IsUnsigned;
}

void StreamSource::ParseWavHeader(const std::uint8_t* firstFour) {
  std::uint8_t header[12];
  std::memcpy(header, firstFour, 4);
  if (ReadFully(fd, header + 4, 8) != 8 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    throw AudioError("cannot read: not a WAV stream");
  }
  bool haveFormat = false;
  for (;;) {
    std::uint8_t chunk[8];
    if (ReadFully(fd, chunk, 8) != 8) throw AudioError("cannot read: WAV stream has no data");
    const std::uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::vector<std::uint8_t> fmt(size + (size & 1u));
      if (size < 16 || ReadFully(fd, fmt.data(), fmt.size()) != fmt.size()) {
        throw AudioError("cannot read: bad WAV format chunk");
      }
      std::uint32_t tag = Le16(fmt.data());
      const std::uint32_t channels = Le16(fmt.data() + 2);
      const std::uint32_t blockAlign = Le16(fmt.data() + 12);
      if (tag == 0xFFFEu && size >= 26) tag = Le16(fmt.data() + 24);
      if (channels == 0 || blockAlign == 0 || blockAlign % channels != 0) {
        throw AudioError("cannot read: bad WAV format chunk");
      }
      const std::uint32_t bits = blockAlign / channels * 8u;
      const bool isFloat = tag == 3u;
      if (!((tag == 1u && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
            (isFloat && (bits == 32 || bits == 64)))) {
        throw AudioError("cannot read: unsupported WAV encoding on a stream (format tag " +
                         std::to_string(tag) + ", " + std::to_string(bits) + " bits)");
      }
      info.layout = SampleLayout{isFloat, bits};
      info.channels = channels;
      info.sampleRate = Le32(fmt.data() + 4);
      info.description = "WAV " + info.layout.Name();
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) throw AudioError("cannot read: WAV data before its format");
      // Writers on a pipe cannot go back to fill in the length: 0 and
      // 0xFFFFFFFF (and anything else that runs past the end) mean "until
      // the stream ends".
      if (size != 0 && size != 0xFFFFFFFFu) {
        remainingBytes = size;
        info.frames = size / (info.layout.BytesPerSample() * info.channels);
      }
      return;
    } else {
      std::vector<std::uint8_t> skip(size + (size & 1u));
      if (ReadFully(fd, skip.data(), skip.size()) != skip.size()) {
        throw AudioError("cannot read: WAV stream ends in its header");
      }
    }
  }
}

std::size_t StreamSource::Read(std::uint8_t* out, std::size_t frameCount) {
  const std::size_t frameBytes = info.layout.BytesPerSample() * info.channels;
  std::size_t want = frameCount * frameBytes;
  if (remainingBytes) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remainingBytes));
  // Keep the bytes of a frame cut in two by the pipe for the next call.
  if (!carry.empty()) std::memcpy(out, carry.data(), carry.size());
  const std::size_t got = carry.size() + ReadFully(fd, out + carry.size(), want - std::min(want, carry.size()));
  const std::size_t frames = got / frameBytes;
  carry.assign(out + frames * frameBytes, out + got);
  if (remainingBytes) *remainingBytes -= std::min<std::uint64_t>(*remainingBytes, frames * frameBytes);
  const std::size_t n = frames * info.channels;
  if (bigEndian) SwapSampleBytes(out, info.layout.BytesPerSample(), n);
  if (signed8) {
    for (std::size_t i = 0; i < n; ++i) out[i] ^= 0x80u;
  }
  return frames;
}

}  // namespace vorni::cli
