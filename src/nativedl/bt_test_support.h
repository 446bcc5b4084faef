// The fixture shared by the BitTorrent tests: torrents built by testing::MakeTorrent, an engine
// whose client reaches nothing beyond loopback, and waits on job states.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "nativedl/bt.h"
#include "nativedl/engine.h"
#include "testing/bt_seeder.h"
#include "testing/file_helpers.h"
#include "testing/make_torrent.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl::bttest {

namespace fs = std::filesystem;
using moxel::testing::BtSeeder;
using moxel::testing::MakeTorrentOptions;
using moxel::testing::ReadBytes;
using moxel::testing::TorrentFileSpec;
using moxel::testing::WriteBytes;

inline const Context kCtx = Context::Background();
inline constexpr int64_t kMiB = 1 << 20;

inline std::string Content(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A test torrent: its bytes, the files it was made from, and its v1 hash and magnet link.
struct Fixture {
  std::vector<TorrentFileSpec> files;
  std::string bytes;
  std::string info_hash;
  std::string magnet;
};

inline Fixture Make(std::vector<TorrentFileSpec> files, const MakeTorrentOptions& options = {}) {
  Fixture out;
  auto bytes = moxel::testing::MakeTorrent(files, options);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  if (!bytes) return out;
  out.files = std::move(files);
  out.bytes = std::move(*bytes);
  out.info_hash = moxel::testing::V1InfoHash(out.bytes).value_or("");
  out.magnet = moxel::testing::MagnetOf(out.bytes).value_or("");
  return out;
}

// Names under a folder, recursively, relative to it; the folder missing gives none.
inline std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().lexically_relative(folder).string());
  }
  return out;
}

// The library's part files (".<hash>.parts") in a folder.
inline std::vector<std::string> PartFiles(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') && name.ends_with(".parts")) out.push_back(name);
  }
  return out;
}

class BtTest : public moxel::testing::TempDirTest {
 protected:
  // Every discovery service off and loopback allowed: peers, trackers and web seeds of the tests
  // all live on 127.0.0.1.
  Options Opts() {
    Options o;
    o.Dir = (tmp_ / "dl").string();
    o.SessionFile = (tmp_ / "session.json").string();
    o.BitTorrent.dht = false;
    o.BitTorrent.lsd = false;
    o.BitTorrent.upnp = false;
    o.BitTorrent.natpmp = false;
    o.BitTorrent.allow_loopback = true;
    o.BitTorrent.listen_interfaces = "127.0.0.1:0";
    o.BitTorrent.metadata_timeout = std::chrono::seconds(60);
    return o;
  }
  std::unique_ptr<Engine> Start(Options o) {
    auto made = Engine::New(std::move(o));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }
  // Waits until the job is in `state` or has finished in another one.
  static aria2::DownloadStatus Wait(Engine& e, const std::string& gid, std::string_view state,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    aria2::DownloadStatus st;
    while (std::chrono::steady_clock::now() < end) {
      st = *e.TellStatus(kCtx, gid);
      if (st.Status == state || (aria2::IsFinishedState(st.Status) && st.Status != state)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(st.Status, state) << st.ErrorMessage;
    return st;
  }
  // "Pack/a.bin" (40000 bytes) and "Pack/sub/b.bin" (50000 bytes).
  static Fixture Pack() {
    return Make({{"Pack/a.bin", Content(40'000, 1)}, {"Pack/sub/b.bin", Content(50'000, 2)}});
  }
  // A hybrid "Pack" of a.bin (20000 bytes), b.bin (5000) and c.bin (30000): padding entries follow
  // the first two, so the real files are numbers 1, 3 and 5.
  static Fixture HybridPack() {
    MakeTorrentOptions hybrid;
    hybrid.hybrid = true;
    return Make({{"Pack/a.bin", Content(20'000, 1)},
                 {"Pack/b.bin", Content(5'000, 2)},
                 {"Pack/c.bin", Content(30'000, 3)}},
                hybrid);
  }
};

}  // namespace moxel::nativedl::bttest
