// libsoxr's very-high-quality resampler, streamed.
#include "Resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

#include "AudioFile.h"

namespace vorni::cli {

Resampler::Resampler(std::uint32_t inputRate, std::uint32_t outputRate, std::uint32_t channels)
    : ratio(static_cast<double>(outputRate) / inputRate), channelCount(channels) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // One thread: the same bytes on every run.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  state = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, &runtime);
  if (error != nullptr || state == nullptr) {
    throw AudioError(std::string("cannot resample: ") + (error != nullptr ? error : "out of memory"));
  }
}

Resampler::~Resampler() { soxr_delete(state); }

// Shared by Process and Flush. Null frames tell soxr that the input has ended, and it then hands
// out what it still holds. Counts are in frames, so offsets into the interleaved floats are
// multiplied by channelCount.
std::size_t Resampler::Run(const float* frames, std::size_t frameCount, std::vector<float>& out) {
  std::size_t produced = 0;
  std::size_t taken = 0;
  for (;;) {
    // Room for what the remaining input should yield, plus slack: 4096 frames from 44100 to 48000
    // Hz give 4459 + 1024 = 5483. A flush gets 1024 a turn.
    const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frameCount - taken) * ratio)) + 1024;
    // Growing may move the buffer, so out.data() is taken afresh each turn; samples from earlier
    // turns are kept.
    out.resize((produced + room) * channelCount);
    std::size_t inDone = 0, outDone = 0;
    const soxr_error_t error = soxr_process(state, frames ? frames + taken * channelCount : nullptr, frameCount - taken,
                                            &inDone, out.data() + produced * channelCount, room, &outDone);
    if (error != nullptr) throw AudioError(std::string("cannot resample: ") + error);
    taken += inDone;
    produced += outDone;
    // Done when all was taken and the output had room to spare; a flush
    // (no input) ends when nothing more comes.
    if (frames ? (taken == frameCount && outDone < room) : outDone == 0) break;
  }
  out.resize(produced * channelCount);
  return produced;
}

std::size_t Resampler::Process(const float* frames, std::size_t frameCount, std::vector<float>& out) {
  // An empty block must not reach Run: its pointer may be null, which would end the stream early.
  if (frameCount == 0) {
    out.clear();
    return 0;
  }
  return Run(frames, frameCount, out);
}

// Comes once, after the last Process, since soxr then regards the input as finished.
std::size_t Resampler::Flush(std::vector<float>& out) { return Run(nullptr, 0, out); }

}  // namespace vorni::cli
