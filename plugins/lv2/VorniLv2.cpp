// The LV2 entry points: a thin layer over Effect.
#include <cstdint>
#include <cstring>

#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include "Effect.h"
#include "Uris.h"

namespace {

using vorni::plugins::Effect;

// The host's longest block, when it tells: chunks of that length make every
// run() a single engine call.
std::uint32_t ChunkFramesFromOptions(const LV2_Feature* const* features) {
  const LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  // The feature list ends with a null pointer, and the list itself may be null.
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>(features[i]->data);
    if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0) {
      options = static_cast<const LV2_Options_Option*>(features[i]->data);
    }
  }
  // Option keys and types are numbers the host assigns at run time, so without its map they cannot
  // be recognised.
  if (map == nullptr || options == nullptr) return Effect::defaultChunkFrames;
  const LV2_URID maxBlock = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID intType = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Int");
  // An entry with key 0 ends the options.
  for (const LV2_Options_Option* o = options; o->key != 0; ++o) {
    // Type and size are checked before the value is read as an int32_t.
    if (o->key == maxBlock && o->type == intType && o->size == sizeof(int32_t) && o->value != nullptr) {
      const int32_t frames = *static_cast<const int32_t*>(o->value);
      // A negative length would turn into a huge unsigned one. Large lengths pass here and are
      // limited by Create: 16384 becomes 8192.
      if (frames > 0) return static_cast<std::uint32_t>(frames);
    }
  }
  return Effect::defaultChunkFrames;
}

// The host owns the released instance until it calls Cleanup; a failed Create reaches it as null.
LV2_Handle Instantiate(const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const* features) {
  return Effect::Create(sampleRate, ChunkFramesFromOptions(features)).release();
}

void ConnectPort(LV2_Handle instance, uint32_t port, void* data) {
  static_cast<Effect*>(instance)->ConnectPort(port, static_cast<float*>(data));
}

void Activate(LV2_Handle instance) { static_cast<Effect*>(instance)->Activate(); }

void Run(LV2_Handle instance, uint32_t frameCount) { static_cast<Effect*>(instance)->Run(frameCount); }

void Cleanup(LV2_Handle instance) { delete static_cast<Effect*>(instance); }

const void* ExtensionData(const char*) { return nullptr; }

// The null entry is deactivate, which LV2 makes optional; Activate clears what an earlier stream
// left.
const LV2_Descriptor descriptor = {
    vorni::plugins::lv2PluginUri, Instantiate, ConnectPort, Activate, Run, nullptr, Cleanup, ExtensionData,
};

}  // namespace

// Hosts count up from index 0 until they get null, so this offers one plug-in.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index == 0 ? &descriptor : nullptr;
}
