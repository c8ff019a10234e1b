// Drawing and erasing the progress lines on the terminal.
#include "ProgressBar.h"

#include <cstdio>

namespace vorni::cli {

namespace {

std::string FormatClock(double seconds) {
  if (!(seconds >= 0.0) || seconds > 359999.0) return "--:--";
  const auto s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

ProgressBar::ProgressBar(bool isEnabled, std::size_t fileCount)
    : enabled(isEnabled), files(fileCount), batchStart(Clock::now()), lastDraw(Clock::time_point{}) {}

std::size_t ProgressBar::Begin(const std::string& name, std::optional<std::uint64_t> totalFrames,
                               std::uint32_t sampleRate) {
  std::lock_guard lock(mutex);
  std::size_t slot = 0;
  while (slot < bars.size() && bars[slot].active) ++slot;
  if (slot == bars.size()) bars.emplace_back();
  bars[slot] = Bar{name, totalFrames, sampleRate, 0, Clock::now(), true};
  return slot;
}

void ProgressBar::Update(std::size_t slot, std::uint64_t framesDone) {
  if (!enabled) return;
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is drawing; skip this one
  bars[slot].done = framesDone;
  const auto now = Clock::now();
  if (now - lastDraw < std::chrono::milliseconds(100)) return;
  lastDraw = now;
  ClearLocked();
  DrawLocked();
}

void ProgressBar::End(std::size_t slot) {
  std::lock_guard lock(mutex);
  bars[slot].active = false;
  ++finished;
  if (!enabled) return;
  ClearLocked();
  DrawLocked();
}

void ProgressBar::Print(std::FILE* stream, const std::string& text) {
  std::lock_guard lock(mutex);
  ClearLocked();
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  DrawLocked();
}

void ProgressBar::Finish() {
  std::lock_guard lock(mutex);
  ClearLocked();
  enabled = false;
}

void ProgressBar::ClearLocked() {
  if (!enabled || linesDrawn == 0) return;
  // Back to the first line of the bars, erasing each on the way up.
  std::string text = "\r\033[K";
  for (std::size_t i = 1; i < linesDrawn; ++i) text += "\033[A\r\033[K";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  linesDrawn = 0;
}

std::string ProgressBar::Line(const Bar& bar, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bar.start).count();
  const double audioSeconds = bar.rate ? static_cast<double>(bar.done) / bar.rate : 0.0;
  const double speed = elapsed > 0.0 ? audioSeconds / elapsed : 0.0;
  std::string name = bar.name;
  if (name.size() > 28) name = "..." + name.substr(name.size() - 25);
  char text[256];
  if (bar.total && *bar.total > 0) {
    const double fraction = static_cast<double>(bar.done) / static_cast<double>(*bar.total);
    const int width = 24;
    const int filled = static_cast<int>(fraction * width);
    std::string meter(static_cast<std::size_t>(filled), '#');
    meter += std::string(static_cast<std::size_t>(width - filled), '-');
    const double remaining = fraction > 0.0 ? elapsed * (1.0 - fraction) / fraction : -1.0;
    std::snprintf(text, sizeof text, "%-28s [%s] %3.0f%%  %s elapsed, %s left, %.1fx", name.c_str(), meter.c_str(),
                  fraction * 100.0, FormatClock(elapsed).c_str(), FormatClock(remaining).c_str(), speed);
  } else {
    std::snprintf(text, sizeof text, "%-28s %s of audio, %s elapsed, %.1fx", name.c_str(), FormatClock(audioSeconds).c_str(),
                  FormatClock(elapsed).c_str(), speed);
  }
  return text;
}

void ProgressBar::DrawLocked() {
  if (!enabled) return;
  const auto now = Clock::now();
  std::string text;
  std::size_t lines = 0;
  for (const auto& bar : bars) {
    if (!bar.active) continue;
    text += (lines ? "\n" : "") + Line(bar, now);
    ++lines;
  }
  if (files > 1) {
    char overall[128];
    std::snprintf(overall, sizeof overall, "overall: %zu of %zu files done, %s elapsed", finished, files,
                  FormatClock(std::chrono::duration<double>(now - batchStart).count()).c_str());
    text += (lines ? "\n" : "") + std::string(overall);
    ++lines;
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  linesDrawn = lines;
}

}  // namespace vorni::cli
