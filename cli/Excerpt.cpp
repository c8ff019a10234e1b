// Excerpts of an input: reading times and cutting a source at frames.
#include "Excerpt.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vorni::cli {

bool ParseTime(const std::string& text, double& seconds, std::string& error) {
  error = "'" + text + "' is not a time ([[HH:]MM:]SS[.fraction], e.g. 90 or 1:30.5)";
  double total = 0.0;
  std::size_t fields = 0, begin = 0;
  for (;;) {
    const std::size_t colon = text.find(':', begin);
    const std::string field = text.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
    const bool last = colon == std::string::npos;
    // Digits only (a fraction in the last field): no sign, no exponent,
    // nothing strtod would take that a person would not write as a time.
    if (field.empty() || field.find_first_not_of(last ? "0123456789." : "0123456789") != std::string::npos ||
        std::count(field.begin(), field.end(), '.') > 1 || field == ".") {
      return false;
    }
    const double value = std::strtod(field.c_str(), nullptr);
    if (fields > 0 && value >= 60.0) return false;  // minutes and seconds after a colon stay below 60
    total = total * 60.0 + value;
    ++fields;
    if (last) break;
    if (fields == 3) return false;
    begin = colon + 1;
  }
  if (!std::isfinite(total)) return false;
  seconds = total;
  error.clear();
  return true;
}

std::uint64_t FrameAt(double seconds, std::uint32_t sampleRate) {
  return static_cast<std::uint64_t>(std::llround(seconds * static_cast<double>(sampleRate)));
}

Excerpt::Excerpt(std::unique_ptr<Source> whole, std::uint64_t startFrame, std::optional<std::uint64_t> frameLimit)
    : source(std::move(whole)), framesToSkip(startFrame), framesLeft(frameLimit) {
  info = source->Info();
  if (info.frames) {
    const std::uint64_t after = *info.frames > startFrame ? *info.frames - startFrame : 0;
    info.frames = frameLimit ? std::min(after, *frameLimit) : after;
  } else if (frameLimit && *frameLimit == 0) {
    info.frames = 0;
  }
  // A short file's warning is about the whole file, and an excerpt asks
  // for frames, not for the file's end.
  info.headerFrames.reset();
}

std::size_t Excerpt::Read(std::uint8_t* out, std::size_t frameCount) {
  while (framesToSkip > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(framesToSkip, frameCount));
    const std::size_t got = source->Read(out, chunk);
    if (got == 0) return 0;  // the excerpt starts after the end
    framesToSkip -= got;
  }
  if (framesLeft) frameCount = static_cast<std::size_t>(std::min<std::uint64_t>(*framesLeft, frameCount));
  if (frameCount == 0) return 0;
  const std::size_t got = source->Read(out, frameCount);
  if (framesLeft) *framesLeft -= got;
  return got;
}

}  // namespace vorni::cli
