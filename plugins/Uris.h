// Names the plug-ins publish, shared by the binaries and the LV2 description.
#pragma once

namespace vorni::plugins {

inline constexpr const char* lv2PluginUri = "urn:vorni:plugin:stereo";
inline constexpr const char* lv2PresetUriPrefix = "urn:vorni:preset:";

inline constexpr unsigned long ladspaUniqueId = 4821;
inline constexpr const char* ladspaLabel = "vorni_stereo";
inline constexpr const char* pluginName = "vorni enhancer (stereo)";
inline constexpr const char* pluginMaker = "the vorni developers";

}  // namespace vorni::plugins
