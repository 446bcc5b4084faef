// Integrity records of a file or a game folder: SHA-256 digests, file and byte counts. They prove
// that a copy arrived intact and are stored with the download row as compact JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::importer {

// One regular file of a folder tree.
struct ManifestFile {
  std::string Path = {};  // relative to the folder, "/" between elements
  std::string SHA256 = {};
  int64_t Size = 0;
};

struct Manifest {
  std::string Kind = {};  // "regular_file" or "game_directory"
  // Of the file's bytes, or of the sorted entries' JSON text for a folder.
  std::string SHA256 = {};
  int64_t Files = 0;
  int64_t TotalBytes = 0;
  std::vector<ManifestFile> Entries = {};  // folders only, sorted by Path bytes
};

inline constexpr char kRegularFile[] = "regular_file";
inline constexpr char kGameDirectory[] = "game_directory";

// Same content: digest, file count and byte count equal. Kind and entries take no part.
bool SameContent(const Manifest& a, const Manifest& b);

// Streaming SHA-256 for bytes that do not come from a local file (a share's copy read back).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; the hasher starts over afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lower-case hexadecimal SHA-256 of a file's bytes, streamed through a 1 MiB buffer.
Result<std::string> hashFile(const std::filesystem::path& path);

// The manifest of a regular file or a folder tree. Nothing is followed: a symbolic link anywhere
// fails with "symlinks are not allowed: <path>"; a device, pipe or socket inside a tree with
// "unsupported entry in tree: <path>", at the top with "unsupported entry type: <path>".
Result<Manifest> BuildManifest(const std::filesystem::path& path);

}  // namespace moxel::importer
