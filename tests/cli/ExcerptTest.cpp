// Excerpts that would be empty, and what a dry run says of excerpts and of
// outputs a run would refuse.
#include <gtest/gtest.h>

#include <string>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

struct EmptyExcerptCase {
  const char* what;
  const char* args;  // after "enhance", with in.wav (3 s) and in.raw beside
  int status;
  const char* says;
};

void PrintTo(const EmptyExcerptCase& c, std::ostream* os) { *os << c.args; }

class EmptyExcerpts : public ::testing::TestWithParam<EmptyExcerptCase> {};

// An excerpt with no frames in it is refused, with nothing written.
TEST_P(EmptyExcerpts, AreRefused) {
  const EmptyExcerptCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 44100, Encode(Signal(3 * 44100, 2, 3u), wavS16));
  ASSERT_EQ(Shell(dir, "tail -c +45 in.wav > in.raw").status, 0);
  const Result r = TimedVorni(dir, std::string("enhance ") + c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.raw", "in.wav"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyExcerpts,
    ::testing::Values(
        EmptyExcerptCase{"start_past_the_end", "in.wav -o out.wav --start 1:00 --duration 20", 1,
                         "in.wav: --start 60.000 s is past the end of the input (3.000 s long)"},
        EmptyExcerptCase{"start_at_the_end", "in.wav -o out.wav --start 3", 1, "past the end"},
        EmptyExcerptCase{"stream_past_the_end", "--raw s16le:44100:2 - -o out.wav --start 4 < in.raw", 1,
                         "(stdin): --start 4.000 s is past the end of the input: the excerpt would be empty"},
        EmptyExcerptCase{"duration_zero", "in.wav -o out.wav --duration 0", 2, "--duration: 0 is no length"},
        EmptyExcerptCase{"duration_below_a_frame", "in.wav -o out.wav --duration 0.00001", 1,
                         "--duration is shorter than one frame"}),
    [](const auto& param) { return std::string(param.param.what); });

// A dry run onto an output that exists prints the settings all the same,
// with what a run would refuse.
TEST(DryRunRefusals, ShowTheSettingsAndTheRefusal) {
  TempDir dir;
  WriteSmallInput(dir);
  ASSERT_EQ(Shell(dir, "cp in.wav out.wav").status, 0);
  const Result r = TimedVorni(dir, "enhance in.wav -o out.wav --dry-run --preset bass");
  EXPECT_EQ(r.status, 1);
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan["ok"], false);
  EXPECT_EQ(plan["error"], "out.wav: exists (use --overwrite to replace it)");
  EXPECT_EQ(plan["preset"], "bass");
  EXPECT_EQ(plan["controls"]["bass-boost"], 0.85);
  EXPECT_EQ(plan["frames"], 3000);
}

// With --start and --duration, the frames shown are the excerpt's, from
// the frame it starts at.
TEST(DryRunRefusals, ShowTheExcerptsFrames) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavS16, 2, 48000, Encode(Signal(48000, 2, 5u), wavS16));
  const Result r = TimedVorni(dir, "enhance in.wav -o out.wav --dry-run --start 0.25 --duration 0.5");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan["startFrame"], 12000);
  EXPECT_EQ(plan["frames"], 24000);
  const Result tail = TimedVorni(dir, "enhance in.wav -o out.wav --dry-run --start 0.75 --duration 0.5");
  EXPECT_EQ(nlohmann::json::parse(tail.out)["frames"], 12000);
}

}  // namespace
