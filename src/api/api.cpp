#include "api/api.h"

#include <utility>

#include "api/cache_dir.h"
#include "api/fontes.h"
#include "api/handlers_health.h"
#include "api/list_replies.h"
#include "api/routes.h"
#include "assets/fetcher.h"
#include "config/config.h"
#include "queue/manager.h"
#include "resolver/drive_browser.h"
#include "sources/minhas_fontes.h"

namespace moxel::api {

Api::Api(Handlers handlers, Pairing pairing)
    : handlers_(std::move(handlers)), pairing_(std::move(pairing)) {}

Api::~Api() { (void)Shutdown(std::chrono::milliseconds(0)); }

void Api::SetAddress(std::string host, int port) { server_->SetAddress(std::move(host), port); }

std::string Api::Address() const { return server_->Address(); }

Status Api::Listen() { return server_->Listen(); }

Status Api::Start() {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("http: Server closed");
  if (started_) return {};
  if (server_->Port() == 0) {
    if (auto listened = server_->Listen(); !listened) return listened;
  }
  server_->Start();
  started_ = true;
  return {};
}

Status Api::Serve() {
  if (auto started = Start(); !started) {
    // Shut down before serving began: the same graceful end as a stop while serving.
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    return started;
  }
  std::unique_lock lock(mu_);
  stopped_cv_.wait(lock, [this] { return stopped_; });
  return {};
}

int Api::Port() const { return server_->Port(); }

std::string Api::ListenerAddr() const { return server_->ListenerAddr(); }

Status Api::Shutdown(std::chrono::milliseconds timeout) {
  // One shutdown at a time; a second caller waits for the first and then finds nothing to do.
  std::lock_guard shutdown_lock(shutdown_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
  }
  // The server first: its shutdown ends the feed's connections with 1000 "bye"; the hub can then
  // stop its relay without waiting on clients that would never leave.
  // Both are missing only in an Api whose construction failed.
  Status stopped = server_ ? server_->Shutdown(timeout) : Status{};
  if (hub_) hub_->Shutdown();
  if (tasks_) tasks_->Close();
  // Joined here, so that no scan or listing outlives the database the instance closes next.
  if (scanner_) scanner_->Close();
  if (minhas_installed_) sources::CloseMinhasFontes();
  if (handlers_.covers) handlers_.covers->Close();
  if (handlers_.drive) handlers_.drive->Close();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  return stopped;
}

Result<std::unique_ptr<Api>> New(const Handlers& handlers, const Context& app_ctx,
                                 Options options) {
  std::optional<Pairing> pairing = std::move(options.pairing);
  if (!pairing) {
    auto loaded = Pairing::LoadOrCreate(handlers.cfg.ConfigDir);
    if (!loaded) return Fail(loaded.error());
    pairing = std::move(*loaded);
  }
  std::unique_ptr<Api> api(new Api(handlers, *pairing));
  Api* const self = api.get();
  const std::filesystem::path cache_dir = CacheDir(handlers.cfg);
  store::ScannerDeps scanner_deps{.parent = app_ctx,
                                  .registry_factory = options.registry_factory,
                                  .covers = std::move(options.scanner_covers)};
  if (options.scanner_options) scanner_deps.options = std::move(*options.scanner_options);
  api->scanner_ =
      store::NewScanner(handlers.db, handlers.mgr.Events(), cache_dir, std::move(scanner_deps));
  if (!api->handlers_.drive) api->handlers_.drive = resolver::NewDriveBrowser(cache_dir);
  if (!api->handlers_.covers) api->handlers_.covers = assets::NewFetcher(cache_dir);
  if (!api->handlers_.list_replies) api->handlers_.list_replies = std::make_shared<ListReplies>();

  api->hub_ = std::make_unique<WSHub>(handlers.mgr.Events(), options.hub);
  api->tasks_ = std::make_unique<BackgroundTasks>(app_ctx);

  RouteDeps deps{
      .cfg = handlers.cfg,
      .pairing = *pairing,
      .port = [self] { return self->Port(); },
      .handlers = &api->handlers_,
      .app_ctx = app_ctx,
      .ytdlp_version =
          std::make_shared<YtDlpVersionCache>(handlers.ytdlp_version, std::move(options.clock)),
      .hub = api->hub_.get(),
      .tasks = api->tasks_.get(),
      .scanner = api->scanner_.get(),
      .registry_factory = std::move(options.registry_factory),
  };
  std::vector<Route> routes = RouteTable(deps);
  for (Route& route : options.extra_routes) routes.push_back(std::move(route));
  auto router = Router::Build(std::move(routes));
  if (!router) return FailWrap(router, "route table");

  if (!options.server.body_limit) options.server.body_limit = RouteBodyLimit;
  GuardDeps guard_deps{.pairing = *pairing, .max_body = options.server.max_body};
  if (options.limiter) guard_deps.limiter = std::move(options.limiter);
  api->server_ = std::make_unique<Server>(GuardChain(std::move(*router).IntoHandler(), guard_deps),
                                          options.server);
  api->server_->SetAddress(BindHost(handlers.cfg), BindPort(handlers.cfg));

  LigarMinhasFontes(api->handlers_, app_ctx);
  api->minhas_installed_ = true;
  // Last, so that a failed build leaves the event channel to whoever reads it next.
  api->hub_->StartBroadcast(app_ctx);
  return api;
}

}  // namespace moxel::api
