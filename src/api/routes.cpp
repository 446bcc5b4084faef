/*
 * Assembles the program's routes from the dependencies the caller has, and works out a request's
 * body limit and the address to bind. RouteTable adds a group of routes when the pointers and the
 * context it needs are present, so a sparse RouteDeps gives a shorter table, not an error, and
 * requests for the left-out paths fall to the "/" route. BuildRouter hands the table to
 * Router::Build. RouteBodyLimit does not ask the router but repeats its way of matching for two
 * paths, so the two must be changed together.
 */
#include "api/routes.h"

#include <fmt/format.h>

#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "api/archive_login.h"
#include "api/download_handlers.h"
#include "api/edit_endpoint.h"
#include "api/file_endpoints.h"
#include "api/folder_endpoints.h"
#include "api/fontes.h"
#include "api/handlers_downloads_list.h"
#include "api/handlers_drive.h"
#include "api/handlers_health.h"
#include "api/import_endpoints.h"
#include "api/link_tester.h"
#include "api/preview_endpoints.h"
#include "api/settings_endpoints.h"
#include "api/smb_endpoints.h"
#include "api/store_endpoints.h"
#include "api/wishlist_endpoints.h"
#include "base/url.h"

namespace moxel::api {

namespace {

// Replaces a configured port of 0, so 0 does not ask the system for any free port.
constexpr int kDefaultPort = 7777;

}  // namespace

// The router chooses by specificity, so moving a line does not change which handler runs. The
// handlers outlive this call, so what they hold must not lead back to its locals.
std::vector<Route> RouteTable(const RouteDeps& deps) {
  std::vector<Route> routes;
  // Keep the table's order; each endpoint's work fills its own place.
  std::optional<DownloadEndpoints> downloads;
  std::optional<FileEndpoints> files;
  std::optional<PreviewEndpoints> previews;
  // The three are filled together or not at all, so a test of downloads below also covers files,
  // previews and the pointers in deps. previews takes no tasks itself but is missing without them
  // all the same.
  if (deps.handlers != nullptr && deps.app_ctx && deps.tasks != nullptr) {
    downloads.emplace(*deps.handlers, *deps.app_ctx, *deps.tasks);
    files.emplace(*deps.handlers, *deps.app_ctx, *deps.tasks);
    previews.emplace(*deps.handlers, *deps.app_ctx);
  }
  if (downloads) routes.push_back({"POST /api/downloads", downloads->CreateDownload()});
  // Listing needs neither the context nor tasks, so this route can be there when creating a
  // download is not.
  if (deps.handlers != nullptr) {
    routes.push_back({"GET /api/downloads", ListDownloads(*deps.handlers)});
  }
  if (deps.handlers != nullptr && deps.app_ctx && deps.scanner != nullptr) {
    // store is gone at the end of this block while its handlers go on in the table, so they must
    // not refer back to the object. The same holds for the endpoint objects below.
    const StoreEndpoints store(*deps.handlers, *deps.app_ctx, *deps.scanner);
    routes.push_back({"POST /api/store/scan", store.StartScan()});
    routes.push_back({"GET /api/store/scan/status", store.ScanStatus()});
    routes.push_back({"POST /api/store/scan/cancel", store.CancelScan()});
    routes.push_back({"POST /api/store/fetch-boxart", store.FetchStoreBoxart()});
    routes.push_back({"GET /api/store/boxart-status", store.BoxartStatus()});
    routes.push_back({"GET /api/store/stats", store.StoreStats()});
    routes.push_back({"POST /api/store/select-all", store.SelectAllStore()});
    routes.push_back({"POST /api/store/select-by", store.SelectByStore()});
    routes.push_back({"POST /api/store/download-selected", store.DownloadSelected()});
    routes.push_back({"GET /api/store", store.ListStore()});
    // "stats" has a literal where this has a wildcard, so GET /api/store/stats does not arrive
    // here with id "stats". The boxart route has four segments against three and does not compete.
    routes.push_back({"GET /api/store/{id}", store.GetStoreItem()});
    routes.push_back({"GET /api/store/boxart/{id}", store.ServeStoreBoxart()});
    routes.push_back({"PATCH /api/store/{id}/select", store.ToggleStoreSelect()});
  }
  if (deps.handlers != nullptr && deps.app_ctx) {
    const ImportEndpoints imports(*deps.handlers, *deps.app_ctx);
    routes.push_back({"POST /api/downloads/import-local", imports.ImportLocal()});
    routes.push_back({"GET /api/downloads/scan-dir", imports.ScanDir()});
  }
  if (downloads) {
    routes.push_back({"POST /api/downloads/fetch-all-boxart", files->FetchAllBoxart()});
    routes.push_back({"POST /api/downloads/bulk", downloads->BulkDownload()});
    routes.push_back({"GET /api/downloads/recent", downloads->GetRecentDownloads()});
    // "recent" above and "scan-dir" in the group before are literals in the place of this
    // wildcard, so GET requests for those two words do not reach this handler as ids.
    routes.push_back({"GET /api/downloads/{id}", downloads->GetDownload()});
    routes.push_back({"PATCH /api/downloads/{id}", PatchDownload(*deps.handlers)});
    routes.push_back({"DELETE /api/downloads/{id}", downloads->DeleteDownload()});
    routes.push_back({"POST /api/downloads/{id}/pause", downloads->PauseDownload()});
    routes.push_back({"POST /api/downloads/{id}/resume", downloads->ResumeDownload()});
    routes.push_back({"POST /api/downloads/{id}/cancel", downloads->CancelDownload()});
    routes.push_back({"POST /api/downloads/{id}/retry", downloads->RetryDownload()});
    routes.push_back({"GET /api/downloads/{id}/files", downloads->GetTorrentFiles()});
    routes.push_back({"GET /api/downloads/{id}/arquivo", files->ServeArquivo()});
    routes.push_back({"POST /api/downloads/{id}/select", downloads->SelectTorrentFiles()});
    routes.push_back({"POST /api/downloads/{id}/refetch-assets", files->RefetchAssets()});
    routes.push_back({"POST /api/downloads/{id}/open-folder", downloads->OpenFolder()});
    routes.push_back({"POST /api/downloads/{id}/upload-boxart", files->UploadBoxart()});
    routes.push_back({"GET /api/boxart/{id}", files->ServeBoxart()});
    routes.push_back({"GET /api/categories", previews->ListCategories()});
    routes.push_back({"POST /api/route/preview", previews->RoutePreview()});
    routes.push_back({"POST /api/downloads/upload-torrent", downloads->UploadTorrent()});
  }
  std::optional<SettingsEndpoints> settings;
  // settings is set exactly when handlers and app_ctx are there, so the blocks that test it may
  // dereference both.
  if (deps.handlers != nullptr && deps.app_ctx) settings.emplace(*deps.handlers, *deps.app_ctx);
  if (settings) {
    routes.push_back({"GET /api/settings", settings->GetSettings()});
    routes.push_back({"PUT /api/settings", settings->PutSettings()});
    routes.push_back(
        {"POST /api/settings/archiveorg-login", ArchiveOrgLogin(*deps.handlers, *deps.app_ctx)});
  }
  if (deps.handlers != nullptr && deps.app_ctx && deps.ytdlp_version) {
    // One handler serves two paths: the first entry gets a copy, so the second can take the
    // original.
    Handler healthz = Healthz(*deps.handlers, deps.ytdlp_version, *deps.app_ctx);
    routes.push_back({"GET /healthz", healthz});
    routes.push_back({"GET /api/healthz", std::move(healthz)});
  }
  if (settings) routes.push_back({"GET /readyz", settings->Readyz()});
  if (deps.hub != nullptr) {
    // The pointer is copied to a local so that the lambda holds just it and nothing of deps. The
    // hub must outlive the router.
    WSHub* hub = deps.hub;
    routes.push_back({"GET /api/events",
                      [hub](Request& request, ResponseWriter& w) { hub->ServeWS(request, w); }});
  }
  if (settings) {
    routes.push_back({"GET /api/sources", settings->ListSources()});
    routes.push_back({"PUT /api/sources/{name}", settings->UpdateSource()});
    const FontesEndpoints fontes(*deps.handlers, *deps.app_ctx);
    routes.push_back({"GET /api/fontes", fontes.ListFontes()});
    routes.push_back({"PUT /api/fontes", fontes.PutFontes()});
    routes.push_back({"POST /api/fontes/testar", TestarFonte(*deps.handlers, *deps.app_ctx)});
    const SmbEndpoints smb(*deps.handlers, *deps.app_ctx);
    routes.push_back({"POST /api/smb/login", smb.SMBLogin()});
    routes.push_back({"GET /api/smb/destino", smb.GetSMBDestino()});
    routes.push_back({"PUT /api/smb/destino", smb.PutSMBDestino()});
    routes.push_back({"POST /api/smb/destino/reenviar", smb.ReenviarSMBDestino()});
    routes.push_back({"GET /api/setup", fontes.GetSetup()});
    routes.push_back({"POST /api/setup/concluir", fontes.ConcluirSetup()});
  }
  // The folder routes need no context, so "PUT /api/setup/destino" can be there when the other
  // setup routes are not.
  if (deps.handlers != nullptr) {
    const FolderEndpoints folders(*deps.handlers);
    routes.push_back({"PUT /api/setup/destino", folders.PutDestino()});
    routes.push_back({"GET /api/pastas", folders.ListPastas()});
    routes.push_back({"GET /api/pastas/destino", folders.GetPastasDestino()});
    routes.push_back({"PUT /api/pastas/idioma", folders.PutPastasIdioma()});
    routes.push_back({"PUT /api/pastas/jogos", folders.PutPastaJogos()});
    routes.push_back({"PUT /api/pastas/emuladores", folders.PutPastaEmuladores()});
    routes.push_back({"GET /api/moxel-station", folders.GetMoxelStation()});
    routes.push_back({"POST /api/moxel-station/abrir", folders.AbrirMoxelStation()});
  }
  if (previews) routes.push_back({"POST /api/gdrive/preview", previews->GDrivePreview()});
  // Handlers without a drive leave out the whole group, "/api/capa" included.
  if (deps.handlers != nullptr && deps.handlers->drive && deps.app_ctx) {
    const DriveEndpoints drive(*deps.handlers, *deps.app_ctx);
    routes.push_back({"GET /api/drive/pasta", drive.DrivePasta()});
    // Three methods share one handler, and HEAD reaches it too through the GET route. The copies
    // come first and the move last, since the move gives the local away.
    Handler indice = drive.DriveIndice();
    routes.push_back({"GET /api/drive/indice", indice});
    routes.push_back({"POST /api/drive/indice", indice});
    routes.push_back({"DELETE /api/drive/indice", std::move(indice)});
    routes.push_back({"GET /api/drive/busca", drive.DriveBusca()});
    routes.push_back({"POST /api/drive/baixar", drive.DriveBaixar()});
    routes.push_back({"GET /api/capa", drive.DriveCapa()});
  }
  if (deps.handlers != nullptr && deps.app_ctx) {
    // An empty registry_factory is passed on as it is; it does not switch the group off.
    const WishlistEndpoints wishlist(*deps.handlers, *deps.app_ctx, deps.registry_factory);
    routes.push_back({"GET /api/wishlist", wishlist.ListWishlist()});
    routes.push_back({"GET /api/wishlist/stats", wishlist.WishlistStats()});
    routes.push_back({"POST /api/wishlist", wishlist.AddWishlistItem()});
    routes.push_back({"POST /api/wishlist/import", wishlist.ImportWishlist()});
    routes.push_back({"POST /api/wishlist/bulk-add", wishlist.BulkAddWishlist()});
    routes.push_back({"POST /api/wishlist/auto-download-all", wishlist.AutoDownloadAll()});
    routes.push_back(
        {"POST /api/wishlist/{id}/auto-download", wishlist.AutoDownloadWishlistItem()});
    routes.push_back({"POST /api/wishlist/{id}/complete", wishlist.CompleteWishlist()});
    routes.push_back({"POST /api/wishlist/{id}/skip", wishlist.SkipWishlist()});
    routes.push_back({"DELETE /api/wishlist/{id}", wishlist.DeleteWishlistItem()});
  }
  // Registered without conditions. The host is fixed now, while the table is built, whereas the
  // port goes in as a function, since the table can exist before the server listens.
  routes.push_back(
      {"GET /api/pareamento", PareamentoHandler(deps.pairing, BindHost(deps.cfg), deps.port)});
  // Everything no route above takes: the embedded interface, or its 404.
  routes.push_back({"/", StaticFiles(deps.web_files)});
  return routes;
}

// Besides colliding patterns, a malformed pattern or an empty handler fails the build too.
Result<Router> BuildRouter(const RouteDeps& deps) { return Router::Build(RouteTable(deps)); }

size_t RouteBodyLimit(const Request& head) {
  // Both capped routes are registered for POST, so other methods need no look at the path.
  if (head.method != "POST") return kMaxBodyBytes;
  struct Capped {
    std::initializer_list<std::string_view> segments;
    size_t limit;
  };
  // Cutting "/api/fontes/testar" at its slashes gives "", "api", "fontes" and "testar". The
  // leading "" therefore also makes sure that the path starts with a slash.
  static const Capped kCapped[] = {
      {{"", "api", "downloads", "upload-torrent"}, kUploadTorrentBodyBytes},
      {{"", "api", "fontes", "testar"}, kLinkTestBodyBytes},
  };
  for (const Capped& capped : kCapped) {
    // Matched as the router matches: segment by segment, each percent-decoded.
    std::string_view path = head.path;
    size_t i = 0;
    bool match = true;
    for (std::string_view want : capped.segments) {
      const size_t slash = path.find('/');
      const bool last = ++i == capped.segments.size();
      // The last wanted segment must meet the end of the path, and the others must not.
      // "/api/fontes/testar/x" fails at "testar", where a slash still follows; "/api/fontes" fails
      // at "fontes", where none does.
      if (last != (slash == std::string_view::npos)) {
        match = false;
        break;
      }
      // "/api/fontes/t%65star" is routed to the link tester, so it must get the tester's limit
      // too; comparing the raw text would give it the general one. A broken escape matches no
      // capped route.
      const auto segment = PercentDecodePathSegment(path.substr(0, slash));
      if (!segment || *segment != want) {
        match = false;
        break;
      }
      if (!last) path.remove_prefix(slash + 1);
    }
    if (match) return capped.limit;
  }
  return kMaxBodyBytes;
}

std::string BindHost(const config::Config& cfg) {
  // The loopback default keeps the server reachable from this machine alone until another address
  // is configured.
  return cfg.BindAddr.empty() ? std::string("127.0.0.1") : cfg.BindAddr;
}

int BindPort(const config::Config& cfg) {
  return cfg.Port == 0 ? kDefaultPort : static_cast<int>(cfg.Port);
}

std::string AddressFor(const config::Config& cfg) {
  const std::string host = BindHost(cfg);
  // A colon means an IPv6 literal, whose own colons would run into the port's: "::" and 7000 give
  // "[::]:7000". BindAddr must come without brackets, or they would be doubled.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, BindPort(cfg));
  return fmt::format("{}:{}", host, BindPort(cfg));
}

}  // namespace moxel::api
