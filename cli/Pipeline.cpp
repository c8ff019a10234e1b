// The stages of the chain, the sections they are grouped in, and the two
// ways of running the sections: in turn, or on threads joined by bounded
// queues.
#include "Pipeline.h"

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
#include "QuietThread.h"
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
// interrupt somewhere in the chain). Waking a thread costs its waker
// dearly (tens of microseconds on a virtual machine), so a producer that
// found the queue full is woken once half of it has room again, with a run
// of blocks to fill, not at every block taken; and a side is woken only
// where it waits, outside the lock.
class BlockQueue {
 public:
  bool Push(Block& block) {
    bool wake = false;
    {
      std::unique_lock lock(mutex);
      if (!closed && queue.size() >= capacity) {
        ++producersWaiting;
        notFull.wait(lock, [this] { return closed || queue.size() <= capacity / 2; });
        --producersWaiting;
      }
      if (closed) return false;
      queue.push_back(std::move(block));
      wake = consumersWaiting > 0;
    }
    if (wake) notEmpty.notify_one();
    return true;
  }
  bool Pop(Block& block) {
    bool wake = false;
    {
      std::unique_lock lock(mutex);
      if (!closed && queue.empty()) {
        ++consumersWaiting;
        notEmpty.wait(lock, [this] { return closed || !queue.empty(); });
        --consumersWaiting;
      }
      if (closed) return false;
      block = std::move(queue.front());
      queue.pop_front();
      wake = producersWaiting > 0 && queue.size() <= capacity / 2;
    }
    if (wake) notFull.notify_one();
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    notFull.notify_all();
    notEmpty.notify_all();
  }

 private:
  // Enough blocks to ride out one section's uneven pace, few enough that
  // a slow section holds the reader back instead of filling memory.
  static constexpr std::size_t capacity = 8;
  std::mutex mutex;
  std::condition_variable notFull, notEmpty;
  std::deque<Block> queue;
  unsigned producersWaiting = 0, consumersWaiting = 0;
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

  // --- the decoding section: the source's samples as the chain takes them,
  // added after those the block holds already
  void Decode(const std::uint8_t* native, std::size_t frames, Block& block) {
    const std::size_t at = block.frames;
    block.frames += frames;
    const std::size_t samples = frames * in.channels;
    if (plan.engineExact) {
      block.bytes.resize(block.frames * in.channels * endLayout.BytesPerSample());
      ConvertSamples(native, in.layout, block.bytes.data() + at * in.channels * endLayout.BytesPerSample(), endLayout,
                     samples);
      return;
    }
    block.samples.resize(block.frames * engineChannels);
    float* out = block.samples.data() + at * engineChannels;
    ConvertSamples(native, in.layout, reinterpret_cast<std::uint8_t*>(out), floatLayout, samples);
    if (engineChannels > in.channels) {
      // Mono to stereo, from the last frame down so as to work in place.
      for (std::size_t i = frames; i-- > 0;) out[2 * i + 1] = out[2 * i] = out[i];
    }
    if (dc) dc->Process(out, frames);
  }

  // --- the engine's section: everything up to the ceiling, the engine
  // called on callFrames at a time
  void Engine(Block& block, const Emit& next) {
    if (plan.engineExact) {
      const std::size_t frameBytes = in.channels * endLayout.BytesPerSample();
      for (std::size_t at = 0; at < block.frames; at += callFrames) {
        const std::size_t frames = std::min(callFrames, block.frames - at);
        std::uint8_t* data = block.bytes.data() + at * frameBytes;
        VORNI_Process(engine.get(), data, static_cast<std::uint32_t>(frames * frameBytes), in.sampleRate, in.channels,
                      endLayout.EngineSampleFormat(), endLayout.bits);
        clipped += CountFullScale(data, endLayout, frames * in.channels);
      }
      return next(block);
    }
    // What the engine returns of each call (fewer frames while its delay
    // is taken out) is packed after what the calls before returned.
    std::size_t kept = 0;
    for (std::size_t at = 0; at < block.frames; at += callFrames) {
      const std::size_t frames = std::min(callFrames, block.frames - at);
      float* data = block.samples.data() + at * engineChannels;
      const std::size_t out = aligned ? aligned->Process(reinterpret_cast<std::uint8_t*>(data), frames) : frames;
      if (kept != at) std::copy_n(data, out * engineChannels, block.samples.data() + kept * engineChannels);
      kept += out;
    }
    block.frames = kept;
    next(block);
  }
  void EngineEnd(const Emit& next) {
    if (plan.engineExact) return;
    if (aligned) {
      Block tail;
      std::vector<std::uint8_t> bytes;
      tail.frames = aligned->Flush(bytes);
      tail.samples.resize(bytes.size() / sizeof(float));
      std::copy_n(reinterpret_cast<const float*>(bytes.data()), tail.samples.size(), tail.samples.data());
      next(tail);
    }
  }
  // --- the ceiling's section: gain, fades, the channel mix and the rate
  // on what the engine made, then the ceiling
  void Shape(Block& block) {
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
  }
  void Ceiling(Block& block, const Emit& next) {
    if (!plan.engineExact) Shape(block);
    Limit(block, next);
  }
  void Limit(Block& block, const Emit& next) {
    if (ceiling) block.frames = ceiling->Process(block.samples.data(), block.frames);
    next(block);
  }
  void CeilingEnd(const Emit& next) {
    if (resampler) {
      Block tail;
      tail.frames = resampler->Flush(tail.samples);
      Limit(tail, next);
    }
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
      // Into the block where the output's meter reads it after, else into
      // storage of the section's own, so that blocks carry no more than
      // they must.
      std::vector<std::uint8_t>& out = after ? block.bytes : encoded;
      out.resize(block.frames * written.channels * endLayout.BytesPerSample());
      clipped += EncodeFloats(block.samples.data(), out.data(), endLayout, block.frames * written.channels,
                              dither ? &*dither : nullptr);
      return Write(out.data(), block.frames);
    }
    Write(block.bytes.data(), block.frames);
  }
  // A lossy encoder is written writeFrames at a time whatever the blocks:
  // what it makes depends on how its input is cut into calls, and must not
  // depend on --block-size or on threads. Other sinks take each block as
  // it comes (a pipe's reader hears it at once).
  void Write(const std::uint8_t* data, std::size_t frames) {
    if (!evenPieces) return WriteSink(data, frames);
    const std::size_t frameBytes = written.channels * endLayout.BytesPerSample();
    while (frames > 0) {
      if (pendingFrames == 0 && frames >= writeFrames) {
        WriteSink(data, writeFrames);
      } else {
        const std::size_t take = std::min(frames, writeFrames - pendingFrames);
        pending.resize(writeFrames * frameBytes);
        std::copy_n(data, take * frameBytes, pending.data() + pendingFrames * frameBytes);
        pendingFrames += take;
        if (pendingFrames == writeFrames) {
          WriteSink(pending.data(), writeFrames);
          pendingFrames = 0;
        }
        data += take * frameBytes;
        frames -= take;
        continue;
      }
      data += writeFrames * frameBytes;
      frames -= writeFrames;
    }
  }
  void WriteEnd() {
    if (sink && !measure && pendingFrames > 0) WriteSink(pending.data(), pendingFrames);
    pendingFrames = 0;
  }
  void WriteSink(const std::uint8_t* data, std::size_t frames) {
    try {
      sink->Write(data, frames);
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

  // The meters of the input as it comes and of the output as written.
  void MeasureBefore(const std::uint8_t* native, std::size_t frames) { before->Add(native, in.layout, frames); }
  void MeasureAfter(const Block& block) {
    if (block.frames > 0 && after && !measure) after->Add(block.bytes.data(), endLayout, block.frames);
  }

  std::size_t callFrames = 4096;
  static constexpr std::size_t writeFrames = 4096;
  bool evenPieces = false;
  std::vector<std::uint8_t> pending, encoded;
  std::size_t pendingFrames = 0;
  LoudnessMeter* before = nullptr;
  Sink* sink = nullptr;
  SampleLayout endLayout{true, 32};
  std::optional<TpdfDither> dither;
  LoudnessMeter* after = nullptr;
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

void Pipeline::MeasureInput(LoudnessMeter* meter) { stages->before = meter; }

void Pipeline::WriteTo(Sink& sink, SampleLayout layout, std::optional<TpdfDither> dither, LoudnessMeter* meter,
                       bool evenPieces) {
  stages->evenPieces = evenPieces;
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
  s.callFrames = blockFrames;
  const std::size_t nativeFrameBytes = s.in.channels * s.in.layout.BytesPerSample();
  std::vector<std::uint8_t> native(blockFrames * nativeFrameBytes);
  std::uint64_t framesRead = 0;
  auto checkInterrupt = [&] {
    if (interruptSignal.load(std::memory_order_relaxed) != 0) throw FileError{inputName, "interrupted"};
  };
  // The next blockFrames frames of the source into native; 0 at its end.
  auto read = [&] {
    checkInterrupt();
    try {
      return source.Read(native.data(), blockFrames);
    } catch (const AudioError& e) {
      throw FileError{inputName, e.what()};
    }
  };
  auto counted = [&](std::size_t frames) {
    framesRead += frames;
    if (progress) progress(framesRead);
  };

  if (!threaded) {
    Block block;
    const Emit end = [&](Block& b) {
      s.End(b);
      s.MeasureAfter(b);
    };
    const Emit ceiling = [&](Block& b) { s.Ceiling(b, end); };
    for (std::size_t frames; (frames = read()) != 0;) {
      if (s.before) s.MeasureBefore(native.data(), frames);
      block.frames = 0;
      s.Decode(native.data(), frames, block);
      s.Engine(block, ceiling);
      counted(frames);
    }
    s.EngineEnd(ceiling);
    s.CeilingEnd(end);
    s.WriteEnd();
    checkInterrupt();
    return framesRead;
  }

  // Decode (here) -> engine -> ceiling -> encode -> output meter, and
  // decode -> input meter, each on a thread of its own with a bounded
  // queue before it. A queue's block holds enough frames that handing it
  // on costs little beside what is done with it.
  const std::size_t chunkFrames = std::max<std::size_t>(blockFrames, 16384);
  BlockQueue toEngine, toCeiling, toEnd, toOutputMeter, toInputMeter;
  BlockPool pool, meterPool;
  std::mutex failureMutex;
  std::exception_ptr failure;
  auto fail = [&](std::exception_ptr e) {
    {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = e;
    }
    for (BlockQueue* q : {&toEngine, &toCeiling, &toEnd, &toOutputMeter, &toInputMeter}) q->Close();
  };
  // A section: blocks from its queue through work until the stream's end,
  // where finish sends on its tail and the end.
  auto section = [&fail](BlockQueue& from, std::function<void(Block&)> work, std::function<void(Block&)> finish) {
    return [&from, work = std::move(work), finish = std::move(finish), &fail] {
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
  const Emit toCeilingEmit = [&](Block& b) { toCeiling.Push(b); };
  const Emit toEndEmit = [&](Block& b) { toEnd.Push(b); };
  std::vector<std::thread> threads;
  try {
    threads.push_back(StartQuietThread(section(
        toEngine, [&](Block& b) { s.Engine(b, toCeilingEmit); },
        [&](Block& b) {
          s.EngineEnd(toCeilingEmit);
          toCeiling.Push(b);
        })));
    threads.push_back(StartQuietThread(section(
        toCeiling, [&](Block& b) { s.Ceiling(b, toEndEmit); },
        [&](Block& b) {
          s.CeilingEnd(toEndEmit);
          toEnd.Push(b);
        })));
    const bool measureAfter = s.after && !s.measure;
    threads.push_back(StartQuietThread(section(
        toEnd,
        [&, measureAfter](Block& b) {
          s.End(b);
          if (measureAfter) return void(toOutputMeter.Push(b));
          pool.Give(b);
        },
        [&, measureAfter](Block& b) {
          s.WriteEnd();
          if (measureAfter) toOutputMeter.Push(b);
        })));
    if (measureAfter) {
      threads.push_back(StartQuietThread(section(
          toOutputMeter,
          [&](Block& b) {
            s.MeasureAfter(b);
            pool.Give(b);
          },
          [](Block&) {})));
    }
    if (s.before) {
      threads.push_back(StartQuietThread(section(
          toInputMeter,
          [&](Block& b) {
            s.MeasureBefore(b.bytes.data(), b.frames);
            meterPool.Give(b);
          },
          [](Block&) {})));
    }
    Block block = pool.Take(), measured = meterPool.Take();
    bool open = true;
    // Sends what the blocks hold; false once the chain has stopped.
    auto send = [&] {
      if (block.frames == 0 && !block.end) return true;
      if (s.before && (measured.frames > 0 || block.end)) {
        measured.end = block.end;
        if (!toInputMeter.Push(measured)) return false;
        measured = meterPool.Take();
      }
      if (!toEngine.Push(block)) return false;
      block = pool.Take();
      return true;
    };
    for (std::size_t frames; open && (frames = read()) != 0;) {
      if (s.before) {
        measured.bytes.resize((measured.frames + frames) * nativeFrameBytes);
        std::copy_n(native.data(), frames * nativeFrameBytes, measured.bytes.data() + measured.frames * nativeFrameBytes);
        measured.frames += frames;
      }
      s.Decode(native.data(), frames, block);
      if (block.frames >= chunkFrames) open = send();
      counted(frames);
    }
    if (open && send()) {
      block.end = true;
      send();
    }
  } catch (...) {
    fail(std::current_exception());
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  checkInterrupt();
  return framesRead;
}

}  // namespace vorni::cli
