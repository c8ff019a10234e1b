// What the tool's tests share: running the built tool in a scratch
// directory under a timeout, and writing and reading test signals in the
// engine's layouts independently of the tool.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorni/vorni.h>

namespace vorni::clitest {

namespace fs = std::filesystem;

inline const std::string exe = VORNI_CLI_PATH;

struct Result {
  int status;
  std::string out, err;
};

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorni-cli-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path operator/(const std::string& name) const { return path / name; }
  fs::path path;
};

// Runs a shell command line; stdout and stderr are captured.
inline Result Shell(const TempDir& dir, const std::string& commandLine) {
  const std::string cmd = "cd '" + dir.path.string() + "' && { " + commandLine + " ; } > .stdout 2> .stderr";
  const int raw = std::system(cmd.c_str());
  Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir / ".stdout"), Slurp(dir / ".stderr")};
  fs::remove(dir / ".stdout");
  fs::remove(dir / ".stderr");
  return r;
}

inline Result Vorni(const TempDir& dir, const std::string& args) { return Shell(dir, "'" + exe + "' " + args); }

// The tool under a timeout, so that a run that hangs fails instead.
inline Result TimedVorni(const TempDir& dir, const std::string& args) {
  return Shell(dir, "timeout 120 '" + exe + "' " + args);
}

// Whether process pid has a file in dir open (named or not yet).
inline bool HoldsFileIn(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  const std::string prefix = fs::canonical(dir, ec).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Names of files in dir other than the capture files: a temporary left
// behind would show up here.
inline std::vector<std::string> Listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- the engine's layouts, written out independently of the tool ------------

struct Layout {
  const char* name;
  int sfFormat;         // container | codec
  bool isFloat;
  int bits;
};

inline std::size_t Bytes(const Layout& l) { return static_cast<std::size_t>(l.bits / 8); }

// Deterministic test signal: a sine sweep plus LCG noise, up to near full scale.
inline std::vector<double> Signal(std::size_t frames, int channels, std::uint32_t seed) {
  std::vector<double> x(frames * static_cast<std::size_t>(channels));
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      state = state * 1664525u + 1013904223u;
      const double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
      const double t = static_cast<double>(i) / 44100.0;
      x[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          0.6 * std::sin(2.0 * 3.141592653589793 * (80.0 + 400.0 * c) * t * (1.0 + t)) + 0.3 * noise;
    }
  }
  return x;
}

// The signal in the engine's little-endian layout (and, for the file, as
// libsndfile's left-justified ints or floats).
struct Encoded {
  std::vector<std::uint8_t> engineBytes;
  std::vector<int> ints;
  std::vector<float> floats;
  std::vector<double> doubles;
};

inline Encoded Encode(const std::vector<double>& x, const Layout& l) {
  Encoded e;
  const std::size_t b = Bytes(l);
  e.engineBytes.resize(x.size() * b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::uint8_t* p = e.engineBytes.data() + i * b;
    if (l.isFloat && l.bits == 32) {
      const auto f = static_cast<float>(x[i]);
      std::memcpy(p, &f, 4);
      e.floats.push_back(f);
    } else if (l.isFloat) {
      std::memcpy(p, &x[i], 8);
      e.doubles.push_back(x[i]);
    } else {
      const double full = std::ldexp(1.0, l.bits - 1);
      const auto v = static_cast<std::int64_t>(std::floor(x[i] * (full - 1.0)));
      e.ints.push_back(static_cast<int>(v * (std::int64_t{1} << (32 - l.bits))));
      const std::uint64_t u = l.bits == 8 ? static_cast<std::uint64_t>(v + 128) : static_cast<std::uint64_t>(v);
      for (std::size_t k = 0; k < b; ++k) p[k] = static_cast<std::uint8_t>(u >> (8 * k));
    }
  }
  return e;
}

inline void WriteFile(const fs::path& path, const Layout& l, int channels, int rate, const Encoded& e) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = l.sfFormat;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = static_cast<sf_count_t>(e.engineBytes.size() / Bytes(l) / static_cast<std::size_t>(channels));
  if (!e.floats.empty()) {
    EXPECT_EQ(sf_writef_float(f, e.floats.data(), frames), frames);
  } else if (!e.doubles.empty()) {
    EXPECT_EQ(sf_writef_double(f, e.doubles.data(), frames), frames);
  } else {
    EXPECT_EQ(sf_writef_int(f, e.ints.data(), frames), frames);
  }
  sf_close(f);
}

// Reads a file back into the engine layout.
inline std::vector<std::uint8_t> ReadFile(const fs::path& path, const Layout& l, SF_INFO& info) {
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  const std::size_t samples = static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels);
  const std::size_t b = Bytes(l);
  std::vector<std::uint8_t> bytes(samples * b);
  if (l.isFloat && l.bits == 32) {
    sf_readf_float(f, reinterpret_cast<float*>(bytes.data()), info.frames);
  } else if (l.isFloat) {
    sf_readf_double(f, reinterpret_cast<double*>(bytes.data()), info.frames);
  } else {
    std::vector<int> ints(samples);
    sf_readf_int(f, ints.data(), info.frames);
    for (std::size_t i = 0; i < samples; ++i) {
      const std::int64_t v = ints[i] >> (32 - l.bits);
      const std::uint64_t u = l.bits == 8 ? static_cast<std::uint64_t>(v + 128) : static_cast<std::uint64_t>(v);
      for (std::size_t k = 0; k < b; ++k) bytes[i * b + k] = static_cast<std::uint8_t>(u >> (8 * k));
    }
  }
  sf_close(f);
  return bytes;
}

// What the library itself makes of the samples, in one call, default controls.
inline std::vector<std::uint8_t> Direct(std::vector<std::uint8_t> bytes, const Layout& l, int channels, int rate,
                                 void (*configure)(VORNI_Handle) = nullptr) {
  VORNI_Handle engine = VORNI_Init(nullptr);
  if (configure) configure(engine);
  VORNI_Process(engine, bytes.data(), static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(rate),
                static_cast<std::uint32_t>(channels), l.isFloat ? 1u : 0u, static_cast<std::uint32_t>(l.bits));
  VORNI_Destroy(engine);
  return bytes;
}

inline const Layout wavS16{"wav-s16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, 16};

// Writes three stereo 16-bit files a.wav b.wav c.wav with different signals.
inline void MakeBatch(const TempDir& dir) {
  for (std::uint32_t i = 0; i < 3; ++i) {
    WriteFile(dir / (std::string(1, static_cast<char>('a' + i)) + ".wav"), wavS16, 2, 44100,
              Encode(Signal(20000 + 3000 * i, 2, 100u + i), wavS16));
  }
}

inline const Layout wavF32{"wav-f32", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true, 32};

// Float samples in a file, for signals placed exactly.
inline void WriteFloats(const fs::path& path, int channels, int rate, const std::vector<float>& samples) {
  Encoded e;
  e.floats = samples;
  e.engineBytes.resize(samples.size() * 4);
  WriteFile(path, wavF32, channels, rate, e);
}

inline std::vector<float> ReadFloats(const fs::path& path, SF_INFO& info) {
  const auto bytes = ReadFile(path, wavF32, info);
  std::vector<float> x(bytes.size() / 4);
  if (!x.empty()) std::memcpy(x.data(), bytes.data(), bytes.size());
  return x;
}

// The first frame where channel c is audible, or the frame count.
inline std::size_t FirstSound(const std::vector<float>& x, std::size_t channels, std::size_t c) {
  for (std::size_t i = 0; i < x.size() / channels; ++i) {
    if (std::fabs(x[i * channels + c]) > 1e-6f) return i;
  }
  return x.size() / channels;
}

inline double Energy(const std::vector<float>& x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  return sum;
}

// The input every command-line case starts beside.
inline void WriteSmallInput(const TempDir& dir) {
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(3000, 2, 1u), wavS16));
}

// What ffprobe says of a file's entries (e.g. "stream=channels"), one value
// a line in its compact form; the error where it cannot read the file.
inline std::string ProbeEntries(const TempDir& dir, const std::string& entries, const std::string& name) {
  const Result r = Shell(dir, "timeout 60 ffprobe -v error -show_entries " + entries + " -of compact=p=0:nk=1 '" + name + "'");
  return r.status == 0 ? r.out : "unreadable: " + r.err;
}

// What ffprobe reads of a file's tags, container-level and stream-level
// alike, with lower-case names.
inline std::map<std::string, std::string> ProbeTags(const TempDir& dir, const std::string& name) {
  const Result r = Shell(dir, "timeout 60 ffprobe -v error -show_entries format_tags:stream_tags -of json " + name);
  std::map<std::string, std::string> tags;
  if (r.status != 0) {
    ADD_FAILURE() << r.err;
    return tags;
  }
  const auto j = nlohmann::json::parse(r.out);
  auto add = [&](const nlohmann::json& object) {
    if (!object.contains("tags")) return;
    for (const auto& [key, value] : object["tags"].items()) {
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      tags[lower] = value.get<std::string>();
    }
  };
  if (j.contains("format")) add(j["format"]);
  if (j.contains("streams")) for (const auto& s : j["streams"]) add(s);
  return tags;
}

struct IndependentLoudness {
  double integratedLufs;
  double truePeakDbtp;
};

// A file's integrated loudness and true peak as ffmpeg's ebur128 filter
// reads them (to one decimal): a meter apart from the tool's libebur128.
inline IndependentLoudness FfmpegLoudness(const TempDir& dir, const std::string& file) {
  const Result m = Shell(dir, "timeout 60 ffmpeg -nostdin -nostats -hide_banner -i '" + file +
                                  "' -filter_complex ebur128=peak=true -f null -");
  const auto at = m.err.rfind("Summary:");
  if (m.status != 0 || at == std::string::npos) {
    ADD_FAILURE() << "ffmpeg could not measure " << file << ": " << m.err;
    return {std::nan(""), std::nan("")};
  }
  const std::string summary = m.err.substr(at);
  std::smatch integrated, peak;
  EXPECT_TRUE(std::regex_search(summary, integrated, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << summary;
  EXPECT_TRUE(std::regex_search(summary, peak, std::regex(R"(Peak:\s+(-?[0-9.]+|-inf) dBFS)"))) << summary;
  if (integrated.empty() || peak.empty()) return {std::nan(""), std::nan("")};
  return {std::stod(integrated[1]), peak[1] == "-inf" ? -HUGE_VAL : std::stod(peak[1])};
}

}  // namespace vorni::clitest
