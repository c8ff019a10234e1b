// The chain one stream goes through, stage by stage:
//
//   source -> floats -> (channel duplication) -> (DC filter) -> aligned engine
//          -> gain and fades -> (channel mix) -> (resampler) -> (ceiling)
//          -> encoder and sink, or a meter
//
// built once from what a run asks for and used alike by the writing pass,
// the measuring passes, compare and demo. Its sections (decode, engine,
// ceiling, encode, and the meters of the input and of the output) run one
// after another on the caller's thread, or each on a thread of its own
// with bounded queues between them; either way every stage sees the same
// samples in the same order, so the bytes are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorni/vorni.h>

#include "AudioFile.h"
#include "Loudness.h"
#include "Pcm.h"
#include "Settings.h"

namespace vorni::cli {

/// An error about one named file (the input, the output, a folder).
struct FileError {
  std::string file;
  std::string cause;
};

/// Which stages the chain has and how each is set.
struct ChainPlan {
  /// The aligned engine; false: the input's own samples take its place
  /// (compare's original), with everything after it as ever.
  bool engine = true;
  /// The engine's own bytes as a player's plug-in makes them: the engine on
  /// the output's layout, delay and all, and no other stage.
  bool engineExact = false;
  /// The high-pass before the engine, where the rate and the engine's
  /// controls call for one.
  bool dcFilter = true;
  double gainDb = 0.0;  ///< after the engine, before the ceiling
  double fadeInSeconds = 0.0, fadeOutSeconds = 0.0;
  /// The channels written (--channels): 0 keeps the input's; 2 from mono
  /// duplicates before the engine, 1 from stereo mixes after it.
  std::uint32_t channels = 0;
  /// The rate written (--rate): 0 keeps the input's.
  std::uint32_t sampleRate = 0;
  /// The true-peak ceiling on what is written, in dBTP; empty: none.
  std::optional<double> ceilingDbtp;
};

/// The channel counts --channels converts between, or the reason it
/// cannot (empty when it can).
std::string ChannelConversionRefusal(std::uint32_t inputChannels, std::uint32_t outputChannels);

class Pipeline {
 public:
  /// Sets up every stage for a stream like input. Throws AudioError when a
  /// stage cannot be made (rates libsoxr refuses, a fade-out without a
  /// length, a channel conversion it cannot do), std::bad_alloc without
  /// memory.
  Pipeline(const Settings& settings, const StreamInfo& input, const ChainPlan& plan);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// The stream as it is written: its rate, channels and length (the
  /// length at a new rate rounded), without the input's speaker map when
  /// the channels change.
  [[nodiscard]] const StreamInfo& Written() const;
  [[nodiscard]] bool FiltersDc() const;
  /// The engine's delay at its controls, before it is taken back out.
  [[nodiscard]] std::uint32_t EngineLatencyFrames() const;

  /// The source's samples as they come are measured here too.
  void MeasureInput(LoudnessMeter* meter);
  /// The end of a writing pass: encoded in layout (with dither where given),
  /// measured where a meter is given, written to sink; with evenPieces (a
  /// lossy encoder, whose output depends on how its input is cut) in
  /// pieces of one size whatever the blocks.
  void WriteTo(Sink& sink, SampleLayout layout, std::optional<TpdfDither> dither, LoudnessMeter* meter,
               bool evenPieces);
  /// The end of a measuring pass: what would be encoded, measured, nothing
  /// written.
  void MeasureTo(LoudnessMeter& meter);

  /// Reads source to its end through every stage, blockFrames at a time
  /// (the engine's calls too); progress, where given, hears the frames read
  /// so far after each block. The sections run on threads of their own
  /// with threaded (the decoding one on the caller's, which alone takes
  /// signals), handing on several blocks at once; never a thread left when
  /// it returns.
  /// Throws FileError naming inputName (reading, an interrupt) or
  /// outputName (writing). Returns the frames read.
  std::uint64_t Run(Source& source, std::size_t blockFrames, bool threaded, const std::string& inputName,
                    const std::string& outputName, const std::function<void(std::uint64_t)>& progress = {});

  /// Samples at or beyond full scale as written.
  [[nodiscard]] std::uint64_t ClippedSamples() const;

 private:
  struct Stages;
  std::unique_ptr<Stages> stages;
};

}  // namespace vorni::cli
