/*
 * Runs a libtorrent session on loopback that serves torrents from contents written to a temporary
 * folder. Seed parses the torrent, removes its trackers and web seeds, writes the contents under
 * names of its own and adds the result to the session. A background thread drains the session's
 * alerts and counts incoming connections. The mutex guards the list of torrents and the folder
 * counter, while the connection count and the stop flag are atomic because that thread shares
 * them.
 */
#include "testing/bt_seeder.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace moxel::testing {

struct BtSeeder::Impl {
  TempDir root;
  std::unique_ptr<lt::session> session;
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread alerts;
  std::mutex mu;
  std::vector<lt::torrent_handle> torrents;  // guarded by mu
  int seeded = 0;                            // guarded by mu

  // Counts accepted connections; the alert queue is drained so it never fills.
  void Watch() {
    while (!stop.load()) {
      // The wait is short because the stop flag is only seen between turns, and the destructor
      // waits for this thread.
      session->wait_for_alert(std::chrono::milliseconds(50));
      std::vector<lt::alert*> got;
      session->pop_alerts(&got);
      // The session owns the alerts and they are valid only until the next pop_alerts, so they are
      // used up within this turn.
      for (const lt::alert* a : got) {
        if (lt::alert_cast<lt::incoming_connection_alert>(a) != nullptr) ++connections;
      }
    }
  }
};

lt::settings_pack LoopbackSessionSettings() {
  lt::settings_pack pack;
  // Port 0 lets the system choose a free port, which listen_port then reports.
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  return pack;
}

BtSeeder::BtSeeder() : impl_(std::make_unique<Impl>()) {
  lt::settings_pack pack = LoopbackSessionSettings();
  // Incoming connections are reported in the peer category; without it Connections would stay at
  // 0.
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::peer);
  impl_->session = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
  if (impl_->session->listen_port() == 0) {
    std::fprintf(stderr, "BtSeeder: no listening port on 127.0.0.1\n");
    std::abort();
  }
  // Started last, because Watch uses the session without checking it. The raw pointer holds
  // because Impl lives on the heap and the destructor joins the thread first.
  impl_->alerts = std::thread([impl = impl_.get()] { impl->Watch(); });
}

// The thread must be joined before the session goes, since Watch may be waiting inside it.
BtSeeder::~BtSeeder() {
  impl_->stop.store(true);
  impl_->alerts.join();
  impl_->session.reset();
}

Status BtSeeder::Seed(std::string_view torrent, const std::vector<TorrentFileSpec>& files,
                      SeedOptions options) {
  lt::add_torrent_params atp;
  // This constructor throws on a malformed torrent, which becomes an ordinary failure here.
  try {
    atp.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(torrent.data(), std::ssize(torrent)), lt::from_span);
  } catch (const std::exception& e) {
    return Fail(fmt::format("BtSeeder: {}", e.what()));
  }
  // The seeder itself never reaches a tracker or a web seed: the requests a test sees there come
  // from the client under test.
  atp.ti->clear_trackers();
  atp.ti->set_web_seeds({});
  int n = 0;
  {
    std::lock_guard lock(impl_->mu);
    // Taking the number under the lock gives concurrent calls separate folders without holding the
    // lock during disk writes. A call that fails later still uses up its number.
    n = impl_->seeded++;
  }
  const std::string folder = fmt::format("t{}", n);
  if (Status made = MakeDirs(impl_->root / folder, 0755); !made) return made;
  // Every real file gets a plain name of the seeder's own, so hostile names in the torrent never
  // decide where the seeder reads.
  const lt::file_storage& storage = atp.ti->files();
  size_t next = 0;
  // Contents pair with real files only, while names keep the torrent's index. For a file, a
  // padding entry and another file, files[0] goes to "t0/f0" and files[1] to "t0/f2".
  for (const lt::file_index_t i : storage.file_range()) {
    if (storage.pad_file_at(i) || (storage.file_flags(i) & lt::file_storage::flag_symlink))
      continue;
    if (next >= files.size()) return Fail("BtSeeder: fewer contents than files");
    const std::string name = fmt::format("{}/f{}", folder, static_cast<int>(i));
    if (Status written = WriteFileAtomic(impl_->root / name, files[next++].content); !written) {
      return written;
    }
    // The new name is relative to save_path, so it must match the path just written under the
    // root.
    atp.renamed_files[i] = name;
  }
  // The counts must agree exactly, or contents could end up under the wrong file. Nothing has been
  // added to the session yet.
  if (next != files.size()) return Fail("BtSeeder: more contents than files");
  atp.save_path = impl_->root.path().string();
  if (options.unverified) {
    // Every piece claimed as resume data, which the library trusts without hashing.
    atp.flags = {};
    atp.have_pieces.resize(atp.ti->num_pieces(), true);
  } else {
    // Seed mode takes the files as complete and checks a piece's hash when it is first requested,
    // so it cannot serve bad data. In both branches the assignment also drops the default paused
    // and auto-managed flags, so the torrent starts at once.
    atp.flags = lt::torrent_flags::seed_mode;
  }
  lt::error_code ec;
  lt::torrent_handle handle = impl_->session->add_torrent(std::move(atp), ec);
  if (ec) return Fail(fmt::format("BtSeeder: {}", ec.message()));
  if (options.upload_limit > 0) handle.set_upload_limit(options.upload_limit);
  std::lock_guard lock(impl_->mu);
  impl_->torrents.push_back(std::move(handle));
  return {};
}

// The hash is compared as text and is printed in lower case, so upper-case digits find nothing.
Status BtSeeder::SetUploadLimit(std::string_view info_hash, int bytes_per_second) {
  std::lock_guard lock(impl_->mu);
  for (const lt::torrent_handle& h : impl_->torrents) {
    std::ostringstream hex;
    hex << h.info_hashes().v1;
    if (hex.str() == info_hash) {
      h.set_upload_limit(bytes_per_second);
      return {};
    }
  }
  return Fail(fmt::format("BtSeeder: no torrent {}", info_hash));
}

int BtSeeder::Port() const { return impl_->session->listen_port(); }

std::string BtSeeder::Address() const { return fmt::format("127.0.0.1:{}", Port()); }

// Counted by the alert thread, so a new connection may show up a moment late; the number never
// goes down.
int BtSeeder::Connections() const { return impl_->connections.load(); }

}  // namespace moxel::testing
