// A second BitTorrent client on loopback that seeds test torrents from their contents. It listens
// on 127.0.0.1 only, with DHT, local discovery, UPnP and NAT-PMP off, so no test traffic leaves
// the machine.
#pragma once

#include <cstdint>
#include <libtorrent/settings_pack.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/make_torrent.h"

namespace moxel::testing {

// Settings that keep a test's session on loopback: it listens on 127.0.0.1 only, with DHT, local
// discovery, UPnP and NAT-PMP off.
lt::settings_pack LoopbackSessionSettings();

struct SeedOptions {
  // Bytes per second this torrent uploads at most; 0: no limit.
  int upload_limit = 0;
  // Serves the contents as given, never checking them against the torrent's piece hashes: a peer
  // that sends bad data.
  bool unverified = false;
};

class BtSeeder {
 public:
  // Aborts the test binary when the session cannot listen: no transfer test can run without it.
  BtSeeder();
  BtSeeder(const BtSeeder&) = delete;
  BtSeeder& operator=(const BtSeeder&) = delete;
  ~BtSeeder();

  // Seeds the torrent. `files` holds the contents of its real files in the info's order (padding
  // and symbolic-link entries skipped), as given to MakeTorrent; they are written under the
  // seeder's own folder, whatever names the torrent carries. The seeder never announces to the
  // torrent's trackers nor fetches from its web seeds.
  Status Seed(std::string_view torrent, const std::vector<TorrentFileSpec>& files,
              SeedOptions options = {});
  // Changes the upload limit of a torrent Seed added (40 hex digits of its v1 hash).
  Status SetUploadLimit(std::string_view info_hash, int bytes_per_second);

  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  // Peer connections the seeder has accepted so far.
  int Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxel::testing
