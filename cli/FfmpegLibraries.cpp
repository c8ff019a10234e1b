/*
 * Opens FFmpeg's shared libraries at run time and fills one process-wide table of function
 * pointers from them. LoadFfmpeg runs Load once, under a once_flag, and later calls get the same
 * outcome, failure text included, with no second try. Callers go through LoadFfmpeg first, since
 * Ffmpeg hands out the table unchecked and its pointers are null until then.
 */
#include "FfmpegLibraries.h"

#include <dlfcn.h>

#include <cstring>
#include <iterator>
#include <mutex>

namespace vorni::cli {

namespace {

#define VORNI_TEXT(x) #x
// Goes through VORNI_TEXT so that the version macro expands before it is quoted: a major of 59
// gives "libavutil.so.59", not the macro's name.
#define VORNI_SONAME(library, major) "lib" library ".so." VORNI_TEXT(major)

// Dependencies first, so that each library finds what it needs loaded.
const char* const sonames[] = {
    VORNI_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
    VORNI_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
    VORNI_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    VORNI_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
};

FfmpegLibraries loaded;
// Set only once every symbol has resolved, so a partly filled table is never returned by
// LoadFfmpeg.
const FfmpegLibraries* result = nullptr;
std::string failure;

void Load() {
  void* handles[std::size(sonames)] = {};
  for (std::size_t i = 0; i < std::size(sonames); ++i) {
    handles[i] = dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      failure = std::string("FFmpeg's libraries are not installed (") + sonames[i] + ")";
      return;
    }
  }
  // A symbol's address as a function pointer, through memcpy: the one
  // conversion C++ leaves to the platform.
  auto resolve = [&](const char* name, void* function, std::size_t size) {
    for (void* handle : handles) {
      if (void* address = dlsym(handle, name)) {
        std::memcpy(function, &address, size);
        return true;
      }
    }
    failure = std::string("FFmpeg's libraries lack ") + name;
    return false;
  };
// The return leaves Load itself, at the first symbol missing.
#define VORNI_FFMPEG_RESOLVE(name) \
  if (!resolve(#name, &loaded.name, sizeof loaded.name)) return;
  VORNI_FFMPEG_FUNCTIONS(VORNI_FFMPEG_RESOLVE)
#undef VORNI_FFMPEG_RESOLVE
  result = &loaded;
}

}  // namespace

const FfmpegLibraries* LoadFfmpeg(std::string& why) {
  static std::once_flag once;
  std::call_once(once, Load);
  if (!result) why = failure;
  return result;
}

const FfmpegLibraries& Ffmpeg() { return loaded; }

}  // namespace vorni::cli
