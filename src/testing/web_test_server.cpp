// The program's back end without its window, for the browser tests: the same app::Instance the
// shipped program starts, with every folder (data, configuration, cache, temp and HOME) inside
// one folder of the test's, listening on 127.0.0.1. It prints one line, the URL it serves, and
// stops in order on SIGTERM or SIGINT.
//
//   moxel-web-test-server --dir DIR [--port N] [--real-rate-limit] [--seed FILE.json]
//                         [--artwork] [--fake-drive TREE.json] [--index-tree FILES.json]
//
// Unlike the shipped program it lets downloads reach loopback addresses (the pages download from
// a file server on 127.0.0.1), keeps secrets in memory instead of the desktop keyring, and raises
// the per-client request limit (one browser opens many pages a second from one address) unless
// --real-rate-limit keeps the shipped one. --seed writes rows (see testing/web_test_seed.h) before
// the server opens its database. The cover fetcher points at a closed loopback port, or with
// --artwork at the artwork fakes, which test-only routes script and count:
//   POST /api/test/artwork/image?name=N   the thumbnail repositories serve an image as N
//   GET  /api/test/artwork/requests       {"count": requests the fakes have seen}
// --fake-drive serves Google Drive from a testing::FakeDrive of the tree (DriveTree::FromJson),
// behind the Drive browser, folder listings and folder downloads, scripted through:
//   GET  /api/test/drive/id?path=P        {"id": the Drive id of "Root/Sub/file"}
//   POST /api/test/drive/latency?ms=N     every folder request of the fake takes N ms
//   GET  /api/test/drive/requests         {"count": folder requests the fake has seen}
// --index-tree serves a web directory (a testing::IndexTreeServer of {"path/in/tree": "content"})
// on loopback, for own sources to point at:
//   GET  /api/test/index-tree/url         {"url": the address of the tree's root folder}
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api/guards.h"
#include "api/reply.h"
#include "app/desktop_defaults.h"
#include "app/guarded_shutdown.h"
#include "app/instance.h"
#include "app/log_file.h"
#include "assets/fetcher.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "nativedl/engine.h"
#include "resolver/archive.h"
#include "resolver/filehosts.h"
#include "resolver/folder_source.h"
#include "resolver/gdrive.h"
#include "resolver/link_resolver.h"
#include "store/scanner.h"
#include "testing/fake_artwork.h"
#include "testing/fake_drive.h"
#include "testing/free_port.h"
#include "testing/index_tree_server.h"
#include "testing/loopback_guard.h"
#include "testing/memory_secret_store.h"
#include "testing/web_test_seed.h"

namespace {

namespace fs = std::filesystem;
using namespace moxel;

// Far above what a browser test sends in a second, so only the test of the real limit meets it.
constexpr int kRaisedRequestsPerSecond = 1'000'000;

struct Flags {
  fs::path dir;
  int port = 0;
  bool real_rate_limit = false;
  fs::path seed;
  bool artwork = false;
  fs::path fake_drive;
  fs::path index_tree;
};

int Usage(std::string_view why) {
  fmt::print(stderr,
             "moxel-web-test-server: {}\n"
             "usage: moxel-web-test-server --dir DIR [--port N] [--real-rate-limit] "
             "[--seed FILE.json] [--artwork] [--fake-drive TREE.json] "
             "[--index-tree FILES.json]\n",
             why);
  return 2;
}

std::optional<Flags> ParseFlags(int argc, char** argv, std::string& error) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--real-rate-limit") {
      flags.real_rate_limit = true;
      continue;
    }
    if (flag == "--artwork") {
      flags.artwork = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = fmt::format("{} needs a value", flag);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (flag == "--dir") {
      flags.dir = fs::path(value);
    } else if (flag == "--seed") {
      flags.seed = fs::path(value);
    } else if (flag == "--fake-drive") {
      flags.fake_drive = fs::path(value);
    } else if (flag == "--index-tree") {
      flags.index_tree = fs::path(value);
    } else if (flag == "--port") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), flags.port);
      if (ec != std::errc() || end != value.data() + value.size() || flags.port < 0 ||
          flags.port > 65535) {
        error = fmt::format("bad port: {}", value);
        return std::nullopt;
      }
    } else {
      error = fmt::format("unknown flag {}", flag);
      return std::nullopt;
    }
  }
  if (flags.dir.empty()) {
    error = "--dir is required";
    return std::nullopt;
  }
  return flags;
}

// Points every folder the configuration and the desktop defaults read into `dir`, and drops the
// variables that would reach the developer's own settings or library. Runs before any thread.
void IsolateEnvironment(const fs::path& dir, int port) {
  const fs::path home = dir / "home";
  std::error_code ec;
  for (const fs::path& made : {home / "Downloads", home / ".config", dir / "data", dir / "config",
                               dir / "cache", dir / "temp"}) {
    fs::create_directories(made, ec);
  }
  for (const char* name :
       {"QUORLIN_ROOT", "QUORLIN_LEGACY_ROOT", "QUORLIN_ENGINE", "QUORLIN_GAMES_DIR",
        "QUORLIN_WISHLIST_XLSX", "QUORLIN_BIBLIOTECA", "QUORLIN_LAYOUT", "QUORLIN_CATALOG_SOURCES",
        "QUORLIN_HEADLESS", "QUORLIN_MAX_CONCURRENT", "QUORLIN_FETCH_BOXART", "QUORLIN_ARIA2_PORT",
        "XDG_DOWNLOAD_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
        "DBUS_SESSION_BUS_ADDRESS"}) {
    unsetenv(name);
  }
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("QUORLIN_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("QUORLIN_CONFIG_DIR", (dir / "config").c_str(), 1);
  setenv("QUORLIN_CACHE_DIR", (dir / "cache").c_str(), 1);
  setenv("QUORLIN_TEMP_DIR", (dir / "temp").c_str(), 1);
  setenv("QUORLIN_BIND", "127.0.0.1", 1);
  // Port 0 (a port the system picks) is set on the listener itself; see main.
  if (port != 0) {
    setenv("QUORLIN_PORT", std::to_string(port).c_str(), 1);
  } else {
    unsetenv("QUORLIN_PORT");
  }
  // Box art would be fetched from the internet; nothing here leaves loopback.
  setenv("QUORLIN_FETCH_BOXART", "false", 1);
}

// The built-in engine as the program builds it, but allowed to reach loopback and with every
// BitTorrent discovery (DHT, LSD, UPnP, NAT-PMP) off: test torrents carry no tracker, and
// nothing may leave the machine.
Result<app::BuiltEngine> LoopbackEngine(nativedl::Options options) {
  options.Transport.address_policy =
      [guard = testing::LoopbackGuard()](const http::IpAddress& address) -> Status {
    if (guard.isBlockedIP(address)) {
      return Fail(fmt::format("endereço interno bloqueado: {}", address.Unmap().ToString()));
    }
    return {};
  };
  options.BitTorrent.dht = false;
  options.BitTorrent.lsd = false;
  options.BitTorrent.upnp = false;
  options.BitTorrent.natpmp = false;
  options.BitTorrent.allow_loopback = true;
  options.BitTorrent.listen_interfaces = "127.0.0.1:0";
  auto made = nativedl::Engine::New(std::move(options));
  if (!made) return std::unexpected(made.error());
  nativedl::Engine* engine = made->get();
  return app::BuiltEngine{.engine = std::move(*made),
                          .close = [engine] { return engine->Close(); },
                          .has = [engine](const std::string& gid) { return engine->Has(gid); }};
}

// Every service base on one loopback port where nothing listens: a file-host or Archive link
// fails at once instead of reaching the real service.
resolver::ServiceEndpoints ClosedEndpoints() {
  auto port = testing::FreePort();
  const std::string base = fmt::format("http://127.0.0.1:{}", port ? *port : 9);
  resolver::ServiceEndpoints ep;
  ep.archive_base = base;
  ep.pixeldrain_api = base + "/api";
  ep.dropbox_download = base;
  ep.mediafire_site = base;
  ep.onedrive_token = base;
  ep.onedrive_api = base + "/_api/v2.0";
  return ep;
}

// The cover fetcher of the queue and the handlers: at the artwork fakes when there are some, else
// at a loopback port where nothing listens, so no cover lookup leaves the machine.
std::shared_ptr<assets::Fetcher> TestCoverFetcher(const config::Config& cfg,
                                                  const testing::ArtworkFakes* fakes) {
  assets::FetcherOptions options;
  options.cache_dir = cfg.CacheDir;
  options.guard = testing::LoopbackGuard();
  if (fakes != nullptr) {
    options.endpoints = fakes->Endpoints();
  } else {
    auto port = testing::FreePort();
    const std::string closed = fmt::format("http://127.0.0.1:{}", port ? *port : 9);
    options.endpoints = {.raw = closed,
                         .github_api = closed,
                         .tgdb_api = closed,
                         .tgdb_images = closed,
                         .wikipedia = closed + "/{lang}"};
  }
  return std::make_shared<assets::Fetcher>(std::move(options));
}

std::vector<api::Route> ArtworkRoutes(std::shared_ptr<testing::ArtworkFakes> fakes) {
  std::vector<api::Route> routes;
  routes.push_back(
      {"POST /api/test/artwork/image", [fakes](api::Request& request, api::ResponseWriter& w) {
         const std::string name = request.QueryValue("name");
         if (name.empty()) return api::WriteError(w, 400, "name required");
         fakes->thumbnails.SetImage(name, testing::TinyPng());
         api::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
       }});
  routes.push_back(
      {"GET /api/test/artwork/requests", [fakes](api::Request&, api::ResponseWriter& w) {
         const size_t count = fakes->thumbnails.Requests().size() + fakes->tgdb.Requests().size() +
                              fakes->wikipedia.Requests().size();
         api::WriteJSON(w, 200, nlohmann::json{{"count", count}});
       }});
  return routes;
}

std::vector<api::Route> DriveRoutes(std::shared_ptr<testing::FakeDrive> drive) {
  std::vector<api::Route> routes;
  routes.push_back(
      {"GET /api/test/drive/id", [drive](api::Request& request, api::ResponseWriter& w) {
         const std::string id = drive->Tree().IdOf(request.QueryValue("path"));
         if (id.empty()) return api::WriteError(w, 404, "no such path");
         api::WriteJSON(w, 200, nlohmann::json{{"id", id}});
       }});
  routes.push_back(
      {"POST /api/test/drive/latency", [drive](api::Request& request, api::ResponseWriter& w) {
         int ms = 0;
         const std::string value = request.QueryValue("ms");
         std::from_chars(value.data(), value.data() + value.size(), ms);
         drive->SetLatency(std::chrono::milliseconds(ms));
         api::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
       }});
  routes.push_back({"GET /api/test/drive/requests", [drive](api::Request&, api::ResponseWriter& w) {
                      api::WriteJSON(w, 200, nlohmann::json{{"count", drive->Count("")}});
                    }});
  return routes;
}

Result<std::shared_ptr<testing::FakeDrive>> LoadFakeDrive(const fs::path& tree_file) {
  auto text = ReadFile(tree_file);
  if (!text) return FailWrap(text, "fake drive: read the tree");
  auto doc = ParseJson(*text);
  if (!doc) return FailWrap(doc, "fake drive: parse the tree");
  auto tree = testing::DriveTree::FromJson(*doc);
  if (!tree) return FailWrap(tree, "fake drive");
  return std::make_shared<testing::FakeDrive>(std::move(*tree));
}

// The link check of a Drive file link looks its host up; with a fake Drive the Drive hosts name
// loopback (where the fake answers), so no lookup of them leaves the machine.
resolver::NameLookup FakeDriveLookup() {
  return [system = resolver::SystemLookup()](
             const std::string& host) -> Result<std::vector<http::IpAddress>> {
    if (host == "drive.google.com" || host == "docs.google.com") {
      return std::vector<http::IpAddress>{*http::IpAddress::Parse("127.0.0.1")};
    }
    return system(host);
  };
}

std::shared_ptr<resolver::GDrive> FakeDriveComponent(testing::FakeDrive& drive) {
  resolver::GDriveOptions o;
  o.endpoints = drive.Endpoints();
  o.connect_check = testing::LoopbackOnlyCheck();
  return std::make_shared<resolver::GDrive>(std::move(o));
}

// The web directory of --index-tree: {"SNES/Game.sfc": "file content", ...}.
Result<std::shared_ptr<testing::IndexTreeServer>> LoadIndexTree(const fs::path& files_file) {
  auto text = ReadFile(files_file);
  if (!text) return FailWrap(text, "index tree: read the files");
  auto doc = ParseJson(*text);
  if (!doc) return FailWrap(doc, "index tree: parse the files");
  if (!doc->is_object()) return Fail("index tree: the files are not an object");
  testing::IndexTreeOptions options;
  for (const auto& [path, content] : doc->items()) {
    if (!content.is_string()) return Fail("index tree: the content of " + path + " is no text");
    options.files[path] = content.get<std::string>();
  }
  return std::make_shared<testing::IndexTreeServer>(std::move(options));
}

std::vector<api::Route> IndexTreeRoutes(std::shared_ptr<testing::IndexTreeServer> tree) {
  std::vector<api::Route> routes;
  routes.push_back({"GET /api/test/index-tree/url", [tree](api::Request&, api::ResponseWriter& w) {
                      api::WriteJSON(w, 200, nlohmann::json{{"url", tree->Url("/")}});
                    }});
  return routes;
}

app::StartOptions TestStartOptions(const config::Config& cfg, bool real_rate_limit,
                                   std::shared_ptr<secretstore::SecretStore> secrets,
                                   const std::shared_ptr<testing::ArtworkFakes>& artwork,
                                   const std::shared_ptr<testing::FakeDrive>& drive,
                                   const std::shared_ptr<testing::IndexTreeServer>& tree) {
  app::StartOptions options;
  options.secrets = std::move(secrets);
  auto covers = TestCoverFetcher(cfg, artwork.get());
  options.manager_deps.assets = covers;
  if (artwork) options.api.extra_routes = ArtworkRoutes(artwork);
  if (drive) {
    for (api::Route& route : DriveRoutes(drive))
      options.api.extra_routes.push_back(std::move(route));
  }
  if (tree) {
    for (api::Route& route : IndexTreeRoutes(tree))
      options.api.extra_routes.push_back(std::move(route));
  }
  options.smb_secrets = std::make_shared<testing::MemorySecretStore>();
  options.engine_factory = LoopbackEngine;
  // The shipped resolver's slots, with the loopback-allowing guard.
  const resolver::ServiceEndpoints ep = ClosedEndpoints();
  auto hosts = std::make_shared<resolver::FileHosts>(
      resolver::FileHostOptions{.guard = testing::LoopbackGuard(),
                                .ep = ep,
                                .limits = {},
                                .now = {},
                                .mega = {},
                                .webdir = {}});
  auto archive = std::make_shared<resolver::ArchiveResolver>(ep);
  // Without a fake Drive, Drive folder listings fail here at once (nothing may reach the real
  // service) and the resolver keeps empty Drive links, so Drive file links go the yt-dlp way. A
  // fake Drive serves listings, file links and browsing (the instance builds the browser from it).
  std::shared_ptr<resolver::GDrive> gdrive =
      drive ? FakeDriveComponent(*drive) : testing::RefusingGDrive();
  if (drive) options.gdrive = gdrive;
  options.folders = resolver::NewFolderSource({.hosts = hosts, .gdrive = gdrive});
  resolver::LinkResolverOptions resolver_options;
  resolver_options.guard =
      drive ? testing::LoopbackGuard(FakeDriveLookup()) : testing::LoopbackGuard();
  resolver_options.ytdlp = resolver::YtDlpSearch();
  // Drive file links resolve against the fake Drive when there is one.
  resolver_options.gdrive = drive ? resolver::DriveLinksOf(gdrive) : resolver::DriveLinks{};
  resolver_options.host = [hosts](const Context& ctx, const std::string& link,
                                  const std::string& /*category*/) {
    return hosts->Resolve(ctx, link);
  };
  resolver_options.archive = [archive](const Context& ctx, const std::string& link,
                                       const std::string& category) {
    return archive->ResolveArchiveDetailsForCategory(ctx, link, category);
  };
  auto resolver = std::make_shared<const resolver::LinkResolver>(std::move(resolver_options));
  options.resolver = resolver;
  options.archive_base = ep.archive_base;
  options.manager_deps.resolve = [resolver](const Context& ctx, const std::string& link,
                                            const std::string& category) {
    return resolver->ResolveForCategory(ctx, link, category);
  };
  // The yt-dlp manager's releases: a loopback port nobody listens on, so no install leaves the
  // machine and a social link falls back to the system's copy.
  auto closed_port = testing::FreePort();
  options.ytdlp.release_host = fmt::format("http://127.0.0.1:{}", closed_port ? *closed_port : 1);
  // The store scanner's box-art lookups find nothing, so no probe leaves loopback.
  options.api.scanner_covers = store::NoCovers();
  if (!real_rate_limit) {
    options.api.limiter = std::make_shared<api::RateLimiter>(kRaisedRequestsPerSecond);
  }
  return options;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<Flags> flags = ParseFlags(argc, argv, error);
  if (!flags) return Usage(error);

  // Before any thread exists: setenv races every getenv, and the mask is inherited by every
  // thread made later, so the stop signals reach only the sigwait below.
  IsolateEnvironment(fs::absolute(flags->dir), flags->port);
  app::ApplyDesktopDefaults();
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  config::Config cfg = config::Load();
  const app::LogWriter log = app::LogToFile(cfg);
  MOXEL_LOG("moxel-web-test-server starting in {}", flags->dir.string());

  auto secrets = std::make_shared<testing::MemorySecretStore>();
  if (!flags->seed.empty()) {
    if (auto seeded = testing::SeedWebTestData(flags->seed, cfg.DataDir, cfg.Root(), *secrets);
        !seeded) {
      fmt::print(stderr, "moxel-web-test-server: {}\n", seeded.error().Text());
      return 1;
    }
  }
  std::shared_ptr<testing::ArtworkFakes> artwork;
  if (flags->artwork) artwork = std::make_shared<testing::ArtworkFakes>();
  std::shared_ptr<testing::FakeDrive> drive;
  if (!flags->fake_drive.empty()) {
    auto loaded = LoadFakeDrive(flags->fake_drive);
    if (!loaded) {
      fmt::print(stderr, "moxel-web-test-server: {}\n", loaded.error().Text());
      return 1;
    }
    drive = std::move(*loaded);
  }
  std::shared_ptr<testing::IndexTreeServer> tree;
  if (!flags->index_tree.empty()) {
    auto loaded = LoadIndexTree(flags->index_tree);
    if (!loaded) {
      fmt::print(stderr, "moxel-web-test-server: {}\n", loaded.error().Text());
      return 1;
    }
    tree = std::move(*loaded);
  }
  auto started = app::Start(
      cfg, log, TestStartOptions(cfg, flags->real_rate_limit, secrets, artwork, drive, tree));
  if (!started) {
    fmt::print(stderr, "moxel-web-test-server: {}\n", started.error().Text());
    return 1;
  }
  std::unique_ptr<app::Instance> inst = std::move(*started);
  // The configuration reads port 0 as the program's default port; here it means one the system
  // picks, so test servers running side by side never meet on one port.
  if (flags->port == 0) inst->Api().SetAddress("127.0.0.1", 0);
  if (auto listened = inst->Listen(); !listened) {
    fmt::print(stderr, "moxel-web-test-server: {}\n", listened.error().Text());
    inst->Shutdown();
    return 1;
  }
  // A requested port that was taken would have fallen back to another one: the restart test
  // must not silently talk to a different port.
  if (flags->port != 0 && inst->ListenerPort() != flags->port) {
    fmt::print(stderr, "moxel-web-test-server: port {} is taken\n", flags->port);
    inst->Shutdown();
    return 1;
  }
  std::thread serving([&inst] {
    if (auto served = inst->Serve(); !served) MOXEL_LOG("server: {}", served.error().Text());
  });

  // The one line the harness waits for.
  fmt::print("{}\n", inst->URL());
  std::fflush(stdout);

  int received = 0;
  while (sigwait(&stop_signals, &received) != 0) {
  }
  MOXEL_LOG("sinal {} recebido, encerrando", received);
  app::GuardedShutdown([&inst] { inst->Shutdown(); });
  serving.join();
  return 0;
}
