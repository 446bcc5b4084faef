// The whole back end as one object. Start fixes the start-up order (database, carry-over of older
// installations, library root, engine, external programs and service keys, queue manager, HTTP
// API); Shutdown fixes the stop order. Nothing here runs by itself: every loop belongs to a
// component the instance built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api.h"
#include "app/log_file.h"
#include "aria2/client.h"
#include "aria2/engine.h"
#include "aria2/mixed.h"
#include "aria2/process.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "db/db.h"
#include "nativedl/engine.h"
#include "queue/manager.h"
#include "resolver/folder_source.h"
#include "resolver/guard.h"
#include "secretstore/secret_store.h"
#include "smbfs/smbfs.h"
#include "social/ytdlp_manager.h"

namespace moxel::app {

// The database and the built-in engine's session, both in the data folder.
inline constexpr char kDatabaseFile[] = "quorlin.db";
inline constexpr char kNativeSessionFile[] = "native-session.json";

// ActiveDownloads never counts past this.
inline constexpr int64_t kActiveDownloadsCap = 1000;

// The built-in engine as the instance holds it: the engine, how to close it at shutdown, and
// whether it holds a GID (the mixed engine routes by it).
struct BuiltEngine {
  std::unique_ptr<aria2::Engine> engine;
  std::function<Status()> close;
  std::function<bool(const std::string&)> has = {};
};

// Builds the built-in engine from its options. Production uses nativedl::Engine::New.
using EngineFactory = std::function<Result<BuiltEngine>(nativedl::Options options)>;

// How long the start waits for aria2c. Production keeps the defaults.
struct Aria2Timing {
  // Readiness of a started aria2c: up to `rounds` probes, each after `interval`, each given
  // `probe`.
  int rounds = 40;
  std::chrono::milliseconds interval{300};
  std::chrono::milliseconds probe{500};
  // The probe for an aria2c that already runs, before any is started.
  std::chrono::milliseconds choice_probe{1000};
};

// For tests only; production passes {}.
struct StartOptions {
  // Empty: the built-in engine. A test injects a recording engine to watch the shutdown order.
  EngineFactory engine_factory;
  // Empty: the desktop keyring (libsecret) under the settings schema.
  std::shared_ptr<secretstore::SecretStore> secrets;
  // Handed to the queue manager (resolver, timings); a fetcher in `assets` also serves the API's
  // browsing covers.
  queue::ManagerDeps manager_deps;
  // Handed to api::New (pairing token, timeouts).
  api::Options api;
  // Empty: the system yt-dlp's version, as the health probe reports it.
  api::YtDlpVersionProbe ytdlp_version;
  // Remote folder listings for the queue and the HTTP handlers (unless manager_deps names its
  // own); empty: the real folder source with the Drive component below.
  std::shared_ptr<resolver::FolderSource> folders;
  // The Drive component behind that folder source when `folders` is empty; empty:
  // resolver::ShippedGDrive().
  std::shared_ptr<resolver::GDrive> gdrive;
  // The SMB layer of the engine, the queue and the HTTP handlers; empty: the share client, with
  // its credentials in <ConfigDir>/smb.json and smb_secrets.
  std::shared_ptr<smbfs::Layer> smb;
  // Where the share client keeps saved passwords; empty: the desktop keyring (libsecret) under
  // the SMB schema.
  std::shared_ptr<secretstore::SecretStore> smb_secrets;
  // The addresses the share client may reach; empty: the shipped guard (no loopback). The web
  // test server lets it reach its smbd on loopback.
  std::optional<resolver::AddressGuard> smb_guard;
  // Empty: xdg-open. A headless test server passes one that opens nothing.
  api::FolderOpener open_folder;
  // The link tester's guard and resolutions; empty: resolver::ShippedLinkResolver().
  std::shared_ptr<const resolver::LinkResolver> resolver;
  // Where the Internet Archive sign-in goes; empty: the real archive.
  std::string archive_base;
  // The yt-dlp manager's settings (its release host, for one).
  social::YtDlpOptions ytdlp;
  Aria2Timing aria2_timing;
};

class Instance;

// Starts the back end on `cfg`, which must outlive the instance; `log` takes the output of child
// programs. May change cfg.Engine and the library root. With an engine other than "native",
// aria2c is joined when it answers on the RPC port, else started and supervised; the built-in
// engine runs beside it in the mixed engine. Errors: "abrir o banco: …" (nothing else started),
// "iniciar o motor de download: …", "iniciar o servidor: …", and for aria2c "aria2c não
// encontrado: …", "iniciar o aria2c: …", "o aria2c não respondeu na porta N (…)".
Result<std::unique_ptr<Instance>> Start(config::Config& cfg, LogWriter log,
                                        StartOptions options = {});

// Rows in status "active", at most kActiveDownloadsCap; 0 without a manager or when the listing
// fails. Downloads in any other state do not count.
int64_t CountActiveDownloads(queue::Manager* manager);

class Instance {
 public:
  // Shuts down when that has not happened yet.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Binds the configured address. When that fails for any reason it logs "porta N ocupada (…),
  // usando outra" and binds 127.0.0.1 with a port the system picks; when that fails too, the
  // error reads "não há porta local livre: …". Then the bound port goes into cfg.Port and the
  // line "interface em <URL>" is logged.
  Status Listen();
  // Serves until Shutdown stops the server, listening first when Listen was not called. A
  // graceful stop is no error.
  Status Serve();
  // "http://host:port/" with cfg.Port: host is 127.0.0.1 after the port fallback (the fallback
  // listener is on loopback whatever the configuration says) or when the bind address is "",
  // "0.0.0.0" or "::"; otherwise the bind address unchanged.
  std::string URL() const;
  // URL() with "?token=<pairing token>" when its host is not loopback: the window connects from
  // a non-loopback address then and would otherwise meet the pairing guard. Never log it.
  std::string WindowURL() const;
  // "ip:port" of the listener; "" before Listen.
  std::string ListenerAddr() const;
  // The listener's port, or cfg.Port when there is no listener.
  int ListenerPort() const;
  int64_t ActiveDownloads();

  // Stops in order: cancel the application context and stop a yt-dlp update, save the engine
  // session (5 s), stop the HTTP server (10 s), stop the queue manager's threads, close the
  // built-in engine, stop an aria2c this instance started (8 s per step), close the database.
  // Each failure is logged and the next step runs. Later calls return at once.
  void Shutdown();

  config::Config& Config() { return cfg_; }
  // The application context every component received; cancelled by Shutdown.
  const Context& Ctx() const { return ctx_; }
  db::DB& Db() { return *db_; }
  // The engine in use: the built-in one alone, or the mixed engine over aria2c.
  aria2::Engine& Engine() { return *in_use_; }
  queue::Manager& Manager() { return *manager_; }
  api::Api& Api() { return *api_; }

 private:
  friend Result<std::unique_ptr<Instance>> Start(config::Config& cfg, LogWriter log,
                                                 StartOptions options);
  // External programs and service keys, before any component that reads them exists.
  friend void FinishStart(Instance& inst, const StartOptions& options);
  Instance(config::Config& cfg, LogWriter log, std::shared_ptr<secretstore::SecretStore> secrets,
           std::unique_ptr<db::DB> db);

  // The host of URL().
  std::string InterfaceHost() const;
  // Undoes a start that failed after the database was opened.
  void CloseEarly();
  // Joins an aria2c that answers on the RPC port, or starts one and waits until it answers.
  // Calls CloseEarly on failure. In aria2_start.cpp.
  Status StartAria2(const Aria2Timing& timing);
  void RunShutdown();

  config::Config& cfg_;
  LogWriter log_;
  Context ctx_;
  bool fell_back_ = false;  // Listen took the loopback fallback
  // Destroyed in reverse order: every component below refers to the ones above it.
  std::shared_ptr<secretstore::SecretStore> secrets_;
  std::unique_ptr<db::DB> db_;
  // The built-in engine; empty when it failed to start beside aria2c.
  BuiltEngine engine_;
  std::unique_ptr<aria2::Client> aria2_;
  std::unique_ptr<aria2::Process> aria2_proc_;  // only for an aria2c this instance started
  std::unique_ptr<aria2::Mixed> mixed_;
  aria2::Engine* in_use_ = nullptr;
  std::unique_ptr<queue::Manager> manager_;
  std::unique_ptr<api::Api> api_;
  // The registered social-media extractor; its background update ends at shutdown.
  std::shared_ptr<social::YtDlp> ytdlp_;
  std::once_flag shutdown_once_;
};

}  // namespace moxel::app
