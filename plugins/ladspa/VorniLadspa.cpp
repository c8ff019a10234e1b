// The LADSPA entry points: a thin layer over Effect. LADSPA has no bypass
// port and no way to offer a block length, so the instance runs in chunks
// of Effect::defaultChunkFrames.
#include <array>
#include <cstdint>

#include <ladspa.h>

#include "Effect.h"
#include "Ports.h"
#include "Uris.h"

namespace {

namespace plugins = vorni::plugins;
using plugins::Effect;
using plugins::ladspaPortCount;

// LADSPA states a default only as a point of the range (a quarter, the
// middle, ...) or as 0, 1, 100 or 440. An engine default that is none of
// those gets no hint rather than a near one, so that no host runs a value
// the engine never chose (README: set those controls explicitly).
LADSPA_PortRangeHintDescriptor DefaultHint(float value, float minimum, float maximum) {
  const struct {
    float at;
    LADSPA_PortRangeHintDescriptor hint;
  } points[] = {
      {0.0f, LADSPA_HINT_DEFAULT_0},
      {1.0f, LADSPA_HINT_DEFAULT_1},
      {minimum, LADSPA_HINT_DEFAULT_MINIMUM},
      {maximum, LADSPA_HINT_DEFAULT_MAXIMUM},
      {0.5f * minimum + 0.5f * maximum, LADSPA_HINT_DEFAULT_MIDDLE},
      {0.75f * minimum + 0.25f * maximum, LADSPA_HINT_DEFAULT_LOW},
      {0.25f * minimum + 0.75f * maximum, LADSPA_HINT_DEFAULT_HIGH},
  };
  for (const auto& point : points) {
    if (point.at == value) return point.hint;
  }
  return LADSPA_HINT_DEFAULT_NONE;
}

struct Description {
  std::array<LADSPA_PortDescriptor, ladspaPortCount> kinds{};
  std::array<const char*, ladspaPortCount> names{};
  std::array<LADSPA_PortRangeHint, ladspaPortCount> hints{};
  LADSPA_Descriptor descriptor{};
};

LADSPA_Handle Instantiate(const LADSPA_Descriptor*, unsigned long sampleRate) {
  return Effect::Create(static_cast<double>(sampleRate), Effect::defaultChunkFrames).release();
}

void ConnectPort(LADSPA_Handle instance, unsigned long port, LADSPA_Data* data) {
  if (port >= ladspaPortCount) return;
  static_cast<Effect*>(instance)->ConnectPort(plugins::LadspaToLv2Port(static_cast<std::uint32_t>(port)), data);
}

void Activate(LADSPA_Handle instance) { static_cast<Effect*>(instance)->Activate(); }

void Run(LADSPA_Handle instance, unsigned long frameCount) {
  // A host's block fits the engine's 32-bit frame count many times over;
  // a longer one would still be split into chunks, so split it here too.
  auto* effect = static_cast<Effect*>(instance);
  while (frameCount > 0) {
    const unsigned long count = frameCount < 0x40000000ul ? frameCount : 0x40000000ul;
    effect->Run(static_cast<std::uint32_t>(count));
    frameCount -= count;
  }
}

void Cleanup(LADSPA_Handle instance) { delete static_cast<Effect*>(instance); }

void Fill(Description& d) {
  for (std::uint32_t i = 0; i < ladspaPortCount; ++i) {
    const std::uint32_t lv2Index = plugins::LadspaToLv2Port(i);
    const auto& port = plugins::ports[lv2Index];
    d.names[i] = port.name;
    switch (port.kind) {
      case plugins::PortKind::AudioIn: d.kinds[i] = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO; break;
      case plugins::PortKind::AudioOut: d.kinds[i] = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO; break;
      case plugins::PortKind::Latency: d.kinds[i] = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL; break;
      case plugins::PortKind::Control:
      case plugins::PortKind::Enabled:
      case plugins::PortKind::Ceiling: {
        // The ceiling's range is offered narrower, so that -1 dBTP is a
        // point LADSPA can name (Ports.h).
        const float minimum = port.kind == plugins::PortKind::Ceiling ? plugins::ladspaMinimumCeilingDbtp : port.minimum;
        d.kinds[i] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        d.hints[i].HintDescriptor = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE |
                                    DefaultHint(plugins::DefaultValue(lv2Index), minimum, port.maximum);
        d.hints[i].LowerBound = minimum;
        d.hints[i].UpperBound = port.maximum;
        break;
      }
      case plugins::PortKind::CeilingEnabled:
        // An integer 0 or 1 rather than a toggle: GStreamer starts every
        // toggle off whatever its default, which would leave the ceiling off.
        d.kinds[i] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        d.hints[i].HintDescriptor = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_INTEGER |
                                    LADSPA_HINT_DEFAULT_1;
        d.hints[i].LowerBound = 0.0f;
        d.hints[i].UpperBound = 1.0f;
        break;
    }
  }
  LADSPA_Descriptor& l = d.descriptor;
  l.UniqueID = plugins::ladspaUniqueId;
  l.Label = plugins::ladspaLabel;
  l.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
  l.Name = plugins::pluginName;
  l.Maker = plugins::pluginMaker;
  l.Copyright = "None";
  l.PortCount = ladspaPortCount;
  l.instantiate = Instantiate;
  l.connect_port = ConnectPort;
  l.activate = Activate;
  l.run = Run;
  l.cleanup = Cleanup;
  l.PortDescriptors = d.kinds.data();
  l.PortNames = d.names.data();
  l.PortRangeHints = d.hints.data();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
  // Filled on first use, once (the defaults come from a fresh engine).
  static Description description;
  static const bool filled = (Fill(description), true);
  (void)filled;
  return index == 0 ? &description.descriptor : nullptr;
}
