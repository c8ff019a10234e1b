// A part of an input, for previews: --start and --duration, cut at frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AudioFile.h"

namespace vorni::cli {

/// Reads a time as [[HH:]MM:]SS[.fraction] ("90", "1:30", "0:01:30.25"),
/// into seconds. Returns false with error set for anything else.
bool ParseTime(const std::string& text, double& seconds, std::string& error);

/// The frame a time falls on at a sample rate: the nearest, so that a time
/// written to the frame (0.5 s at 44100 Hz) is that frame exactly.
std::uint64_t FrameAt(double seconds, std::uint32_t sampleRate);

/// The frames of another source from startFrame on, at most frameLimit of
/// them (none: to the end). The frames before are read and dropped, so any
/// source, a pipe too, can be cut.
class Excerpt : public Source {
 public:
  Excerpt(std::unique_ptr<Source> whole, std::uint64_t startFrame, std::optional<std::uint64_t> frameLimit);
  std::size_t Read(std::uint8_t* out, std::size_t frameCount) override;
  [[nodiscard]] TagSet Tags() const override { return source->Tags(); }

 private:
  std::unique_ptr<Source> source;
  std::uint64_t framesToSkip;
  std::optional<std::uint64_t> framesLeft;
};

}  // namespace vorni::cli
