#include "Effect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace vorni::plugins {

namespace {

constexpr float bypassStep = 1.0f / static_cast<float>(Effect::bypassFadeFrames);

using Setter = void (*)(VORNI_Handle, float);
constexpr std::array<Setter, controlCount> controlSetters = {VORNI_SetBassBoost, VORNI_SetSparkle, VORNI_SetWidth,
                                                             VORNI_SetRoom, VORNI_SetLimiter};

// The anti-denormal offset the engine adds on input alternates in a cycle of
// this many frames.
constexpr std::uint32_t denormalCycleFrames = 256;

std::uint32_t WarmUpFrames(std::uint32_t chunkFrames) noexcept {
  return (chunkFrames + denormalCycleFrames - 1) / denormalCycleFrames * denormalCycleFrames;
}

using Getter = float (*)(VORNI_Handle);
constexpr std::array<Getter, controlCount> controlGetters = {VORNI_GetBassBoost, VORNI_GetSparkle, VORNI_GetWidth,
                                                             VORNI_GetRoom, VORNI_GetLimiter};

}  // namespace

bool Effect::WarmUp() noexcept {
  // The engine grows its buffers, and designs its filters for the rate, on
  // the first buffer that needs them; this does it before the host's audio
  // thread starts, without leaving a trace in the output. The engine grows
  // every buffer before it looks at the controls, and bypassed with a flat
  // equaliser it changes nothing but the phase of its anti-denormal offset,
  // which comes round again after whole cycles: the engine is then exactly
  // a fresh one, so the plug-in's first stream matches the library's
  // processing from VORNI_Init. VORNI_Reset would not do: it starts the
  // dynamics at unity gain, where a fresh engine fades in.
  float defaults[controlCount];
  for (std::uint32_t i = 0; i < controlCount; ++i) {
    defaults[i] = controlGetters[i](engine);
    controlSetters[i](engine, 0.0f);
  }
  if (VORNI_LatencyFrames(engine) != 0) return false;
  const std::uint32_t frames = WarmUpFrames(chunkFrames);
  VORNI_Process(engine, wet.get(), frames * 2 * static_cast<std::uint32_t>(sizeof(float)), sampleRateHz, 2, 1, 32);
  for (std::uint32_t i = 0; i < controlCount; ++i) controlSetters[i](engine, defaults[i]);
  std::fill_n(wet.get(), 2 * static_cast<std::size_t>(frames), 0.0f);
  return true;
}

std::unique_ptr<Effect> Effect::Create(double sampleRateHz, std::uint32_t chunkFrames) noexcept {
  // The engine takes whole hertz; every rate a host offers is one.
  if (!(sampleRateHz >= 1.0 && sampleRateHz <= 4294967295.0)) return nullptr;
  std::unique_ptr<Effect> effect(new (std::nothrow) Effect());
  if (!effect) return nullptr;
  effect->sampleRateHz = static_cast<std::uint32_t>(sampleRateHz + 0.5);
  effect->chunkFrames = std::clamp<std::uint32_t>(chunkFrames, 1, maxChunkFrames);
  const std::size_t chunkSamples = 2 * static_cast<std::size_t>(effect->chunkFrames);
  const std::size_t warmUpSamples = 2 * static_cast<std::size_t>(WarmUpFrames(effect->chunkFrames));
  effect->wet.reset(new (std::nothrow) float[warmUpSamples]());
  effect->dry.reset(new (std::nothrow) float[chunkSamples]());
  effect->ceiling = VORNI_CeilingCreate(effect->sampleRateHz, 2, defaultCeilingDbtp);
  if (effect->ceiling == nullptr) return nullptr;
  effect->ceilingLatency = VORNI_CeilingLatencyFrames(effect->ceiling);
  effect->ringFrames = VORNI_LATENCY_FRAMES + effect->ceilingLatency;
  effect->delayRing.reset(new (std::nothrow) float[2 * static_cast<std::size_t>(effect->ringFrames)]());
  effect->engine = VORNI_Init(nullptr);
  if (!effect->wet || !effect->dry || !effect->delayRing || !effect->engine) return nullptr;
  effect->applied.fill(std::numeric_limits<float>::quiet_NaN());
  if (!effect->WarmUp()) return nullptr;
  return effect;
}

Effect::~Effect() {
  VORNI_Destroy(engine);
  VORNI_CeilingDestroy(ceiling);
}

void Effect::ConnectPort(std::uint32_t portIndex, float* data) noexcept {
  if (portIndex < portData.size()) portData[portIndex] = data;
}

void Effect::Activate() noexcept {
  // A new stream after an earlier one starts from the engine's reset state;
  // the first starts from the fresh engine WarmUp left.
  if (engineRan) {
    VORNI_Reset(engine);
    VORNI_CeilingReset(ceiling);
  }
  engineRan = false;
  std::fill_n(delayRing.get(), 2 * static_cast<std::size_t>(ringFrames), 0.0f);
  ringWrite = 0;
  streamStarted = false;
}

void Effect::ApplyControls() noexcept {
  // The ordinary comparison, as the engine's own setters make: a NaN is
  // handed on (and ignored there), -0 equals +0.
  for (std::uint32_t i = 0; i < controlCount + bandCount; ++i) {
    const float* port = portData[firstControlPort + i];
    if (port == nullptr) continue;
    const float value = *port;
    if (value == applied[i]) continue;
    applied[i] = value;
    if (i < controlCount) {
      controlSetters[i](engine, value);
    } else {
      VORNI_SetEQGain(engine, i - controlCount, value);
    }
  }
  // The ceiling within its range (NaN keeps the last value); the switch on
  // above one half, as the bypass port. Unconnected: on at the default.
  const float* ceilingDb = portData[ceilingPort];
  const float* ceilingSwitch = portData[ceilingEnabledPort];
  const float wanted = ceilingDb == nullptr || std::isnan(*ceilingDb)
                           ? appliedCeiling
                           : std::clamp(*ceilingDb, minimumCeilingDbtp, 0.0f);
  const bool on = ceilingSwitch == nullptr || *ceilingSwitch > 0.5f;
  if (wanted != appliedCeiling || on != ceilingOn) {
    appliedCeiling = wanted;
    ceilingOn = on;
    VORNI_CeilingSetCeiling(ceiling, on ? wanted : std::numeric_limits<float>::infinity());
  }
}

void Effect::Run(std::uint32_t frameCount) noexcept {
  float* inLeft = portData[inLeftPort];
  float* inRight = portData[inRightPort];
  float* outLeft = portData[outLeftPort];
  float* outRight = portData[outRightPort];
  ApplyControls();
  // The ceiling delays by its latency whether on or off.
  const std::uint32_t delayFrames = VORNI_LatencyFrames(engine) + ceilingLatency;
  if (float* latency = portData[latencyPort]) *latency = static_cast<float>(delayFrames);
  if (inLeft == nullptr || inRight == nullptr || outLeft == nullptr || outRight == nullptr) return;

  const float* enabled = portData[enabledPort];
  const float targetWet = (enabled == nullptr || *enabled > 0.5f) ? 1.0f : 0.0f;
  if (!streamStarted) {
    wetGain = targetWet;
    streamStarted = true;
  }
  for (std::uint32_t done = 0; done < frameCount;) {
    const std::uint32_t count = std::min(chunkFrames, frameCount - done);
    RunChunk(inLeft + done, inRight + done, outLeft + done, outRight + done, count, delayFrames, targetWet);
    done += count;
  }
}

void Effect::RunChunk(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                      std::uint32_t frameCount, std::uint32_t delayFrames, float targetWet) noexcept {
  float* w = wet.get();
  float* d = dry.get();
  float* ring = delayRing.get();
  // Every input sample is read before any output is written: hosts may hand
  // the same buffer for both.
  for (std::uint32_t i = 0; i < frameCount; ++i) {
    const float left = inLeft[i];
    const float right = inRight[i];
    w[2 * i] = left;
    w[2 * i + 1] = right;
    // delayFrames is at least the ceiling's latency, at most ringFrames:
    // the slot about to be written holds the frame ringFrames back.
    std::uint32_t read = ringWrite + ringFrames - delayFrames;
    if (read >= ringFrames) read -= ringFrames;
    d[2 * i] = ring[2 * read];
    d[2 * i + 1] = ring[2 * read + 1];
    ring[2 * ringWrite] = left;
    ring[2 * ringWrite + 1] = right;
    if (++ringWrite == ringFrames) ringWrite = 0;
  }
  // The engine and the ceiling run while bypassed too, so that their state
  // follows the stream and the way back fades into warm output.
  VORNI_Process(engine, w, frameCount * 2 * static_cast<std::uint32_t>(sizeof(float)), sampleRateHz, 2, 1, 32);
  VORNI_CeilingProcess(ceiling, w, frameCount);
  engineRan = true;

  if (wetGain == 1.0f && targetWet == 1.0f) {
    for (std::uint32_t i = 0; i < frameCount; ++i) {
      outLeft[i] = w[2 * i];
      outRight[i] = w[2 * i + 1];
    }
    return;
  }
  if (wetGain == 0.0f && targetWet == 0.0f) {
    for (std::uint32_t i = 0; i < frameCount; ++i) {
      outLeft[i] = d[2 * i];
      outRight[i] = d[2 * i + 1];
    }
    return;
  }
  for (std::uint32_t i = 0; i < frameCount; ++i) {
    wetGain = targetWet > wetGain ? std::min(1.0f, wetGain + bypassStep) : std::max(0.0f, wetGain - bypassStep);
    outLeft[i] = d[2 * i] + wetGain * (w[2 * i] - d[2 * i]);
    outRight[i] = d[2 * i + 1] + wetGain * (w[2 * i + 1] - d[2 * i + 1]);
  }
}

}  // namespace vorni::plugins
