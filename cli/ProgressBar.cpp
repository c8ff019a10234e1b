// Drawing and erasing the progress lines on the terminal.
#include "ProgressBar.h"

#include "DescriptorIo.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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

// The name padded or cut to exactly width characters, its end kept (it
// tells files apart better than a shared prefix).
std::string Shorten(const std::string& name, std::size_t width) {
  if (name.size() <= width) return name + std::string(width - name.size(), ' ');
  if (width <= 3) return name.substr(name.size() - width);
  return "..." + name.substr(name.size() - (width - 3));
}

// The terminal's width in columns, asked of the terminal itself; 80 when it
// will not say.
std::size_t TerminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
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
  bars[slot] = Bar{name, {}, totalFrames, sampleRate, 0, Clock::now(), true};
  return slot;
}

void ProgressBar::SetTotal(std::size_t slot, std::optional<std::uint64_t> totalFrames) {
  std::lock_guard lock(mutex);
  bars[slot].total = totalFrames;
}

void ProgressBar::SetStage(std::size_t slot, const std::string& stage) {
  std::lock_guard lock(mutex);
  bars[slot].stage = stage;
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
  {
    std::lock_guard quiet(StandardErrorMutex());
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
  }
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
  {
    std::lock_guard quiet(StandardErrorMutex());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  linesDrawn = 0;
}

std::string ProgressBar::Line(const Bar& bar, Clock::time_point now, std::size_t width) const {
  const double elapsed = std::chrono::duration<double>(now - bar.start).count();
  const double audioSeconds = bar.rate ? static_cast<double>(bar.done) / bar.rate : 0.0;
  const double speed = elapsed > 0.0 ? audioSeconds / elapsed : 0.0;
  char speedText[32];
  std::snprintf(speedText, sizeof speedText, "%.1fx", speed);
  // The fields after the name, fullest first; the first that fits beside a
  // readable name is drawn, the name shortened to what is left.
  std::vector<std::string> tails;
  if (bar.total && *bar.total > 0) {
    const double fraction = std::min(1.0, static_cast<double>(bar.done) / static_cast<double>(*bar.total));
    const double remaining = fraction > 0.0 ? elapsed * (1.0 - fraction) / fraction : -1.0;
    auto meter = [&](int cells) {
      const int filled = static_cast<int>(fraction * cells);
      return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(cells - filled), '-') + "]";
    };
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f%%", fraction * 100.0);
    const std::string left = FormatClock(remaining), took = FormatClock(elapsed);
    tails = {meter(24) + " " + percent + "  " + took + " elapsed, " + left + " left, " + speedText,
             meter(24) + " " + percent + "  " + left + " left, " + speedText,
             meter(12) + " " + percent + "  " + left + " left, " + speedText,
             meter(10) + " " + percent + " " + left + " left",
             meter(10) + " " + percent,
             std::string(percent)};
  } else {
    const std::string audio = FormatClock(audioSeconds), took = FormatClock(elapsed);
    tails = {audio + " of audio, " + took + " elapsed, " + speedText, audio + " of audio, " + speedText, audio};
  }
  // The stage after the name, where shortening keeps it.
  const std::string label = bar.stage.empty() ? bar.name : bar.name + " (" + bar.stage + ")";
  constexpr std::size_t fullName = 28, shortestName = 8;
  for (const auto& tail : tails) {
    if (tail.size() + 1 + shortestName > width) continue;
    const std::size_t room = std::min(fullName, width - tail.size() - 1);
    return Shorten(label, room) + " " + tail;
  }
  return Shorten(label, width);
}

void ProgressBar::DrawLocked() {
  if (!enabled) return;
  const auto now = Clock::now();
  // One column short of the width: a line that fills it would wrap on some
  // terminals, and a wrapped line is one the next redraw cannot erase.
  const std::size_t width = std::max<std::size_t>(TerminalColumns(), 2) - 1;
  std::string text;
  std::size_t lines = 0;
  for (const auto& bar : bars) {
    if (!bar.active) continue;
    text += (lines ? "\n" : "") + Line(bar, now, width);
    ++lines;
  }
  if (files > 1) {
    char overall[128];
    std::snprintf(overall, sizeof overall, "overall: %zu of %zu files done, %s elapsed", finished, files,
                  FormatClock(std::chrono::duration<double>(now - batchStart).count()).c_str());
    text += (lines ? "\n" : "") + std::string(overall).substr(0, width);
    ++lines;
  }
  {
    std::lock_guard quiet(StandardErrorMutex());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  linesDrawn = lines;
}

}  // namespace vorni::cli
