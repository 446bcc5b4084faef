#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace moxel::testing {

// Permission bits of the file (e.g. 0600); -1 when it cannot be examined.
int FileMode(const std::filesystem::path& path);
// The whole file; empty when it cannot be read (the test then fails on content).
std::string ReadBytes(const std::filesystem::path& path);
// Writes the bytes, creating or truncating the file with the given mode.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644);

}  // namespace moxel::testing
