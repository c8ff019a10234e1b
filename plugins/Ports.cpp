/*
 * Answers what a port's default is: fixed ports from constants, engine controls and bands by
 * querying a temporary engine that is created for each such call and freed on return.
 */
#include "Ports.h"

#include <memory>

#include <vorni/vorni.h>

namespace vorni::plugins {

namespace {

// std::default_delete cannot delete a void pointer, so the handle needs its own deleter.
struct EngineDeleter {
  void operator()(void* engine) const noexcept { VORNI_Destroy(engine); }
};

}  // namespace

float DefaultValue(std::uint32_t portIndex) noexcept {
  if (portIndex >= ports.size()) return 0.0f;
  if (ports[portIndex].kind == PortKind::Enabled || ports[portIndex].kind == PortKind::CeilingEnabled) return 1.0f;
  if (ports[portIndex].kind == PortKind::Ceiling) return defaultCeilingDbtp;
  // Only indices 4 to 18 go on to the engine; audio and latency ports give 0.
  if (portIndex < firstControlPort || portIndex >= firstBandPort + bandCount) return 0.0f;
  // Read from a fresh engine rather than copied, so that the hosts' defaults
  // follow the engine's.
  const std::unique_ptr<void, EngineDeleter> engine(VORNI_Init(nullptr));
  // A failed creation looks the same to the caller as a true default of 0.
  if (!engine) return 0.0f;
  switch (portIndex - firstControlPort) {
    case 0: return VORNI_GetBassBoost(engine.get());
    case 1: return VORNI_GetSparkle(engine.get());
    case 2: return VORNI_GetWidth(engine.get());
    case 3: return VORNI_GetRoom(engine.get());
    case 4: return VORNI_GetLimiter(engine.get());
    // Offsets 5 to 14 are bands: port 12 has offset 8 and reads band 12 - 9 = 3.
    default: return VORNI_GetEQGain(engine.get(), portIndex - firstBandPort);
  }
}

}  // namespace vorni::plugins
