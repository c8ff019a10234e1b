// Writing a file output beside its destination and moving it into place,
// and the registry of temporaries an interrupted run removes.
#include "SndfileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "DescriptorIo.h"
#include "SndfileFormats.h"

namespace vorni::cli {

namespace fs = std::filesystem;

namespace {

// Read once before main, while one thread runs: umask() can only be read by
// setting it, which would race with files other jobs create.
const mode_t processUmask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

std::mutex temporariesMutex;
std::set<std::string> temporaries;

void RegisterTemporary(const std::string& path) {
  std::lock_guard lock(temporariesMutex);
  temporaries.insert(path);
}
void ForgetTemporary(const std::string& path) {
  std::lock_guard lock(temporariesMutex);
  temporaries.erase(path);
}

}  // namespace

int SndfileSink::CreateTemporary(const std::string& path) {
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + target.filename().string() + ".vorni-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw AudioError("cannot write in " + dir.string() + ": " + ErrnoText());
  tempPath = name.data();
  RegisterTemporary(tempPath);
  // mkstemp makes the file private; the output gets what any new file
  // would, as the umask allows.
  ::fchmod(fd, 0666 & ~processUmask);
  return fd;
}

int SndfileSink::OpenInPlace(const std::string& path) {
  // No O_CREAT, no O_TRUNC: the device or pipe stays what it was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw AudioError("cannot write: " + ErrnoText());
  return fd;
}

SndfileSink::SndfileSink(const std::string& path, const OutputFormat& format, std::uint32_t sampleRate,
                         std::uint32_t channelCount, bool overwriteExisting)
    : sndfileFormat(format.sndfileFormat),
      finalPath(path), layout(format.layout), channels(channelCount), overwrite(overwriteExisting),
      inPlace(format.inPlace) {
  const int fd = inPlace ? OpenInPlace(path) : CreateTemporary(path);
  SF_INFO sfInfo{};
  sfInfo.samplerate = static_cast<int>(sampleRate);
  sfInfo.channels = static_cast<int>(channelCount);
  sfInfo.format = format.sndfileFormat;
  file = sf_open_fd(fd, SFM_WRITE, &sfInfo, SF_TRUE);
  if (!file) {
    const std::string why = sf_strerror(nullptr);
    ::close(fd);
    Abort();
    throw AudioError("cannot write " + format.description + ": " + why);
  }
  if (!format.channelMap.empty() && format.channelMap.size() == channelCount) {
    std::vector<int> map = format.channelMap;
    sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(sizeof(int) * map.size()));
  }
  // Integer codecs fed through libsndfile's conversions clip rather than wrap.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  riffLimited = Container(format.sndfileFormat) == SF_FORMAT_WAV || Container(format.sndfileFormat) == SF_FORMAT_WAVEX ||
                Container(format.sndfileFormat) == SF_FORMAT_AIFF;
  raw = SampleLayoutOfCodec(Codec(format.sndfileFormat)) == layout && IsRawCapableContainer(Container(format.sndfileFormat));
  if (raw) {
    swapBytes = sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    signed8 = Codec(format.sndfileFormat) == SF_FORMAT_PCM_S8;
  }
}

SndfileSink::~SndfileSink() { Abort(); }

void SndfileSink::Write(const std::uint8_t* data, std::size_t frameCount) {
  const std::size_t samples = frameCount * channels;
  const std::size_t bytesPerSample = layout.BytesPerSample();
  dataBytes += samples * bytesPerSample;
  if (riffLimited && dataBytes > maxWavDataBytes) {
    // A stream of unknown length that outgrows WAV: refused before its
    // sizes would wrap, rather than finished as a file every reader cuts short.
    throw AudioError("more than 4 GiB of samples, more than the container's 32-bit sizes hold: write .rf64 or .w64 instead");
  }
  sf_count_t written = 0;
  sf_count_t expected = static_cast<sf_count_t>(frameCount);
  if (raw) {
    bytes.assign(data, data + samples * bytesPerSample);
    if (swapBytes) SwapSampleBytes(bytes.data(), bytesPerSample, samples);
    if (signed8) {
      for (auto& b : bytes) b ^= 0x80u;
    }
    expected = static_cast<sf_count_t>(bytes.size());
    written = sf_write_raw(file, bytes.data(), expected);
  } else if (layout.isFloat && layout.bits == 64) {
    written = sf_writef_double(file, reinterpret_cast<const double*>(data), expected);
  } else if (layout.isFloat) {
    written = sf_writef_float(file, reinterpret_cast<const float*>(data), expected);
  } else {
    ints.resize(samples);
    ConvertSamples(data, layout, reinterpret_cast<std::uint8_t*>(ints.data()), SampleLayout{false, 32}, samples);
    written = sf_writef_int(file, ints.data(), expected);
  }
  if (written != expected || sf_error(file) != SF_ERR_NO_ERROR) {
    const std::string why = sf_error(file) != SF_ERR_NO_ERROR ? sf_strerror(file) : ErrnoText();
    throw AudioError("write error: " + why);
  }
}

void SndfileSink::Commit() {
  SNDFILE* closing = file;
  file = nullptr;
  if (sf_close(closing) != 0) throw AudioError("write error while finishing the file");
  if (inPlace) return;
  if (!WriteTags(tempPath, sndfileFormat, tags)) throw AudioError("cannot write the tags");
  // Make the data durable before the name points at it.
  const int fd = ::open(tempPath.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::string why = ErrnoText();
    if (fd >= 0) ::close(fd);
    throw AudioError("write error: " + why);
  }
  ::close(fd);
  if (overwrite) {
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) throw AudioError("cannot rename into place: " + ErrnoText());
  } else {
    // link() refuses an existing name, so a file that appeared meanwhile
    // is never replaced.
    if (::link(tempPath.c_str(), finalPath.c_str()) != 0) {
      if (errno == EEXIST) throw AudioError("output exists (use --overwrite to replace it)");
      throw AudioError("cannot move into place: " + ErrnoText());
    }
    ::unlink(tempPath.c_str());
  }
  ForgetTemporary(tempPath);
  tempPath.clear();
}

void SndfileSink::Abort() noexcept {
  if (file) {
    sf_close(file);
    file = nullptr;
  }
  if (!tempPath.empty()) {
    ::unlink(tempPath.c_str());
    ForgetTemporary(tempPath);
    tempPath.clear();
  }
}

void RemoveOpenTemporaries() noexcept {
  std::lock_guard lock(temporariesMutex);
  for (const auto& path : temporaries) ::unlink(path.c_str());
  temporaries.clear();
}

}  // namespace vorni::cli
