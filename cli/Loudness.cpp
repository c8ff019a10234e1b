// Loudness figures through libebur128 and peaks through our reader,
// measured on the caller's thread or on one of the meter's own beside the
// engine.
#include "Loudness.h"

#include <ebur128.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vorni::cli {

namespace {

// Ctrl-C must reach the thread that reads the input: only there does it
// cut short a read blocked on a pipe. A measuring thread takes no signals
// (it inherits the mask it is started with).
template <typename Body>
std::thread StartWithoutSignals(Body body) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

template <typename Sample>
const Sample* As(const std::uint8_t* data) {
  return reinterpret_cast<const Sample*>(data);
}

}  // namespace

LoudnessMeter::LoudnessMeter(std::uint32_t channels, std::uint32_t sampleRate, Scope measured)
    : channelCount(channels), scope(measured) {
  // libebur128's own true peak, a 4x oversampler per channel below 96 kHz,
  // cost more than the engine; there ours reads it through the ceiling's
  // vectorised kernel, within 0.1 dB of libebur128's figure. At higher rates
  // libebur128 oversamples less, by a filter of its own whose reading on
  // broadband signals ours does not reproduce, so its figure stays.
  const bool ownTruePeak = sampleRate < 96000;
  int mode = EBUR128_MODE_I;
  if (scope == Scope::all) mode |= EBUR128_MODE_LRA | (ownTruePeak ? 0 : EBUR128_MODE_TRUE_PEAK);
  state = ebur128_init(channels, sampleRate, mode);
  if (state && scope == Scope::all) peaks.emplace(channels, ownTruePeak);
}

LoudnessMeter::~LoudnessMeter() {
  if (state) ebur128_destroy(&state);
}

void LoudnessMeter::Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount) {
  if (!state) return;
  if (peaks) peaks->Add(data, layout, frameCount);
  // libebur128 takes the common layouts as they are; its figures from them
  // are those of their values widened to double to the last bit (on music
  // at 44.1 and 96 kHz, and in the tests), without the pass that widens
  // them. The others are widened here.
  if constexpr (std::endian::native == std::endian::little) {
    if (layout.isFloat && layout.bits == 32) return void(ebur128_add_frames_float(state, As<float>(data), frameCount));
    if (layout.isFloat) return void(ebur128_add_frames_double(state, As<double>(data), frameCount));
    if (layout.bits == 16) return void(ebur128_add_frames_short(state, As<short>(data), frameCount));
    if (layout.bits == 32) return void(ebur128_add_frames_int(state, As<int>(data), frameCount));
  }
  const std::size_t samples = frameCount * channelCount;
  if (samples > scratchSize) {
    scratch = std::make_unique<double[]>(samples);
    scratchSize = samples;
  }
  SamplesToDouble(data, layout, scratch.get(), samples);
  ebur128_add_frames_double(state, scratch.get(), frameCount);
}

LoudnessFigures LoudnessMeter::Result() const {
  LoudnessFigures f;
  if (!state) {
    f.measurable = false;
    return f;
  }
  auto toDb = [](double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
  };
  if (ebur128_loudness_global(state, &f.integratedLufs) != EBUR128_SUCCESS) f.integratedLufs = -HUGE_VAL;
  if (scope == Scope::integrated) return f;
  if (ebur128_loudness_range(state, &f.rangeLu) != EBUR128_SUCCESS) f.rangeLu = 0.0;
  const double samplePeak = peaks->SamplePeak();
  double truePeak = peaks->TruePeak();
  for (unsigned c = 0; c < channelCount; ++c) {
    double v = 0.0;
    if (ebur128_true_peak(state, c, &v) == EBUR128_SUCCESS) truePeak = std::max(truePeak, v);
  }
  f.samplePeakDbfs = toDb(samplePeak);
  f.truePeakDbtp = toDb(truePeak);
  return f;
}

namespace {
// Enough blocks in flight to ride out scheduling jitter, few enough that a
// slow meter holds back the reader instead of filling memory.
constexpr std::size_t maxQueuedBlocks = 16;
}  // namespace

BackgroundMeter::BackgroundMeter(std::uint32_t channels, std::uint32_t sampleRate)
    : meter(channels, sampleRate), bytesPerFrameUnit(channels), worker(StartWithoutSignals([this] { Run(); })) {}

BackgroundMeter::~BackgroundMeter() { Finish(); }

void BackgroundMeter::Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount) {
  const std::size_t size = frameCount * bytesPerFrameUnit * layout.BytesPerSample();
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return queue.size() < maxQueuedBlocks; });
  Block block;
  if (!spare.empty()) {
    block.bytes = std::move(spare.back());
    spare.pop_back();
  }
  lock.unlock();
  block.bytes.assign(data, data + size);
  block.layout = layout;
  block.frames = frameCount;
  lock.lock();
  queue.push_back(std::move(block));
  changed.notify_all();
}

void BackgroundMeter::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return closing || !queue.empty(); });
    if (queue.empty()) return;  // closing, and everything measured
    Block block = std::move(queue.front());
    queue.pop_front();
    changed.notify_all();
    lock.unlock();
    meter.Add(block.bytes.data(), block.layout, block.frames);
    lock.lock();
    spare.push_back(std::move(block.bytes));
  }
}

void BackgroundMeter::Finish() {
  if (finished) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
  }
  changed.notify_all();
  worker.join();
  finished = true;
}

LoudnessFigures BackgroundMeter::Result() {
  Finish();
  return meter.Result();
}

}  // namespace vorni::cli
