// Where the HTTP API and the fetchers it builds keep their caches.
#pragma once

#include <filesystem>

#include "config/config.h"

namespace moxel::api {

// "<TempDir>/.cache" when the configuration names a temporary folder (it always does once
// loaded), else ".cache/quorlin" in the home folder. Creates nothing.
std::filesystem::path CacheDir(const config::Config& cfg);

}  // namespace moxel::api
