// The RomM server's library as mounted on this machine: whether it is really there, and the
// verified delivery of one game into a platform folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "importer/manifest.h"

namespace moxel::romm {

// True when the folder exists (links followed) and is either a mount root or not empty. An empty
// folder that is not a mount root is the bare mount point of a share that is down: copying there
// would fill the local disk instead of the server's library.
bool LibRootLooksMounted(const std::filesystem::path& folder);

struct Delivery {
  std::filesystem::path dest;
  importer::Manifest manifest;
};

// Copies `source` (file or folder) verified into <root>/<platform>/<its name>. An identical copy
// already there counts as delivered and is left untouched; a different one is never replaced
// ("romm: destination exists with different content: <dest>").
Result<Delivery> DeliverWithManifest(const std::filesystem::path& root, std::string_view platform,
                                     const std::filesystem::path& source);

}  // namespace moxel::romm
