#include "app/instance.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "api/cache_dir.h"
#include "api/pairing.h"
#include "api/routes.h"
#include "api/settings_policy.h"
#include "app/aria2_start.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "config/service_keys.h"
#include "extbin/extbin.h"
#include "resolver/drive_browser.h"
#include "resolver/filehosts.h"
#include "resolver/gdrive.h"
#include "secretstore/libsecret_store.h"
#include "smbfs/client.h"
#include "smbfs/credentials.h"
#include "wishlist/import.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;

constexpr auto kSaveSessionLimit = std::chrono::seconds(5);
constexpr auto kServerShutdownLimit = std::chrono::seconds(10);
// Per step of aria2::Process::Stop: the shutdown request, SIGTERM, SIGKILL.
constexpr auto kAria2StopWait = std::chrono::seconds(8);

// The settings marker written by installations from 1.0.5 on.
constexpr std::string_view kMarcadorPastas = "pastas_novas";
constexpr std::string_view kVersaoPastas = "1.0.5";

struct ServiceKeySetting {
  std::string_view setting;
  std::string_view variable;
  std::string_view log_line;
};
constexpr ServiceKeySetting kServiceKeySettings[] = {
    {"github_token", config::kGithubToken, "github token loaded from settings"},
    {"thegamesdb_api_key", config::kTheGamesDbApiKey, "thegamesdb api key loaded from settings"},
    {"google_drive_api_key", config::kGoogleDriveApiKey,
     "google drive api key loaded from settings"},
};

Result<BuiltEngine> NewNativeEngine(nativedl::Options options) {
  auto made = nativedl::Engine::New(std::move(options));
  if (!made) return std::unexpected(made.error());
  nativedl::Engine* engine = made->get();
  return BuiltEngine{.engine = std::move(*made),
                     .close = [engine] { return engine->Close(); },
                     .has = [engine](const std::string& gid) { return engine->Has(gid); }};
}

// Installations older than 1.0.5 kept their folders elsewhere; their marker-less database is
// recognised here and their root carried over. Such an installation never gets the marker, so
// the legacy root is applied again at every start (the chosen root may still override it).
void PastasDeAntes(config::Config& cfg, db::DB& db) {
  auto marker = db.GetSetting(kMarcadorPastas);
  if (!marker) {
    MOXEL_LOG("setting {}: {}", kMarcadorPastas, marker.error().Text());
    return;
  }
  if (marker->found) return;
  if (!cfg.InstalacaoAntiga) {
    if (auto stored = db.SetSetting(kMarcadorPastas, kVersaoPastas); !stored) {
      MOXEL_LOG("setting {}: {}", kMarcadorPastas, stored.error().Text());
    }
    if (auto made = MakeDirs(cfg.Root(), 0755); !made) {
      MOXEL_LOG("cloud root: {}", made.error().Text());
    }
    return;
  }
  auto idioma = db.GetSetting("pastas_idioma");
  if (idioma && !idioma->found) {
    if (auto stored = db.SetSetting("pastas_idioma", "pt"); !stored) {
      MOXEL_LOG("setting pastas_idioma: {}", stored.error().Text());
    }
  }
  if (!cfg.RaizAntiga.empty()) {
    cfg.SetRoot(cfg.RaizAntiga);
    MOXEL_LOG("instalação de antes da 1.0.5: pasta {}", cfg.RaizAntiga);
  }
}

// The library root the user picked in the settings, when it can still be written.
void RaizEscolhida(config::Config& cfg, db::DB& db) {
  auto chosen = db.GetSetting("cloud_drive_root");
  if (!chosen || !chosen->found || TrimSpace(chosen->value).empty()) return;
  if (config::DirWritable(chosen->value)) {
    cfg.SetRoot(chosen->value);
    MOXEL_LOG("cloud root (escolhida): {}", chosen->value);
    return;
  }
  MOXEL_LOG("pasta escolhida {} não aceita gravação; usando {}", chosen->value, cfg.Root());
}

// Values the user saved in the settings screen win over the environment's. A saved value the
// settings policy would refuse (an older version's, or one written by hand) is left unused.
void SavedSettings(config::Config& cfg, db::DB& db) {
  for (const std::string_view key : {"fetch_boxart", "max_concurrent_downloads"}) {
    auto saved = db.GetSetting(key);
    if (!saved) {
      MOXEL_LOG("setting {}: {}", key, saved.error().Text());
      continue;
    }
    if (!saved->found || saved->value.empty()) continue;
    const api::SettingRule* rule = api::SettingRuleFor(key);
    if (rule == nullptr || !api::SettingValueOK(*rule, saved->value)) {
      MOXEL_LOG("setting {}: saved value {} is outside the allowed values; ignored", key,
                QuoteText(saved->value, 40));
      continue;
    }
    if (key == "fetch_boxart") {
      cfg.SetFetchBoxart(saved->value == "1");
    } else {
      cfg.MaxConcurrent = std::stoi(saved->value);
    }
  }
}

// Step one of the engine choice: aria2c is wanted, but when the program is nowhere and nothing
// answers on its port, the built-in engine runs alone.
void ChooseEngine(config::Config& cfg, const Aria2Timing& timing) {
  auto program = extbin::Find({"aria2c"});
  if (program) return;
  const int port = static_cast<int>(cfg.Aria2RPCPort);
  bool answered = false;
  if (PortListenerIsForeign(port)) {
    MOXEL_LOG("aria2 rpc port {} belongs to another user; not probing", port);
  } else {
    auto probe = aria2::NewClient(Aria2RpcUrl(cfg), cfg.Aria2RPCSecret);
    answered =
        probe->Ping(Context::WithTimeout(Context::Background(), timing.choice_probe)).has_value();
  }
  if (answered) return;
  MOXEL_LOG("aria2c not found ({}) and nothing answers on port {}; using the built-in engine",
            program.error().Text(), port);
  cfg.Engine = "native";
}

// The share client with its credentials and their store, kept alive by whoever holds it.
std::shared_ptr<smbfs::Layer> NewSmbClient(const config::Config& cfg,
                                           std::shared_ptr<secretstore::SecretStore> store,
                                           resolver::AddressGuard guard) {
  if (!store) store = std::make_shared<secretstore::LibsecretStore>(secretstore::kSmbSchema);
  struct Parts {
    Parts(std::shared_ptr<secretstore::SecretStore> s, resolver::AddressGuard g)
        : store(std::move(s)),
          credentials(*store),
          client(smbfs::ClientOptions{.guard = std::move(g), .credentials = credentials}) {}
    std::shared_ptr<secretstore::SecretStore> store;
    smbfs::Credentials credentials;
    smbfs::Client client;
  };
  auto parts = std::make_shared<Parts>(std::move(store), std::move(guard));
  parts->credentials.SetCredentialsFile(fs::path(cfg.ConfigDir) / "smb.json");
  if (auto moved = parts->credentials.MigrateLegacy(); !moved) {
    MOXEL_LOG("smb.json: {}", moved.error().Text());
  }
  return std::shared_ptr<smbfs::Layer>(parts, &parts->client);
}

}  // namespace

// External programs and service keys, before any component that reads them exists.
void FinishStart(Instance& inst, const StartOptions& options) {
  db::DB& db = *inst.db_;
  if (auto ytdlp = extbin::Find({"yt-dlp", "yt_dlp"}); ytdlp) {
    MOXEL_LOG("yt-dlp: {}", *ytdlp);
  } else {
    MOXEL_LOG("yt-dlp não encontrado (opcional): {}", ytdlp.error().Text());
  }
  // The social-media extractor; it finds or installs its own copy only when a post needs it.
  inst.ytdlp_ = social::UsarYtDlp(inst.cfg_.DataDir, options.ytdlp);

  // Copied into the process-wide key store, never into the environment: setenv while threads
  // run races every getenv (libcurl's proxy lookup among them).
  for (const ServiceKeySetting& key : kServiceKeySettings) {
    auto stored = db.GetSetting(key.setting);
    if (!stored) {
      MOXEL_LOG("setting {}: {}", key.setting, stored.error().Text());
      continue;
    }
    if (!stored->found || stored->value.empty()) continue;
    if (!config::ServiceKey(key.variable).empty()) continue;
    config::SetServiceKey(key.variable, stored->value);
    MOXEL_LOG("{}", key.log_line);
  }

  // Under the application context, so a shutdown also ends a hung interpreter.
  if (!inst.cfg_.WishlistXLSX.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(inst.cfg_.WishlistXLSX, ec)) {
      const wishlist::ImportOutcome imported =
          wishlist::ImportFromXLSX(inst.ctx_, db, inst.cfg_.WishlistXLSX);
      if (!imported.status) {
        MOXEL_LOG("wishlist import: {}", imported.status.error().Text());
      } else if (imported.inserted > 0) {
        MOXEL_LOG("wishlist: imported {} items from Excel", imported.inserted);
      }
    }
  }
}

int64_t CountActiveDownloads(queue::Manager* manager) {
  if (manager == nullptr) return 0;
  auto rows = manager->Db().ListDownloads("active", kActiveDownloadsCap, 0);
  if (!rows) return 0;
  return static_cast<int64_t>(rows->size());
}

Instance::Instance(config::Config& cfg, LogWriter log,
                   std::shared_ptr<secretstore::SecretStore> secrets, std::unique_ptr<db::DB> db)
    : cfg_(cfg),
      log_(log),
      ctx_(Context::WithCancel(Context::Background())),
      secrets_(std::move(secrets)),
      db_(std::move(db)) {}

Instance::~Instance() { Shutdown(); }

Result<std::unique_ptr<Instance>> Start(config::Config& cfg, LogWriter log, StartOptions options) {
  MOXEL_LOG("data dir: {}", cfg.DataDir);
  MOXEL_LOG("config dir: {}", cfg.ConfigDir);
  MOXEL_LOG("cloud root: {}", cfg.Root());

  std::shared_ptr<secretstore::SecretStore> secrets = options.secrets;
  if (!secrets) {
    secrets = std::make_shared<secretstore::LibsecretStore>(secretstore::kSettingsSchema);
  }
  auto db = db::DB::Open(fs::path(cfg.DataDir) / kDatabaseFile, *secrets);
  if (!db) return FailWrap(db, "abrir o banco");

  PastasDeAntes(cfg, **db);
  RaizEscolhida(cfg, **db);
  SavedSettings(cfg, **db);

  std::unique_ptr<Instance> inst(new Instance(cfg, log, std::move(secrets), std::move(*db)));

  if (cfg.Engine != "native") ChooseEngine(cfg, options.aria2_timing);
  // The share client before the engine, which copies through it.
  std::shared_ptr<smbfs::Layer> smb =
      options.smb ? options.smb
                  : NewSmbClient(cfg, std::move(options.smb_secrets),
                                 options.smb_guard.value_or(resolver::AddressGuard()));

  nativedl::Options engine_options;
  engine_options.Dir = cfg.TempDir;
  engine_options.Smb = smb;
  engine_options.SessionFile = (fs::path(cfg.DataDir) / kNativeSessionFile).string();
  engine_options.MaxConcurrent = static_cast<int>(cfg.MaxConcurrent);
  EngineFactory factory = options.engine_factory ? options.engine_factory : NewNativeEngine;
  if (cfg.Engine == "native") {
    auto engine = factory(std::move(engine_options));
    if (!engine) {
      inst->CloseEarly();
      return FailWrap(engine, "iniciar o motor de download");
    }
    inst->engine_ = std::move(*engine);
    inst->in_use_ = inst->engine_.engine.get();
    MOXEL_LOG("download engine: built-in");
  } else {
    if (auto joined = inst->StartAria2(options.aria2_timing); !joined) {
      return std::unexpected(joined.error());
    }
    // Without the built-in engine the mixed engine still stands: the jobs only it can run fail
    // with their own message instead of reaching aria2c, which would ignore their options.
    if (auto engine = factory(std::move(engine_options)); engine) {
      inst->engine_ = std::move(*engine);
      MOXEL_LOG("download engine: aria2c, with the built-in engine beside it");
    } else {
      MOXEL_LOG("o motor interno (pastas compartilhadas, Mega, redes sociais) não iniciou: {}",
                engine.error().Text());
    }
    inst->mixed_ = std::make_unique<aria2::Mixed>(*inst->aria2_, inst->engine_.engine.get(),
                                                  inst->engine_.has);
    inst->in_use_ = inst->mixed_.get();
  }

  FinishStart(*inst, options);

  // Remote folders and shares: one lister and one SMB layer for the queue and the handlers.
  std::shared_ptr<resolver::FolderSource> folders = options.folders;
  if (!folders && options.gdrive) {
    resolver::FolderSourceParts parts;
    parts.hosts = resolver::ShippedFileHosts();
    parts.gdrive = options.gdrive;
    folders = resolver::NewFolderSource(std::move(parts));
  }
  if (!folders) folders = resolver::ShippedFolderSource();
  // A cover fetcher given to the queue (the web test server's, kept on loopback) also serves the
  // browsing covers, so no lookup of either reaches the real artwork services.
  std::shared_ptr<assets::Fetcher> given_covers = options.manager_deps.assets;
  queue::ManagerDeps manager_deps = std::move(options.manager_deps);
  if (!manager_deps.folders) manager_deps.folders = folders;
  if (!manager_deps.smb) manager_deps.smb = smb;

  inst->manager_ = queue::NewManager(*inst->db_, *inst->in_use_, cfg, std::move(manager_deps));
  inst->manager_->Dests().GarantirBiblioteca();
  inst->manager_->Start(inst->ctx_);

  api::Handlers handlers{
      .cfg = cfg, .db = *inst->db_, .mgr = *inst->manager_, .engine = *inst->in_use_};
  if (options.ytdlp_version) handlers.ytdlp_version = std::move(options.ytdlp_version);
  handlers.folders = std::move(folders);
  handlers.smb = std::move(smb);
  if (options.open_folder) handlers.open_folder = std::move(options.open_folder);
  if (options.resolver) handlers.resolver = std::move(options.resolver);
  if (!options.archive_base.empty()) handlers.archive_base = std::move(options.archive_base);
  if (given_covers) handlers.covers = std::move(given_covers);
  // A Drive given to the instance (the web test server's loopback-only one) serves browsing too.
  if (options.gdrive) {
    handlers.drive = resolver::NewDriveBrowser(api::CacheDir(cfg), {.gdrive = options.gdrive});
  }
  auto server = api::New(handlers, inst->ctx_, std::move(options.api));
  if (!server) {
    // Everything above is running by now, so it stops the ordinary way.
    inst->Shutdown();
    return FailWrap(server, "iniciar o servidor");
  }
  inst->api_ = std::move(*server);
  return inst;
}

void Instance::CloseEarly() {
  std::call_once(shutdown_once_, [this] {
    ctx_.Cancel();
    if (auto closed = db_->Close(); !closed) MOXEL_LOG("fechar o banco: {}", closed.error().Text());
  });
}

Status Instance::Listen() {
  auto listened = api_->Listen();
  if (!listened) {
    MOXEL_LOG("porta {} ocupada ({}), usando outra", api::BindPort(cfg_), listened.error().Text());
    api_->SetAddress("127.0.0.1", 0);
    if (auto again = api_->Listen(); !again) return FailWrap(again, "não há porta local livre");
    fell_back_ = true;
  }
  cfg_.Port = api_->Port();
  MOXEL_LOG("interface em {}", URL());
  return {};
}

Status Instance::Serve() { return api_->Serve(); }

std::string Instance::InterfaceHost() const {
  if (fell_back_) return "127.0.0.1";
  const std::string& host = cfg_.BindAddr;
  if (host.empty() || host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return host;
}

std::string Instance::URL() const {
  return fmt::format("http://{}:{}/", InterfaceHost(), cfg_.Port);
}

std::string Instance::WindowURL() const {
  std::string url = URL();
  if (!api_ || !api::PairingRequired(InterfaceHost())) return url;
  return url + "?token=" + api_->PairingToken().Token();
}

std::string Instance::ListenerAddr() const { return api_ ? api_->ListenerAddr() : ""; }

int Instance::ListenerPort() const {
  int port = api_ ? api_->Port() : 0;
  return port > 0 ? port : static_cast<int>(cfg_.Port);
}

int64_t Instance::ActiveDownloads() { return CountActiveDownloads(manager_.get()); }

void Instance::Shutdown() {
  std::call_once(shutdown_once_, [this] { RunShutdown(); });
}

void Instance::RunShutdown() {
  // The queue's poll loop, the hub's relay and every other loop given the context end here.
  ctx_.Cancel();
  if (ytdlp_) ytdlp_->Close();

  if (in_use_ != nullptr) {
    Context save_ctx = Context::WithTimeout(Context::Background(), kSaveSessionLimit);
    if (auto saved = in_use_->SaveSession(save_ctx); !saved) {
      MOXEL_LOG("save session: {}", saved.error().Text());
    }
  }

  if (api_) {
    if (auto stopped = api_->Shutdown(kServerShutdownLimit); !stopped) {
      MOXEL_LOG("server shutdown: {}", stopped.error().Text());
    }
  }

  // No handler can reach the manager any more; its workers and loops are joined before the
  // engine they call goes away.
  if (manager_) manager_->Close();

  if (engine_.close) {
    if (auto closed = engine_.close(); !closed) {
      MOXEL_LOG("motor nativo: {}", closed.error().Text());
    }
  }

  // A joined aria2c belongs to whoever started it and keeps running.
  if (aria2_proc_) {
    const std::string how = aria2_proc_->Stop(*aria2_, kAria2StopWait);
    MOXEL_LOG("aria2 subprocess (pid {}) stopped: {}", aria2_proc_->Pid(), how);
    std::error_code ec;
    const fs::path session = fs::path(cfg_.DataDir) / kAria2SessionFile;
    if (fs::exists(session, ec)) ::chmod(session.c_str(), 0600);
  }

  if (auto closed = db_->Close(); !closed) MOXEL_LOG("fechar o banco: {}", closed.error().Text());
}

}  // namespace moxel::app
