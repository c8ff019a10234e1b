// Progress on a terminal: one bar per file being worked on and, for a batch,
// an overall line. Silent unless enabled (stderr is a terminal, no --quiet).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorni::cli {

class ProgressBar {
 public:
  ProgressBar(bool enabled, std::size_t fileCount);

  /// Starts a bar for one file; returns its slot.
  std::size_t Begin(const std::string& name, std::optional<std::uint64_t> totalFrames, std::uint32_t sampleRate);
  /// A new length for the bar: a file read more times than first planned.
  void SetTotal(std::size_t slot, std::optional<std::uint64_t> totalFrames);
  /// What the file's bar is doing ("measuring", "writing"), shown after its
  /// name; empty: nothing shown.
  void SetStage(std::size_t slot, const std::string& stage);
  /// Called after every block; redraws at most ten times a second.
  void Update(std::size_t slot, std::uint64_t framesDone);
  void End(std::size_t slot);
  /// Prints text (to stdout or stderr) with the bars cleared first and drawn
  /// again after, so that reports never tear a bar.
  void Print(std::FILE* stream, const std::string& text);
  /// Clears the bars for good.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  struct Bar {
    std::string name;
    std::string stage;
    std::optional<std::uint64_t> total;
    std::uint32_t rate = 0;
    std::uint64_t done = 0;
    Clock::time_point start;
    bool active = false;
  };

  void ClearLocked();
  void DrawLocked();
  /// One bar's line, at most width characters.
  std::string Line(const Bar& bar, Clock::time_point now, std::size_t width) const;

  bool enabled;
  std::size_t files;
  std::size_t finished = 0;
  std::mutex mutex;
  std::vector<Bar> bars;
  std::size_t linesDrawn = 0;
  Clock::time_point batchStart;
  Clock::time_point lastDraw;
};

}  // namespace vorni::cli
