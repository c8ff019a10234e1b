// A host's URID map for the plug-in tests: URIs numbered from 1 in the
// order first asked for. It allocates, so only instantiate may use it.
#pragma once

#include <string>
#include <vector>

#include <lv2/urid/urid.h>

namespace vorni::testing {

struct UridMap {
  std::vector<std::string> uris;
  LV2_URID_Map feature{this, Map};

  static LV2_URID Map(LV2_URID_Map_Handle handle, const char* uri) {
    auto& uris = static_cast<UridMap*>(handle)->uris;
    for (std::size_t i = 0; i < uris.size(); ++i)
      if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
    uris.emplace_back(uri);
    return static_cast<LV2_URID>(uris.size());
  }
};

}  // namespace vorni::testing
