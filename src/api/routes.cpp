#include "api/routes.h"

#include <fmt/format.h>

#include <utility>

#include "api/handlers_downloads_list.h"
#include "api/handlers_health.h"

namespace moxel::api {

namespace {

constexpr int kDefaultPort = 7777;

}  // namespace

std::vector<Route> RouteTable(const RouteDeps& deps) {
  std::vector<Route> routes;
  // Keep the table's order; each endpoint's work fills its own place.
  if (deps.handlers != nullptr) {
    routes.push_back({"GET /api/downloads", ListDownloads(*deps.handlers)});
  }
  if (deps.handlers != nullptr && deps.app_ctx && deps.ytdlp_version) {
    Handler healthz = Healthz(*deps.handlers, deps.ytdlp_version, *deps.app_ctx);
    routes.push_back({"GET /healthz", healthz});
    routes.push_back({"GET /api/healthz", std::move(healthz)});
  }
  if (deps.hub != nullptr) {
    WSHub* hub = deps.hub;
    routes.push_back({"GET /api/events",
                      [hub](Request& request, ResponseWriter& w) { hub->ServeWS(request, w); }});
  }
  routes.push_back(
      {"GET /api/pareamento", PareamentoHandler(deps.pairing, BindHost(deps.cfg), deps.port)});
  // Everything no route above takes: the embedded interface, or its 404.
  routes.push_back({"/", StaticFiles(deps.web_files)});
  return routes;
}

Result<Router> BuildRouter(const RouteDeps& deps) { return Router::Build(RouteTable(deps)); }

std::string BindHost(const config::Config& cfg) {
  return cfg.BindAddr.empty() ? std::string("127.0.0.1") : cfg.BindAddr;
}

int BindPort(const config::Config& cfg) {
  return cfg.Port == 0 ? kDefaultPort : static_cast<int>(cfg.Port);
}

std::string AddressFor(const config::Config& cfg) {
  const std::string host = BindHost(cfg);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, BindPort(cfg));
  return fmt::format("{}:{}", host, BindPort(cfg));
}

}  // namespace moxel::api
