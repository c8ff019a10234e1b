// The equaliser's magnitude response, measured through the public interface
// and drawn as an SVG picture.
#pragma once

#include <cstdint>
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

/// The level of the test sine of the whole chain's response, in dBFS: a
/// moderate music level, where the compressors and the limiter act as they
/// do on music rather than at full scale or on silence.
inline constexpr double chainSweepDbfs = -20.0;
inline constexpr std::uint32_t responseSampleRateHz = 44100;

/// The whole chain at the settings' controls, steady state: one sine a
/// point, at chainSweepDbfs in both channels through a fresh engine, 44100
/// Hz float; after a second for the compressors to settle, the amplitude at
/// the sine's own frequency (a Hann-windowed single-bin transform, blind to
/// the harmonics the exciter adds) over the next half second, against the
/// sine's. Points a sixth of an octave apart from 20 Hz to 20 kHz.
std::vector<ResponsePoint> MeasureChainResponse(const Settings& settings);

/// Writes the picture; throws std::runtime_error naming the file on failure.
/// subtitle: a smaller line under the title (the controls in force).
void WriteResponseSvg(const std::string& path, const Settings& settings, const std::string& title,
                      const std::string& subtitle);

}  // namespace vorni::cli
