// The progress bar on a terminal: fitted to its width, and moving through
// every pass over a file, the measuring ones as well as the writing one.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

// Runs the tool on a terminal of the given width; what it drew there.
std::string OnTerminal(const TempDir& dir, unsigned short columns, const std::string& args) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return {};
  }
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(99);
    const std::string command = "exec '" + exe + "' " + args + " > /dev/null";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "the tool did not finish";
      break;
    }
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;  // the child closed the terminal (EIO on Linux)
    received.append(chunk, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << received;
  return received;
}

// Every line the progress bar draws fits the terminal, so that a redraw
// can erase it (a line that wraps leaves a stale copy behind).
TEST(Progress, BarFitsTheTerminal) {
  TempDir dir;
  WriteFile(dir / "a-rather-long-input-file-name-for-the-progress-bar.wav", wavS16, 2, 44100,
            Encode(Signal(44100 * 20, 2, 3u), wavS16));
  WriteFile(dir / "b.wav", wavS16, 2, 44100, Encode(Signal(44100 * 5, 2, 4u), wavS16));
  for (const unsigned short columns : {std::uint16_t{80}, std::uint16_t{40}, std::uint16_t{24}}) {
    SCOPED_TRACE(columns);
    const std::string text = OnTerminal(dir, columns,
                                        "enhance a-rather-long-input-file-name-for-the-progress-bar.wav b.wav "
                                        "--output-dir out" + std::to_string(columns) + " --jobs 2 --block-size 256");
    // Erase and cursor-up sequences, then what is between carriage
    // returns and newlines: the lines as drawn.
    const std::string plain = std::regex_replace(text, std::regex("\x1b\\[[0-9]*[AK]"), "\n");
    std::size_t drawn = 0, longest = 0;
    std::stringstream lines(std::regex_replace(plain, std::regex("\r"), "\n"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find('%') == std::string::npos && line.find("overall") == std::string::npos) continue;
      ++drawn;
      longest = std::max(longest, line.size());
    }
    EXPECT_GT(drawn, 0u) << "no progress drawn: " << text;
    EXPECT_LT(longest, columns) << text;
  }
}

// The lines the bar drew, from the terminal's bytes: erase and cursor-up
// sequences, then what is between carriage returns and newlines.
std::vector<std::string> DrawnLines(const std::string& text) {
  const std::string plain = std::regex_replace(text, std::regex("\x1b\\[[0-9]*[AK]"), "\n");
  std::stringstream lines(std::regex_replace(plain, std::regex("\r"), "\n"));
  std::vector<std::string> drawn;
  for (std::string line; std::getline(lines, line);) {
    if (line.find('%') != std::string::npos) drawn.push_back(line);
  }
  return drawn;
}

struct PassCase {
  const char* what;
  const char* args;
  bool measures;  // passes before the writing one
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.what; }

class ProgressPasses : public ::testing::TestWithParam<PassCase> {};

// With passes that measure before the one that writes, the bar is drawn
// from the first of them, says which pass it is in, and never goes back.
TEST_P(ProgressPasses, BarCoversEveryPassAndNeverGoesBack) {
  const PassCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(44100 * 10, 2, 6u), wavS16));
  const std::string text = OnTerminal(dir, 100, std::string("enhance in.wav --block-size 256 ") + c.args);
  const std::vector<std::string> drawn = DrawnLines(text);
  ASSERT_FALSE(drawn.empty()) << text;
  // The first draw comes with the first pass's first block.
  EXPECT_EQ(drawn.front().find("(measuring)") != std::string::npos, c.measures) << drawn.front();
  int last = -1;
  for (const std::string& line : drawn) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("([0-9]+)%"))) << line;
    const int percent = std::stoi(m[1]);
    EXPECT_GE(percent, last) << line;
    last = percent;
    if (!c.measures) {
      EXPECT_EQ(line.find("(measuring)"), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressPasses,
    ::testing::Values(PassCase{"loudness", "-o out.wav --loudness -14", true},
                      PassCase{"loudness_no_ceiling", "-o out.wav --loudness -20 --ceiling off", true},
                      PassCase{"normalize", "-o out.wav --normalize", true}, PassCase{"one_pass", "-o out.wav", false},
                      PassCase{"lossy", "-o out.ogg --loudness -16", true}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace
