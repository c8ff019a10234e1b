// Reading --raw's FORMAT:RATE:CHANNELS text.
#include "RawFormat.h"

#include <stdexcept>

namespace vorni::cli {

bool ParseRawFormat(const std::string& text, RawFormat& raw, std::string& error) {
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) {
    error = "expected FORMAT:RATE:CHANNELS, e.g. s16le:44100:2";
    return false;
  }
  std::string format = text.substr(0, first);
  raw.bigEndian = false;
  raw.signed8IsUnsigned = true;
  if (format == "s8") raw.signed8IsUnsigned = false;
  if (format.size() > 2 && (format.ends_with("le") || format.ends_with("be"))) {
    raw.bigEndian = format.ends_with("be");
    format.resize(format.size() - 2);
  }
  if (!ParseLayout(format, raw.layout)) {
    error = "unknown sample format '" + text.substr(0, first) + "' (u8, s8, s16le, s24le, s32le, f32le, f64le; be for big-endian)";
    return false;
  }
  try {
    const unsigned long rate = std::stoul(text.substr(first + 1, second - first - 1));
    const unsigned long channels = std::stoul(text.substr(second + 1));
    if (rate == 0 || rate > 1000000 || channels == 0 || channels > 64) throw std::out_of_range("range");
    raw.sampleRate = static_cast<std::uint32_t>(rate);
    raw.channels = static_cast<std::uint32_t>(channels);
  } catch (const std::exception&) {
    error = "rate must be 1..1000000 Hz and channels 1..64";
    return false;
  }
  return true;
}

}  // namespace vorni::cli
