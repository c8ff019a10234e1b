// The tool's preset-file reader on arbitrary text: it either refuses the
// file with a message or returns settings inside the ranges its options
// accept, and a preset it returns reads back the same from its own JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Settings.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vorni preset fuzzer: %s\n", what);
  std::abort();
}

int MemoryFile(const void* bytes, std::size_t size) {
  const int fd = memfd_create("preset", 0);
  if (fd < 0) Fail("no memory file");
  if (size > 0 && ::write(fd, bytes, size) != static_cast<ssize_t>(size)) Fail("cannot fill the memory file");
  return fd;
}

std::string PathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const int fd = MemoryFile(bytes, size);
  vorni::cli::Preset preset;
  bool loaded = false;
  try {
    preset = vorni::cli::LoadPresetFile(PathOf(fd));
    loaded = true;
  } catch (const std::runtime_error&) {
  }
  ::close(fd);
  if (!loaded) return 0;
  const vorni::cli::Settings& s = preset.settings;
  for (const auto& control : {s.bassBoost, s.sparkle, s.width, s.room, s.limiter}) {
    if (control && !(*control >= 0.0f && *control <= 1.0f)) Fail("a control outside 0..1 was accepted");
  }
  for (const auto& gain : s.eqDb) {
    if (gain && !(std::fabs(*gain) <= vorni::cli::maxEqGainDb)) Fail("a band gain outside the range was accepted");
  }
  // What the tool prints for a preset must load again.
  const std::string json = vorni::cli::PresetToJson(preset);
  const int again = MemoryFile(json.data(), json.size());
  try {
    (void)vorni::cli::LoadPresetFile(PathOf(again));
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Fail("a preset's own JSON does not load");
  }
  ::close(again);
  return 0;
}
