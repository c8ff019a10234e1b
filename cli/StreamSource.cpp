// Reading an input that cannot seek: a WAV header parsed chunk by chunk as
// it arrives, then whole frames of PCM.
#include "StreamSource.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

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
  info.decoder = "raw";
  bigEndian = raw.bigEndian;
  signed8 = raw.layout.bits == 8 && !raw.signed8IsUnsigned;
}

namespace {

// Everything before the samples: a stream whose header runs longer is
// refused rather than read into memory, however its chunks claim to fit.
constexpr std::uint64_t maxHeaderBytes = 16u << 20;
// What the format chunk holds that the tool reads (WAVE_FORMAT_EXTENSIBLE's
// sub-format tag is the last of it); anything after is skipped.
constexpr std::size_t formatBytesRead = 26;

// The largest chunk kept for its tags (a cover picture fits).
constexpr std::uint64_t maxKeptChunkBytes = 4u << 20;
// What is read after the samples for the tags there, at most.
constexpr std::size_t maxTrailerBytes = 16u << 20;

bool IsTagChunk(const std::uint8_t* id) {
  return std::memcmp(id, "LIST", 4) == 0 || std::memcmp(id, "id3 ", 4) == 0 || std::memcmp(id, "ID3 ", 4) == 0;
}

// Reads and drops count bytes a piece at a time, so that a chunk's claimed
// size never becomes an allocation; appends them to kept where given.
void Skip(int fd, std::uint64_t count, std::vector<std::uint8_t>* kept = nullptr) {
  std::uint8_t piece[4096];
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof piece));
    if (ReadFully(fd, piece, want) != want) throw AudioError("cannot read: WAV stream ends in its header");
    if (kept) kept->insert(kept->end(), piece, piece + want);
    count -= want;
  }
}

}  // namespace

void StreamSource::ParseWavHeader(const std::uint8_t* firstFour) {
  std::uint8_t header[12];
  std::memcpy(header, firstFour, 4);
  if (ReadFully(fd, header + 4, 8) != 8 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    throw AudioError("cannot read: not a WAV stream");
  }
  // Writers on a pipe often leave the RIFF length at 0 or 0xFFFFFFFF; any
  // other value bounds every chunk inside it.
  const std::uint32_t riffSize = Le32(header + 4);
  const bool riffSizeKnown = riffSize != 0 && riffSize != 0xFFFFFFFFu;
  std::uint64_t consumed = 4;  // of the RIFF body: "WAVE"
  bool haveFormat = false;
  for (;;) {
    std::uint8_t chunk[8];
    if (ReadFully(fd, chunk, 8) != 8) throw AudioError("cannot read: WAV stream has no data");
    consumed += 8;
    const std::uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) throw AudioError("cannot read: WAV data before its format");
      // The same writers cannot go back to fill in the length: 0 and
      // 0xFFFFFFFF (and anything else that runs past the end) mean "until
      // the stream ends".
      if (size != 0 && size != 0xFFFFFFFFu) {
        remainingBytes = size;
        info.frames = size / (info.layout.BytesPerSample() * info.channels);
        declaredFrames = *info.frames;
        info.framesExact = true;
      }
      return;
    }
    const std::uint64_t padded = std::uint64_t{size} + (size & 1u);
    if ((riffSizeKnown && consumed + padded > std::uint64_t{riffSize} + (riffSize & 1u)) ||
        consumed + padded > maxHeaderBytes) {
      throw AudioError("cannot read: WAV chunk \"" + std::string(reinterpret_cast<const char*>(chunk), 4) +
                       "\" runs past the end of its header");
    }
    consumed += padded;
    if (std::memcmp(chunk, "fmt ", 4) != 0) {
      const bool keep = IsTagChunk(chunk) && padded <= maxKeptChunkBytes;
      if (keep) chunks.insert(chunks.end(), chunk, chunk + 8);
      Skip(fd, padded, keep ? &chunks : nullptr);
      continue;
    }
    if (size < 16) throw AudioError("cannot read: bad WAV format chunk");
    std::uint8_t fmt[formatBytesRead]{};
    const std::size_t kept = std::min<std::size_t>(size, sizeof fmt);
    if (ReadFully(fd, fmt, kept) != kept) throw AudioError("cannot read: bad WAV format chunk");
    Skip(fd, padded - kept);
    std::uint32_t tag = Le16(fmt);
    const std::uint32_t channels = Le16(fmt + 2);
    const std::uint32_t blockAlign = Le16(fmt + 12);
    if (tag == 0xFFFEu && size >= 26) tag = Le16(fmt + 24);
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
    info.sampleRate = Le32(fmt + 4);
    if (info.sampleRate == 0) throw AudioError("cannot read: WAV stream has a sample rate of 0 Hz");
    info.layout = SampleLayout{isFloat, bits};
    info.channels = channels;
    info.description = "WAV " + info.layout.Name();
    info.decoder = "WAV stream";
    haveFormat = true;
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
  if (remainingBytes && *remainingBytes == 0 && frames == 0 && !trailerRead) {
    // The chunks after the samples (tags among them), read to the stream's
    // end up to a bound.
    trailerRead = true;
    if (std::uint64_t{declaredFrames} * frameBytes % 2 != 0) Skip(fd, 1);
    std::vector<std::uint8_t> trailer(maxTrailerBytes);
    trailer.resize(ReadFully(fd, trailer.data(), trailer.size()));
    for (std::size_t at = 0; at + 8 <= trailer.size();) {
      const std::uint64_t padded = std::uint64_t{Le32(trailer.data() + at + 4)} + (trailer[at + 4] & 1u);
      if (at + 8 + padded > trailer.size()) break;
      if (IsTagChunk(trailer.data() + at)) chunks.insert(chunks.end(), trailer.begin() + static_cast<std::ptrdiff_t>(at),
                                                         trailer.begin() + static_cast<std::ptrdiff_t>(at + 8 + padded));
      at += 8 + padded;
    }
  }
  const std::size_t n = frames * info.channels;
  if (bigEndian) SwapSampleBytes(out, info.layout.BytesPerSample(), n);
  if (signed8) {
    for (std::size_t i = 0; i < n; ++i) out[i] ^= 0x80u;
  }
  return frames;
}

}  // namespace vorni::cli

namespace vorni::cli {

TagSet StreamSource::Tags() const {
  if (chunks.empty()) return {};
  // The tag chunks in a WAV of their own, with no samples, for TagLib.
  std::vector<std::uint8_t> wav;
  wav.reserve(chunks.size() + 20);
  auto put = [&](const char* text) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(text[i]));
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put("RIFF");
  put32(static_cast<std::uint32_t>(4 + chunks.size() + 8));
  put("WAVE");
  for (const std::uint8_t byte : chunks) wav.push_back(byte);
  put("data");
  put32(0);
  return ReadTagsFromBytes(wav);
}

}  // namespace vorni::cli
