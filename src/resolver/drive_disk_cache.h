// The Drive browser's disk cache: one JSON file per finished folder page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "resolver/drive_types.h"

namespace moxel::resolver {

// "<dir>/<id without anything but letters, digits, '-' and '_'>.json"; nothing when there is no
// cache folder or the reduced id is empty.
std::optional<std::filesystem::path> diskPath(const std::filesystem::path& dir,
                                              const std::string& id);

// The page stored for exactly `id`, done and at version 1; nothing for a missing, oversized,
// undecodable or foreign file.
std::optional<DrivePage> readDisk(const std::filesystem::path& path, const std::string& id,
                                  int64_t max_bytes);

// Replaces the file atomically (mode 0600, unique temporary, no fsync). Failures are ignored:
// the page stays in memory and is read from the network after a restart.
void writeDisk(const std::filesystem::path& path, const DrivePage& page);

}  // namespace moxel::resolver
