// The program's own download engine: a job table keyed by GID, a scheduler that starts waiting
// jobs up to a concurrency limit, a session file that lets unfinished jobs survive a restart, the
// segmented, resumable HTTP transfer (MEGA files decrypted while written), and BitTorrent jobs
// through one shared libtorrent client. It speaks the aria2 vocabulary of aria2::Engine so the
// queue cannot tell it from aria2c.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aria2/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/ip.h"
#include "smbfs/smbfs.h"

namespace moxel::nativedl {

inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Linux; Android 14) MoxelDownloader/1.0";

// Decides whether a connection to the address may be made; an error refuses it and becomes the
// request's cause. It sees every connection of every redirect hop, after name resolution, so a
// public link cannot be bent into the user's own machine or network.
using AddressPolicy = std::function<Status(const http::IpAddress& address)>;

// The guard's rules: internal and special-purpose addresses are refused.
AddressPolicy DefaultAddressPolicy();

// Connection settings of every request of the engine. There is no proxy: the address check must
// see the real target, not a proxy.
struct Transport {
  AddressPolicy address_policy;  // empty: DefaultAddressPolicy()
  std::chrono::milliseconds connect_timeout{30'000};
  // From the request being sent to the end of the answer's header block.
  std::chrono::milliseconds header_timeout{60'000};
  // Test-only: libcurl resolve entries "host:port:address", to reach names such as "a.test".
  std::vector<std::string> resolve_overrides;
  // TLS verification is always on; this only adds trust (e.g. a test CA). Empty: the system's.
  std::string ca_file;
};

// Test-only hooks of the data and control files; `path` is the data file's.
struct FileHooks {
  // Called before each data write with its number (from 1, per open file); a non-zero errno
  // fails that write.
  std::function<int(const std::string& path, int64_t n)> write_fault;
  // A non-zero errno fails the preallocation of a ranged job's data file.
  std::function<int(const std::string& path)> allocate_fault;
  // A non-zero errno fails a control-file write (the previous file stays).
  std::function<int(const std::string& path)> control_fault;
  // Sees "sync" for every data flush (and a media job's joined file), "control" for every
  // control-file write and "remove" for each media part deleted, in order.
  std::function<void(const std::string& path, std::string_view event)> record;
};

// What a started job does; the transfer by default. Test-only replacement.
using RunHook =
    std::function<Status(const Context& ctx, const std::string& gid, const std::string& uri)>;
// Joins a media job's parts; mp4mux::Juntar by default. Test-only replacement.
using JoinHook = std::function<Status(const Context& ctx, const std::string& video,
                                      const std::string& audio, const std::string& out)>;

// Receives each computed back-off and returns the wait to use. Test-only.
using BackoffHook = std::function<std::chrono::milliseconds(std::chrono::milliseconds computed)>;

// The BitTorrent client's reach beyond the machine. The defaults never open a port on the user's
// router (UPnP, NAT-PMP) nor tell the LAN what is being fetched (local discovery); DHT stays on.
// Tests switch DHT off too so nothing leaves loopback.
struct BitTorrentOptions {
  bool dht = true;
  bool lsd = false;
  bool upnp = false;
  bool natpmp = false;
  // Test-only: lets peers, trackers and web seeds on loopback through the client's address filter
  // (link-local, unspecified and multicast addresses stay blocked).
  bool allow_loopback = false;
  // The client's listening sockets in libtorrent's "address:port,…" form; empty: every interface
  // on a port the system picks.
  std::string listen_interfaces;
  // How long a torrent may go without its file list; <= 0: 900 s.
  std::chrono::milliseconds metadata_timeout{};
  // Test-only: "address:port" of peers every torrent connects to once it is added.
  std::vector<std::string> peers;
  // Benchmark-only: the library's own disk and socket defaults (files memory-mapped, ten disk
  // threads, the kernel's receive buffers), for comparison.
  bool library_disk_defaults = false;
};

struct Options {
  std::string Dir;           // required; jobs without "dir" go here
  std::string SessionFile;   // empty: no session read or written
  int MaxConcurrent = 0;     // <= 0: 3
  int MaxConnections = 0;    // <= 0: 4
  int64_t MinSplitSize = 0;  // <= 0: 8 MiB
  nativedl::Transport Transport;
  std::string UserAgent;                    // empty: kDefaultUserAgent
  std::chrono::milliseconds IdleTimeout{};  // <= 0: 30 s
  BitTorrentOptions BitTorrent;
  // Copies "smb://" links; empty: such a job fails, and a password in a link is dropped.
  std::shared_ptr<smbfs::Layer> Smb;

  nativedl::RunHook RunHook;
  nativedl::JoinHook JoinHook;
  nativedl::BackoffHook BackoffHook;
  std::shared_ptr<const nativedl::FileHooks> FileHooks;
};

struct Job;
struct TransferEnv;
class BtClient;

class Engine final : public aria2::Engine {
 public:
  static Result<std::unique_ptr<Engine>> New(Options options);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops every job (active ones are kept as "waiting"), joins every task and writes the session
  // a last time; returns that write's error. A second call returns at once.
  Status Close();
  // Whether the table holds the GID, finished jobs included.
  bool Has(const std::string& gid) const;

  Result<std::string> AddTorrent(const Context& ctx, const std::string& torrent_base64,
                                 const aria2::OptionMap& options) override;
  Result<std::string> AddURI(const Context& ctx, const std::string& uri,
                             const aria2::OptionMap& options) override;
  Status ChangeOption(const Context& ctx, const std::string& gid,
                      const aria2::OptionMap& options) override;
  Status ForceRemove(const Context& ctx, const std::string& gid) override;
  Result<aria2::GlobalStat> GetGlobalStat(const Context& ctx) override;
  Status Pause(const Context& ctx, const std::string& gid) override;
  Status Ping(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& gid) override;
  Status SaveSession(const Context& ctx) override;
  Result<std::vector<aria2::DownloadStatus>> TellActive(const Context& ctx) override;
  Result<aria2::DownloadStatus> TellStatus(const Context& ctx, const std::string& gid) override;
  Result<std::vector<aria2::DownloadStatus>> TellStopped(const Context& ctx, int offset,
                                                         int count) override;
  Result<std::vector<aria2::DownloadStatus>> TellWaiting(const Context& ctx, int offset,
                                                         int count) override;
  Status Unpause(const Context& ctx, const std::string& gid) override;

 private:
  explicit Engine(Options options);

  Status LoadSession();
  Status WriteSession();
  void Loop(std::stop_token stop);
  void Kick();
  void ScheduleLocked();
  void SampleSpeedsLocked();
  void StartLocked(const std::shared_ptr<Job>& job);
  void Finish(const std::shared_ptr<Job>& job, const Status& outcome);
  Status Run(const std::shared_ptr<Job>& job, const Context& ctx);
  Status RunTorrent(const std::shared_ptr<Job>& job, const Context& ctx, const std::string& folder);
  // The transfer's view of the job: its link, headers, path, total and counters.
  TransferEnv JobTransfer(const std::shared_ptr<Job>& job, const std::string& out);
  // The shared BitTorrent client, made by the first torrent run; its creation error is kept.
  Result<std::shared_ptr<BtClient>> Client();
  bool QueuedTorrentLocked(const std::string& info_hash) const;
  Status RemoveJob(const std::string& gid);
  void MarkStoppedLocked(Job& job);
  void DropFromOrderLocked(const std::string& gid);
  aria2::DownloadStatus SnapshotLocked(const Job& job) const;
  std::string NewGidLocked() const;

  Options opts_;
  Context ctx_;

  // Taken before mu_, never after: serialises session writes so the newest snapshot lands last.
  std::mutex save_mu_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by mu_
  std::vector<std::string> order_;                    // guarded by mu_
  int64_t stop_seq_ = 0;                              // guarded by mu_
  bool closed_ = false;                               // guarded by mu_
  std::vector<std::shared_ptr<Job>> running_;         // guarded by mu_: jobs with a live task

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_ = false;  // guarded by wake_mu_

  std::mutex bt_mu_;
  bool bt_tried_ = false;          // guarded by bt_mu_
  std::shared_ptr<BtClient> bt_;   // guarded by bt_mu_
  std::optional<Error> bt_error_;  // guarded by bt_mu_

  std::once_flag close_once_;
  Status close_status_;
  std::jthread scheduler_;
};

}  // namespace moxel::nativedl
