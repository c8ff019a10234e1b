#include "api/Engine.h"

#include <cmath>

#include "api/PcmCodec.h"
#include "dsp/primitives/Prim.h"

namespace vorni {

namespace {

// Default controls of a new engine.
constexpr float defaultBassBoost = 0.5f;
constexpr float defaultSparkle = 0.3f;
constexpr float defaultWidth = 0.75f;
constexpr float defaultRoom = 0.4f;
constexpr float defaultLimiter = 0.2f;

constexpr uint32_t bassLookAheadSamples = 50;
constexpr uint32_t limiterLookAheadSamples = 200;

// Bass-boost gain (dB) to compressor threshold (dB): the more the low band
// is raised, the earlier it is held back.
constexpr float bassGainsDb[6] = {0.0f, 2.0f, 8.0f, 12.0f, 18.0f, 22.0f};
constexpr float bassThresholdsDb[6] = {0.0f, -4.5f, -12.0f, -16.6f, -24.0f, -29.0f};

// Room: the control spans these room sizes.
constexpr float smallestRoom = 0.36f;
constexpr float largestRoom = 0.73f;

// Every control at or below this counts as off, and the block skips all but
// the equaliser.
constexpr float bypassLevel = 0.01f;

// Clamps a control to [0, 1]. False for a NaN, which the setters ignore: a
// NaN reaching the room processor's feedback store would stay there for the
// engine's whole life.
bool ClampControl(float value, double& x) noexcept {
  if (std::isnan(value)) return false;
  x = value < 0.0f ? 0.0 : value > 1.0f ? 1.0 : static_cast<double>(value);
  return true;
}

// Sizes one work buffer for a block: Reserve then Resize, the pattern that
// keeps the capacity at the largest block seen.
bool SizeBlock(FloatVector& buffer, uint32_t n) noexcept {
  return buffer.Reserve(n) && buffer.Resize(n, 0.0f);
}

inline int32_t Count(uint32_t n) noexcept { return static_cast<int32_t>(n); }

// The kit counts in signed 32 bits and the channel arrays hold twice the
// frame count: longer buffers are refused like a failed allocation.
constexpr uint32_t maxFrames = static_cast<uint32_t>(INT32_MAX) / 2;

}  // namespace

Owned<Engine> Engine::Create() noexcept {
  // The constructor is private; MakeOwned cannot reach it.
  if (!AllocationPermitted()) return nullptr;
  Owned<Engine> engine(new (std::nothrow) Engine());
  if (engine == nullptr || !engine->Build()) return nullptr;
  return engine;
}

bool Engine::Build() noexcept {
  paramLock = MakeOwned<ParamLock>();
  if (paramLock == nullptr || !paramLock->IsReady()) return false;
  bassCompressor = MakeOwned<Dynamics>(bassLookAheadSamples);
  if (bassCompressor == nullptr || !bassCompressor->IsReady()) return false;
  crossover = MakeOwned<Crossover>();
  if (crossover == nullptr || !crossover->IsReady()) return false;
  equalizer = MakeOwned<Equalizer>();
  if (equalizer == nullptr || !equalizer->IsReady()) return false;
  sparkle = MakeOwned<SparkleProcessor>();
  if (sparkle == nullptr) return false;
  room = MakeOwned<RoomProcessor>();
  if (room == nullptr || !room->IsReady()) return false;
  limiter = MakeOwned<Dynamics>(limiterLookAheadSamples);
  if (limiter == nullptr || !limiter->IsReady()) return false;

  SetBassBoost(defaultBassBoost);
  SetSparkle(defaultSparkle);
  SetWidth(defaultWidth);
  SetRoom(defaultRoom);
  SetLimiter(defaultLimiter);
  return true;
}

// --- controls ----------------------------------------------------------------
// Every value is computed in double and rounded to float once, where it is
// stored or passed on.

void Engine::SetBassBoost(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  const auto gainDb = static_cast<float>(22.0 * x);
  bassCompressor->SetMakeupGain(gainDb);
  bassCompressor->SetThreshold(BassBoostThreshold(gainDb));
}

void Engine::SetSparkle(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  sparkle->SetAmount(static_cast<float>(10.0 * x));
}

void Engine::SetWidth(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  widthFactor.store(static_cast<float>(1.0 + x), std::memory_order_relaxed);
  room->SetWidth(static_cast<float>(1.0 + 1.5 * x));
}

void Engine::SetRoom(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  const double smallest = smallestRoom;
  const double largest = largestRoom;
  room->SetRoomSize(static_cast<float>(smallest + (largest - smallest) * x));
  room->SetWetLevel(static_cast<float>(20.0 * x));
}

void Engine::SetLimiter(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  // The threshold is rounded to float first, and the two terms of the output
  // gain each on their own before they are added.
  const auto thresholdDb = static_cast<float>(-10.0 * x);
  const auto base = static_cast<float>(-1.0 - static_cast<double>(thresholdDb));
  const auto lift = static_cast<float>(-4.0 * x);
  const auto makeupDb = static_cast<float>(static_cast<double>(base) + static_cast<double>(lift));
  limiter->SetThreshold(thresholdDb);
  limiter->SetMakeupGain(makeupDb);
}

float Engine::GetBassBoost() const noexcept {
  return static_cast<float>(static_cast<double>(bassCompressor->GetMakeupGain()) / 22.0);
}

float Engine::GetSparkle() const noexcept {
  return static_cast<float>(static_cast<double>(sparkle->GetAmount()) / 10.0);
}

float Engine::GetWidth() const noexcept {
  return static_cast<float>(static_cast<double>(widthFactor.load(std::memory_order_relaxed)) - 1.0);
}

float Engine::GetRoom() const noexcept {
  return static_cast<float>(static_cast<double>(room->GetWetLevel()) / 20.0);
}

float Engine::GetLimiter() const noexcept {
  return static_cast<float>(static_cast<double>(limiter->GetThreshold()) / -10.0);
}

void Engine::SetEQGain(uint32_t band, float gainDb) noexcept {
  ParamLockGuard guard(*paramLock);
  equalizer->SetGain(gainDb, band);
}

float Engine::GetEQGain(uint32_t band) const noexcept { return equalizer->GetGain(band); }

float Engine::BassBoostThreshold(float gainDb) noexcept {
  if (gainDb <= 0.0f) return 0.0f;
  if (gainDb >= 22.0f) return -29.0f;
  const double g = gainDb;
  for (int i = 0; i < 5; ++i) {
    const double g0 = bassGainsDb[i], g1 = bassGainsDb[i + 1];
    if (g0 <= g && g <= g1) {
      const double t0 = bassThresholdsDb[i], t1 = bassThresholdsDb[i + 1];
      return static_cast<float>(t0 + (g - g0) * (t1 - t0) / (g1 - g0));
    }
  }
  return gainDb;  // only a NaN gets here, and stays NaN
}

void Engine::Reset() noexcept {
  ParamLockGuard guard(*paramLock);
  bassCompressor->Reset();
  crossover->Reset();
  equalizer->Reset();
  room->Reset();
  limiter->Reset();
  denormalPhase = 0;
}

// --- one buffer ---------------------------------------------------------------

void Engine::ChangeSampleRate(uint32_t rate) noexcept {
  // 0 means the host does not know the rate: designing for it would divide
  // by zero, so the buffer runs at the current rate. The limiter, the
  // exciter and the room keep 44.1 kHz on purpose: their tunings are sample
  // counts and fixed sections.
  if (rate == 0 || rate == sampleRate) return;
  ParamLockGuard guard(*paramLock);
  sampleRate = rate;
  bassCompressor->SetSampleRate(rate);
  crossover->SetSampleRate(rate);
  equalizer->SetSampleRate(rate);
}

bool Engine::PrepareFor(uint32_t frames) noexcept {
  if (frames <= preparedFrames) return true;
  if (!left.Reserve(2 * frames) || !right.Reserve(2 * frames)) return false;
  for (FloatVector* buffer : {&lowLeft, &lowRight, &midLeft, &midRight, &highLeft, &highRight,
                              &sum, &difference, &scratchLeft, &scratchRight})
    if (!buffer->Reserve(frames)) return false;
  // The processors' own work buffers; the lock keeps this apart from a
  // setter reloading the same filters.
  ParamLockGuard guard(*paramLock);
  if (!equalizer->Prepare(frames) || !crossover->Prepare(frames) || !sparkle->Prepare(frames) ||
      !room->Prepare(frames))
    return false;
  preparedFrames = frames;
  return true;
}

void Engine::ProcessBuffer(void* buffer, uint32_t byteCount, uint32_t rate, uint32_t channelCount,
                           uint32_t sampleFormat, uint32_t bitsPerSample) noexcept {
  ChangeSampleRate(rate);

  const PcmLayout layout = DescribePcm(channelCount, sampleFormat, bitsPerSample);
  if (!layout.supported || buffer == nullptr) return;
  const uint32_t frames = byteCount / layout.frameBytes;
  // A buffer the engine cannot make room for is left untouched.
  if (frames > maxFrames || !PrepareFor(frames)) return;
  if (!left.Resize(2 * frames, 0.0f) || !right.Resize(2 * frames, 0.0f)) return;

  auto* bytes = static_cast<unsigned char*>(buffer);
  DecodePcm(layout, bytes, frames, left.Data(), right.Data(), denormalPhase);
  if (!ProcessBlock(frames, left.Data(), right.Data())) return;
  EncodePcm(layout, bytes, frames, left.Data(), right.Data());
}

bool Engine::ProcessBlock(uint32_t n, float* leftData, float* rightData) noexcept {
  const int32_t len = Count(n);

  if (!SizeBlock(scratchLeft, n) || !SizeBlock(scratchRight, n)) return false;
  bool inScratch;
  {
    ParamLockGuard guard(*paramLock);
    // Both channels run the same bands, so the left result stands for both.
    inScratch = equalizer->ProcessStereo(leftData, rightData, n, scratchLeft.Data(), scratchRight.Data());
  }
  if (inScratch) {
    PrimCopy32f(len, scratchLeft.Data(), leftData);
    PrimCopy32f(len, scratchRight.Data(), rightData);
  }

  // Every control practically off: the equalised signal is the output. The
  // getters are asked in this order; a NaN counts as on.
  const bool bypass = GetBassBoost() <= bypassLevel && GetSparkle() <= bypassLevel &&
                      GetWidth() <= bypassLevel && GetRoom() <= bypassLevel &&
                      GetLimiter() <= bypassLevel;
  if (bypass) return true;

  for (FloatVector* band : {&lowLeft, &lowRight, &midLeft, &midRight, &highLeft, &highRight})
    if (!SizeBlock(*band, n)) return false;
  {
    ParamLockGuard guard(*paramLock);
    crossover->Split(n, leftData, rightData, lowLeft.Data(), lowRight.Data(), midLeft.Data(),
                     midRight.Data(), highLeft.Data(), highRight.Data());
  }
  {
    ParamLockGuard guard(*paramLock);
    bassCompressor->Process(lowLeft.Data(), lowRight.Data(), n);
    sparkle->Process(highLeft.Data(), highRight.Data(), n);
  }

  // Recombination. The low band takes no part in the width; the mid and
  // high bands are rebuilt as M ± S with S scaled by widthFactor / 2. The
  // passes run in this order on purpose: every float rounding follows it.
  PrimCopy32f(len, lowLeft.Data(), leftData);
  PrimCopy32f(len, lowRight.Data(), rightData);
  if (!SizeBlock(sum, n) || !SizeBlock(difference, n)) return false;
  PrimCopy32f(len, midLeft.Data(), sum.Data());
  PrimAdd32fInPlace(len, highLeft.Data(), sum.Data());
  PrimAdd32fInPlace(len, midRight.Data(), sum.Data());
  PrimAdd32fInPlace(len, highRight.Data(), sum.Data());
  PrimCopy32f(len, midLeft.Data(), difference.Data());
  PrimAdd32fInPlace(len, highLeft.Data(), difference.Data());
  PrimSub32fInPlace(len, midRight.Data(), difference.Data());
  PrimSub32fInPlace(len, highRight.Data(), difference.Data());
  PrimMulC32fInPlace(len, sum.Data(), 0.5f);
  const auto sideScale = static_cast<float>(
      static_cast<double>(widthFactor.load(std::memory_order_relaxed)) * 0.5);
  PrimMulC32fInPlace(len, difference.Data(), sideScale);
  PrimAdd32fInPlace(len, sum.Data(), leftData);
  PrimAdd32fInPlace(len, sum.Data(), rightData);
  PrimAdd32fInPlace(len, difference.Data(), leftData);
  PrimSub32fInPlace(len, difference.Data(), rightData);

  if (!SizeBlock(scratchLeft, n) || !SizeBlock(scratchRight, n)) return false;
  {
    ParamLockGuard guard(*paramLock);
    room->Process(leftData, rightData, scratchLeft.Data(), scratchRight.Data(), n);
  }
  PrimCopy32f(len, scratchLeft.Data(), leftData);
  PrimCopy32f(len, scratchRight.Data(), rightData);
  {
    ParamLockGuard guard(*paramLock);
    limiter->Process(leftData, rightData, n);
  }
  return true;
}

}  // namespace vorni
