// Reading --raw's FORMAT:RATE:CHANNELS text.
#include "RawFormat.h"

#include <optional>

namespace vorni::cli {

namespace {

// Digits only, at most nine of them (so the value fits and no sign, space,
// or fraction slips through as std::stoul would let it).
std::optional<std::uint64_t> ParseWhole(const std::string& text) {
  // Nine digits reach at most 999999999, so the sum below cannot overflow. Empty text is refused
  // here, which also rejects a field left blank between two colons.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Hz as a whole number, or kHz with up to three decimals and a 'k'.
std::optional<std::uint64_t> ParseRate(const std::string& text) {
  // Without the k a decimal point is refused: 44.1k is read, 44.1 is not.
  if (text.empty() || text.back() != 'k') return ParseWhole(text);
  const std::string number = text.substr(0, text.size() - 1);
  const auto dot = number.find('.');
  // With no dot, find gives npos and substr takes the whole number. Digits are needed before the
  // dot, so .5k fails here.
  const auto whole = ParseWhole(number.substr(0, dot));
  if (!whole) return std::nullopt;
  std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
  if (dot != std::string::npos && (fraction.empty() || fraction.size() > 3)) return std::nullopt;
  // Padding on the right turns the decimals into thousandths of a kHz, that is, Hz: 44.1k gives 44
  // and 100, so 44100; 48k gives 48 and 000, so 48000.
  fraction.resize(3, '0');
  const auto thousandths = ParseWhole(fraction);
  if (!thousandths) return std::nullopt;
  return *whole * 1000 + *thousandths;
}

}  // namespace

// Fills raw as it goes: after a failure the byte order, the 8-bit flag and perhaps the layout may
// already have changed, while rate and channels are set only on success.
bool ParseRawFormat(const std::string& text, RawFormat& raw, std::string& error) {
  const auto first = text.find(':');
  // The check keeps first + 1 from wrapping round to 0 when there is no colon. A third colon stays
  // in the channel text, where ParseWhole refuses it.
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
    // Must be read before the resize cuts the suffix off; ParseLayout gets s16 from s16be.
    raw.bigEndian = format.ends_with("be");
    format.resize(format.size() - 2);
  }
  if (!ParseLayout(format, raw.layout)) {
    error = "unknown sample format '" + text.substr(0, first) + "' (u8, s8, s16le, s24le, s32le, f32le, f64le; be for big-endian)";
    return false;
  }
  const auto rate = ParseRate(text.substr(first + 1, second - first - 1));
  const auto channels = ParseWhole(text.substr(second + 1));
  // The messages here and below spell out the limits as text, so they must change together with
  // maxSampleRateHz and maxChannels.
  if (!rate || *rate == 0 || *rate > maxSampleRateHz) {
    error = "'" + text.substr(first + 1, second - first - 1) +
            "' is not a sample rate: a whole number of Hz from 1 to 1000000, or kHz as 44.1k or 48k";
    return false;
  }
  if (!channels || *channels == 0 || *channels > maxChannels) {
    error = "'" + text.substr(second + 1) + "' is not a channel count from 1 to 64";
    return false;
  }
  raw.sampleRate = static_cast<std::uint32_t>(*rate);
  raw.channels = static_cast<std::uint32_t>(*channels);
  return true;
}

}  // namespace vorni::cli
