// Tags carried from input to output, whatever way the input arrives, as
// ffprobe reads them; and inputs that are no regular file.
#include <gtest/gtest.h>

#include <string>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

// An input tagged by ffmpeg, as the container in's extension says.
void WriteTagged(const TempDir& dir, const std::string& name) {
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 "
                       "-metadata 'title=Über Tag' -metadata artist=Someone " + name).status, 0);
}

void ExpectTagsKept(const TempDir& dir, const std::string& name) {
  const auto tags = ProbeTags(dir, name);
  EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "Über Tag");
  EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "Someone");
}

struct StdinCase {
  const char* what;
  const char* in;      // the tagged input's name
  const char* feed;    // how it reaches the tool's standard input
  const char* out;
};

void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.what; }

class TagsFromStandardInput : public ::testing::TestWithParam<StdinCase> {};

// Standard input carries tags as a file does: a spooled FLAC or Ogg, and a
// WAV streamed as it arrives (its tag chunks come before the samples).
TEST_P(TagsFromStandardInput, AreKept) {
  const StdinCase& c = GetParam();
  TempDir dir;
  WriteTagged(dir, c.in);
  const Result r = Shell(dir, std::string(c.feed) + " | timeout 60 '" + exe + "' enhance - -q -o " + c.out);
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectTagsKept(dir, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, TagsFromStandardInput,
    ::testing::Values(StdinCase{"flac", "in.flac", "cat in.flac", "out.flac"},
                      StdinCase{"ogg", "in.ogg", "cat in.ogg", "out.ogg"},
                      StdinCase{"wav_stream", "in.wav", "cat in.wav", "out.wav"},
                      StdinCase{"wav_stream_to_flac", "in.wav", "cat in.wav", "out.flac"}),
    [](const auto& param) { return std::string(param.param.what); });

struct PipeCase {
  const char* what;
  const char* command;  // in the scratch directory, with in.wav / in.flac there
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.what; }

class PipeInputs : public ::testing::TestWithParam<PipeCase> {};

// An input that is a pipe is read once, by the decoder: the run ends, with
// no temporary left behind (it used to wait for ever on its own pipe).
TEST_P(PipeInputs, EndAndLeaveOnlyTheOutput) {
  const PipeCase& c = GetParam();
  TempDir dir;
  WriteTagged(dir, "in.wav");
  WriteTagged(dir, "in.flac");
  const Result r = Shell(dir, std::string("V='") + exe + "'; " + c.command);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names = Listing(dir);
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("in.", 0) == 0 || n == "p"; }),
              names.end());
  EXPECT_EQ(names, std::vector<std::string>{"out.wav"});
  EXPECT_GT(fs::file_size(dir / "out.wav"), 44000u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PipeInputs,
    ::testing::Values(
        PipeCase{"fifo_wav", "mkfifo p && (cat in.wav > p &) && timeout -k 5 30 \"$V\" enhance -q p -o out.wav"},
        PipeCase{"fifo_flac", "mkfifo p && (cat in.flac > p &) && timeout -k 5 30 \"$V\" enhance -q p -o out.wav"},
        PipeCase{"dev_stdin", "cat in.wav | timeout -k 5 30 \"$V\" enhance -q /dev/stdin -o out.wav"},
        PipeCase{"process_substitution", "timeout -k 5 30 bash -c '\"$0\" enhance -q <(cat in.wav) -o out.wav' \"$V\""}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace
