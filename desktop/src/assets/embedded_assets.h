#pragma once
// The asset table generated at build time (quorvane_desktop_assets).
// Thread-safe: constant data.
#include <cstddef>

#include "desktop/src/assets/asset_catalog.h"

namespace quorvane::desktop {
extern const AssetEntry kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
}  // namespace quorvane::desktop
