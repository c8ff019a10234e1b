// The stages of the chain, the sections they are grouped in, and the two
// ways of running the sections: in turn, or on threads joined by bounded
// queues.
#include "Pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "AlignedCeiling.h"
#include "AlignedEngine.h"
#include "DcFilter.h"
#include "Enhance.h"
#include "Excerpt.h"
#include "Fade.h"
#include "Resampler.h"

namespace vorni::cli {

namespace {

struct EngineDeleter {
  void operator()(void* engine) const { VORNI_Destroy(engine); }
};

float GainFactor(double gainDb) { return static_cast<float>(std::pow(10.0, gainDb / 20.0)); }

// One block on its way down the chain: float samples between the float
// stages, bytes for the engine's own layout and for what is encoded.
struct Block {
  std::vector<float> samples;
  std::vector<std::uint8_t> bytes;
  std::size_t frames = 0;
  bool end = false;  // the stream's end: each section sends on its tail first
};

// A section hands each block it is done with to the next.
using Emit = std::function<void(Block&)>;

// Blocks between two sections: the producer waits while it is full, the
// consumer while it is empty; Close wakes both for good (an error or an
// interrupt somewhere in the chain).
class BlockQueue {
 public:
  bool Push(Block& block) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return closed || queue.size() < capacity; });
    if (closed) return false;
    queue.push_back(std::move(block));
    changed.notify_all();
    return true;
  }
  bool Pop(Block& block) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return closed || !queue.empty(); });
    if (closed) return false;
    block = std::move(queue.front());
    queue.pop_front();
    changed.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }

 private:
  // Enough blocks to ride out one section's uneven pace, few enough that
  // a slow section holds the reader back instead of filling memory.
  static constexpr std::size_t capacity = 4;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Block> queue;
  bool closed = false;
};

// Storage of blocks the end is done with, for the reader to fill again:
// once the queues are full, nothing more is allocated.
class BlockPool {
 public:
  Block Take() {
    std::lock_guard lock(mutex);
    if (free.empty()) return {};
    Block block = std::move(free.back());
    free.pop_back();
    block.frames = 0;
    block.end = false;
    return block;
  }
  void Give(Block& block) {
    std::lock_guard lock(mutex);
    free.push_back(std::move(block));
  }

 private:
  std::mutex mutex;
  std::vector<Block> free;
};

// A section's thread takes no signals: they reach the caller's thread,
// which reads the input (a read blocked on a pipe returns only there).
template <typename Body>
std::thread StartSectionThread(Body body) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&blocked, signalNumber);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

std::string ChannelConversionRefusal(std::uint32_t inputChannels, std::uint32_t outputChannels) {
  if (outputChannels == 0 || outputChannels == inputChannels) return {};
  if (inputChannels <= 2 && outputChannels <= 2) return {};
  return "--channels " + std::to_string(outputChannels) + " takes mono or stereo input; this one has " +
         std::to_string(inputChannels) + " channels (downmix it first, e.g. with ffmpeg -ac " +
         std::to_string(outputChannels) + ")";
}

struct Pipeline::Stages {
  Stages(const Settings& settings, const StreamInfo& input, const ChainPlan& chain)
      : plan(chain),
        in(input),
        written(input),
        engine(VORNI_Init(nullptr)),
        engineChannels(input.channels),
        fade(0, 0, std::nullopt, 1) {
    if (!engine) throw std::bad_alloc();
    settings.ApplyTo(engine.get());
    if (plan.engineExact) return;
    if (const std::string refusal = ChannelConversionRefusal(in.channels, plan.channels); !refusal.empty()) {
      throw AudioError(refusal);
    }
    if (plan.channels != 0 && plan.channels != in.channels) {
      written.channels = plan.channels;
      written.channelMap.clear();
      // Mono is made stereo before the engine, which widens and places it;
      // stereo is mixed down after the engine's gain and fades.
      if (plan.channels == 2) engineChannels = 2;
    }
    if (plan.sampleRate != 0 && plan.sampleRate != in.sampleRate) {
      written.sampleRate = plan.sampleRate;
      if (in.frames) {
        written.frames = static_cast<std::uint64_t>(
            std::llround(static_cast<double>(*in.frames) * written.sampleRate / in.sampleRate));
      }
      resampler.emplace(in.sampleRate, written.sampleRate, written.channels);
    }
    if (plan.ceilingDbtp) ceiling.emplace(*plan.ceilingDbtp, written.sampleRate, written.channels);
    if (plan.fadeOutSeconds > 0.0 && !in.frames) {
      throw AudioError("--fade-out needs the input's length, which a stream of unknown length does not say");
    }
    fade = Fade(FrameAt(plan.fadeInSeconds, in.sampleRate), FrameAt(plan.fadeOutSeconds, in.sampleRate), in.frames,
                engineChannels);
    gain = GainFactor(plan.gainDb);
    // An engine in bypass (no latency: every control off, the equaliser
    // flat) raises nothing, and its input passes untouched.
    if (plan.dcFilter && plan.engine && in.sampleRate >= dcFilterMinimumRateHz && VORNI_LatencyFrames(engine.get()) != 0) {
      dc.emplace(in.sampleRate, engineChannels);
    }
    if (plan.engine) aligned.emplace(engine.get(), in.sampleRate, engineChannels, floatLayout);
  }

  // --- the decoding section: the source's samples as the chain takes them
  void Decode(const std::uint8_t* native, std::size_t frames, Block& block) {
    if (before) before->Add(native, in.layout, frames);
    block.frames = frames;
    const std::size_t samples = frames * in.channels;
    if (plan.engineExact) {
      block.bytes.resize(samples * endLayout.BytesPerSample());
      ConvertSamples(native, in.layout, block.bytes.data(), endLayout, samples);
      return;
    }
    block.samples.resize(frames * engineChannels);
    ConvertSamples(native, in.layout, reinterpret_cast<std::uint8_t*>(block.samples.data()), floatLayout, samples);
    if (engineChannels > in.channels) {
      // Mono to stereo, from the last frame down so as to work in place.
      for (std::size_t i = frames; i-- > 0;) block.samples[2 * i + 1] = block.samples[2 * i] = block.samples[i];
    }
  }

  // --- the engine's section: everything up to the ceiling
  void Engine(Block& block, const Emit& next) {
    if (plan.engineExact) {
      const std::size_t samples = block.frames * in.channels;
      VORNI_Process(engine.get(), block.bytes.data(), static_cast<std::uint32_t>(samples * endLayout.BytesPerSample()),
                    in.sampleRate, in.channels, endLayout.EngineSampleFormat(), endLayout.bits);
      clipped += CountFullScale(block.bytes.data(), endLayout, samples);
      return next(block);
    }
    if (dc) dc->Process(block.samples.data(), block.frames);
    if (aligned) block.frames = aligned->Process(reinterpret_cast<std::uint8_t*>(block.samples.data()), block.frames);
    Shape(block, next);
  }
  void EngineEnd(const Emit& next) {
    if (plan.engineExact) return;
    if (aligned) {
      Block tail;
      std::vector<std::uint8_t> bytes;
      tail.frames = aligned->Flush(bytes);
      tail.samples.resize(bytes.size() / sizeof(float));
      std::copy_n(reinterpret_cast<const float*>(bytes.data()), tail.samples.size(), tail.samples.data());
      Shape(tail, next);
    }
    if (resampler) {
      Block tail;
      tail.frames = resampler->Flush(tail.samples);
      next(tail);
    }
  }
  // Gain, fades, the channel mix and the rate, on what the engine made.
  void Shape(Block& block, const Emit& next) {
    float* data = block.samples.data();
    // A gain of exactly 1 leaves the samples as they are, bit for bit.
    if (gain != 1.0f) {
      for (std::size_t i = 0, n = block.frames * engineChannels; i < n; ++i) data[i] *= gain;
    }
    fade.Apply(data, block.frames);
    if (written.channels < engineChannels) {
      for (std::size_t i = 0; i < block.frames; ++i) data[i] = (data[2 * i] + data[2 * i + 1]) * 0.5f;
    }
    if (resampler) {
      block.frames = resampler->Process(data, block.frames, resampled);
      std::swap(block.samples, resampled);
    }
    next(block);
  }

  // --- the ceiling's section
  void Ceiling(Block& block, const Emit& next) {
    if (ceiling) block.frames = ceiling->Process(block.samples.data(), block.frames);
    next(block);
  }
  void CeilingEnd(const Emit& next) {
    if (!ceiling) return;
    Block tail;
    tail.frames = ceiling->Flush(tail.samples);
    next(tail);
  }

  // --- the end: encoded and written, or measured
  void End(Block& block) {
    if (block.frames == 0) return;  // while a delay is taken out
    if (measure) {
      measure->Add(reinterpret_cast<const std::uint8_t*>(block.samples.data()), floatLayout, block.frames);
      return;
    }
    if (!plan.engineExact) {
      // Narrowing happens here, after the engine and the ceiling, and is
      // dithered so that quiet passages keep their detail instead of
      // turning into distortion.
      block.bytes.resize(block.frames * written.channels * endLayout.BytesPerSample());
      clipped += EncodeFloats(block.samples.data(), block.bytes.data(), endLayout, block.frames * written.channels,
                              dither ? &*dither : nullptr);
    }
    if (after) after->Add(block.bytes.data(), endLayout, block.frames);
    try {
      sink->Write(block.bytes.data(), block.frames);
    } catch (const AudioError& e) {
      throw FileError{outputName == "-" ? "(stdout)" : outputName, e.what()};
    }
  }

  ChainPlan plan;
  StreamInfo in, written;
  std::unique_ptr<void, EngineDeleter> engine;
  std::uint32_t engineChannels;
  static constexpr SampleLayout floatLayout{true, 32};
  std::optional<DcFilter> dc;
  std::optional<AlignedEngine> aligned;
  float gain = 1.0f;
  Fade fade;
  std::optional<Resampler> resampler;
  std::vector<float> resampled;
  std::optional<AlignedCeiling> ceiling;

  BackgroundMeter* before = nullptr;
  Sink* sink = nullptr;
  SampleLayout endLayout{true, 32};
  std::optional<TpdfDither> dither;
  BackgroundMeter* after = nullptr;
  LoudnessMeter* measure = nullptr;
  std::string outputName;
  std::uint64_t clipped = 0;
};

Pipeline::Pipeline(const Settings& settings, const StreamInfo& input, const ChainPlan& plan)
    : stages(std::make_unique<Stages>(settings, input, plan)) {}

Pipeline::~Pipeline() = default;

const StreamInfo& Pipeline::Written() const { return stages->written; }
bool Pipeline::FiltersDc() const { return stages->dc.has_value(); }
std::uint32_t Pipeline::EngineLatencyFrames() const { return VORNI_LatencyFrames(stages->engine.get()); }
std::uint64_t Pipeline::ClippedSamples() const { return stages->clipped; }

void Pipeline::MeasureInput(BackgroundMeter* meter) { stages->before = meter; }

void Pipeline::WriteTo(Sink& sink, SampleLayout layout, std::optional<TpdfDither> dither, BackgroundMeter* meter) {
  stages->sink = &sink;
  stages->endLayout = layout;
  stages->dither = dither;
  stages->after = meter;
  stages->measure = nullptr;
}

void Pipeline::MeasureTo(LoudnessMeter& meter) {
  stages->measure = &meter;
  stages->sink = nullptr;
}

std::uint64_t Pipeline::Run(Source& source, std::size_t blockFrames, bool threaded, const std::string& inputName,
                            const std::string& outputName, const std::function<void(std::uint64_t)>& progress) {
  Stages& s = *stages;
  s.outputName = outputName;
  std::vector<std::uint8_t> native(blockFrames * s.in.channels * s.in.layout.BytesPerSample());
  std::uint64_t framesRead = 0;
  // The reading loop, the same however the sections run: each block read
  // goes to send, and the stream's end after the last.
  auto read = [&](const std::function<Block()>& take, const std::function<bool(Block&)>& send) {
    for (;;) {
      if (interruptSignal.load(std::memory_order_relaxed) != 0) throw FileError{inputName, "interrupted"};
      std::size_t frames = 0;
      try {
        frames = source.Read(native.data(), blockFrames);
      } catch (const AudioError& e) {
        throw FileError{inputName, e.what()};
      }
      Block block = take();
      if (frames == 0) {
        block.end = true;
        send(block);
        return;
      }
      s.Decode(native.data(), frames, block);
      if (!send(block)) return;
      framesRead += frames;
      if (progress) progress(framesRead);
    }
  };

  if (!threaded) {
    Block reused;
    const Emit end = [&](Block& b) { s.End(b); };
    const Emit ceiling = [&](Block& b) { s.Ceiling(b, end); };
    read([&] { return std::move(reused); },
         [&](Block& b) {
           if (b.end) {
             s.EngineEnd(ceiling);
             s.CeilingEnd(end);
           } else {
             s.Engine(b, ceiling);
           }
           reused = std::move(b);
           return true;
         });
    if (interruptSignal.load(std::memory_order_relaxed) != 0) throw FileError{inputName, "interrupted"};
    return framesRead;
  }

  // Decode (here) -> engine -> ceiling -> end, each section on its own
  // thread, a bounded queue between each two.
  BlockQueue toEngine, toCeiling, toEnd;
  BlockPool pool;
  std::mutex failureMutex;
  std::exception_ptr failure;
  auto stopAll = [&] {
    toEngine.Close();
    toCeiling.Close();
    toEnd.Close();
  };
  auto fail = [&](std::exception_ptr e) {
    {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = e;
    }
    stopAll();
  };
  // A section: blocks from its queue through work, its tail at the end.
  auto section = [&](BlockQueue& from, auto work, auto finish) {
    return [&from, work, finish, &fail] {
      try {
        Block block;
        while (from.Pop(block)) {
          if (block.end) return finish(block);
          work(block);
        }
      } catch (...) {
        fail(std::current_exception());
      }
    };
  };
  auto sendOn = [](BlockQueue& to) { return [&to](Block& b) { to.Push(b); }; };
  std::vector<std::thread> threads;
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } joiner{threads};
  const Emit toCeilingEmit = sendOn(toCeiling), toEndEmit = sendOn(toEnd);
  try {
    threads.push_back(StartSectionThread(section(
        toEngine, [&](Block& b) { s.Engine(b, toCeilingEmit); },
        [&](Block& b) {
          s.EngineEnd(toCeilingEmit);
          toCeiling.Push(b);
        })));
    threads.push_back(StartSectionThread(section(
        toCeiling, [&](Block& b) { s.Ceiling(b, toEndEmit); },
        [&](Block& b) {
          s.CeilingEnd(toEndEmit);
          toEnd.Push(b);
        })));
    threads.push_back(StartSectionThread(section(
        toEnd,
        [&](Block& b) {
          s.End(b);
          pool.Give(b);
        },
        [](Block&) {})));
    read([&] { return pool.Take(); }, [&](Block& b) { return toEngine.Push(b); });
  } catch (...) {
    fail(std::current_exception());
  }
  for (auto& t : threads) t.join();
  threads.clear();
  if (failure) std::rethrow_exception(failure);
  if (interruptSignal.load(std::memory_order_relaxed) != 0) throw FileError{inputName, "interrupted"};
  return framesRead;
}

}  // namespace vorni::cli
