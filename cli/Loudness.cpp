// Loudness figures and peaks, measured on the caller's thread or on one of
// the meter's own beside the engine.
#include "Loudness.h"

#include <pthread.h>
#include <sched.h>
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

// From this rate on the true peak is read by the sharp reader: the short
// one, flat only to 0.3 of the rate, reads broadband content there lower
// than a meter oversampling less (by 1 dB on white noise at 96 kHz).
constexpr std::uint32_t sharpPeakRateHz = 96000;

}  // namespace

LoudnessMeter::LoudnessMeter(std::uint32_t channels, std::uint32_t sampleRate, Scope measured)
    : channelCount(channels), scope(measured) {
  if (channels == 0 || sampleRate < KWeightedMeter::minimumRateHz) return;
  loudness.emplace(channels, sampleRate, scope == Scope::all);
  if (scope == Scope::all) {
    peaks.emplace(channels, sampleRate >= sharpPeakRateHz);
  } else {
    widened.resize(chunkFrames * channels);
  }
}

LoudnessMeter::~LoudnessMeter() = default;

template <typename Sample>
void LoudnessMeter::Widen(const Sample* interleaved, double scale, double* out, std::size_t sampleCount) {
  for (std::size_t i = 0; i < sampleCount; ++i) out[i] = static_cast<double>(interleaved[i]) * scale;
}

void LoudnessMeter::Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount) {
  if (!loudness) return;
  const std::size_t frameBytes = channelCount * layout.BytesPerSample();
  for (std::size_t done = 0; done < frameCount; done += chunkFrames) {
    const std::size_t n = std::min(chunkFrames, frameCount - done);
    const std::uint8_t* at = data + done * frameBytes;
    // Widened once, where the true-peak meter reads them.
    double* out = peaks ? peaks->NextChunk() : widened.data();
    // The common layouts are read in place: little-endian 16-bit integers
    // and floats scale exactly as SamplesToDouble scales them.
    if (std::endian::native == std::endian::little && layout == SampleLayout{false, 16}) {
      Widen(As<std::int16_t>(at), 1.0 / 32768.0, out, n * channelCount);
    } else if (std::endian::native == std::endian::little && layout == SampleLayout{true, 32}) {
      Widen(As<float>(at), 1.0, out, n * channelCount);
    } else {
      SamplesToDouble(at, layout, out, n * channelCount);
    }
    loudness->Add(out, n);
    if (peaks) peaks->MeasureChunk(n);
  }
}

LoudnessFigures LoudnessMeter::Result() const {
  LoudnessFigures f;
  if (!loudness) {
    f.measurable = false;
    return f;
  }
  auto toDb = [](double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
  };
  f.integratedLufs = loudness->IntegratedLufs();
  if (scope == Scope::integrated) return f;
  f.rangeLu = loudness->RangeLu();
  f.samplePeakDbfs = toDb(peaks->SamplePeak());
  f.truePeakDbtp = toDb(peaks->TruePeak());
  return f;
}

namespace {
// Enough blocks in flight to ride out scheduling jitter, few enough that a
// slow meter holds back the reader instead of filling memory.
constexpr std::size_t maxQueuedBlocks = 32;
// The measuring thread is woken for this many blocks at once: a wake-up per
// block cost as much as measuring where it shares a core with the reader.
constexpr std::size_t wakeBlocks = 16;

// Whether the process may run on more than one processor: on one, a
// measuring thread beside the reader only adds the switches between them.
bool SeveralProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return true;
  return CPU_COUNT(&allowed) > 1;
}
}  // namespace

BackgroundMeter::BackgroundMeter(std::uint32_t channels, std::uint32_t sampleRate)
    : meter(channels, sampleRate), bytesPerFrameUnit(channels), onCaller(!SeveralProcessors()) {
  if (!onCaller) worker = StartWithoutSignals([this] { Run(); });
}

BackgroundMeter::~BackgroundMeter() { Finish(); }

void BackgroundMeter::Add(const std::uint8_t* data, SampleLayout layout, std::size_t frameCount) {
  if (onCaller) return meter.Add(data, layout, frameCount);
  const std::size_t size = frameCount * bytesPerFrameUnit * layout.BytesPerSample();
  std::unique_lock<std::mutex> lock(mutex);
  space.wait(lock, [this] { return queue.size() < maxQueuedBlocks; });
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
  if (queue.size() >= wakeBlocks) ready.notify_one();
}

void BackgroundMeter::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    ready.wait(lock, [this] { return closing || queue.size() >= wakeBlocks; });
    if (queue.empty()) return;  // closing, and everything measured
    while (!queue.empty()) {
      Block block = std::move(queue.front());
      queue.pop_front();
      space.notify_one();
      lock.unlock();
      meter.Add(block.bytes.data(), block.layout, block.frames);
      lock.lock();
      spare.push_back(std::move(block.bytes));
    }
  }
}

void BackgroundMeter::Finish() {
  if (finished || onCaller) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
  }
  ready.notify_one();
  worker.join();
  finished = true;
}

LoudnessFigures BackgroundMeter::Result() {
  Finish();
  return meter.Result();
}

}  // namespace vorni::cli
