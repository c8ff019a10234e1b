// The enhance command: checking where each output may go, running each file
// through its own engine on a pool of jobs, reporting, and cleaning up after
// an interrupt.
#include "Enhance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "DcFilter.h"
#include "DescriptorIo.h"
#include "Excerpt.h"
#include "JsonText.h"
#include "Pipeline.h"
#include "ProgressBar.h"
#include "SndfileFormats.h"
#include "SndfileSink.h"

namespace vorni::cli {

namespace fs = std::filesystem;

// Measures, processes and reports audio files one job at a time, or several at once on worker
// threads. RunEnhance plans the outputs, and each worker hands its file to EnhanceFile, which
// reads blocks and sends them through engine, gain, ceiling and encoder into a Sink that is
// committed only at the end. For a loudness target, GainForLoudness first runs much the same chain
// through MeasureLoudness, with a meter in place of the Sink. The result travels as a FileReport,
// which the Format functions turn into text or JSON. This flag, zero until a signal arrives, is
// polled between blocks to stop the work.
std::atomic<int> interruptSignal{0};

namespace {

// Only stores to two atomics, since a signal handler must not allocate, lock or print. The signal
// number later becomes the exit code, and readsCancelled ends a ReadFully that is waiting on a
// quiet pipe at its next poll.
extern "C" void OnInterrupt(int signalNumber) {
  interruptSignal.store(signalNumber, std::memory_order_relaxed);
  readsCancelled.store(true, std::memory_order_relaxed);
}

// Two existing paths are compared by file identity, so a symbolic or hard link to the input counts
// as the input. If either is absent, only the normalised paths can be compared: "./a.wav" equals
// "a.wav".
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Throws FileError when the output may not be written. The test against the input comes before the
// one for overwrite, so --overwrite cannot let a run replace its own input.
void CheckOutputPath(const std::string& input, const std::string& output, bool overwrite) {
  if (output == "-") return;
  std::error_code ec;
  if (input != "-" && SameFile(input, output)) {
    throw FileError{output, "is the input file; refusing to overwrite an input"};
  }
  // status follows links, so a link to a directory or block device is refused like its target.
  const fs::file_status status = fs::status(output, ec);
  if (fs::is_directory(status)) throw FileError{output, "is a directory"};
  if (fs::is_block_file(status)) throw FileError{output, "is a block device; refusing to write to it"};
  // Devices and pipes are sinks, written in place (-o /dev/null, a FIFO, a
  // player's >(...)): there is nothing there to lose.
  if (IsSpecialOutput(output)) return;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // something that exists and needs --overwrite.
  if (fs::exists(fs::symlink_status(output, ec)) && !overwrite) {
    throw FileError{output, "exists (use --overwrite to replace it)"};
  }
}

// Rounds to one decimal: -14.04 with "LUFS" gives "-14.0 LUFS".
std::string Db(double value, const char* unit) {
  char text[48];
  if (!std::isfinite(value)) {
    // Silence, or too short to measure: a figure would be inf or nan.
    std::snprintf(text, sizeof text, "\u2014 %s", unit);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  }
  return text;
}

// JSON has no inf or nan, so a single figure that is not finite becomes null. When nothing could
// be measured, the whole object is null instead.
nlohmann::json Figures(const LoudnessFigures& f) {
  auto finite = [](double v) -> nlohmann::json {
    if (std::isfinite(v)) return v;
    return nullptr;
  };
  if (!f.measurable) return nullptr;
  return {{"integratedLufs", finite(f.integratedLufs)},
          {"loudnessRangeLu", finite(f.rangeLu)},
          {"samplePeakDbfs", finite(f.samplePeakDbfs)},
          {"truePeakDbtp", finite(f.truePeakDbtp)}};
}

// A range is only a figure beside a loudness that is one: too short to
// measure shows "—" for both.
double RangeShown(const LoudnessFigures& f) { return std::isfinite(f.integratedLufs) ? f.rangeLu : std::nan(""); }

// Only what settings set, under the preset files' keys.
nlohmann::ordered_json SetValues(const Settings& settings) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const char* const keys[] = {"bass-boost", "sparkle", "width", "room", "limiter"};
  // Runs parallel to keys: an entry added or moved in one array must be added or moved in the
  // other, and the loop bound below must match.
  const std::optional<float>* values[] = {&settings.bassBoost, &settings.sparkle, &settings.width, &settings.room,
                                          &settings.limiter};
  for (std::size_t i = 0; i < 5; ++i) {
    // Tests whether the value is present, not whether it is nonzero, so a control explicitly set
    // to 0 is still listed.
    if (*values[i]) j[keys[i]] = ShortestDecimal(**values[i]);
  }
  for (std::size_t i = 0; i < settings.eqDb.size(); ++i) {
    if (settings.eqDb[i]) j["eq-" + std::to_string(bandCentresHz[i]) + "Hz"] = ShortestDecimal(*settings.eqDb[i]);
  }
  return j;
}

// lengthSeconds: empty for a stream whose length was not known.
std::string PastTheEnd(double startSeconds, std::optional<double> lengthSeconds) {
  char text[160], length[48] = "";
  if (lengthSeconds) std::snprintf(length, sizeof length, " (%.3f s long)", *lengthSeconds);
  std::snprintf(text, sizeof text, "--start %.3f s is past the end of the input%s: the excerpt would be empty",
                startSeconds, length);
  return text;
}

// text as the whole of the file at path, which appears complete or not at
// all; an existing file only with overwrite.
void WriteWholeFile(const std::string& path, const std::string& text, bool overwrite) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::string name = (dir / ".vorni-report-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw AudioError("cannot write: " + ErrnoText());
  try {
    WriteFully(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    if (::close(fd) != 0) throw AudioError("write error: " + ErrnoText());
  } catch (...) {
    ::close(fd);
    ::unlink(name.c_str());
    throw;
  }
  const int linked = overwrite ? ::rename(name.c_str(), path.c_str()) : ::link(name.c_str(), path.c_str());
  const int error = errno;
  if (!overwrite || linked != 0) ::unlink(name.c_str());
  errno = error;
  if (linked != 0) throw AudioError(errno == EEXIST ? "exists (use --overwrite to replace it)" : "cannot write: " + ErrnoText());
}

// The files --recursive takes: those whose extension names a format the
// tool reads.
bool IsAudioFileName(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* known : {".wav", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc", ".au", ".snd",
                            ".caf", ".w64", ".rf64",
                            // read through FFmpeg
                            ".m4a", ".m4b", ".aac", ".alac", ".wma", ".wv", ".ape", ".ac3", ".eac3", ".dts", ".mka",
                            ".weba", ".webm", ".tta", ".mpc", ".mp2", ".amr"}) {
    if (ext == known) return true;
  }
  return false;
}

// The compression level that asks libsndfile 1.2's encoders for kbps:
// its MP3 level runs linearly from 320 kbps (0) to 32 (1), snapped to
// MPEG's rates; Opus's from 256 kbps a channel to about 5.
std::optional<double> LevelForBitrate(int format, double kbps, std::uint32_t channels) {
  double level = 0.0;
  if (Codec(format) == SF_FORMAT_MPEG_LAYER_III) {
    level = (320.0 - kbps) / 288.0;
  } else if (Codec(format) == SF_FORMAT_OPUS) {
    level = (256.0 - kbps / channels) / 251.0;
  } else {
    return std::nullopt;
  }
  return std::clamp(level, 0.0, 1.0);
}

// What a lossy output is encoded at: --quality, --bitrate, else near the
// lossy source's own bitrate (its size over its length).
void ChooseCompression(OutputFormat& format, const StreamInfo& info, const std::string& input,
                       const EnhanceOptions& options) {
  if (!IsLossyContainer(Container(format.sndfileFormat))) return;
  if (options.quality) {
    format.compressionLevel = 1.0 - *options.quality / 10.0;
    format.bitrateMode = SF_BITRATE_MODE_VARIABLE;
    return;
  }
  std::optional<double> kbps = options.bitrateKbps;
  std::error_code ec;
  const bool lossySource = info.lossy;
  if (!kbps && lossySource && info.frames && *info.frames > 0 && input != "-" && fs::is_regular_file(input, ec)) {
    const double seconds = static_cast<double>(*info.frames) / info.sampleRate;
    kbps = static_cast<double>(fs::file_size(input, ec)) * 8.0 / seconds / 1000.0;
  }
  if (!kbps) return;
  format.compressionLevel = LevelForBitrate(format.sndfileFormat, *kbps, info.channels);
  if (format.compressionLevel) format.bitrateMode = SF_BITRATE_MODE_CONSTANT;
}

// The chain the options ask for on a stream like info.
ChainPlan PlanFor(const EnhanceOptions& options) {
  ChainPlan plan;
  plan.engine = options.useEngine;
  plan.engineExact = options.engineExact;
  plan.dcFilter = options.dcFilter && !options.engineExact;
  plan.gainDb = options.gainDb.value_or(0.0);
  plan.fadeInSeconds = options.fadeInSeconds;
  plan.fadeOutSeconds = options.fadeOutSeconds;
  plan.channels = options.channels.value_or(0);
  plan.sampleRate = options.engineExact ? 0 : options.rateHz.value_or(0);
  if (!options.engineExact) plan.ceilingDbtp = options.ceilingDbtp;
  return plan;
}

// The sections on threads of their own where cores are left over by the
// files run at once, and the file is long enough for them to pay (a second
// at least). A stream of unknown length keeps one thread: it comes as fast
// as its source sends it, and a reader waiting on a silent pipe would
// keep an error elsewhere in the chain from ending the run.
bool UseThreads(const EnhanceOptions& options, const StreamInfo& info) {
  return options.stageThreads && info.frames && *info.frames >= info.sampleRate;
}

}  // namespace

std::unique_ptr<Source> OpenExcerpt(const std::string& input, const EnhanceOptions& options) {
  std::unique_ptr<Source> source = OpenSource(input, options.raw);
  if (options.startSeconds == 0.0 && !options.durationSeconds) return source;
  const std::uint32_t rate = source->Info().sampleRate;
  std::optional<std::uint64_t> limit;
  if (options.durationSeconds) limit = FrameAt(*options.durationSeconds, rate);
  if (limit && *limit == 0) throw AudioError("--duration is shorter than one frame: the excerpt would be empty");
  const std::uint64_t start = FrameAt(options.startSeconds, rate);
  if (const auto frames = source->Info().frames; frames && start >= *frames) {
    throw AudioError(PastTheEnd(options.startSeconds, static_cast<double>(*frames) / rate));
  }
  return std::make_unique<Excerpt>(std::move(source), FrameAt(options.startSeconds, rate), limit);
}

/// How far under the ceiling a lossy output's input is first held, for the
/// peaks its encoder adds: on the demo and on loud generated masters at
/// their default quality, OGG Vorbis, Opus and MP3 decode 0.4 to 0.95 dB
/// above what went in (Opus on a loud sweep over 2 dB). Where the decoded
/// file still reads over the ceiling, the file is written again with one
/// and a half times the excess and 0.2 dB more headroom.
constexpr double lossyHeadroomDb = 0.5;
constexpr int lossyAttempts = 6;
/// The passes through the ceiling --loudness makes at the most, after its
/// first without it.
constexpr unsigned loudnessPassesThroughCeiling = 4;

PassProgress::PassProgress(ProgressBar& progressBar, std::size_t barSlot, std::optional<std::uint64_t> passFrames,
                           unsigned measuring, unsigned after)
    : bar(progressBar), slot(barSlot), frames(passFrames), measuringPlanned(measuring), afterPlanned(after) {
  if (frames) bar.SetTotal(slot, *frames * (measuringPlanned + afterPlanned));
}

void PassProgress::Begin(std::uint64_t passIndex, const char* stage) {
  // A stream of unknown length counts its audio, pass after pass.
  doneBefore = frames ? *frames * passIndex : doneBefore;
  // A file read once needs no word on which pass it is in.
  if (measuringPlanned + afterPlanned > 1) bar.SetStage(slot, stage);
  bar.Update(slot, doneBefore);
}

void PassProgress::BeginMeasuring() {
  if (++measuringStarted > measuringPlanned) {
    measuringPlanned = measuringStarted;
    if (frames) bar.SetTotal(slot, *frames * (measuringPlanned + afterPlanned));
  }
  Begin(measuringStarted - 1, "measuring");
}

void PassProgress::BeginFinal(unsigned left, const char* stage) {
  Begin(measuringPlanned + afterPlanned - std::min(left, afterPlanned), stage);
}

void PassProgress::Update(std::uint64_t framesInPass) { bar.Update(slot, doneBefore + framesInPass); }

// progress counts frames at inputRate.
LoudnessFigures MeasureDecoded(const std::string& path, PassProgress* progress, std::uint32_t inputRate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw FileError{path, std::string("cannot read back what was written: ") + sf_strerror(nullptr)};
  const auto channels = static_cast<std::uint32_t>(info.channels);
  LoudnessMeter meter(channels, static_cast<std::uint32_t>(info.samplerate));
  std::vector<float> block(4096 * channels);
  if (progress) progress->BeginFinal(1, "checking");
  std::uint64_t done = 0;
  for (;;) {
    const sf_count_t frames = sf_readf_float(file, block.data(), 4096);
    if (frames <= 0) break;
    done += static_cast<std::uint64_t>(frames);
    if (progress) progress->Update(done * inputRate / static_cast<std::uint64_t>(info.samplerate));
    meter.Add(reinterpret_cast<const std::uint8_t*>(block.data()), SampleLayout{true, 32},
              static_cast<std::size_t>(frames));
  }
  sf_close(file);
  return meter.Result();
}

double MeasureLoudness(const std::string& input, const EnhanceOptions& options, PassProgress* progress) {
  const LoudnessFigures figures = MeasureOutput(input, options, LoudnessMeter::Scope::integrated, progress);
  return figures.measurable ? figures.integratedLufs : std::nan("");
}

LoudnessFigures MeasureOutput(const std::string& input, const EnhanceOptions& options, LoudnessMeter::Scope scope,
                              PassProgress* progress) {
  const std::unique_ptr<Source> source = OpenExcerpt(input, options);
  const StreamInfo& info = source->Info();
  // What the writing pass would hand its encoder, at the input's rate.
  ChainPlan plan = PlanFor(options);
  plan.sampleRate = 0;
  Pipeline pipeline(options.settings, info, plan);
  LoudnessMeter meter(pipeline.Written().channels, pipeline.Written().sampleRate, scope);
  pipeline.MeasureTo(meter);
  if (progress) progress->BeginMeasuring();
  pipeline.Run(*source, options.blockFrames, UseThreads(options, info), input, input, [&](std::uint64_t frames) {
    if (progress) progress->Update(frames);
  });
  return meter.Result();
}

std::optional<double> GainForLoudness(const std::string& input, const EnhanceOptions& options, double targetLufs,
                                      PassProgress* progress) {
  EnhanceOptions pass = options;
  pass.gainDb = 0.0;
  pass.ceilingDbtp.reset();
  double measured = MeasureLoudness(input, pass, progress);
  if (!std::isfinite(measured)) return std::nullopt;
  double gainDb = targetLufs - measured;
  if (!options.ceilingDbtp || options.engineExact) return gainDb;  // a gain alone moves loudness by itself exactly
  // Where the ceiling takes peaks down it takes loudness with them, the
  // more the louder the target: measure again through it and make up the
  // difference, until it is within what a meter's one decimal shows.
  pass.ceilingDbtp = options.ceilingDbtp;
  for (unsigned i = 0; i < loudnessPassesThroughCeiling; ++i) {
    pass.gainDb = gainDb;
    measured = MeasureLoudness(input, pass, progress);
    if (!std::isfinite(measured)) break;
    const double errorLu = targetLufs - measured;
    if (std::fabs(errorLu) < 0.02) break;
    gainDb += errorLu;
  }
  return gainDb;
}

std::string DescribePlan(const std::string& input, const std::string& output, const EnhanceOptions& options) {
  nlohmann::ordered_json j;
  j["input"] = input;
  j["output"] = output;
  // What a run would refuse about the output is said beside the settings,
  // which are shown all the same.
  std::string refusal;
  try {
    CheckOutputPath(input, output, options.overwrite);
  } catch (const FileError& e) {
    refusal = e.file + ": " + e.cause;
  }
  try {
    const std::unique_ptr<Source> source = OpenExcerpt(input, options);
    const StreamInfo& info = source->Info();
    // The chain's stages up to the engine and the channels, which is
    // what the plan shows of them.
    ChainPlan plan = PlanFor(options);
    plan.sampleRate = 0;
    plan.fadeOutSeconds = 0.0;
    plan.ceilingDbtp.reset();
    const Pipeline pipeline(options.settings, info, plan);
    const OutputFormat format = ChooseOutputFormat(pipeline.Written(), output, options.format, options.raw);
    const Controls c = EffectiveControls(options.settings);
    j["ok"] = true;
    j["preset"] = options.presetName.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(options.presetName);
    j["overrides"] = SetValues(options.overrides);
    j["controls"] = {{"bass-boost", ShortestDecimal(c.bassBoost)}, {"sparkle", ShortestDecimal(c.sparkle)},
                     {"width", ShortestDecimal(c.width)},           {"room", ShortestDecimal(c.room)},
                     {"limiter", ShortestDecimal(c.limiter)}};
    j["eq"] = nlohmann::ordered_json::array();
    for (float g : c.eqDb) j["eq"].push_back(ShortestDecimal(g));
    j["latencyFrames"] = pipeline.EngineLatencyFrames();
    // The tool takes the engine's delay back out unless the engine's own
    // bytes are asked for.
    j["latencyCompensated"] = !options.engineExact;
    j["dcFilterHz"] = pipeline.FiltersDc() ? nlohmann::ordered_json(dcFilterCornerHz) : nlohmann::ordered_json(nullptr);
    j["ceilingDbtp"] = options.engineExact || !options.ceilingDbtp ? nlohmann::ordered_json(nullptr)
                                                                   : nlohmann::ordered_json(*options.ceilingDbtp);
    j["dither"] = options.dither && !options.engineExact;
    j["ditherMode"] = !options.dither ? "off" : options.ditherExactSamples ? "on" : "auto";
    j["loudnessLufs"] = options.loudnessLufs ? nlohmann::ordered_json(*options.loudnessLufs) : nlohmann::ordered_json(nullptr);
    j["inputFormat"] = info.description;
    j["decoder"] = info.decoder;
    j["outputFormat"] = format.description;
    j["sampleRate"] = info.sampleRate;
    j["channels"] = info.channels;
    if (pipeline.Written().channels != info.channels) j["outputChannels"] = pipeline.Written().channels;
    j["frames"] = info.frames ? nlohmann::ordered_json(*info.frames) : nlohmann::ordered_json(nullptr);
    j["startFrame"] = FrameAt(options.startSeconds, info.sampleRate);
    if (!refusal.empty()) {
      j["ok"] = false;
      j["error"] = refusal;
    }
  } catch (const FileError& e) {
    j["ok"] = false;
    j["error"] = e.file + ": " + e.cause;
  } catch (const std::exception& e) {
    j["ok"] = false;
    j["error"] = (input == "-" ? std::string("(stdin)") : input) + ": " + e.what();
  }
  return JsonLine(j) + "\n";
}

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read blocked on a pipe returns
  // A closed terminal (HUP) and Ctrl-\ (QUIT) end a run as Ctrl-C does:
  // each removes what it had not finished.
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signalNumber, &action, nullptr);
  // A closed pipe downstream is a write error like any other.
  std::signal(SIGPIPE, SIG_IGN);
}

namespace {

// The most measuring passes the options may take: GainForLoudness's first
// and those through the ceiling, the peak's for --normalize.
unsigned MeasuringPasses(const EnhanceOptions& options) {
  unsigned passes = 0;
  if (options.loudnessLufs && !options.gainDb) passes += options.ceilingDbtp ? 1u + loudnessPassesThroughCeiling : 1u;
  if (options.normalize && !options.gainDb) ++passes;
  return passes;
}

// Whether a lossy output is read back after it is written (for its figures,
// or the ceiling on what it decodes to).
bool ChecksDecoded(const EnhanceOptions& options, const StreamInfo& info, const std::string& output) {
  StreamInfo written = info;
  written.sampleRate = options.rateHz.value_or(info.sampleRate);
  try {
    const OutputFormat format = ChooseOutputFormat(written, output, options.format, options.raw);
    const bool lossy = !format.toStdout && !format.inPlace && IsLossyContainer(Container(format.sndfileFormat));
    return lossy && (options.json || !options.quiet || (options.ceilingDbtp && !options.engineExact));
  } catch (const AudioError&) {
    return false;  // the writing pass says what is wrong with the output
  }
}

// The gain before the ceiling: the options' own, or what the measuring
// passes find for --loudness or --normalize.
double ChooseGain(const std::string& input, const EnhanceOptions& options, PassProgress* progress) {
  if (options.gainDb) return *options.gainDb;
  double gainDb = 0.0;
  if (options.loudnessLufs) {
    // The first pass measures what the engine makes; the gain goes in
    // before the ceiling, so that the ceiling has the last word on peaks.
    gainDb = GainForLoudness(input, options, *options.loudnessLufs, progress).value_or(0.0);
  }
  if (options.normalize) {
    // The peak of what the engine makes, brought to the ceiling (true
    // peak) or, with the ceiling off, to full scale (sample peak).
    EnhanceOptions pass = options;
    pass.gainDb = 0.0;
    pass.ceilingDbtp.reset();
    const LoudnessFigures peaks = MeasureOutput(input, pass, LoudnessMeter::Scope::all, progress);
    const double peak = options.ceilingDbtp ? peaks.truePeakDbtp : peaks.samplePeakDbfs;
    if (peaks.measurable && std::isfinite(peak)) gainDb = options.ceilingDbtp.value_or(0.0) - peak;
  }
  return gainDb;
}

// The output's own folder under --output-dir (a tree mirrored with
// --recursive has several).
void MakeOutputFolder(const std::string& output) {
  std::error_code ec;
  const fs::path folder = fs::path(output).parent_path();
  fs::create_directories(folder, ec);
  if (ec && !fs::is_directory(folder)) {
    throw FileError{folder.string(), "cannot create the output directory: " + ec.message()};
  }
}

/// One pass over the input into the output; a lossy output's input held
/// headroomDb further under the ceiling.
FileReport EnhanceFileOnce(const std::string& input, const std::string& output, const EnhanceOptions& options,
                           ProgressBar* progress, double headroomDb) {
  FileReport report;
  report.input = input;
  report.output = output;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<Sink> sink;
  std::optional<std::size_t> slot;
  try {
    CheckOutputPath(input, output, options.overwrite);
    std::unique_ptr<Source> source;
    try {
      source = OpenExcerpt(input, options);
    } catch (const AudioError& e) {
      throw FileError{input, e.what()};
    }
    const StreamInfo& info = source->Info();
    report.startFrame = FrameAt(options.startSeconds, info.sampleRate);
    // The bar covers every pass: those that measure for the gain, the one
    // that writes, and the one that reads a lossy output back.
    std::optional<PassProgress> passes;
    if (progress) {
      slot = progress->Begin(input == "-" ? "(stdin)" : fs::path(input).filename().string(), info.frames, info.sampleRate);
      passes.emplace(*progress, *slot, info.frames, MeasuringPasses(options),
                     ChecksDecoded(options, info, output) ? 2u : 1u);
    }
    PassProgress* const passProgress = passes ? &*passes : nullptr;
    const double gainDb = ChooseGain(input, options, passProgress);
    if (options.loudnessLufs || options.gainDb || options.normalize) report.gainDb = gainDb;
    if (options.loudnessLufs && !options.gainDb) report.loudnessTargetLufs = options.loudnessLufs;
    report.inputFormat = info.description;
    report.decoder = info.decoder;
    report.sampleRate = info.sampleRate;
    report.channels = info.channels;
    report.headerFrames = info.headerFrames;
    report.ceilingOn = options.ceilingDbtp.has_value() && !options.engineExact;
    // Made only once an input has opened, so that a run whose inputs all
    // fail leaves nothing behind.
    if (!options.outputDir.empty()) MakeOutputFolder(output);
    ChainPlan plan = PlanFor(options);
    plan.gainDb = gainDb;
    std::optional<Pipeline> pipeline;
    auto build = [&] {
      try {
        pipeline.emplace(options.settings, info, plan);
      } catch (const AudioError& e) {
        throw FileError{input, e.what()};
      }
    };
    build();
    // What is written: at the rate and with the channels asked for (the
    // ceiling and the meter of the output work there).
    OutputFormat format;
    try {
      format = ChooseOutputFormat(pipeline->Written(), output, options.format, options.raw);
    } catch (const AudioError& e) {
      throw FileError{output == "-" ? "(stdout)" : output, e.what()};
    }
    // A lossy encoder's own ringing raises the peaks of what it decodes to:
    // its input is held that much further down.
    const bool lossy = !format.toStdout && !format.inPlace && IsLossyContainer(Container(format.sndfileFormat));
    if (lossy && plan.ceilingDbtp) {
      *plan.ceilingDbtp -= headroomDb;
      build();
    }
    const StreamInfo& written = pipeline->Written();
    try {
      ChooseCompression(format, written, input, options);
      sink = OpenSink(output, format, written.sampleRate, written.channels, written.frames, options.overwrite);
    } catch (const AudioError& e) {
      throw FileError{output == "-" ? "(stdout)" : output, e.what()};
    }
    report.outputFormat = format.description;
    if (written.sampleRate != info.sampleRate) report.outputFormat += ", " + std::to_string(written.sampleRate) + " Hz";
    if (written.channels != info.channels) {
      report.outputChannels = written.channels;
      report.outputFormat += written.channels == 1 ? ", mono" : ", stereo";
    }
    // The meters cost more than the engine; they run only where their
    // figures are shown (a failed file's report is its error alone).
    std::optional<LoudnessMeter> before, after;
    if (options.json || !options.quiet) {
      before.emplace(info.channels, info.sampleRate);
      after.emplace(written.channels, written.sampleRate);
    }
    if (passes) passes->BeginFinal(lossy && (after || plan.ceilingDbtp) ? 2 : 1, "writing");
    if (pipeline->FiltersDc()) report.dcFilterHz = dcFilterCornerHz;
    pipeline->MeasureInput(before ? &*before : nullptr);
    std::optional<TpdfDither> dither;
    if (options.dither) dither.emplace(!options.ditherExactSamples);
    pipeline->WriteTo(*sink, format.layout, dither, after ? &*after : nullptr,
                      IsLossyContainer(Container(format.sndfileFormat)));
    // Stages on threads only where a write cannot block for ever: a pipe
    // or a terminal is written from the thread that takes signals.
    const bool threads = UseThreads(options, info) && !format.toStdout && !format.inPlace;
    report.frames = pipeline->Run(*source, options.blockFrames, threads, input, output, [&](std::uint64_t frames) {
      if (passes) passes->Update(frames);
    });
    report.clippedSamples = pipeline->ClippedSamples();
    // An input that ended before the frames its header promised (cut short
    // before the run, or while it was read) is finished as far as it goes,
    // with a warning.
    if (info.framesExact && info.frames && report.frames < *info.frames && !report.headerFrames) {
      report.headerFrames = *info.frames;
    }
    if (report.frames == 0 && report.startFrame > 0) {
      // A stream whose length was not known ended before the excerpt began.
      throw FileError{input, PastTheEnd(options.startSeconds, std::nullopt)};
    }
    if (auto* file = dynamic_cast<SndfileSink*>(sink.get()); file) file->SetTags(source->Tags());
    try {
      sink->Commit();
    } catch (const AudioError& e) {
      throw FileError{output, e.what()};
    }
    if (before) report.before = before->Result();
    if (after) report.after = after->Result();
    // What a listener gets from a lossy file is what it decodes to: the
    // figures are the decoded file's.
    report.lossy = lossy;
    if (lossy && (after || plan.ceilingDbtp)) report.after = MeasureDecoded(output, passProgress, info.sampleRate);
    report.ok = true;
  } catch (const FileError& e) {
    if (sink) sink->Abort();
    report.error = (e.file == "-" ? std::string("(stdin)") : e.file) + ": " + e.cause;
  } catch (const std::bad_alloc&) {
    if (sink) sink->Abort();
    report.error = (input == "-" ? std::string("(stdin)") : input) + ": out of memory";
  } catch (const std::exception& e) {
    if (sink) sink->Abort();
    report.error = (input == "-" ? std::string("(stdin)") : input) + ": " + e.what();
  }
  if (slot) progress->End(*slot);
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace

FileReport EnhanceFile(const std::string& input, const std::string& output, const EnhanceOptions& options,
                       ProgressBar* progress) {
  double headroomDb = lossyHeadroomDb;
  FileReport report = EnhanceFileOnce(input, output, options, progress, headroomDb);
  // A lossy file whose decoded peaks pass the ceiling is written again,
  // lower (its input read again: not from stdin).
  EnhanceOptions again = options;
  again.overwrite = true;
  for (int attempt = 1; attempt < lossyAttempts && report.ok && report.lossy && options.ceilingDbtp &&
                        !options.engineExact && input != "-" && report.after.measurable &&
                        report.after.truePeakDbtp > *options.ceilingDbtp;
       ++attempt) {
    headroomDb += 1.5 * (report.after.truePeakDbtp - *options.ceilingDbtp) + 0.2;
    const double seconds = report.seconds;
    report = EnhanceFileOnce(input, output, again, progress, headroomDb);
    report.seconds += seconds;
  }
  return report;
}

std::string FormatReport(const FileReport& r) {
  if (!r.ok) return "vorni: " + r.error + "\n";
  const double duration = r.sampleRate ? static_cast<double>(r.frames) / r.sampleRate : 0.0;
  const double speed = r.seconds > 0.0 ? duration / r.seconds : 0.0;
  char text[1024];
  if (!r.before.measurable || !r.after.measurable) {
    std::snprintf(text, sizeof text,
                  "%s -> %s\n"
                  "  %s, %u Hz, %u channel%s, %.2f s -> %s\n"
                  "  loudness: not measurable\n"
                  "  took %.2f s, %.1fx real time\n",
                  r.input.c_str(), r.output == "-" ? "(stdout)" : r.output.c_str(), r.inputFormat.c_str(),
                  r.sampleRate, r.channels, r.channels == 1 ? "" : "s", duration, r.outputFormat.c_str(), r.seconds,
                  speed);
    return text;
  }
  std::snprintf(text, sizeof text,
                "%s -> %s\n"
                "  %s, %u Hz, %u channel%s, %.2f s -> %s\n"
                "  loudness   %s -> %s   (range %s -> %s)\n"
                "  peak       %s -> %s   (true peak %s -> %s)\n"
                "  clipped    %llu samples\n"
                "  took %.2f s, %.1fx real time\n",
                r.input.c_str(), r.output == "-" ? "(stdout)" : r.output.c_str(), r.inputFormat.c_str(),
                r.sampleRate, r.channels, r.channels == 1 ? "" : "s", duration, r.outputFormat.c_str(),
                Db(r.before.integratedLufs, "LUFS").c_str(), Db(r.after.integratedLufs, "LUFS").c_str(),
                Db(RangeShown(r.before), "LU").c_str(), Db(RangeShown(r.after), "LU").c_str(),
                Db(r.before.samplePeakDbfs, "dBFS").c_str(), Db(r.after.samplePeakDbfs, "dBFS").c_str(),
                Db(r.before.truePeakDbtp, "dBTP").c_str(), Db(r.after.truePeakDbtp, "dBTP").c_str(),
                static_cast<unsigned long long>(r.clippedSamples), r.seconds, speed);
  // Before the timing, with the figures they explain.
  std::string lines = text;
  lines.insert(lines.rfind("  took "), FormatExcerptAndGain(r));
  return lines;
}

std::string FormatExcerptAndGain(const FileReport& r) {
  std::string text;
  char line[160];
  if (r.dcFilterHz) {
    std::snprintf(line, sizeof line, "  high-pass  DC and below %g Hz taken out before the engine\n", *r.dcFilterHz);
    text += line;
  }
  if (r.startFrame > 0) {
    // Frames, as the cut is made, and seconds, as it was asked for.
    std::snprintf(line, sizeof line, "  excerpt    from frame %llu (%.3f s), %llu frames\n",
                  static_cast<unsigned long long>(r.startFrame),
                  r.sampleRate ? static_cast<double>(r.startFrame) / r.sampleRate : 0.0,
                  static_cast<unsigned long long>(r.frames));
    text += line;
  }
  if (r.gainDb) {
    if (r.loudnessTargetLufs) {
      std::snprintf(line, sizeof line, "  gain       %+.2f dB before the ceiling (target %.1f LUFS)\n", *r.gainDb,
                    *r.loudnessTargetLufs);
    } else {
      std::snprintf(line, sizeof line, "  gain       %+.2f dB before the ceiling\n", *r.gainDb);
    }
    text += line;
  }
  return text;
}

std::string FormatClipWarning(const FileReport& r) {
  return "vorni: warning: " + std::to_string(r.clippedSamples) + " samples clipped in " +
         (r.output == "-" ? std::string("(stdout)") : r.output) + "\n";
}

std::string FormatWarnings(const FileReport& r) {
  std::string text;
  if (r.headerFrames) {
    text += "vorni: warning: " + (r.input == "-" ? std::string("(stdin)") : r.input) +
            " is shorter than its header says (" + std::to_string(r.frames) + " of " + std::to_string(*r.headerFrames) +
            " frames)\n";
  }
  if (r.clippedSamples > 0) text += FormatClipWarning(r);
  if (r.loudnessTargetLufs && r.after.measurable && std::isfinite(r.after.integratedLufs) &&
      std::fabs(r.after.integratedLufs - *r.loudnessTargetLufs) > 0.2) {
    char line[200];
    std::snprintf(line, sizeof line, "vorni: warning: %s reaches %.1f LUFS, not %.1f: %s\n",
                  r.output == "-" ? "(stdout)" : r.output.c_str(), r.after.integratedLufs, *r.loudnessTargetLufs,
                  r.ceilingOn ? "the ceiling holds its peaks down" : "its peaks clip at full scale (the ceiling is off)");
    text += line;
  }
  return text;
}

std::string FormatJsonReport(const FileReport& r) {
  nlohmann::ordered_json j;
  j["input"] = r.input;
  j["output"] = r.output;
  j["ok"] = r.ok;
  if (!r.ok) {
    j["error"] = r.error;
    return JsonLine(j) + "\n";
  }
  const double duration = r.sampleRate ? static_cast<double>(r.frames) / r.sampleRate : 0.0;
  j["inputFormat"] = r.inputFormat;
  j["decoder"] = r.decoder;
  j["outputFormat"] = r.outputFormat;
  j["sampleRate"] = r.sampleRate;
  j["channels"] = r.channels;
  if (r.outputChannels) j["outputChannels"] = *r.outputChannels;
  j["frames"] = r.frames;
  j["durationSeconds"] = duration;
  j["before"] = Figures(r.before);
  j["after"] = Figures(r.after);
  j["clippedSamples"] = r.clippedSamples;
  j["startFrame"] = r.startFrame;
  j["gainDb"] = r.gainDb ? nlohmann::ordered_json(*r.gainDb) : nlohmann::ordered_json(nullptr);
  j["dcFilterHz"] = r.dcFilterHz ? nlohmann::ordered_json(*r.dcFilterHz) : nlohmann::ordered_json(nullptr);
  if (r.loudnessTargetLufs) j["loudnessTargetLufs"] = *r.loudnessTargetLufs;
  j["secondsTaken"] = r.seconds;
  j["realtimeFactor"] = r.seconds > 0.0 ? duration / r.seconds : 0.0;
  return JsonLine(j) + "\n";
}

int RunEnhance(const EnhanceOptions& options) {
  struct Job {
    std::string input, output;
    std::string planError;
  };
  std::vector<Job> jobs;
  std::map<std::string, std::string> claimed;  // output -> input
  // Each input with the output name it gets: under --output-dir its own
  // name (its path below a directory given with --recursive), with the
  // extension --format asks for.
  std::vector<std::pair<std::string, fs::path>> named;
  for (const auto& input : options.inputs) {
    std::error_code ec;
    if (options.recursive && fs::is_directory(input, ec)) {
      std::vector<std::pair<std::string, fs::path>> found;
      for (auto it = fs::recursive_directory_iterator(input, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && IsAudioFileName(it->path())) {
          found.emplace_back(it->path().string(), fs::relative(it->path(), input, ec));
        }
      }
      std::sort(found.begin(), found.end());
      named.insert(named.end(), found.begin(), found.end());
    } else {
      named.emplace_back(input, fs::path(input).filename());
    }
  }
  for (const auto& [input, relative] : named) {
    Job job{input, options.output, {}};
    if (!options.outputDir.empty()) {
      fs::path out = fs::path(options.outputDir) / relative;
      if (!options.outputExtension.empty()) {
        out.replace_extension(options.outputExtension);
      } else if (int codec = 0; ContainerFromExtension(out.string(), codec) == 0) {
        // A format read but not written (M4A, WMA ...) keeps every bit it
        // decodes to in FLAC; -t chooses another.
        std::fprintf(stderr, "vorni: note: %s: '%s' files cannot be written; writing FLAC (-t chooses the format)\n",
                     input.c_str(), out.extension().string().c_str());
        out.replace_extension(".flac");
      }
      job.output = out.string();
      std::error_code ec;
      if (!options.overwrite && !options.dryRun && fs::exists(fs::symlink_status(job.output, ec)) &&
          !IsSpecialOutput(job.output)) {
        // A batch run again goes on where it stopped.
        std::fprintf(stderr, "vorni: note: skipping %s: %s exists (--overwrite replaces it)\n", input.c_str(),
                     job.output.c_str());
        continue;
      }
    }
    if (job.output != "-") {
      std::error_code ec;
      const std::string key = fs::weakly_canonical(job.output, ec).string();
      auto [it, fresh] = claimed.emplace(key, input);
      if (!fresh) job.planError = job.output + ": also the output of " + it->second + "; refusing to write it twice";
    }
    jobs.push_back(job);
  }

  if (options.dryRun) {
    bool allOk = true;
    for (const Job& job : jobs) {
      if (!job.planError.empty()) {
        std::printf("%s\n", JsonLine({{"input", job.input}, {"output", job.output}, {"ok", false},
                                        {"error", job.planError}}).c_str());
        allOk = false;
        continue;
      }
      const std::string plan = DescribePlan(job.input, job.output, options);
      allOk = allOk && nlohmann::json::parse(plan)["ok"].get<bool>();
      std::fputs(plan.c_str(), stdout);
    }
    return allOk ? 0 : 1;
  }

  const bool showProgress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  ProgressBar progress(showProgress, jobs.size());
  std::vector<FileReport> reports(jobs.size());
  std::vector<bool> done(jobs.size(), false);
  std::size_t nextToPrint = 0;
  std::mutex printMutex;
  std::atomic<std::size_t> nextJob{0};
  bool anyFailed = false;
  bool notedFrontPair = false;
  std::string jsonLines;

  auto printReady = [&] {
    // Reports appear in the order of the inputs, each as soon as it and all
    // before it are finished, so the output does not depend on --jobs.
    while (nextToPrint < jobs.size() && done[nextToPrint]) {
      const FileReport& r = reports[nextToPrint];
      // With the audio itself on stdout, every report goes to stderr: a
      // byte of text in the stream would corrupt it.
      std::FILE* reportStream = options.output == "-" ? stderr : stdout;
      // --json FILE: the JSON goes there, the text where it would without.
      const bool jsonToFile = options.json && !options.jsonFile.empty();
      auto printJson = [&] {
        if (jsonToFile) jsonLines += FormatJsonReport(r);
        else progress.Print(reportStream, FormatJsonReport(r));
      };
      if (!r.ok) {
        anyFailed = true;
        progress.Print(stderr, FormatReport(r));
        if (options.json) printJson();
      } else {
        if (options.json) printJson();
        if ((!options.json || jsonToFile) && !options.quiet) progress.Print(reportStream, FormatReport(r));
      }
      if (r.ok && !options.quiet) {
        const std::string warnings = FormatWarnings(r);
        if (!warnings.empty()) progress.Print(stderr, warnings);
        if (r.channels > 2 && options.useEngine && !notedFrontPair) {
          // Once a run: the engine is a stereo one, and the level of the
          // pair it processes moves against the channels it does not.
          notedFrontPair = true;
          progress.Print(stderr, "vorni: note: only the front pair (channels 1 and 2) is enhanced; the other channels "
                                 "pass unchanged, so the balance between them changes\n");
        }
      }
      ++nextToPrint;
    }
  };

  const unsigned threadCount = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(jobs.size())));
  // Fewer files than jobs: the cores left over run each file's stages.
  EnhanceOptions run = options;
  run.stageThreads = options.jobs > threadCount;

  auto worker = [&] {
    for (;;) {
      const std::size_t index = nextJob.fetch_add(1);
      if (index >= jobs.size()) return;
      FileReport report;
      if (!jobs[index].planError.empty()) {
        report.input = jobs[index].input;
        report.output = jobs[index].output;
        report.error = jobs[index].planError;
      } else if (interruptSignal.load(std::memory_order_relaxed) != 0) {
        report.input = jobs[index].input;
        report.error = jobs[index].input + ": interrupted";
      } else {
        report = EnhanceFile(jobs[index].input, jobs[index].output, run, &progress);
      }
      std::lock_guard lock(printMutex);
      reports[index] = std::move(report);
      done[index] = true;
      // A report that cannot be printed (memory, a closed stream) must not
      // end the other jobs: it is the last thing done with the file.
      try {
        printReady();
      } catch (const std::exception& e) {
        anyFailed = true;
        std::lock_guard quiet(StandardErrorMutex());
        std::fprintf(stderr, "vorni: cannot print a report: %s\n", e.what());
        ++nextToPrint;
      }
    }
  };

  if (threadCount == 1) {
    worker();
  } else {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < threadCount; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
  }
  progress.Finish();
  RemoveOpenTemporaries();
  if (const int sig = interruptSignal.load(std::memory_order_relaxed); sig != 0) return 128 + sig;
  if (options.json && !options.jsonFile.empty()) {
    try {
      WriteWholeFile(options.jsonFile, jsonLines, options.overwrite);
    } catch (const AudioError& e) {
      std::fprintf(stderr, "vorni: %s: %s\n", options.jsonFile.c_str(), e.what());
      return 1;
    }
  }
  return anyFailed ? 1 : 0;
}

}  // namespace vorni::cli
