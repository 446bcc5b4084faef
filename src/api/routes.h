// The route table of the program's HTTP API and the address the server binds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/folder_opener.h"
#include "api/handlers_health.h"
#include "api/pairing.h"
#include "api/router.h"
#include "api/static_files.h"
#include "base/error.h"
#include "config/config.h"
#include "sources/registry.h"

namespace moxel::api {

// What the route table binds its handlers to. Endpoint work adds its fields here.
struct RouteDeps {
  const config::Config& cfg;
  Pairing pairing;
  // The port the server really listens on (known only after Listen).
  std::function<int()> port;
  std::span<const EmbeddedFile> web_files = WebFiles();
  // The endpoints' shared dependencies; without them the table holds only the routes that need
  // none of the fields below.
  const Handlers* handlers = nullptr;
  // Background work of handlers, and the engine probe, run under it.
  std::optional<Context> app_ctx = std::nullopt;
  std::shared_ptr<YtDlpVersionCache> ytdlp_version = nullptr;
  // The event feed's hub; without it there is no "/api/events".
  WSHub* hub = nullptr;
  // Where handlers start work they do not wait for; the download routes need it and app_ctx.
  BackgroundTasks* tasks = nullptr;
  // The store endpoints' scanner, owned by the Api.
  store::Scanner* scanner = nullptr;
  // The wishlist searches' registries; empty: the shipped ones.
  sources::RegistryFactory registry_factory = nullptr;
};

// Every route, in the table's order.
std::vector<Route> RouteTable(const RouteDeps& deps);
// RouteTable as a router; fails when two patterns collide.
Result<Router> BuildRouter(const RouteDeps& deps);

// The link tester reads at most this much of a request.
inline constexpr size_t kLinkTestBodyBytes = 65536;

// The body limit of a request, by its route: kUploadTorrentBodyBytes for the .torrent upload,
// kLinkTestBodyBytes for the link tester, kMaxBodyBytes for every other.
size_t RouteBodyLimit(const Request& head);

// The configured bind address ("127.0.0.1" when empty).
std::string BindHost(const config::Config& cfg);
// The configured port (7777 when 0).
int BindPort(const config::Config& cfg);
// "host:port" of the two above, IPv6 in brackets.
std::string AddressFor(const config::Config& cfg);

}  // namespace moxel::api
