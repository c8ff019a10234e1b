// The equaliser's magnitude response, measured through the public interface
// and drawn as an SVG picture.
#pragma once

#include <string>
#include <vector>

#include "Settings.h"

namespace vorni::cli {

struct ResponsePoint {
  double frequencyHz;
  double gainDb;
};

/// Impulse through an engine whose five controls are 0 (only the equaliser
/// acts), 65536 frames of 32-bit float at 44100 Hz, then an FFT: one point
/// per FFT bin used, log-spaced from 20 Hz to 20 kHz.
std::vector<ResponsePoint> MeasureResponse(const Settings& settings);

/// Writes the picture; throws std::runtime_error naming the file on failure.
void WriteResponseSvg(const std::string& path, const Settings& settings, const std::string& title);

}  // namespace vorni::cli
