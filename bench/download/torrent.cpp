#include "torrent.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <string>
#include <thread>

#include "aria2/engine.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "follow.h"
#include "nativedl/engine.h"

namespace moxel::bench {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};

std::string FlagOr(const Flags& flags, const std::string& name, std::string fallback) {
  auto it = flags.find(name);
  return it == flags.end() ? std::move(fallback) : it->second;
}

// A listening TCP socket on 127.0.0.1 at a port the system picks; -1 on failure.
int ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Answers every request with one compact peer, the seeder: the tracker aria2c needs, as it has no
// way to be given a peer directly.
void ServeTracker(int listener, int peer_port) {
  std::string peers(6, '\0');
  peers[0] = 127;
  peers[3] = 1;
  peers[4] = static_cast<char>(peer_port >> 8);
  peers[5] = static_cast<char>(peer_port & 0xff);
  const std::string body = fmt::format("d8:intervali1800e5:peers6:{}e", peers);
  const std::string reply =
      fmt::format("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                  body.size(), body);
  while (!g_stop.load()) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    char buf[4096];
    (void)::recv(conn, buf, sizeof buf, 0);
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
}

// The .torrent of one data file: v1, without trackers (each client is told where the seeder is).
Result<std::string> MakeTorrentOf(const fs::path& data) {
  lt::file_storage storage;
  std::error_code ec;
  const auto size = fs::file_size(data, ec);
  if (ec) return Fail(fmt::format("{}: {}", data.string(), ec.message()));
  storage.add_file(data.filename().string(), static_cast<std::int64_t>(size));
  lt::create_torrent t(storage, 0, lt::create_torrent::v1_only);
  lt::error_code lec;
  lt::set_piece_hashes(t, data.parent_path().string(), lec);
  if (lec) return Fail(fmt::format("hash {}: {}", data.string(), lec.message()));
  std::string out;
  lt::bencode(std::back_inserter(out), t.generate());
  return out;
}

}  // namespace

int Seed(const std::string& data, const Flags& flags) {
  const fs::path torrent_path = FlagOr(flags, "torrent", data + ".torrent");
  auto bytes = ReadFile(torrent_path);
  if (!bytes) {
    auto made = MakeTorrentOf(data);
    if (!made) {
      std::fprintf(stderr, "nativedl_bench: %s\n", made.error().Text().c_str());
      return 1;
    }
    if (Status written = WriteFileAtomic(torrent_path, *made); !written) {
      std::fprintf(stderr, "nativedl_bench: %s\n", written.error().Text().c_str());
      return 1;
    }
    bytes = std::move(made);
  }
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  // TCP only, as aria2c speaks it: uTP's delay-based rate control would measure the load of the
  // machine, not the downloaders.
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // A seeder that keeps the wire full, so the downloaders, not the seeder, set the pace.
  pack.set_int(lt::settings_pack::send_buffer_watermark, 16 << 20);
  pack.set_int(lt::settings_pack::send_buffer_low_watermark, 4 << 20);
  pack.set_int(lt::settings_pack::max_queued_disk_bytes, 16 << 20);
  lt::session session(lt::session_params(std::move(pack)));
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(
      lt::span<char const>(bytes->data(), std::ssize(*bytes)), lt::from_span);
  atp.save_path = fs::path(data).parent_path().string();
  // Checked once up front (a second or two for 1 GiB) rather than piece by piece on the first
  // requests, which would slow the first downloader down.
  atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::torrent_handle handle = session.add_torrent(std::move(atp));
  while (!handle.status().is_seeding) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (session.listen_port() == 0) {
    std::fprintf(stderr, "nativedl_bench: the seeder cannot listen on 127.0.0.1\n");
    return 1;
  }
  int tracker_port = 0;
  const int tracker = ListenLoopback(tracker_port);
  if (tracker < 0) {
    std::perror("nativedl_bench: tracker");
    return 1;
  }
  std::signal(SIGTERM, [](int) { g_stop.store(true); });
  std::signal(SIGINT, [](int) { g_stop.store(true); });
  std::thread tracker_thread(ServeTracker, tracker, session.listen_port());
  std::printf("peer=127.0.0.1:%d tracker=http://127.0.0.1:%d/announce\n", session.listen_port(),
              tracker_port);
  std::fflush(stdout);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::shutdown(tracker, SHUT_RDWR);
  ::close(tracker);
  tracker_thread.detach();
  return 0;
}

int Torrent(const std::string& torrent, const Flags& flags) {
  auto bytes = ReadFile(torrent);
  if (!bytes) {
    std::fprintf(stderr, "nativedl_bench: %s\n", bytes.error().Text().c_str());
    return 1;
  }
  nativedl::Options opts;
  opts.Dir = FlagOr(flags, "dest", ".");
  opts.MaxConcurrent = 1;
  // Everything but the given seeder is out of reach: no discovery service, loopback only.
  opts.BitTorrent.dht = false;
  opts.BitTorrent.allow_loopback = true;
  opts.BitTorrent.listen_interfaces = "127.0.0.1:0";
  opts.BitTorrent.peers = {FlagOr(flags, "peer", "")};
  opts.BitTorrent.library_disk_defaults = FlagOr(flags, "library-disk-defaults", "0") == "1";
  auto engine = nativedl::Engine::New(std::move(opts));
  if (!engine) {
    std::fprintf(stderr, "nativedl_bench: %s\n", engine.error().Text().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  auto gid = (*engine)->AddTorrent(ctx, EncodeBase64(*bytes), {});
  if (!gid) {
    std::fprintf(stderr, "nativedl_bench: %s\n", gid.error().Text().c_str());
    return 1;
  }
  return FollowToEnd(**engine, *gid, std::chrono::milliseconds(20));
}

}  // namespace moxel::bench
