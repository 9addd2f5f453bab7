// Small parts of the application context: version text and asset lookup.
#include "framework/context.h"

namespace fw {
std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace fw
