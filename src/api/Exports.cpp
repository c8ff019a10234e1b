// The sixteen exported functions: each checks its handle and forwards to the
// engine. No DSP and no policy lives here. Each that computes in floating
// point, the getters too (they round), runs under the engine's own
// floating-point environment, not the caller's.
#include "api/Engine.h"
#include "platform/FpEnvironment.h"
#include "vorni/vorni.h"

namespace {

// The handle is the engine's own address, with no table in between, so a null handle comes out as
// a null pointer for the callers to test; a stale one can't be told from a live one.
inline vorni::Engine* FromHandle(VORNI_Handle handle) noexcept {
  return static_cast<vorni::Engine*>(handle);
}

}  // namespace

extern "C" {

VORNI_API VORNI_Handle VORNI_CALL VORNI_Init(VORNI_Handle* out) {
  const vorni::FpEnvironmentGuard environment;
  // release() hands ownership to the caller, who must end it with VORNI_Destroy; a failed Create
  // gives a null handle.
  VORNI_Handle handle = vorni::Engine::Create().release();
  // Written on failure too, so *out then holds null and not an old value.
  if (out != nullptr) *out = handle;
  return handle;
}

// Deleting null does nothing, hence no test here. No lock is taken: every other call on the handle
// must have returned first.
VORNI_API void VORNI_CALL VORNI_Destroy(VORNI_Handle handle) { delete FromHandle(handle); }

VORNI_API void VORNI_CALL VORNI_Reset(VORNI_Handle handle) {
  // Needs a name: an unnamed temporary would end at the semicolon, before the engine runs.
  const vorni::FpEnvironmentGuard environment;
  if (auto* engine = FromHandle(handle)) engine->Reset();
}

VORNI_API void VORNI_CALL VORNI_Process(VORNI_Handle handle, void* buffer, uint32_t byteCount,
                                        uint32_t sampleRate, uint32_t channelCount,
                                        uint32_t sampleFormat, uint32_t bitsPerSample) {
  const vorni::FpEnvironmentGuard environment;
  if (auto* engine = FromHandle(handle))
    engine->ProcessBuffer(buffer, byteCount, sampleRate, channelCount, sampleFormat, bitsPerSample);
}

// Name is pasted into both layers: Width gives VORNI_SetWidth, which calls Engine::SetWidth, and
// the matching getter. A null handle reads as 0.0f, the same as a control at zero.
#define VORNI_CONTROL(Name)                                                        \
  VORNI_API void VORNI_CALL VORNI_Set##Name(VORNI_Handle handle, float value) {    \
    const vorni::FpEnvironmentGuard environment;                                   \
    if (auto* engine = FromHandle(handle)) engine->Set##Name(value);               \
  }                                                                                \
  VORNI_API float VORNI_CALL VORNI_Get##Name(VORNI_Handle handle) {                \
    const vorni::FpEnvironmentGuard environment;                                   \
    const auto* engine = FromHandle(handle);                                       \
    return engine != nullptr ? engine->Get##Name() : 0.0f;                         \
  }

VORNI_CONTROL(BassBoost)
VORNI_CONTROL(Sparkle)
VORNI_CONTROL(Width)
VORNI_CONTROL(Room)
VORNI_CONTROL(Limiter)

#undef VORNI_CONTROL

VORNI_API void VORNI_CALL VORNI_SetEQGain(VORNI_Handle handle, uint32_t band, float gainDb) {
  const vorni::FpEnvironmentGuard environment;
  if (auto* engine = FromHandle(handle)) engine->SetEQGain(band, gainDb);
}

VORNI_API float VORNI_CALL VORNI_GetEQGain(VORNI_Handle handle, uint32_t band) {
  // Destroyed only after the return expression is evaluated, so the getter's rounding is still
  // covered.
  const vorni::FpEnvironmentGuard environment;
  const auto* engine = FromHandle(handle);
  return engine != nullptr ? engine->GetEQGain(band) : 0.0f;
}

}  // extern "C"
