// The program's HTTP API as one object: the handlers' shared dependencies, the WebSocket hub on
// the queue's event channel, the route table behind the guard chain, and the server that carries
// them. The application instance builds it with New, listens, serves and shuts it down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/folder_opener.h"
#include "api/guards.h"
#include "api/pairing.h"
#include "api/router.h"
#include "api/server.h"
#include "api/volumes.h"
#include "api/ws_hub.h"
#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "resolver/hosts.h"
#include "store/scanner.h"

namespace moxel::config {
struct Config;
}
namespace moxel::db {
class DB;
}
namespace moxel::queue {
class Manager;
}
namespace moxel::aria2 {
class Engine;
}
namespace moxel::resolver {
class FolderSource;
class DriveBrowser;
class LinkResolver;
}  // namespace moxel::resolver
namespace moxel::smbfs {
class Layer;
}
namespace moxel::assets {
class Fetcher;
}

namespace moxel::api {

class ListReplies;

// The system's yt-dlp version ("2024.08.06"), or why it cannot be had.
using YtDlpVersionProbe = std::function<Result<std::string>()>;

// resolver::CheckYtDlpVersion with its default search and time limit.
Result<std::string> SystemYtDlpVersion();

// The Drive browser endpoints' time limits.
struct DriveApiTiming {
  std::chrono::milliseconds wait = std::chrono::milliseconds(2500);  // a folder page's long poll
  std::chrono::milliseconds baixar = std::chrono::minutes(5);        // folder listings of a batch
  std::chrono::milliseconds capa = std::chrono::seconds(45);         // one cover lookup
};

// A box-art lookup for one finished download: id, library file, category, a title to search by
// (empty: from the file name). Writes the art and its rom_assets row.
using BoxartFetch =
    std::function<Status(const Context& ctx, int64_t id, const std::filesystem::path& game,
                         std::string_view category, std::string_view title)>;

// What the endpoint handlers share. Every reference must outlive the Api built from it. Endpoint
// work adds its components here; a field left empty means the component is not there, and its
// handlers answer as the component's absence demands.
struct Handlers {
  config::Config& cfg;
  db::DB& db;
  queue::Manager& mgr;
  // The engine in use ("aria2" in the health reply, whatever it really is).
  aria2::Engine& engine;
  // Behind the health probe's 60 s cache. Empty: the probe reports "not found".
  YtDlpVersionProbe ytdlp_version = SystemYtDlpVersion;
  // Link tests of remote folders; empty: the queue manager's own.
  std::shared_ptr<resolver::FolderSource> folders = nullptr;
  // Share addresses: normalizing and listing; empty: smbfs::AbsentLayer().
  std::shared_ptr<smbfs::Layer> smb = nullptr;
  // The cover fetcher; empty: New builds assets::NewFetcher(CacheDir(cfg)). Closed by Shutdown.
  std::shared_ptr<assets::Fetcher> covers = nullptr;
  // The Drive folder browser; empty: New builds resolver::NewDriveBrowser(CacheDir(cfg)). Closed
  // by Shutdown.
  std::shared_ptr<resolver::DriveBrowser> drive = nullptr;
  DriveApiTiming drive_timing = {};
  // Shows a download's folder in the file manager; empty: XdgOpen.
  FolderOpener open_folder = nullptr;
  // The folder picker's mount and network-mount places; empty: SystemVolumeRoots().
  std::optional<VolumeRoots> volume_roots = std::nullopt;
  // The file moves of the download edit; tests inject failures.
  FileOps file_ops = {};
  // Box-art refetches; empty: the queue's fetcher, FetchBoxartWithTitle without events.
  BoxartFetch boxart = nullptr;
  // Longest wait for an SMB, file-host or web directory listing of one request.
  std::chrono::milliseconds folder_list_limit = std::chrono::seconds(180);
  // The wishlist batch's pause between entries: false when `ctx` ended first. Empty: WaitFor.
  std::function<bool(const Context& ctx, std::chrono::milliseconds pause)> sleep = nullptr;
  // The list replies kept between requests; empty: New makes them.
  std::shared_ptr<ListReplies> list_replies = nullptr;
  // The link tester's address guard and file-host resolutions; empty: ShippedLinkResolver().
  std::shared_ptr<const resolver::LinkResolver> resolver = nullptr;
  // Scheme and host of the Internet Archive sign-in; tests point it at a loopback fake.
  std::string archive_base = "https://" + std::string(resolver::kArchiveDomain);
};

// Construction details that tests and the bench change; production passes {}.
struct Options {
  ServerOptions server = {};
  WSHubOptions hub = {};
  // Empty: one limiter with the shipped limits.
  std::shared_ptr<RateLimiter> limiter = nullptr;
  // Empty: the token kept in the configuration folder (made there when missing).
  std::optional<Pairing> pairing = std::nullopt;
  // Tests only: added to the route table, e.g. stubs of endpoints that are not there yet.
  std::vector<Route> extra_routes = {};
  // The health probe's yt-dlp version cache reads its age from this; empty reads steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock = nullptr;
  // The store scanner's cover lookups, limits and searchers (the wishlist endpoints search with
  // the same searchers); empty: the shipped ones.
  std::optional<store::CoverLookup> scanner_covers = std::nullopt;
  std::optional<store::ScannerOptions> scanner_options = std::nullopt;
  sources::RegistryFactory registry_factory = nullptr;
};

class Api;

// Builds the whole API: the hub (its relay started on `app_ctx`), the route table, the guard chain
// and the server set to the configured address, not yet listening. Fails only when the pairing
// token cannot be read or made, or when the route table has two identical patterns.
Result<std::unique_ptr<Api>> New(const Handlers& handlers, const Context& app_ctx,
                                 Options options = {});

class Api {
 public:
  // Shuts down with no grace period when still serving; the server goes before the hub.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The address Listen binds next (AddressFor of the configuration until changed); the shell's
  // port fallback rewrites it.
  void SetAddress(std::string host, int port);
  std::string Address() const;
  // Binds; the bind error comes back unchanged (EADDRINUSE for a taken port).
  Status Listen();
  // Serves in the background, listening first when Listen has not been called. Returns at once.
  Status Start();
  // Start, then blocks until Shutdown. A graceful stop returns no error.
  Status Serve();
  // The bound port after Listen, else 0.
  int Port() const;
  // "ip:port" actually bound after Listen, else "".
  std::string ListenerAddr() const;
  // Stops the server (open event-feed clients get 1000 "bye"), waiting up to `timeout` for
  // requests in flight, then stops the hub and the handlers' background tasks (cancelled and
  // joined) and releases Serve. Later calls do nothing.
  Status Shutdown(std::chrono::milliseconds timeout);

  WSHub& Hub() { return *hub_; }
  store::Scanner& StoreScanner() { return *scanner_; }
  // The cover fetcher the handlers use.
  const std::shared_ptr<assets::Fetcher>& Covers() const { return handlers_.covers; }
  const Pairing& PairingToken() const { return pairing_; }

 private:
  friend Result<std::unique_ptr<Api>> New(const Handlers& handlers, const Context& app_ctx,
                                          Options options);
  Api(Handlers handlers, Pairing pairing);

  Handlers handlers_;
  Pairing pairing_;
  // Work handlers start and never wait for (the folder opener). Declared before the server, whose
  // handlers use it; stopped after the server at shutdown.
  std::unique_ptr<BackgroundTasks> tasks_;
  // The store endpoints' scanner; declared before the server, whose handlers use it.
  std::unique_ptr<store::Scanner> scanner_;
  // This Api installed the process-wide own-source searcher, which its shutdown closes.
  bool minhas_installed_ = false;
  // Declared before the server: the server's handler calls into the hub, so the hub must be
  // destroyed after it.
  std::unique_ptr<WSHub> hub_;
  std::unique_ptr<Server> server_;

  std::mutex shutdown_mu_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool started_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace moxel::api
