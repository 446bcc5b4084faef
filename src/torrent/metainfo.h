// .torrent files as the program sees them: their v1 info hash, their file list, and the one place
// in a folder where a torrent's metadata is kept. The bytes come from users and the network, so
// they are only ever parsed through bounded library calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::torrent {

// What a .torrent file says about itself.
struct TorrentMeta {
  std::string info_hash;           // 40 lower-case hex digits: SHA-1 of the info dict's bytes
  std::string name;                // the torrent's name
  std::vector<std::string> paths;  // file paths in metainfo order, "/"-separated, name first
  std::vector<int64_t> sizes;      // file sizes, same order as `paths`
};

// Largest .torrent file accepted (the upload cap).
inline constexpr size_t kMaxTorrentBytes = 10 * 1024 * 1024;

// Parses the bytes of a .torrent file; fails with "arquivo .torrent inválido: <library message>".
Result<TorrentMeta> ReadTorrent(std::string_view bytes);

// "<folder>/<lower-cased info hash>.torrent".
std::filesystem::path MetaPath(const std::filesystem::path& folder, std::string_view info_hash);

// Checks the bytes, writes them unchanged to MetaPath(folder, hash) (folder made 0755, file 0644,
// replacing an older one) and returns the hash.
Result<std::string> SaveMeta(const std::filesystem::path& folder, std::string_view bytes);

}  // namespace moxel::torrent
