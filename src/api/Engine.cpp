// The engine behind a handle: builds the chain's stages in their fixed
// order, maps the five normalised controls onto the stages' own units, and
// runs one buffer through decode, the chain and encode.
//
// Every control's mapping is one row of the table below, so a setter and
// its getter cannot drift apart. The chain is ProcessBlock: equaliser, then
// (unless every control is practically off) crossover, bass compressor and
// exciter on the low and high bands, width, room and limiter, each processor
// stage under the parameter lock and nothing else.
#include "api/Engine.h"

#include <cmath>

#include "api/PcmCodec.h"
#include "platform/BitCast.h"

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

// Every control at or below this counts as off, and the block skips all but
// the equaliser.
constexpr float bypassLevel = 0.01f;

// How a control of 0..1 maps onto the units of a stage: the value is
// origin + span · control in double, rounded to float where it is stored;
// a getter inverts the same row, (value − origin) / span, rounded to float.
struct ControlMapping {
  double origin;
  double span;

  [[nodiscard]] float ToUnits(double control) const noexcept {
    // An origin of 0 is not added: 0 + (−0) is +0, and a zero control on a
    // negative span must keep its −0 for the getter to read back +0.
    return static_cast<float>(origin == 0.0 ? span * control : origin + span * control);
  }
  [[nodiscard]] float ToControl(float value) const noexcept {
    return static_cast<float>((static_cast<double>(value) - origin) / span);
  }
};

// The control table. Width drives two stages, Room and Limiter two settings
// each; the getter of each control reads the first row named after it.
constexpr ControlMapping bassBoostToGainDb{0.0, 22.0};
constexpr ControlMapping sparkleToDriveDb{0.0, 10.0};
constexpr ControlMapping widthToSideFactor{1.0, 1.0};
constexpr ControlMapping widthToRoomWidth{1.0, 1.5};
constexpr ControlMapping roomToWetPercent{0.0, 20.0};
// The room size spans the floats 0.36 to 0.73, widened.
constexpr ControlMapping roomToRoomSize{static_cast<double>(0.36f),
                                        static_cast<double>(0.73f) - static_cast<double>(0.36f)};
constexpr ControlMapping limiterToThresholdDb{0.0, -10.0};
constexpr ControlMapping limiterToLiftDb{0.0, -4.0};
// The limiter's output gain brings the threshold up to this ceiling, and
// then lifts it by the second limiter row.
constexpr double limiterCeilingDb = -1.0;

// Clamps a control to [0, 1]. False for a NaN, which the setters ignore: a
// NaN reaching the room processor's feedback store would stay there for the
// engine's whole life.
bool ClampControl(float value, double& x) noexcept {
  if (std::isnan(value)) return false;
  x = value < 0.0f ? 0.0 : value > 1.0f ? 1.0 : static_cast<double>(value);
  return true;
}

// True when no sample of either channel is an infinity or a NaN: one pass
// over the exponent bits, with no branch in the loop.
bool AllFinite(const float* left, const float* right, uint32_t frameCount) noexcept {
  constexpr uint32_t exponentBits = 0x7F800000u;
  uint32_t nonFinite = 0;
  for (uint32_t i = 0; i < frameCount; ++i) {
    nonFinite |= static_cast<uint32_t>((BitCast<uint32_t>(left[i]) & exponentBits) == exponentBits);
    nonFinite |= static_cast<uint32_t>((BitCast<uint32_t>(right[i]) & exponentBits) == exponentBits);
  }
  return nonFinite == 0;
}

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
  const float gainDb = bassBoostToGainDb.ToUnits(x);
  bassCompressor->SetMakeupGain(gainDb);
  bassCompressor->SetThreshold(BassBoostThreshold(gainDb));
}

void Engine::SetSparkle(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  sparkle->SetAmount(sparkleToDriveDb.ToUnits(x));
}

void Engine::SetWidth(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  width.SetFactor(widthToSideFactor.ToUnits(x));
  room->SetWidth(widthToRoomWidth.ToUnits(x));
}

void Engine::SetRoom(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  room->SetRoomSize(roomToRoomSize.ToUnits(x));
  room->SetWetLevel(roomToWetPercent.ToUnits(x));
}

void Engine::SetLimiter(float value) noexcept {
  ParamLockGuard guard(*paramLock);
  double x;
  if (!ClampControl(value, x)) return;
  // The threshold is rounded to float first, and the two terms of the output
  // gain each on their own before they are added.
  const float thresholdDb = limiterToThresholdDb.ToUnits(x);
  const auto base = static_cast<float>(limiterCeilingDb - static_cast<double>(thresholdDb));
  const float lift = limiterToLiftDb.ToUnits(x);
  const auto makeupDb = static_cast<float>(static_cast<double>(base) + static_cast<double>(lift));
  limiter->SetThreshold(thresholdDb);
  limiter->SetMakeupGain(makeupDb);
}

float Engine::GetBassBoost() const noexcept {
  return bassBoostToGainDb.ToControl(bassCompressor->GetMakeupGain());
}

float Engine::GetSparkle() const noexcept { return sparkleToDriveDb.ToControl(sparkle->GetAmount()); }

float Engine::GetWidth() const noexcept { return widthToSideFactor.ToControl(width.GetFactor()); }

float Engine::GetRoom() const noexcept { return roomToWetPercent.ToControl(room->GetWetLevel()); }

float Engine::GetLimiter() const noexcept {
  return limiterToThresholdDb.ToControl(limiter->GetThreshold());
}

void Engine::SetEQGain(uint32_t band, float gainDb) noexcept {
  ParamLockGuard guard(*paramLock);
  equalizer->SetGain(band, gainDb);
}

float Engine::GetEQGain(uint32_t band) const noexcept { return equalizer->GetGain(band); }

float Engine::BassBoostThreshold(float gainDb) noexcept {
  if (gainDb <= 0.0f) return 0.0f;
  if (gainDb >= 22.0f) return -29.0f;
  const double g = static_cast<double>(gainDb);
  for (int i = 0; i < 5; ++i) {
    const double g0 = static_cast<double>(bassGainsDb[i]);
    const double g1 = static_cast<double>(bassGainsDb[i + 1]);
    if (g0 <= g && g <= g1) {
      const double t0 = static_cast<double>(bassThresholdsDb[i]);
      const double t1 = static_cast<double>(bassThresholdsDb[i + 1]);
      return static_cast<float>(t0 + (g - g0) * (t1 - t0) / (g1 - g0));
    }
  }
  return gainDb;  // only a NaN gets here, and stays NaN
}

void Engine::Reset() noexcept {
  ParamLockGuard guard(*paramLock);
  ResetStages();
  // The phase belongs to the decode, which runs outside the lock: the next
  // buffer restarts it rather than this thread writing it under a decode.
  phaseRestart.store(true, std::memory_order_relaxed);
}

void Engine::ResetStages() noexcept {
  bassCompressor->Reset();
  crossover->Reset();
  equalizer->Reset();
  room->Reset();
  limiter->Reset();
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

bool Engine::PrepareFor(uint32_t frameCount) noexcept {
  if (frameCount <= preparedFrames) return true;
  if (!left.Reserve(2 * frameCount) || !right.Reserve(2 * frameCount)) return false;
  // The processors' own work buffers; the lock keeps this apart from a
  // setter reloading the same filters.
  ParamLockGuard guard(*paramLock);
  if (!equalizer->Prepare(frameCount) || !crossover->Prepare(frameCount) ||
      !room->Prepare(frameCount))
    return false;
  preparedFrames = frameCount;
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
  if (phaseRestart.exchange(false, std::memory_order_relaxed)) denormalPhase = 0;
  DecodePcm(layout, bytes, frames, left.Data(), right.Data(), denormalPhase);
  if (!ProcessBlock(left.Data(), right.Data(), frames)) return;
  EncodePcm(layout, bytes, frames, left.Data(), right.Data());
}

bool Engine::Bypassed() const noexcept {
  // The getters are asked in this order; a NaN counts as on.
  return GetBassBoost() <= bypassLevel && GetSparkle() <= bypassLevel && GetWidth() <= bypassLevel &&
         GetRoom() <= bypassLevel && GetLimiter() <= bypassLevel;
}

bool Engine::ProcessBlock(float* leftData, float* rightData, uint32_t frameCount) noexcept {
  if (!PrepareFor(frameCount)) return false;
  RunChain(leftData, rightData, frameCount);
  // A block that comes out with an infinity or a NaN (a stage overflowed on
  // extreme input or an extreme setting) keeps its output, but no stage may
  // carry the value on: every one restarts, the room's stores included,
  // and the next block is computed from a clean state.
  if (!AllFinite(leftData, rightData, frameCount)) {
    ParamLockGuard guard(*paramLock);
    ResetStages();
    room->Clear();
  }
  return true;
}

void Engine::RunChain(float* leftData, float* rightData, uint32_t frameCount) noexcept {
  // Each line is one stage; the braces are the lock's scope.
  { ParamLockGuard guard(*paramLock); equalizer->Process(leftData, rightData, frameCount); }
  if (Bypassed()) return;
  { ParamLockGuard guard(*paramLock); crossover->Process(leftData, rightData, frameCount); }
  BandSplit& bands = crossover->Bands();
  {
    ParamLockGuard guard(*paramLock);
    bassCompressor->Process(bands.low.Left(), bands.low.Right(), frameCount);
    sparkle->Process(bands.high.Left(), bands.high.Right(), frameCount);
  }
  width.Process(bands, leftData, rightData, frameCount);
  { ParamLockGuard guard(*paramLock); room->Process(leftData, rightData, frameCount); }
  { ParamLockGuard guard(*paramLock); limiter->Process(leftData, rightData, frameCount); }
}

}  // namespace vorni
