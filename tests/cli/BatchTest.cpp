// Batches: folders taken whole with --recursive, the tree mirrored, the
// container chosen with --format EXT or -t, and a run again skipping what
// it already wrote.
#include <gtest/gtest.h>

#include <string>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

// What ffprobe says a file is: "format codec frames".
std::string Probe(const TempDir& dir, const std::string& name) {
  return ProbeEntries(dir, "format=format_name:stream=codec_name,duration_ts", name);
}

void MakeTree(const TempDir& dir) {
  fs::create_directories(dir / "music/sub/deeper");
  WriteFile(dir / "music/a.wav", wavS16, 2, 48000, Encode(Signal(4800, 2, 1u), wavS16));
  WriteFile(dir / "music/sub/deeper/c.wav", wavS16, 1, 48000, Encode(Signal(2400, 1, 2u), wavS16));
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=48000:d=0.1 -ac 2 "
                       "music/sub/b.flac && echo words > music/notes.txt").status, 0);
}

TEST(Batch, RecursiveMirrorsTheTreeInTheContainerAskedFor) {
  TempDir dir;
  MakeTree(dir);
  for (const char* option : {"-t flac", "--format flac --format s24"}) {
    SCOPED_TRACE(option);
    fs::remove_all(dir / "out");
    const Result r = TimedVorni(dir, std::string("enhance --recursive music --output-dir out -q ") + option);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe(dir, "out/a.flac"), "flac|4800\nflac\n");
    EXPECT_EQ(Probe(dir, "out/sub/b.flac"), "flac|4800\nflac\n");
    EXPECT_EQ(Probe(dir, "out/sub/deeper/c.flac"), "flac|2400\nflac\n");
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out")) if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 3u) << "only the audio files, each once";
  }
  // A lossy container too, at a rate its codec takes.
  const Result opus = TimedVorni(dir, "enhance music/a.wav --output-dir lossy -q -t opus");
  ASSERT_EQ(opus.status, 0) << opus.err;
  EXPECT_EQ(Probe(dir, "lossy/a.opus").substr(0, 5), "opus|");
}

// Run again, a batch skips the outputs it finds, with a note each, and
// leaves them as they were; --overwrite replaces them.
TEST(Batch, SkipsExistingOutputsUnlessOverwriting) {
  TempDir dir;
  MakeTree(dir);
  ASSERT_EQ(TimedVorni(dir, "enhance -r music --output-dir out -q").status, 0);
  ASSERT_EQ(Shell(dir, "printf kept > out/a.wav").status, 0);
  const Result again = TimedVorni(dir, "enhance -r music --output-dir out -q");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("vorni: note: skipping music/a.wav: out/a.wav exists (--overwrite replaces it)\n"),
            std::string::npos) << again.err;
  EXPECT_EQ(Slurp(dir / "out/a.wav"), "kept");
  ASSERT_EQ(TimedVorni(dir, "enhance -r music --output-dir out -q --overwrite").status, 0);
  EXPECT_EQ(Probe(dir, "out/a.wav"), "pcm_s16le|4800\nwav\n");
}

TEST(Batch, RefusesWhatItCannotDo) {
  TempDir dir;
  MakeTree(dir);
  for (const auto& [args, says] : std::vector<std::pair<std::string, std::string>>{
           {"music/a.wav -o x.wav --format flac", "names a container"},
           {"-r music -o x.wav", "--recursive"},
           {"music/a.wav --output-dir out --format xyz", "nor an extension the tool writes"}}) {
    SCOPED_TRACE(args);
    const Result r = TimedVorni(dir, "enhance " + args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

}  // namespace
