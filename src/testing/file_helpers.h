#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace moxel::testing {

// Permission bits of the file (e.g. 0600); -1 when it cannot be examined.
int FileMode(const std::filesystem::path& path);
// The whole file; empty when it cannot be read (the test then fails on content).
std::string ReadBytes(const std::filesystem::path& path);
// Writes the bytes, creating or truncating the file with the given mode.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644);
// The modification time in nanoseconds, links not followed; -1 when it cannot be examined.
int64_t MtimeNs(const std::filesystem::path& path);
// The first regular file of that name below the folder; empty when there is none.
std::filesystem::path FindFile(const std::filesystem::path& dir, const std::string& name);
// Every regular file below the folder whose bytes hold `needle` (a secret that must not be there).
std::vector<std::string> FilesHolding(const std::filesystem::path& dir, const std::string& needle);

}  // namespace moxel::testing
