// Builds real .torrent files for tests with libtorrent itself, so no test carries a hand-made
// bencode text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moxel::testing {

struct TorrentFileSpec {
  std::string path;  // "/"-separated, e.g. "Game/a.bin"
  std::string content;
};

struct MakeTorrentOptions {
  // Names the torrent when the files share no top folder (default "files").
  std::string name{};
  // v1 and v2 together: every file but the last is padded to a piece boundary by a padding
  // entry, so the info's file numbers no longer follow `files`.
  bool hybrid = false;
  int piece_size = 16 * 1024;
  std::vector<std::string> trackers{};   // one tier each, in order
  std::vector<std::string> web_seeds{};  // "url-list"
  // BEP 47 symbolic-link entries (path inside the torrent → target relative to the top folder),
  // listed after the files.
  std::vector<std::pair<std::string, std::string>> symlinks{};
  // Raw entries written into the info dictionary after hashing (v1 torrents only), as a sender
  // may give them: the torrent's name, and the "path" components of the file at a position of
  // `files` (the top folder is not part of them). The data is hashed as `files` says.
  std::optional<std::string> raw_name{};
  std::map<size_t, std::vector<std::string>> raw_paths{};
};

// Writes the files into a temporary folder and returns the bytes of a v1 .torrent over them (no
// trackers, no pad files, so file indices follow `files`). Files that share one top folder keep
// their paths and that folder names the torrent; one bare file makes a single-file torrent; any
// other list is put under `name` (default "files"), which then names the torrent.
Result<std::string> MakeTorrent(const std::vector<TorrentFileSpec>& files, std::string name = "");

// The same with the options above.
Result<std::string> MakeTorrent(const std::vector<TorrentFileSpec>& files,
                                const MakeTorrentOptions& options);

// The v1 info hash (40 lower-case hex digits) as libtorrent computes it: an independent check of
// the program's own hashing.
Result<std::string> V1InfoHash(std::string_view bytes);

// The torrent's magnet link as libtorrent writes it (both hashes of a hybrid torrent, name and
// trackers).
Result<std::string> MagnetOf(std::string_view bytes);

}  // namespace moxel::testing
