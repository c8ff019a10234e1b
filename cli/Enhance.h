// The enhance command: files through one engine each, with the safety rules
// (never the input, never a partial file) and a report per file.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AudioFile.h"
#include "Loudness.h"
#include "ProgressBar.h"
#include "Settings.h"

namespace vorni::cli {

struct EnhanceOptions {
  std::vector<std::string> inputs;
  std::string output;     ///< -o (one input)
  std::string outputDir;  ///< --output-dir
  /// --format EXT / -t EXT: the container of each output under outputDir,
  /// as an extension with its dot (".flac"); empty: the input's.
  std::string outputExtension;
  /// --recursive: a directory among the inputs stands for the audio files
  /// under it, whose tree is mirrored under outputDir.
  bool recursive = false;
  Settings settings;
  std::string presetName;  ///< as given to --preset; empty: none
  Settings overrides;      ///< what the command line sets over the preset
  std::uint32_t blockFrames = 4096;
  unsigned jobs = 1;
  bool overwrite = false;  ///< without it, a batch skips outputs that exist, with a note
  bool quiet = false;  ///< no report; without json, nothing is measured for one
  bool json = false;
  std::string jsonFile;  ///< --json FILE: the JSON reports go there
  bool engineExact = false;
  /// DC and sub-audio content taken out before the engine (not with
  /// engineExact, nor where the engine is not used).
  bool dcFilter = true;
  bool dryRun = false;  ///< describe each file's settings as JSON, write nothing
  bool dither = true;  ///< TPDF dither when writing integers of 24 bits or fewer
  /// --dither auto (the default): samples already on the output's grid
  /// (silence, what nothing changed) stay as they are; on: every sample.
  bool ditherExactSamples = false;
  /// The true-peak ceiling in dBTP; empty: none (--ceiling off).
  std::optional<double> ceilingDbtp = -1.0;  ///< the engine's bytes as they come: no alignment, nothing after it
  std::optional<SampleLayout> format;
  /// --rate: the output's sample rate (resampled after the engine, before
  /// the ceiling); empty: the input's.
  std::optional<std::uint32_t> rateHz;
  /// --channels 1|2: mono input made stereo before the engine, stereo
  /// mixed to mono after it; empty: the input's channels.
  std::optional<std::uint32_t> channels;
  /// --quality 0..10 (10 best) and --bitrate kbps (MP3, Opus) for lossy
  /// outputs; with neither, a lossy source's own bitrate is aimed at.
  std::optional<double> quality, bitrateKbps;
  /// --normalize: the gain that brings the enhanced peak to the ceiling
  /// (true peak), or to full scale (sample peak) with the ceiling off.
  bool normalize = false;
  std::optional<RawFormat> raw;
  /// The excerpt to enhance (--start, --duration), in seconds; cut at the
  /// nearest frames at each file's rate.
  double startSeconds = 0.0;
  std::optional<double> durationSeconds;
  /// --loudness: the integrated loudness to scale the output to, in LUFS.
  std::optional<double> loudnessLufs;
  /// A gain already chosen, in dB, applied after the engine and before the
  /// ceiling (compare sets it; --loudness measures for it).
  std::optional<double> gainDb;
  /// --fade-in, --fade-out: linear ramps over the first and last seconds
  /// written, before the ceiling (a fade-out needs the input's length).
  double fadeInSeconds = 0.0, fadeOutSeconds = 0.0;
  /// False: the input's own samples take the engine's place (compare's
  /// original), with the gain and the ceiling after them as ever.
  bool useEngine = true;
  /// Set by the run, not the command line: each file's stages on threads
  /// of their own, for the cores the files run at once leave over.
  bool stageThreads = false;
};

struct FileReport {
  std::string input, output;
  bool ok = false;
  std::string error;
  std::string inputFormat, outputFormat;
  std::string decoder;  ///< what read the input (StreamInfo::decoder)
  std::uint32_t sampleRate = 0, channels = 0;
  /// The channels written, where --channels changed them.
  std::optional<std::uint32_t> outputChannels;
  std::uint64_t frames = 0;
  double seconds = 0.0;  ///< wall-clock time taken
  LoudnessFigures before, after;  ///< measured only for a report (json, or not quiet)
  /// A lossy output: after is what its file decodes to, measured whenever
  /// the ceiling is on.
  bool lossy = false;
  /// Samples of the output beyond full scale (clipped in integer output).
  std::uint64_t clippedSamples = 0;
  /// Frames the input's header promised, when it holds fewer.
  std::optional<std::uint64_t> headerFrames;
  std::uint64_t startFrame = 0;  ///< of the excerpt, in the input
  /// The gain applied before the ceiling, in dB; empty: none asked for.
  std::optional<double> gainDb;
  std::optional<double> loudnessTargetLufs;
  bool ceilingOn = false;  ///< the true-peak ceiling held the output
  /// The corner of the high-pass before the engine, in Hz; empty: none.
  std::optional<double> dcFilterHz;
};

/// Set from the handler of SIGINT, SIGTERM, SIGHUP and SIGQUIT; every worker stops at its next block.
extern std::atomic<int> interruptSignal;
void InstallInterruptHandlers();

/// Enhances every input; returns the process exit code (0 all done, 1 if
/// any file failed, 128 + signal when interrupted).
int RunEnhance(const EnhanceOptions& options);

/// One file's bar across every pass over it: the measuring passes and the
/// writing one fill it in turn, so that it moves all the while and never
/// back (passes planned and not needed are skipped over).
class PassProgress {
 public:
  /// measuring: the most measuring passes there may be; after: the passes
  /// after them (writing, reading a lossy output back); over frames frames
  /// each (unknown for a stream of unknown length).
  PassProgress(ProgressBar& bar, std::size_t slot, std::optional<std::uint64_t> frames, unsigned measuring,
               unsigned after);
  /// Starts the next measuring pass (one more than planned lengthens the bar).
  void BeginMeasuring();
  /// Starts one of the passes after the measuring ones: left of them are
  /// left, this one included.
  void BeginFinal(unsigned left, const char* stage);
  /// The frames of the current pass done so far.
  void Update(std::uint64_t framesInPass);

 private:
  void Begin(std::uint64_t passIndex, const char* stage);
  ProgressBar& bar;
  std::size_t slot;
  std::optional<std::uint64_t> frames;
  unsigned measuringPlanned, afterPlanned, measuringStarted = 0;
  std::uint64_t doneBefore = 0;  // frames of the passes before the current one
};

/// The input's excerpt as the options cut it: OpenSource, then Excerpt.
std::unique_ptr<Source> OpenExcerpt(const std::string& input, const EnhanceOptions& options);

/// The integrated loudness, in LUFS, of what enhancing input gives with the
/// options' gain and ceiling, before encoding: a pass that writes nothing.
/// -inf for silence; NaN when the meter cannot measure the layout.
double MeasureLoudness(const std::string& input, const EnhanceOptions& options, PassProgress* progress = nullptr);

/// The figures of what enhancing input gives with the options' gain and
/// ceiling, as the meter of the given scope reads them: a pass that writes nothing.
LoudnessFigures MeasureOutput(const std::string& input, const EnhanceOptions& options, LoudnessMeter::Scope scope,
                              PassProgress* progress = nullptr);

/// The gain in dB before the ceiling that brings input's enhanced excerpt to
/// targetLufs: a first pass without the ceiling, then passes through it
/// that make up what it takes off. Empty for silence or an unmeasurable
/// layout. A target the ceiling will not let through gets as near as it can.
std::optional<double> GainForLoudness(const std::string& input, const EnhanceOptions& options, double targetLufs,
                                      PassProgress* progress = nullptr);

/// One file, synchronously, without progress or printing (also used by demo).
FileReport EnhanceFile(const std::string& input, const std::string& output, const EnhanceOptions& options,
                       ProgressBar* progress);

/// What enhancing input into output would do, as one line of JSON: the
/// settings in effect (and which the command line set over the preset), the
/// engine's latency, the ceiling, the output's format and path. Opens the
/// input to read its format; writes nothing.
std::string DescribePlan(const std::string& input, const std::string& output, const EnhanceOptions& options);

std::string FormatReport(const FileReport& report);
std::string FormatJsonReport(const FileReport& report);
/// The report's lines on the excerpt and the gain, where there are any.
std::string FormatExcerptAndGain(const FileReport& report);
/// "vorni: warning: N samples clipped in OUTPUT", for a report with clipping.
std::string FormatClipWarning(const FileReport& report);
/// The warnings a finished file earned (clipping, a truncated input), one a line.
std::string FormatWarnings(const FileReport& report);

}  // namespace vorni::cli
