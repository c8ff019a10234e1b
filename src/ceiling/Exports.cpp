// The output ceiling's exported functions: each checks its object and
// forwards to it. Each that computes in floating point runs under the
// engine's own floating-point environment, not the caller's.
#include "Ceiling.h"
#include "platform/FpEnvironment.h"
#include "platform/Memory.h"
#include "vorni/vorni_ceiling.h"

// Gives C callers a handle to one heap-allocated ceiling. Creation hands ownership to the caller,
// the other calls borrow the handle, and destruction ends its life, so no call may use it
// afterwards. A null handle makes actions do nothing and queries return zero.
struct VORNI_CeilingState {
  vorni::ceiling::Ceiling ceiling;
};

extern "C" {

VORNI_CEILING_API VORNI_Ceiling VORNI_CALL VORNI_CeilingCreate(uint32_t sampleRate, uint32_t channelCount,
                                                               float ceilingDbtp) {
  // Declared before the state, so it outlives it: construction, Init and the cleanup of a failed
  // Init run under this environment.
  const vorni::FpEnvironmentGuard environment;
  vorni::Owned<VORNI_CeilingState> state = vorni::MakeOwned<VORNI_CeilingState>();
  // The null test must come first, as Init is called through the pointer. On either failure the
  // owner still holds whatever was allocated and frees it on return.
  if (state == nullptr || !state->ceiling.Init(sampleRate, channelCount, static_cast<double>(ceilingDbtp))) {
    return nullptr;
  }
  return state.release();
}

// Deleting null is a no-op, so the result of a failed create may be passed here.
VORNI_CEILING_API void VORNI_CALL VORNI_CeilingDestroy(VORNI_Ceiling ceiling) { delete ceiling; }

VORNI_CEILING_API void VORNI_CALL VORNI_CeilingProcess(VORNI_Ceiling ceiling, float* frames, uint32_t frameCount) {
  const vorni::FpEnvironmentGuard environment;
  if (ceiling != nullptr && frames != nullptr) ceiling->ceiling.Process(frames, frameCount);
}

VORNI_CEILING_API uint32_t VORNI_CALL VORNI_CeilingLatencyFrames(VORNI_Ceiling ceiling) {
  return ceiling != nullptr ? ceiling->ceiling.Latency() : 0;
}

VORNI_CEILING_API void VORNI_CALL VORNI_CeilingReset(VORNI_Ceiling ceiling) {
  const vorni::FpEnvironmentGuard environment;
  if (ceiling != nullptr) ceiling->ceiling.Reset();
}

VORNI_CEILING_API void VORNI_CALL VORNI_CeilingSetCeiling(VORNI_Ceiling ceiling, float ceilingDbtp) {
  const vorni::FpEnvironmentGuard environment;
  // Widening is exact: -0.1f arrives as about -0.1000000015, not as the double nearest -0.1.
  if (ceiling != nullptr) ceiling->ceiling.SetCeiling(static_cast<double>(ceilingDbtp));
}

VORNI_CEILING_API float VORNI_CALL VORNI_CeilingGetCeiling(VORNI_Ceiling ceiling) {
  const vorni::FpEnvironmentGuard environment;
  // The narrowing to float rounds before the guard is destroyed. Null gives 0.0, which is also a
  // level in dBTP, so the result alone cannot signal a missing object.
  return ceiling != nullptr ? static_cast<float>(ceiling->ceiling.CeilingDbtp()) : 0.0f;
}

VORNI_CEILING_API uint64_t VORNI_CALL VORNI_CeilingReducedFrames(VORNI_Ceiling ceiling) {
  return ceiling != nullptr ? ceiling->ceiling.ReducedFrames() : 0;
}

}  // extern "C"
