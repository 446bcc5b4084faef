// Builds real .torrent files for tests with libtorrent itself, so no test carries a hand-made
// bencode text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::testing {

struct TorrentFileSpec {
  std::string path;  // "/"-separated, e.g. "Game/a.bin"
  std::string content;
};

// Writes the files into a temporary folder and returns the bytes of a v1 .torrent over them (no
// trackers, no pad files, so file indices follow `files`). Files that share one top folder keep
// their paths and that folder names the torrent; one bare file makes a single-file torrent; any
// other list is put under `name` (default "files"), which then names the torrent.
Result<std::string> MakeTorrent(const std::vector<TorrentFileSpec>& files, std::string name = "");

// The v1 info hash (40 lower-case hex digits) as libtorrent computes it: an independent check of
// the program's own hashing.
Result<std::string> V1InfoHash(std::string_view bytes);

}  // namespace moxel::testing
