// Inputs libsndfile does not read, decoded through FFmpeg's libraries. Each
// is made at test time by the ffmpeg program from a WAV of a known length
// that no codec's frame size divides; ffprobe, ffmpeg's own decoding and
// the same WAV read by libsndfile are the oracles.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace {

using namespace vorni::clitest;

// 3.0037 s at 44.1 kHz, 144178 frames at 48 kHz: no codec's frame size
// divides either, so an encoder pads its last frame.
std::size_t SourceFrames(int rate) { return rate == 48000 ? 144178 : 132463; }

// src.wav: pink noise (its autocorrelation falls off at once, so a shift
// of one frame shows), stereo, of SourceFrames(rate) frames.
void WriteSource(const TempDir& dir, int rate, const std::string& codec) {
  const std::string r = std::to_string(rate);
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=c=pink:a=0.3:seed=5:r=" + r +
                           " -af atrim=end_sample=" + std::to_string(SourceFrames(rate)) + " -ac 2 -c:a " + codec +
                           " src.wav")
                .status,
            0);
}

// The first audio stream as ffprobe sees it.
nlohmann::json Probe(const TempDir& dir, const std::string& name) {
  const Result r = Shell(dir,
                         "timeout 60 ffprobe -v error -select_streams a:0 -show_entries "
                         "stream=sample_rate,channels,channel_layout,duration_ts,time_base,bits_per_raw_sample "
                         "-of json '" +
                             name + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) {
    ADD_FAILURE() << "ffprobe found no audio stream in " << name << ": " << r.out;
    return nlohmann::json::object();
  }
  return j["streams"][0];
}

// The frames ffmpeg's own decoding of name gives (its first audio stream).
std::size_t FfmpegFrames(const TempDir& dir, const std::string& name, int channels) {
  const Result r =
      Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -i '" + name + "' -map 0:a:0 -f s16le - | wc -c");
  EXPECT_EQ(r.status, 0) << r.err;
  return static_cast<std::size_t>(std::stoull(r.out)) / (2u * static_cast<std::size_t>(channels));
}

// The shift of b against a, in frames, that lines their first channels up
// best (cross-correlation over a window well inside both).
long BestLag(const std::vector<float>& a, const std::vector<float>& b, std::size_t channels) {
  constexpr long maxLag = 2500;
  constexpr std::size_t start = 10000, window = 20000;
  long best = 0;
  double bestSum = -1e300;
  for (long lag = -maxLag; lag <= maxLag; ++lag) {
    double sum = 0.0;
    for (std::size_t i = start; i < start + window; ++i) {
      const auto j = static_cast<std::size_t>(static_cast<long>(i) + lag);
      if ((j + 1) * channels > b.size() || (i + 1) * channels > a.size()) continue;
      sum += static_cast<double>(a[i * channels]) * static_cast<double>(b[j * channels]);
    }
    if (sum > bestSum) {
      bestSum = sum;
      best = lag;
    }
  }
  return best;
}

enum class Length {
  exact,      // the source's frames: the container records them
  container,  // what the container records (an MP4 edit list, in ms): within 1 ms of the source
  decoder,    // what ffmpeg's own decoding gives (priming or padding the container does not record)
};

struct FormatCase {
  const char* what;
  const char* sourceCodec;  // src.wav's samples
  int rate;
  const char* make;  // ffmpeg's arguments after the source's -i, ending with in.*
  const char* input;
  Length length;
  bool aligned;       // the container records the encoder's delay: no shift against the source
  const char* exact;  // lossless: the output's layout, its samples the source's; "" for lossy
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.what; }

class Formats : public ::testing::TestWithParam<FormatCase> {};

// Each input is read at its rate and channels, as long as the source (or
// as its container records), in line with it; a lossless one gives exactly
// what the source gives, bit for bit.
TEST_P(Formats, DecodeLikeTheSource) {
  const FormatCase& c = GetParam();
  TempDir dir;
  WriteSource(dir, c.rate, c.sourceCodec);
  ASSERT_EQ(Shell(dir, std::string("timeout 60 ffmpeg -nostdin -loglevel error -i src.wav ") + c.make).status, 0);
  const std::string input = c.input;

  // The file on its own is not something libsndfile reads: this is the
  // other decoder's work.
  SF_INFO probe{};
  SNDFILE* direct = sf_open((dir / input).c_str(), SFM_READ, &probe);
  if (direct != nullptr) sf_close(direct);
  ASSERT_EQ(direct, nullptr) << "libsndfile reads " << input << " itself";

  const Result plan = TimedVorni(dir, "enhance --dry-run " + input + " -o out.wav");
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  const auto planJson = nlohmann::json::parse(plan.out);
  EXPECT_EQ(planJson["decoder"].get<std::string>().rfind("FFmpeg ", 0), 0u) << plan.out;

  const Result r = TimedVorni(dir, "enhance " + input + " -o out.wav --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["decoder"], planJson["decoder"]);
  ASSERT_EQ(TimedVorni(dir, "enhance -q src.wav -o src-out.wav").status, 0);

  const auto in = Probe(dir, input);
  const auto out = Probe(dir, "out.wav");
  EXPECT_EQ(out["sample_rate"], in["sample_rate"]);
  EXPECT_EQ(out["channels"], in["channels"]);
  const int channels = out["channels"].get<int>();
  const auto written = out["duration_ts"].get<std::uint64_t>();
  EXPECT_EQ(report["frames"].get<std::uint64_t>(), written);
  const std::size_t source = SourceFrames(c.rate);
  switch (c.length) {
    case Length::exact: EXPECT_EQ(written, source); break;
    case Length::container:
      ASSERT_EQ(in["time_base"], "1/" + std::to_string(c.rate));
      EXPECT_EQ(written, in["duration_ts"].get<std::uint64_t>());
      EXPECT_LE(written > source ? written - source : source - written, static_cast<std::size_t>(c.rate / 1000 + 1));
      break;
    case Length::decoder: EXPECT_EQ(written, FfmpegFrames(dir, input, channels)); break;
  }

  SF_INFO outInfo{}, sourceInfo{};
  const std::vector<float> decoded = ReadFloats(dir / "out.wav", outInfo);
  const std::vector<float> reference = ReadFloats(dir / "src-out.wav", sourceInfo);
  if (c.aligned) {
    EXPECT_EQ(BestLag(reference, decoded, static_cast<std::size_t>(channels)), 0) << "shifted against the source";
  }
  if (*c.exact) {
    EXPECT_EQ(report["outputFormat"], std::string("WAV ") + c.exact);
    EXPECT_TRUE(decoded == reference) << "not the source's samples";
  }
}

// iTunes' note of priming, padding and length, on an MP4 without an edit list.
#define ITUNES_NOTE "-metadata iTunSMPB=' 00000000 00000400 00000291 000000000002056F'"

INSTANTIATE_TEST_SUITE_P(
    Codecs, Formats,
    ::testing::Values(
        FormatCase{"m4a_aac", "pcm_s16le", 44100, "-c:a aac in.m4a", "in.m4a", Length::container, true, ""},
        FormatCase{"m4a_aac_itunes_note", "pcm_s16le", 44100,
                   "-c:a aac -use_editlist 0 -movflags use_metadata_tags " ITUNES_NOTE " in.m4a", "in.m4a",
                   Length::exact, true, ""},
        FormatCase{"mp4_aac_beside_video", "pcm_s16le", 44100,
                   "-f lavfi -i testsrc=d=4:s=160x120:r=10 -map 1:v -map 0:a -c:v mpeg4 -c:a aac in.mp4", "in.mp4",
                   Length::container, true, ""},
        FormatCase{"m4a_alac_s16", "pcm_s16le", 44100, "-c:a alac in.m4a", "in.m4a", Length::exact, true, "s16"},
        FormatCase{"m4a_alac_s24", "pcm_s24le", 44100, "-c:a alac in.m4a", "in.m4a", Length::exact, true, "s24"},
        FormatCase{"caf_alac", "pcm_s16le", 44100, "-c:a alac in.caf", "in.caf", Length::exact, true, "s16"},
        FormatCase{"wavpack", "pcm_s16le", 44100, "-c:a wavpack in.wv", "in.wv", Length::exact, true, "s16"},
        FormatCase{"tta", "pcm_s16le", 44100, "-c:a tta in.tta", "in.tta", Length::exact, true, "s16"},
        FormatCase{"flac_in_matroska", "pcm_s16le", 44100, "-c:a flac in.mka", "in.mka", Length::exact, true, "s16"},
        FormatCase{"opus_in_matroska", "pcm_s16le", 48000, "-c:a libopus in.mka", "in.mka", Length::exact, true, ""},
        // The file's length is the video's, a second longer than the audio.
        FormatCase{"opus_beside_a_longer_video", "pcm_s16le", 48000,
                   "-f lavfi -i testsrc=d=4:s=160x120:r=10 -map 1:v -map 0:a -c:v mpeg4 -c:a libopus in.mkv", "in.mkv",
                   Length::exact, true, ""},
        FormatCase{"opus_in_webm", "pcm_s16le", 48000, "-c:a libopus in.webm", "in.webm", Length::exact, true, ""},
        FormatCase{"vorbis_in_matroska", "pcm_s16le", 44100, "-c:a libvorbis in.mka", "in.mka", Length::decoder, true,
                   ""},
        FormatCase{"wma", "pcm_s16le", 44100, "-c:a wmav2 in.wma", "in.wma", Length::decoder, false, ""},
        FormatCase{"ac3", "pcm_s16le", 44100, "-c:a ac3 in.ac3", "in.ac3", Length::decoder, false, ""},
        FormatCase{"aac_adts", "pcm_s16le", 44100, "-c:a aac in.aac", "in.aac", Length::decoder, false, ""},
        FormatCase{"mp2_in_matroska", "pcm_s16le", 44100, "-c:a mp2 in.mka", "in.mka", Length::decoder, false, ""}),
    [](const auto& param) { return std::string(param.param.what); });

struct TagCase {
  const char* what;
  const char* make;  // ffmpeg's output options and file, tagged
  const char* feed;  // what the shell does first ("" for a file)
  const char* run;   // the tool's input, as a file, standard input or a FIFO
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.what; }

class FormatTags : public ::testing::TestWithParam<TagCase> {};

// The tags of MP4, ASF and Matroska reach a FLAC output, from a file and
// from standard input alike.
TEST_P(FormatTags, AreKept) {
  const TagCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(Shell(dir, std::string("timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=44100:d=1 "
                                   "-ac 2 -metadata 'title=Über Tag' -metadata artist=Someone -metadata album=Third ") +
                           c.make)
                .status,
            0);
  const Result r =
      Shell(dir, std::string(c.feed) + "timeout -k 5 60 '" + exe + "' enhance -q " + c.run + " -o out.flac");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto tags = ProbeTags(dir, "out.flac");
  EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "Über Tag");
  EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "Someone");
  EXPECT_EQ(tags.count("album") ? tags.at("album") : "", "Third");
}

INSTANTIATE_TEST_SUITE_P(Containers, FormatTags,
                         ::testing::Values(TagCase{"m4a", "-c:a aac in.m4a", "", "in.m4a"},
                                           TagCase{"m4a_stdin", "-c:a aac in.m4a", "", "- < in.m4a"},
                                           TagCase{"m4a_fifo", "-c:a alac in.m4a",
                                                   "mkfifo p && (timeout 60 sh -c 'cat in.m4a > p' &) && ", "p"},
                                           TagCase{"wma", "-c:a wmav2 in.wma", "", "in.wma"},
                                           TagCase{"matroska", "-c:a libopus in.mka", "", "in.mka"},
                                           TagCase{"matroska_stdin", "-c:a libopus in.mka", "", "- < in.mka"},
                                           TagCase{"wavpack", "-c:a wavpack in.wv", "", "in.wv"}),
                         [](const auto& param) { return std::string(param.param.what); });

// From standard input or a pipe the tool writes what it writes from the file.
TEST(Formats, StandardInputGivesTheFilesBytes) {
  TempDir dir;
  WriteSource(dir, 44100, "pcm_s16le");
  ASSERT_EQ(
      Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -i src.wav -c:a aac -metadata title=T in.m4a").status, 0);
  ASSERT_EQ(TimedVorni(dir, "enhance -q in.m4a -o file.flac").status, 0);
  ASSERT_EQ(Shell(dir, "mkfifo p").status, 0);
  for (const std::string feed :
       {"cat in.m4a | TOOL - -o stdin.flac", "(timeout 60 sh -c 'cat in.m4a > p' &) && TOOL p -o stdin.flac"}) {
    fs::remove(dir / "stdin.flac");
    const std::string command =
        std::regex_replace(feed, std::regex("TOOL"), "timeout -k 5 60 '" + exe + "' enhance -q");
    const Result r = Shell(dir, command);
    ASSERT_EQ(r.status, 0) << feed << ": " << r.err;
    EXPECT_TRUE(Slurp(dir / "file.flac") == Slurp(dir / "stdin.flac")) << feed;
  }
}

// Files of both decoders side by side, and files neither reads: every
// output and every message as a run of one job makes them.
TEST(Formats, JobsChangeNoByte) {
  TempDir dir;
  WriteSource(dir, 44100, "pcm_s16le");
  ASSERT_EQ(Shell(dir,
                  "mkdir in && for f in m4a wma mka wv; do timeout 60 ffmpeg -nostdin -loglevel error -i src.wav "
                  "in/$f.$f || exit 1; done && cp src.wav in/b.wav && timeout 60 ffmpeg -nostdin -loglevel error "
                  "-i src.wav in/c.flac && for f in d e g h; do echo 'not audio' > in/$f.m4a; done")
                .status,
            0);
  const Result one = TimedVorni(dir, "enhance -q in/* --output-dir one -t flac");
  const Result four = TimedVorni(dir, "enhance -q in/* --output-dir four -t flac --jobs 4 --block-size 777");
  EXPECT_EQ(one.status, 1) << "the files that are not audio";
  EXPECT_EQ(four.status, 1);
  EXPECT_EQ(one.err, four.err);
  for (const char* name : {"m4a.flac", "wma.flac", "mka.flac", "wv.flac", "b.flac", "c.flac"}) {
    ASSERT_TRUE(fs::exists(dir / "one" / name)) << name << ": " << one.err;
  }
  std::size_t outputs = 0;
  for (const auto& e : fs::directory_iterator(dir.path / "one")) {
    ++outputs;
    EXPECT_TRUE(Slurp(e.path()) == Slurp(dir / "four" / e.path().filename().string())) << e.path().filename();
  }
  EXPECT_EQ(outputs, 6u);
}

// --recursive takes the files FFmpeg reads too, by their extensions, and
// leaves what is not audio by its name alone.
TEST(Formats, RecursiveTakesThem) {
  TempDir dir;
  ASSERT_EQ(Shell(dir, "mkdir -p tree/sub && for f in m4a wma wv mka ac3; do timeout 60 ffmpeg -nostdin -loglevel error "
                       "-f lavfi -i sine=r=44100:d=0.5 tree/sub/$f.$f || exit 1; done && echo notes > tree/notes.txt")
                .status,
            0);
  const Result r = TimedVorni(dir, "enhance -q -r tree --output-dir out -t flac");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"m4a", "wma", "wv", "mka", "ac3"}) {
    EXPECT_TRUE(fs::exists(dir / "out" / "sub" / (std::string(name) + ".flac"))) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "notes.flac"));
  // Without -t, what cannot be written in its own format comes out as
  // FLAC, with a note; what can keeps its format.
  ASSERT_EQ(Shell(dir, "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i sine=r=44100:d=0.5 tree/w.wav").status,
            0);
  const Result own = TimedVorni(dir, "enhance -q -r tree --output-dir own");
  ASSERT_EQ(own.status, 0) << own.err;
  for (const char* name : {"m4a", "wma", "mka", "ac3"}) {
    EXPECT_TRUE(fs::exists(dir / "own" / "sub" / (std::string(name) + ".flac"))) << name;
    EXPECT_NE(own.err.find(std::string(name) + "." + name + ": '." + name + "' files cannot be written; writing FLAC"),
              std::string::npos)
        << own.err;
  }
  EXPECT_TRUE(fs::exists(dir / "own" / "w.wav"));
  EXPECT_FALSE(fs::exists(dir / "own" / "w.flac"));
}

// A 5.1 AAC keeps its speakers in a WAV, with the note that only the front
// pair is enhanced; the report says what decoded it.
TEST(Formats, MultichannelLayoutIsKept) {
  TempDir dir;
  ASSERT_EQ(Shell(dir,
                  "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=d=1:c=pink:a=0.2:r=48000 "
                  "-af 'pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0' -c:a aac in.m4a")
                .status,
            0);
  const Result r = TimedVorni(dir, "enhance in.m4a -o out.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("only the front pair"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("MP4 aac (FFmpeg), 48000 Hz, 6 channels"), std::string::npos)
      << "the report names the decoder: " << r.out;
  EXPECT_EQ(Probe(dir, "out.wav")["channel_layout"], "5.1");
}

// A loud AAC master comes out under the ceiling, as ffmpeg's meter reads it.
TEST(Formats, CeilingHoldsOnALoudM4a) {
  TempDir dir;
  ASSERT_EQ(Shell(dir,
                  "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=d=3:c=pink:a=0.9:seed=2 "
                  "-af volume=8dB -ac 2 -c:a aac -b:a 256k in.m4a")
                .status,
            0);
  ASSERT_GT(FfmpegLoudness(dir, "in.m4a").truePeakDbtp, -1.0) << "the input should be over the ceiling";
  const Result r = TimedVorni(dir, "enhance -q in.m4a -o out.flac");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(FfmpegLoudness(dir, "out.flac").truePeakDbtp, -1.0);
}

struct BrokenCase {
  const char* what;
  const char* setup;  // makes bad.* (from good.m4a, good.wma, ... where needed)
  const char* input;  // as the tool is given it
  const char* named;  // the input as the message names it
  const char* says;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }

class BrokenFormats : public ::testing::TestWithParam<BrokenCase> {};

// A damaged, cut-short or foreign file is refused in one line that names
// it and says what was tried; nothing is written and nothing is left.
TEST_P(BrokenFormats, AreRefusedCleanly) {
  const BrokenCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(Shell(dir, std::string("timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=d=3:c=pink:a=0.3 "
                                   "-ac 2 -ar 44100 -c:a aac good.m4a && ") +
                           c.setup)
                .status,
            0);
  const auto before = Listing(dir);
  const Result r = TimedVorni(dir, std::string("enhance ") + c.input + " -o out.wav");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind(std::string("vorni: ") + c.named + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  EXPECT_EQ(Listing(dir), before) << "files appeared or vanished";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BrokenFormats,
    ::testing::Values(
        // ffmpeg writes the index last: cut, the file has none.
        BrokenCase{"m4a_cut_before_its_index", "head -c 20000 good.m4a > bad.m4a", "bad.m4a", "bad.m4a",
                   "libsndfile: format not recognised; FFmpeg: invalid data found when processing input (moov atom not "
                   "found)"},
        BrokenCase{"m4a_cut_in_its_audio",
                   "timeout 60 ffmpeg -nostdin -loglevel error -i good.m4a -c copy -movflags +faststart fast.m4a && "
                   "head -c 25000 fast.m4a > bad.m4a && rm fast.m4a",
                   "bad.m4a", "bad.m4a", "cut short"},
        BrokenCase{"m4a_cut_short_on_stdin",
                   "timeout 60 ffmpeg -nostdin -loglevel error -i good.m4a -c copy -movflags +faststart fast.m4a && "
                   "head -c 25000 fast.m4a > bad.m4a && rm fast.m4a",
                   "- < bad.m4a", "(stdin)", "cut short"},
        BrokenCase{"wma_cut",
                   "timeout 60 ffmpeg -nostdin -loglevel error -i good.m4a -c:a wmav2 good.wma && head -c 20000 "
                   "good.wma > bad.wma",
                   "bad.wma", "bad.wma", "cut short"},
        BrokenCase{"wavpack_cut",
                   "timeout 60 ffmpeg -nostdin -loglevel error -i good.m4a -c:a wavpack good.wv && head -c 40000 "
                   "good.wv > bad.wv",
                   "bad.wv", "bad.wv", "cut short"},
        BrokenCase{"matroska_cut",
                   "timeout 60 ffmpeg -nostdin -loglevel error -i good.m4a -c:a libopus good.mka && head -c 20000 "
                   "good.mka > bad.mka",
                   "bad.mka", "bad.mka", "cut short"},
        BrokenCase{"text", "echo 'not audio at all' > bad.m4a", "bad.m4a", "bad.m4a",
                   "`ffprobe` on it shows what it holds"},
        BrokenCase{"garbage", "head -c 65536 /dev/urandom > bad.bin", "bad.bin", "bad.bin",
                   "libsndfile: format not recognised; FFmpeg: "},
        BrokenCase{"garbage_after_a_valid_start",
                   "head -c 2000 good.m4a > bad.m4a && head -c 60000 /dev/urandom >> bad.m4a", "bad.m4a", "bad.m4a",
                   "FFmpeg: "},
        // Lists that name other files: only the one file given is read.
        BrokenCase{"concat_list", "printf 'ffconcat version 1.0\\nfile good.m4a\\n' > bad.txt", "bad.txt", "bad.txt",
                   "FFmpeg: "},
        BrokenCase{
            "playlist",
            "printf '#EXTM3U\\n#EXT-X-TARGETDURATION:3\\n#EXTINF:3.0,\\ngood.m4a\\n#EXT-X-ENDLIST\\n' > bad.m3u8",
            "bad.m3u8", "bad.m3u8", "FFmpeg: "},
        BrokenCase{"video_without_audio",
                   "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=d=1:s=64x48:r=5 -c:v mpeg4 bad.mp4",
                   "bad.mp4", "bad.mp4", "holds no audio stream"}),
    [](const auto& param) { return std::string(param.param.what); });

struct HeaderCase {
  const char* what;
  const char* make;
  unsigned channels;  // written over the stream's channel count; 0: left as made
  const char* says;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }

class ImplausibleFormatHeaders : public ::testing::TestWithParam<HeaderCase> {};

// The bounds on sample rate and channels hold for what FFmpeg reads too.
TEST_P(ImplausibleFormatHeaders, AreRefused) {
  const HeaderCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(Shell(dir, std::string("timeout 60 ffmpeg -nostdin -loglevel error ") + c.make).status, 0);
  if (c.channels != 0) {
    // Matroska's Channels element (ID 0x9F, one byte long, value 1).
    std::string bytes = Slurp(dir / "in.mka");
    const auto at = bytes.find("\x9F\x81\x01");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 2] = static_cast<char>(c.channels);
    std::ofstream(dir / "in.mka", std::ios::binary) << bytes;
    ASSERT_EQ(Probe(dir, "in.mka")["channels"], c.channels);
  }
  const Result r = TimedVorni(dir, "enhance in.mka -o out.wav");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

INSTANTIATE_TEST_SUITE_P(Headers, ImplausibleFormatHeaders,
                         ::testing::Values(HeaderCase{"rate", "-f lavfi -i sine=r=2000000:d=0.01 -c:a pcm_s16le in.mka",
                                                      0, "in.mka: cannot read: its header declares 2000000 Hz"},
                                           HeaderCase{"channels", "-f lavfi -i sine=r=8000:d=0.1 -c:a pcm_s16le in.mka",
                                                      72, "in.mka: cannot read: its header declares 72 channels"}),
                         [](const auto& param) { return std::string(param.param.what); });

}  // namespace
