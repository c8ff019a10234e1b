// Opening inputs and outputs: files through libsndfile (streams of other
// formats than WAV kept in memory so it can seek), standard output as WAV or
// headerless PCM, and the choice of output format from input and file name.
#include "AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "DescriptorIo.h"
#include "FfmpegSource.h"
#include "SndfileFormats.h"
#include "SndfileSink.h"
#include "StreamSource.h"

namespace vorni::cli {

namespace fs = std::filesystem;

namespace {

// --- reading ---------------------------------------------------------------

// A stream that is not WAV goes to an unlinked temporary file before it is
// decoded: libsndfile's decoders (FLAC's among them) seek, which a pipe
// cannot, and a file keeps the tool's memory flat whatever the stream's
// length. The file has no name once it is open, so nothing is left behind
// however the tool ends. head holds the bytes already read.
int SpoolStream(int input, const std::uint8_t* head, std::size_t headSize) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorni-stdin-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw AudioError("cannot keep the input stream in " + path + ": " + ErrnoText());
  ::unlink(path.c_str());
  try {
    WriteFully(fd, head, headSize);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (;;) {
      const std::size_t n = ReadFully(input, chunk.data(), chunk.size());
      WriteFully(fd, chunk.data(), n);
      if (n < chunk.size()) break;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) throw AudioError("cannot read back the input stream: " + ErrnoText());
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// The last line of libsndfile's log that says why a file could not be
// opened, without the "No error" that some decoders append.
std::string DecoderReason() {
  char log[4096] = {};
  sf_command(nullptr, SFC_GET_LOG_INFO, log, sizeof log);
  std::string reason;
  std::string text(log);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find("Cannot") != std::string::npos || line.find("rror") != std::string::npos ||
        line.find("not ") != std::string::npos) {
      reason = line;
    }
    start = end + 1;
  }
  if (const auto cut = reason.find(": No error"); cut != std::string::npos) reason.resize(cut);
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  if (reason.empty()) return "not a file any installed decoder can read (unknown format, or cut short)";
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason + " (not audio it can decode, or cut short)";
}

// The frames a WAV or AIFF header promises, when the file holds fewer:
// libsndfile reads what is there and notes the header's figure in its log
// ("data : 1058400 (should be 99956)").
std::optional<std::uint64_t> PromisedFrames(SNDFILE* file, const SF_INFO& sfInfo) {
  char log[4096] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
  const std::string text(log);
  for (const char* chunk : {"\ndata : ", "\nSSND : "}) {
    const auto at = text.find(chunk);
    if (at == std::string::npos) continue;
    const char* p = text.c_str() + at + std::strlen(chunk);
    char* end = nullptr;
    const unsigned long long declared = std::strtoull(p, &end, 10);
    if (end == p || std::strncmp(end, " (should be ", 12) != 0) return std::nullopt;
    const auto layout = SampleLayoutOfCodec(Codec(sfInfo.format));
    if (!layout || sfInfo.channels <= 0) return std::nullopt;
    const std::uint64_t frames = declared / (layout->BytesPerSample() * static_cast<std::uint64_t>(sfInfo.channels));
    if (frames > static_cast<std::uint64_t>(sfInfo.frames)) return frames;
  }
  return std::nullopt;
}

// An MPEG audio stream by its first bytes: an ID3v2 tag or a frame sync.
bool LooksLikeMpeg(const std::string& path, int fd) {
  std::uint8_t head[3] = {};
  ssize_t got = 0;
  if (fd >= 0) {
    got = ::pread(fd, head, sizeof head, 0);
  } else {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) return false;
    got = ::read(file, head, sizeof head);
    ::close(file);
  }
  if (got < 3) return false;
  return std::memcmp(head, "ID3", 3) == 0 || (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0);
}

// libsndfile's answer for a file it has no decoder for, which FFmpeg may read.
struct NotSndfileFormat : AudioError {
  using AudioError::AudioError;
};

class SndfileSource final : public Source {
 public:
  /// Reads path, or with a spooled descriptor (which it then owns) that.
  SndfileSource(const std::string& path, int spooled) {
    SF_INFO sfInfo{};
    const bool fromSpool = spooled >= 0;
    // libmpg123 prints its own warnings while it opens a stream; the tool
    // says what matters in its own words.
    const bool mpeg = LooksLikeMpeg(path, spooled);
    // libsndfile keeps the reason an open failed in one variable for the
    // whole process: inputs opened side by side (--jobs) take turns.
    static std::mutex openMutex;
    std::unique_lock openLock(openMutex);
    if (fromSpool) {
      tags = ReadTagsFromDescriptor(spooled);
      file = mpeg ? QuietStandardError([&] { return sf_open_fd(spooled, SFM_READ, &sfInfo, SF_TRUE); })
                  : sf_open_fd(spooled, SFM_READ, &sfInfo, SF_TRUE);
      if (!file) ::close(spooled);
    } else {
      file = mpeg ? QuietStandardError([&] { return sf_open(path.c_str(), SFM_READ, &sfInfo); })
                  : sf_open(path.c_str(), SFM_READ, &sfInfo);
    }
    if (!file) {
      std::string why = sf_strerror(nullptr);
      std::error_code ec;
      if (!fromSpool && !fs::exists(path, ec)) throw AudioError("cannot read: no such file");
      if (why.find("possibly a pipe") != std::string::npos) {
        // libsndfile's generic answer when a decoder gave up; the decoder's
        // own reason is in its log.
        why = DecoderReason();
      } else {
        while (!why.empty() && why.back() == '.') why.pop_back();
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      }
      // What libsndfile has no decoder for (M4A, WMA, ALAC in CAF, ...)
      // goes to FFmpeg, which is told what was tried.
      throw NotSndfileFormat("libsndfile: " + why);
    }
    openLock.unlock();
    if (sfInfo.channels <= 0 || sfInfo.samplerate <= 0) throw AudioError("cannot read: no audio channels");
    if (!fromSpool) tags = ReadTags(path);
    info.sampleRate = static_cast<std::uint32_t>(sfInfo.samplerate);
    info.channels = static_cast<std::uint32_t>(sfInfo.channels);
    info.sndfileFormat = sfInfo.format;
    info.description = Describe(sfInfo.format);
    info.decoder = "libsndfile";
    info.lossy = !SampleLayoutOfCodec(Codec(sfInfo.format));
    if (sfInfo.frames >= 0 && sfInfo.frames < SF_COUNT_MAX) info.frames = static_cast<std::uint64_t>(sfInfo.frames);
    info.headerFrames = PromisedFrames(file, sfInfo);
    info.channelMap.resize(info.channels);
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, info.channelMap.data(),
                   static_cast<int>(sizeof(int) * info.channelMap.size())) != SF_TRUE) {
      info.channelMap.clear();
    }
    const auto pcm = SampleLayoutOfCodec(Codec(sfInfo.format));
    flac = Container(sfInfo.format) == SF_FORMAT_FLAC;
    // PCM's length is its size; FLAC's is in its stream header. A lossy
    // decoder's may be an estimate.
    info.framesExact = pcm.has_value() || flac;
    // Plain PCM is handed over in the file's own layout; everything else is
    // decoded to 32-bit float, the codecs' own working precision.
    info.layout = pcm.value_or(SampleLayout{true, 32});
    raw = pcm.has_value() && IsRawCapableContainer(Container(sfInfo.format));
    if (raw) {
      swapBytes = sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
      signed8 = Codec(sfInfo.format) == SF_FORMAT_PCM_S8;
    }
  }
  ~SndfileSource() override {
    if (file) sf_close(file);
  }

  std::size_t Read(std::uint8_t* out, std::size_t frameCount) override {
    if (ended) return 0;
    const std::size_t samples = frameCount * info.channels;
    const std::size_t bytesPerSample = info.layout.BytesPerSample();
    sf_count_t got = 0;
    if (raw) {
      // The file's own bytes: only byte order and the sign convention of
      // 8-bit samples (AIFF stores them signed) differ from the engine's.
      const auto want = static_cast<sf_count_t>(samples * bytesPerSample);
      const sf_count_t bytes = sf_read_raw(file, out, want);
      CheckError();
      const std::size_t frames = static_cast<std::size_t>(bytes) / (bytesPerSample * info.channels);
      const std::size_t n = frames * info.channels;
      if (swapBytes) SwapSampleBytes(out, bytesPerSample, n);
      if (signed8) {
        for (std::size_t i = 0; i < n; ++i) out[i] ^= 0x80u;
      }
      return frames;
    }
    if (info.layout.isFloat && info.layout.bits == 64) {
      got = sf_readf_double(file, reinterpret_cast<double*>(out), static_cast<sf_count_t>(frameCount));
    } else if (info.layout.isFloat) {
      got = sf_readf_float(file, reinterpret_cast<float*>(out), static_cast<sf_count_t>(frameCount));
    } else {
      // libsndfile reads integer PCM left-justified in 32 bits (a shift,
      // exact); taking the top bits again gives the stored samples.
      scratch.resize(samples);
      got = sf_readf_int(file, scratch.data(), static_cast<sf_count_t>(frameCount));
      const std::size_t n = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * info.channels;
      ConvertSamples(reinterpret_cast<const std::uint8_t*>(scratch.data()), SampleLayout{false, 32}, out, info.layout, n);
    }
    CheckError();
    anyRead = anyRead || got > 0;
    return static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
  }

 private:
  void CheckError() {
    if (sf_error(file) == SF_ERR_NO_ERROR) return;
    // A FLAC file cut short loses the decoder's sync where it ends: what
    // came before is the file, as with a WAV cut short (the caller warns
    // that it holds fewer frames than its header says).
    if (flac && anyRead) {
      ended = true;
      return;
    }
    throw AudioError(std::string("read error: ") + sf_strerror(file));
  }

  SNDFILE* file = nullptr;
  bool raw = false;
  bool swapBytes = false;
  bool signed8 = false;
  bool flac = false;
  bool anyRead = false;
  bool ended = false;  ///< a FLAC stream that lost sync: nothing more to read
  std::vector<int> scratch;
};

// --- writing -----------------------------------------------------------------

// Standard output, or a device or pipe written in place: a WAV header of our own (with the real length when the
// input knows it, else the 0xFFFFFFFF that stream readers take as "until the
// end") followed by the little-endian samples, or headerless PCM.
class StreamSink final : public Sink {
 public:
  StreamSink(int descriptor, bool ownDescriptor, const OutputFormat& format, std::uint32_t sampleRate,
             std::uint32_t channelCount, std::optional<std::uint64_t> frames)
      : fd(descriptor), ownFd(ownDescriptor), layout(format.layout), channels(channelCount),
        bigEndian(format.rawBigEndian), signed8(format.rawSigned8) {
    if (format.rawStream) return;
    // Standard output redirected to a file can be gone back to: the sizes
    // are filled in at the end, as a file's are.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) headerAt = ::lseek(fd, 0, SEEK_CUR);
    const std::uint32_t bytesPerSample = static_cast<std::uint32_t>(layout.BytesPerSample());
    const std::uint32_t blockAlign = bytesPerSample * channelCount;
    std::uint32_t dataSize = 0xFFFFFFFFu;
    std::uint32_t riffSize = 0xFFFFFFFFu;
    if (frames && *frames * blockAlign <= 0xFFFFFFFFull - 36u) {
      dataSize = static_cast<std::uint32_t>(*frames * blockAlign);
      riffSize = dataSize + 36u;
    }
    std::uint8_t header[44];
    auto put16 = [&](std::size_t at, std::uint32_t v) {
      header[at] = static_cast<std::uint8_t>(v);
      header[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      put16(at, v & 0xFFFFu);
      put16(at + 2, v >> 16);
    };
    std::memcpy(header, "RIFF", 4);
    put32(4, riffSize);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, layout.isFloat ? 3u : 1u);
    put16(22, channelCount);
    put32(24, sampleRate);
    put32(28, sampleRate * blockAlign);
    put16(32, blockAlign);
    put16(34, layout.bits);
    std::memcpy(header + 36, "data", 4);
    put32(40, dataSize);
    WriteFully(fd, header, sizeof header);
  }

  void Write(const std::uint8_t* data, std::size_t frameCount) override {
    const std::size_t count = frameCount * channels * layout.BytesPerSample();
    dataBytes += count;
    if (!bigEndian && !signed8) {
      WriteFully(fd, data, count);
      return;
    }
    bytes.assign(data, data + count);
    if (bigEndian) SwapSampleBytes(bytes.data(), layout.BytesPerSample(), frameCount * channels);
    if (signed8) {
      for (auto& b : bytes) b ^= 0x80u;
    }
    WriteFully(fd, bytes.data(), count);
  }
  ~StreamSink() override { Close(); }
  void Commit() override {
    if (headerAt >= 0 && dataBytes <= 0xFFFFFFFFull - 36u) {
      std::uint8_t size[4];
      auto put32 = [&](std::uint64_t v) {
        for (int i = 0; i < 4; ++i) size[i] = static_cast<std::uint8_t>(v >> (8 * i));
      };
      put32(dataBytes + 36u);
      const bool riff = ::pwrite(fd, size, 4, headerAt + 4) == 4;
      put32(dataBytes);
      if (!riff || ::pwrite(fd, size, 4, headerAt + 40) != 4) throw AudioError("write error: " + ErrnoText());
    }
    if (ownFd && ::close(fd) != 0) {
      ownFd = false;
      throw AudioError("write error: " + ErrnoText());
    }
    ownFd = false;
  }
  void Abort() noexcept override { Close(); }

 private:
  void Close() noexcept {
    if (ownFd) ::close(fd);
    ownFd = false;
  }

  int fd;
  bool ownFd;
  SampleLayout layout;
  std::size_t channels;
  bool bigEndian;
  bool signed8;
  off_t headerAt = -1;  ///< where the header starts, in an output that can seek
  std::uint64_t dataBytes = 0;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

namespace {

// Standard input kept whole by KeepStandardInput, or -1.
int keptStandardInput = -1;

std::unique_ptr<Source> OpenAnySource(const std::string& givenPath, const std::optional<RawFormat>& raw) {
  // Kept standard input opens afresh each time, as a file does.
  const std::string path =
      givenPath == "-" && keptStandardInput >= 0 ? "/proc/self/fd/" + std::to_string(keptStandardInput) : givenPath;
  if (raw) {
    int fd = STDIN_FILENO;
    const bool own = path != "-";
    if (own) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw AudioError("cannot read: " + ErrnoText());
    }
    auto source = std::make_unique<StreamSource>(fd, own);
    source->SetRaw(*raw);
    return source;
  }
  int fd = STDIN_FILENO;
  bool own = false;
  if (path != "-") {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) throw AudioError("cannot read: is a directory");
    if (fs::is_regular_file(status) || !fs::exists(status)) {
      try {
        return std::make_unique<SndfileSource>(path, -1);
      } catch (const NotSndfileFormat& e) {
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) throw AudioError("cannot read: " + ErrnoText());
        return OpenFfmpegSource(file, path, e.what());
      }
    }
    // A FIFO, /dev/stdin, a shell's <(...): read once, as standard input is.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw AudioError("cannot read: " + ErrnoText());
    own = true;
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, own};
  std::uint8_t magic[4] = {};
  const std::size_t got = ReadFully(fd, magic, 4);
  if (got == 4 && std::memcmp(magic, "RIFF", 4) == 0) {
    auto source = std::make_unique<StreamSource>(fd, own);
    closer.own = false;
    source->ParseWavHeader(magic);
    return source;
  }
  const int spooled = SpoolStream(fd, magic, got);
  // libsndfile closes its descriptor when it fails; FFmpeg gets its own.
  const int copy = ::dup(spooled);
  if (copy < 0) {
    ::close(spooled);
    throw AudioError("cannot read back the input stream: " + ErrnoText());
  }
  try {
    auto source = std::make_unique<SndfileSource>(path, spooled);
    ::close(copy);
    return source;
  } catch (const NotSndfileFormat& e) {
    return OpenFfmpegSource(copy, "", e.what());
  } catch (...) {
    ::close(copy);
    throw;
  }
}

}  // namespace

void KeepStandardInput() {
  if (keptStandardInput < 0) keptStandardInput = SpoolStream(STDIN_FILENO, nullptr, 0);
}

std::unique_ptr<Source> OpenSource(const std::string& path, const std::optional<RawFormat>& raw) {
  std::unique_ptr<Source> source = OpenAnySource(path, raw);
  // The same bounds as --raw's, for every header: beyond them a damaged or
  // hostile header would size every buffer after it.
  const StreamInfo& info = source->Info();
  if (info.sampleRate > maxSampleRateHz) {
    throw AudioError("cannot read: its header declares " + std::to_string(info.sampleRate) +
                     " Hz, more than the " + std::to_string(maxSampleRateHz) + " Hz the tool takes");
  }
  if (info.channels > maxChannels) {
    throw AudioError("cannot read: its header declares " + std::to_string(info.channels) + " channels, more than the " +
                     std::to_string(maxChannels) + " the tool takes");
  }
  return source;
}

bool IsSpecialOutput(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return fs::is_character_file(status) || fs::is_fifo(status) || fs::is_socket(status);
}

OutputFormat ChooseOutputFormat(const StreamInfo& input, const std::string& outputPath,
                                const std::optional<SampleLayout>& explicitLayout, const std::optional<RawFormat>& rawOut) {
  OutputFormat out;
  out.layout = explicitLayout.value_or(input.layout);
  if (outputPath == "-") {
    out.toStdout = true;
    if (rawOut) {
      out.rawStream = true;
      out.rawBigEndian = rawOut->bigEndian;
      out.rawSigned8 = out.layout.bits == 8 && !rawOut->signed8IsUnsigned;
      out.description = "raw " + out.layout.Name();
    } else {
      out.description = "WAV " + out.layout.Name();
    }
    return out;
  }
  int extensionCodec = 0;
  int container = ContainerFromExtension(outputPath, extensionCodec);
  const int inputContainer = Container(input.sndfileFormat);
  const std::string extension = fs::path(outputPath).extension().string();
  if (container == 0 && !extension.empty() && !IsSpecialOutput(outputPath)) {
    throw AudioError("cannot write '" + extension + "' files (the output's extension chooses the format: " +
                     WritableExtensions() + ")");
  }
  if (container == 0) container = inputContainer != 0 ? inputContainer : SF_FORMAT_WAV;
  // A WAV that names its speakers (5.1's mask, say) keeps them: the
  // extensible format is the one that can.
  if (container == SF_FORMAT_WAV && (inputContainer == SF_FORMAT_WAVEX || (!input.channelMap.empty() && input.channels > 2))) {
    container = SF_FORMAT_WAVEX;
  }
  out.channelMap = input.channelMap;
  // A lossy source has no sample format of its own worth keeping (it
  // decodes to float), and some lossless containers store no float: there
  // 24 bits keep everything the source has.
  std::string chosen;
  const bool lossySource = input.lossy;
  if (!explicitLayout && !IsLossyContainer(container) && out.layout.isFloat) {
    SF_INFO floatCheck{};
    floatCheck.samplerate = static_cast<int>(input.sampleRate);
    floatCheck.channels = static_cast<int>(input.channels);
    floatCheck.format = container | CodecForLayout(out.layout, container);
    if (lossySource || !sf_format_check(&floatCheck)) {
      out.layout = SampleLayout{false, 24};
      chosen = lossySource ? " (24-bit for a lossy source)" : " (24-bit: the container stores no float)";
    }
  }
  // A RIFF WAV counts its bytes in 32 bits: a longer one is written as
  // RF64, which every reader of long recordings takes, rather than with
  // sizes that wrap around.
  std::string switched;
  if ((container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX) && input.frames &&
      *input.frames * input.channels * out.layout.BytesPerSample() > maxWavDataBytes) {
    container = SF_FORMAT_RF64;
    switched = " (RF64: over 4 GiB)";
  }
  int codec = 0;
  if (IsLossyContainer(container)) {
    codec = extensionCodec;
    if (codec == 0) codec = container == inputContainer ? Codec(input.sndfileFormat) : (container == SF_FORMAT_OGG ? SF_FORMAT_VORBIS : SF_FORMAT_MPEG_LAYER_III);
  } else if (!explicitLayout && container == inputContainer && SampleLayoutOfCodec(Codec(input.sndfileFormat))) {
    codec = Codec(input.sndfileFormat);  // keeps U8 vs S8 as the input had it
  } else {
    codec = CodecForLayout(out.layout, container);
  }
  out.sndfileFormat = container | codec;
  out.inPlace = IsSpecialOutput(outputPath);
  out.description = Describe(out.sndfileFormat) + chosen + switched;
  SF_INFO check{};
  check.samplerate = static_cast<int>(input.sampleRate);
  check.channels = static_cast<int>(input.channels);
  check.format = out.sndfileFormat;
  if (!sf_format_check(&check)) {
    throw AudioError("cannot write " + out.description + " with " + std::to_string(input.channels) +
                     (input.channels == 1 ? " channel at " : " channels at ") + std::to_string(input.sampleRate) + " Hz (choose another --format or extension)");
  }
  return out;
}

std::unique_ptr<Sink> OpenSink(const std::string& path, const OutputFormat& format, std::uint32_t sampleRate,
                               std::uint32_t channels, std::optional<std::uint64_t> frames, bool overwrite) {
  if (format.toStdout) return std::make_unique<StreamSink>(STDOUT_FILENO, false, format, sampleRate, channels, frames);
  if (format.inPlace && Container(format.sndfileFormat) == SF_FORMAT_WAV &&
      SampleLayoutOfCodec(Codec(format.sndfileFormat)) == format.layout) {
    // libsndfile cannot write WAV where it cannot seek back to the header.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw AudioError("cannot write: " + ErrnoText());
    return std::make_unique<StreamSink>(fd, true, format, sampleRate, channels, frames);
  }
  return std::make_unique<SndfileSink>(path, format, sampleRate, channels, overwrite);
}

}  // namespace vorni::cli
