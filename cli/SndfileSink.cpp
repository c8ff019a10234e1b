// Writing a file output beside its destination and moving it into place,
// and the registry of temporaries an interrupted run removes.
#include "SndfileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "DescriptorIo.h"
#include "QuietThread.h"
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

namespace {

// A hidden name beside target for a file being made: the target's own name
// in it where that fits the file system's limit on names, else a short one.
std::string TemporaryName(const fs::path& dir, const fs::path& target) {
  std::string name = "." + target.filename().string() + ".vorni-XXXXXX";
  if (name.size() > NAME_MAX) name = ".vorni-XXXXXX";
  return (dir / name).string();
}

int MakeNamedTemporary(std::string& pattern) {
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) pattern = name.data();
  return fd;
}

}  // namespace

int SndfileSink::CreateTemporary(const std::string& path) {
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  directory = dir.string();
  // An unnamed file, where the file system makes them: nothing of it is
  // left however the tool ends (SIGKILL too) until it is linked in whole.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666 & ~processUmask);
  if (fd >= 0) {
    unnamedFd = fd;
    return fd;
  }
  tempPath = TemporaryName(dir, target);
  fd = MakeNamedTemporary(tempPath);
  if (fd < 0) {
    tempPath.clear();
    throw AudioError("cannot write in " + dir.string() + ": " + ErrnoText());
  }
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
  // A link named as the output is written through, as other tools do:
  // the file it points at is replaced, the link stays.
  std::error_code ec;
  if (!inPlace && fs::is_symlink(fs::symlink_status(path, ec))) {
    finalPath = fs::weakly_canonical(path, ec).string();
    if (ec) throw AudioError("cannot follow the link: " + ec.message());
  }
  const int fd = inPlace ? OpenInPlace(path) : CreateTemporary(finalPath);
  if (!inPlace) fileFd = fd;
  struct stat replaced {};
  if (!inPlace && overwrite && ::stat(finalPath.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    // The file this one replaces goes when the rename drops its last
    // name, and with it the pages the system keeps of it: freeing them
    // there held up the end of a run by some milliseconds. They are let
    // go now instead, beside the work; its bytes stay as they are, read
    // from the disk again by whoever reads it meanwhile.
    try {
      dropReplaced = StartQuietThread([target = finalPath] {
        const int old = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (old < 0) return;
        ::posix_fadvise(old, 0, 0, POSIX_FADV_DONTNEED);
        ::close(old);
      });
    } catch (const std::system_error&) {
      // No thread to spare: the pages go at the rename, as they would.
    }
  }
  SF_INFO sfInfo{};
  sfInfo.samplerate = static_cast<int>(sampleRate);
  sfInfo.channels = static_cast<int>(channelCount);
  sfInfo.format = format.sndfileFormat;
  // An unnamed file's descriptor is kept open past libsndfile's close: it
  // is the only way to the file until it is linked in.
  file = sf_open_fd(fd, SFM_WRITE, &sfInfo, unnamedFd >= 0 ? SF_FALSE : SF_TRUE);
  if (!file) {
    const std::string why = sf_strerror(nullptr);
    if (unnamedFd < 0) ::close(fd);
    Abort();
    throw AudioError("cannot write " + format.description + ": " + why);
  }
  if (format.bitrateMode) {
    // libsndfile 1.2 takes the mode but answers 0 even when it does.
    int mode = *format.bitrateMode;
    sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
  }
  if (format.compressionLevel) {
    double level = *format.compressionLevel;
    sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
  }
  if (!format.channelMap.empty() && format.channelMap.size() == channelCount) {
    std::vector<int> map = format.channelMap;
    sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(sizeof(int) * map.size()));
  }
  // Integer codecs fed through libsndfile's conversions clip rather than wrap.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  riffLimited = Container(format.sndfileFormat) == SF_FORMAT_WAV || Container(format.sndfileFormat) == SF_FORMAT_WAVEX ||
                Container(format.sndfileFormat) == SF_FORMAT_AIFF;
  // Float samples go through libsndfile's own writer, which keeps the
  // PEAK chunk it adds to float files up to date; written raw, the chunk
  // would claim a silent file.
  raw = !layout.isFloat && SampleLayoutOfCodec(Codec(format.sndfileFormat)) == layout &&
        IsRawCapableContainer(Container(format.sndfileFormat));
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
  StartWriteback();
}

// The disk's writes of what is complete so far are started as it grows,
// so that the fsync before the rename has little left to wait for instead
// of the whole file. Only whole stretches well behind the end are handed
// on, never the page the next write goes into. A failure here is the
// fsync's to report.
void SndfileSink::StartWriteback() {
  static constexpr std::uint64_t stretch = 1u << 20;
  if (fileFd < 0) return;
  const off_t end = ::lseek(fileFd, 0, SEEK_CUR);
  if (end < 0 || static_cast<std::uint64_t>(end) < writebackFrom + 2 * stretch) return;
  const std::uint64_t to = (static_cast<std::uint64_t>(end) / stretch - 1) * stretch;
  ::sync_file_range(fileFd, static_cast<off_t>(writebackFrom), static_cast<off_t>(to - writebackFrom),
                    SYNC_FILE_RANGE_WRITE);
  writebackFrom = to;
}

void SndfileSink::Commit() {
  SNDFILE* closing = file;
  file = nullptr;
  fileFd = -1;
  if (sf_close(closing) != 0) throw AudioError("write error while finishing the file");
  if (inPlace) return;
  // The unnamed file is reached by its descriptor's name in /proc, for
  // TagLib and for linking it in.
  const std::string current = unnamedFd >= 0 ? "/proc/self/fd/" + std::to_string(unnamedFd) : tempPath;
  if (!WriteTags(current, sndfileFormat, tags)) throw AudioError("cannot write the tags");
  // Make the data durable before the name points at it.
  const int fd = unnamedFd >= 0 ? unnamedFd : ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::string why = ErrnoText();
    if (fd >= 0 && fd != unnamedFd) ::close(fd);
    throw AudioError("write error: " + why);
  }
  if (fd != unnamedFd) ::close(fd);
  // A file replaced keeps its permissions and, where the tool may give
  // it, its owner.
  struct stat replaced {};
  if (overwrite && ::stat(finalPath.c_str(), &replaced) == 0) {
    if (::chown(current.c_str(), replaced.st_uid, replaced.st_gid) != 0) {
      // Not ours to give: the file stays the writer's, as a copy would.
    }
    ::chmod(current.c_str(), replaced.st_mode & 07777);
  }
  if (unnamedFd >= 0) {
    if (!overwrite) {
      // linkat refuses an existing name, so a file that appeared meanwhile
      // is never replaced.
      if (::linkat(AT_FDCWD, current.c_str(), AT_FDCWD, finalPath.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) throw AudioError("output exists (use --overwrite to replace it)");
        throw AudioError("cannot move into place: " + ErrnoText());
      }
      CloseUnnamed();
      return;
    }
    // Replacing takes a name of its own for the moment of the rename.
    for (int attempt = 0;; ++attempt) {
      std::string name = TemporaryName(directory, fs::path(finalPath));
      const int probe = MakeNamedTemporary(name);
      if (probe < 0) throw AudioError("cannot write in " + directory + ": " + ErrnoText());
      ::close(probe);
      ::unlink(name.c_str());
      if (::linkat(AT_FDCWD, current.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        tempPath = name;
        RegisterTemporary(tempPath);
        break;
      }
      if (errno != EEXIST || attempt == 8) throw AudioError("cannot move into place: " + ErrnoText());
    }
    CloseUnnamed();
  }
  if (dropReplaced.joinable()) dropReplaced.join();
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

void SndfileSink::CloseUnnamed() noexcept {
  if (unnamedFd >= 0) ::close(unnamedFd);
  unnamedFd = -1;
}

void SndfileSink::Abort() noexcept {
  if (dropReplaced.joinable()) dropReplaced.join();
  if (file) {
    sf_close(file);
    file = nullptr;
  }
  fileFd = -1;
  CloseUnnamed();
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
