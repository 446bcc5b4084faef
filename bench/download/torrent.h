// The BitTorrent side of nativedl_bench: a plain libtorrent seeder with a one-answer tracker on
// loopback, and one torrent job of the built-in engine fetched from it.
#pragma once

#include <map>
#include <string>

namespace moxel::bench {

using Flags = std::map<std::string, std::string>;

// nativedl_bench seed DATA --torrent FILE.torrent
int Seed(const std::string& data, const Flags& flags);

// nativedl_bench torrent FILE.torrent --peer 127.0.0.1:PORT [--dest DIR] [--library-disk-defaults
// 1]
int Torrent(const std::string& torrent, const Flags& flags);

}  // namespace moxel::bench
