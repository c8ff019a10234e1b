// JSON of any bytes: file names need not be UTF-8, and a report must still
// print (and parse) whole.
#include <gtest/gtest.h>

#include <string>

#include "CliSupport.h"
#include "JsonText.h"

namespace {

using namespace vorni::clitest;

struct Utf8Case {
  std::string in, out;
};

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

// Valid UTF-8 stays as it is; every byte outside a valid sequence is
// spelled \xNN.
TEST_P(Utf8Text, KeepsValidTextAndSpellsOutOtherBytes) {
  EXPECT_EQ(vorni::cli::Utf8Text(GetParam().in), GetParam().out);
  // Whatever the bytes, the line is JSON that parses back to that text.
  const std::string line = vorni::cli::JsonLine({{"name", GetParam().in}});
  EXPECT_EQ(nlohmann::json::parse(line)["name"], GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8Text,
    ::testing::Values(Utf8Case{"plain.wav", "plain.wav"}, Utf8Case{"\xC3\x9C" "ber.wav", "\xC3\x9C" "ber.wav"},
                      Utf8Case{"\xF0\x9F\x8E\xB5.flac", "\xF0\x9F\x8E\xB5.flac"}, Utf8Case{"a\xFF.wav", "a\\xFF.wav"},
                      Utf8Case{"latin1 caf\xE9.wav", "latin1 caf\\xE9.wav"},
                      Utf8Case{"cut \xE2\x82", "cut \\xE2\\x82"},                  // a sequence cut short
                      Utf8Case{"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
                      Utf8Case{"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
                      Utf8Case{"beyond \xF4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"}));

// A batch with a name that is no UTF-8 writes every output and prints
// every report as JSON, with either number of jobs.
TEST(JsonReports, NameThatIsNoUtf8) {
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    WriteSmallInput(dir);
    ASSERT_EQ(Shell(dir, "cp in.wav \"$(printf 'caf\\351.wav')\"").status, 0);
    const Result r = TimedVorni(dir, std::string("enhance in.wav \"$(printf 'caf\\351.wav')\" \"$(printf 'gone\\377.wav')\" "
                                                 "--output-dir out --json -j ") + jobs);
    EXPECT_EQ(r.status, 1) << r.err;
    std::stringstream lines(r.out);
    std::string line;
    std::vector<nlohmann::json> reports;
    while (std::getline(lines, line)) reports.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(reports.size(), 3u) << r.out;
    EXPECT_EQ(reports[1]["input"], "caf\\xE9.wav");
    EXPECT_EQ(reports[1]["ok"], true);
    EXPECT_EQ(reports[2]["ok"], false);
    EXPECT_NE(reports[2]["error"].get<std::string>().find("gone\\xFF.wav"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "out" / "caf\xE9.wav"));
  }
  TempDir dir;
  WriteSmallInput(dir);
  ASSERT_EQ(Shell(dir, "cp in.wav \"$(printf 'caf\\351.wav')\"").status, 0);
  const Result plan = TimedVorni(dir, "enhance \"$(printf 'caf\\351.wav')\" -o out.wav --dry-run");
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(nlohmann::json::parse(plan.out)["input"], "caf\\xE9.wav");
}

}  // namespace
