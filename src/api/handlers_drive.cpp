/*
 * Lets the interface browse Drive folders, crawl and search them, queue their files as downloads
 * and fetch cover images. Each DriveEndpoints method returns a handler that copies the pointer to
 * Handlers, so Handlers must outlive the handlers while the DriveEndpoints object need not. Folder
 * and file ids from a request pass validDriveID before they reach the browser or the queue.
 * Listings and search results are enriched in the same two ways: driveBaixados adds the download
 * status of known files, and AddCategory derives a category from the folder names.
 */
#include "api/handlers_drive.h"

#include <charconv>
#include <set>
#include <utility>

#include "api/category_input.h"
#include "api/file_server.h"
#include "api/reply.h"
#include "api/request_context.h"
#include "api/router.h"
#include "api/servable.h"
#include "assets/cover_cache.h"
#include "assets/fetcher.h"
#include "assets/systems.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "db/db.h"
#include "queue/manager.h"
#include "resolver/drive_browser.h"
#include "resolver/folder_source.h"
#include "router/router.h"

namespace moxel::api {

namespace {

constexpr std::string_view kNotDriveFolder = texts::kNaoELinkDePastaDrive;
constexpr std::string_view kBadFolder = texts::kPastaInvalida;
constexpr int kSearchHits = 400;

// The whole text must be one integer, else the result is 0: "12" gives 12, while "", "12x", "+5"
// and a number too large for 64 bits give 0.
int64_t VersionOf(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// An object body; nothing when it does not decode.
std::optional<Json> ObjectBody(const Request& request) {
  auto body = request.Body();
  if (!body) return std::nullopt;
  auto doc = ParseJson(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A missing or null field is an empty list; nothing is returned only when the field is no array or
// holds an entry that is not a string. Callers can thus tell an omitted list from a malformed one.
std::optional<std::vector<std::string>> TextList(const Json& obj, std::string_view name) {
  std::vector<std::string> out;
  const Json* list = Field(obj, name);
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const Json& entry : *list) {
    if (!entry.is_string()) return std::nullopt;
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// One entry of the "itens" that DriveBaixar receives. `trail` holds the names of the folders above
// the item, without the item's own name.
struct ChosenItem {
  std::string id;
  std::string name;
  bool folder = false;
  std::vector<std::string> trail;
};

// Missing fields take their defaults, so an entry without an id decodes with an empty one; the
// caller's validDriveID check is what refuses it.
std::optional<ChosenItem> DecodeChosen(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = GetStringOr(entry, "id", "");
  auto name = GetStringOr(entry, "name", "");
  auto folder = GetBoolOr(entry, "folder", false);
  auto trail = TextList(entry, "trilha");
  if (!id || !name || !folder || !trail) return std::nullopt;
  return ChosenItem{std::move(*id), std::move(*name), *folder, std::move(*trail)};
}

// "capas" uses the same HasCoverSystem test as DriveCapa, so where it is false a cover request for
// that category would get 404.
void AddCategory(OrderedJson& reply, const std::vector<std::string>& trail) {
  const std::string category = router::SystemFromPath(trail);
  reply["categoria"] = category;
  reply["capas"] = assets::HasCoverSystem(category);
}

}  // namespace

// Both bounds are inclusive: ten characters pass, nine do not. The alphabet leaves out "/", "."
// and "%", so an accepted id cannot change the structure of a path or URL it is put into.
bool validDriveID(std::string_view id) {
  if (id.size() < 10 || id.size() > 120) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "url" is read only when "id" is empty after trimming. An id that is present but malformed fails
// at once and does not fall back to the link.
std::optional<std::string> driveFolderID(const Request& request) {
  std::string id(TrimAscii(request.QueryValue("id")));
  if (id.empty()) {
    auto linked = resolver::GDriveFolderID(request.QueryValue("url"));
    if (!linked) return std::nullopt;
    // A link's id reaches crawl records, request paths and page files: it passes the same rule.
    id = std::move(*linked);
  }
  if (!validDriveID(id)) return std::nullopt;
  return id;
}

// Returns file id to download status. The database knows downloads by URL, so `id_of` leads from
// each URL back to its id. Having no files, no known file or a failed lookup all give nothing, and
// the callers then leave the field out; a failed lookup is logged but does not fail the listing.
std::optional<std::map<std::string, std::string>> driveBaixados(
    db::DB& db, const std::vector<resolver::DriveItem>& items) {
  std::vector<std::string> urls;
  std::map<std::string, std::string> id_of;
  for (const resolver::DriveItem& item : items) {
    if (item.Folder) continue;
    std::string url = resolver::GDriveFileURL(item.ID);
    // The map takes its copy of the URL before the next line moves it away.
    id_of.emplace(url, item.ID);
    urls.push_back(std::move(url));
  }
  if (urls.empty()) return std::nullopt;
  auto statuses = db.StatusByURLs(urls);
  if (!statuses) {
    MOXEL_LOG("drive: situação dos downloads: {}", statuses.error().Text());
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& [url, status] : *statuses) {
    if (auto it = id_of.find(url); it != id_of.end()) out[it->second] = status;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

DriveEndpoints::DriveEndpoints(const Handlers& handlers, const Context& app_ctx)
    : h_(&handlers), app_ctx_(app_ctx) {}

Handler DriveEndpoints::DrivePasta() const {
  return [h = h_, app_ctx = app_ctx_](Request& request, ResponseWriter& w) {
    auto id = driveFolderID(request);
    if (!id) {
      WriteError(w, 400, kNotDriveFolder);
      return;
    }
    const int64_t version = VersionOf(request.QueryValue("versao"));
    // Any non-empty value switches these flags on, even "0". Without "esperar" the wait passed to
    // Page is zero.
    const auto wait =
        request.QueryValue("esperar").empty() ? std::chrono::milliseconds(0) : h->drive_timing.wait;
    const bool refresh = !request.QueryValue("atualizar").empty();
    const RequestContext req(app_ctx);
    const resolver::DrivePage page = h->drive->Page(req.Get(), *id, version, wait, refresh);
    OrderedJson reply = resolver::DrivePageJson(page);
    // The repeated "n" parameters are the folder names from which the category is derived.
    AddCategory(reply, request.QueryValues("n"));
    reply["chave"] = h->drive->HasAPIKey();
    if (auto known = driveBaixados(h->db, page.items())) reply["baixados"] = *known;
    WriteJSON(w, 200, reply);
  };
}

// POST starts a crawl, DELETE stops one, and any other method only reports the state. POST takes
// its id from the JSON body and accepts no link, unlike the other two, which go through
// driveFolderID.
Handler DriveEndpoints::DriveIndice() const {
  return [h = h_](Request& request, ResponseWriter& w) {
    resolver::DriveBrowser& drive = *h->drive;
    if (request.method == "POST") {
      auto body = ObjectBody(request);
      // A missing body becomes a failed result here, so the single check below covers it, and its
      // order keeps a failed `id` from being dereferenced.
      auto id = body ? GetStringOr(*body, "id", "") : Result<std::string>(Fail("no body"));
      auto restart = body ? GetBoolOr(*body, "recomecar", false) : Result<bool>(false);
      if (!id || !restart || !validDriveID(*id)) {
        WriteError(w, 400, kBadFolder);
        return;
      }
      WriteJSON(w, 200, resolver::DriveCrawlJson(drive.Crawl(*id, *restart)));
      return;
    }
    auto id = driveFolderID(request);
    if (!id) {
      WriteError(w, 400, kBadFolder);
      return;
    }
    if (request.method == "DELETE") drive.StopCrawl(*id);
    WriteJSON(w, 200, resolver::DriveCrawlJson(drive.CrawlStatus(*id).first));
  };
}

Handler DriveEndpoints::DriveBusca() const {
  return [h = h_](Request& request, ResponseWriter& w) {
    const std::string root = request.QueryValue("raiz");
    if (!validDriveID(root)) {
      WriteError(w, 400, kBadFolder);
      return;
    }
    resolver::DriveBrowser& drive = *h->drive;
    auto [hits, searched] = drive.Search(root, request.QueryValue("q"), kSearchHits);
    std::vector<resolver::DriveItem> found;
    for (const resolver::DriveHit& hit : hits) found.push_back(hit.Item);
    const auto known = driveBaixados(h->db, found);
    // The interface sends the root's own name as the last "n"; each hit's path starts at the root.
    std::vector<std::string> base = request.QueryValues("n");
    if (!base.empty()) base.pop_back();
    OrderedJson results = OrderedJson::array();
    for (const resolver::DriveHit& hit : hits) {
      // With "n" = Games, Root the base is Games. A file found under Root, SNES then gets the
      // trail Games, Root, SNES. A folder hit also adds its own name, since that name can decide
      // the category.
      std::vector<std::string> trail = base;
      for (const resolver::DriveItem& folder : hit.Path) trail.push_back(folder.Name);
      if (hit.Item.Folder) trail.push_back(hit.Item.Name);
      OrderedJson entry = resolver::DriveHitJson(hit);
      AddCategory(entry, trail);
      if (known && !hit.Item.Folder) {
        if (auto it = known->find(hit.Item.ID); it != known->end()) entry["baixado"] = it->second;
      }
      results.push_back(std::move(entry));
    }
    // An ad-hoc reply: keys in sorted order.
    OrderedJson reply = OrderedJson::object();
    reply["indice"] = resolver::DriveCrawlJson(drive.CrawlStatus(root).first);
    reply["pastas"] = searched;
    reply["resultados"] = std::move(results);
    WriteJSON(w, 200, reply);
  };
}

// Works in two phases. First all chosen entries are expanded into one flat list of files, and any
// bad entry or failed listing ends the request with nothing queued. Only then are the statuses
// looked up, in one call, and the files queued in order.
Handler DriveEndpoints::DriveBaixar() const {
  return [h = h_, app_ctx = app_ctx_](Request& request, ResponseWriter& w) {
    auto body = ObjectBody(request);
    const Json* list = body ? Field(*body, "itens") : nullptr;
    auto category = body ? GetStringOr(*body, "categoria", "") : Result<std::string>("");
    // A null or missing "itens" passes this check and is answered below as nothing chosen; only a
    // value of another type counts as invalid JSON.
    if (!body || !category || (list != nullptr && !list->is_null() && !list->is_array())) {
      WriteError(w, 400, "invalid JSON");
      return;
    }
    if (list == nullptr || !list->is_array() || list->empty()) {
      WriteError(w, 400, "nada escolhido");
      return;
    }
    if (!CheckCategoryInput(*category)) {
      WriteError(w, 400, kInvalidCategory);
      return;
    }
    const RequestContext req(app_ctx);
    // One deadline covers the listing of all chosen folders together. Queueing uses the request's
    // context instead, so time spent on listing does not cut it short.
    const Context listing = Context::WithTimeout(req.Get(), h->drive_timing.baixar);
    std::vector<resolver::GDriveItem> files;
    for (const Json& entry : *list) {
      auto item = DecodeChosen(entry);
      if (!item || !validDriveID(item->id)) {
        WriteError(w, 400, texts::kItemInvalido);
        return;
      }
      if (!item->folder) {
        files.push_back({item->id, item->name, item->trail});
        continue;
      }
      std::vector<std::string> trail = item->trail;
      trail.push_back(item->name);
      auto tree = h->drive->DriveFiles(listing, item->id, std::move(trail));
      if (!tree) {
        WriteError(w, 502, tree.error().Text());
        return;
      }
      // A partial listing is not an error: the files that were found are still queued.
      if (tree->skipped > 0 || tree->capped) {
        MOXEL_LOG("drive: baixar {}: {} subpastas puladas, limite atingido: {}", item->id,
                  tree->skipped, tree->capped);
      }
      for (resolver::GDriveItem& file : tree->items) files.push_back(std::move(file));
    }
    // Reached only when all chosen entries are folders and none of them yielded a file.
    if (files.empty()) {
      WriteError(w, 400, texts::kPastaEscolhidaVazia);
      return;
    }
    std::vector<std::string> urls;
    urls.reserve(files.size());
    for (const resolver::GDriveItem& file : files) urls.push_back(resolver::GDriveFileURL(file.ID));
    std::map<std::string, std::string> statuses;
    // If the lookup fails, `statuses` stays empty and every file is treated as not downloaded yet.
    if (auto looked = h->db.StatusByURLs(urls)) {
      statuses = std::move(*looked);
    } else {
      MOXEL_LOG("drive: situação dos downloads: {}", looked.error().Text());
    }

    Json rows = Json::array();
    int present = 0;
    std::optional<Error> failure;
    std::set<std::string> seen;
    for (size_t i = 0; i < files.size(); ++i) {
      const resolver::GDriveItem& file = files[i];
      // A file can be chosen by itself and again through a folder that contains it. The first
      // occurrence wins, with its name and path, and repeats are not counted as present either.
      if (!seen.insert(file.ID).second) continue;
      auto status = statuses.find(urls[i]);
      // Downloads that failed or were cancelled are queued again; any other status counts as
      // already there.
      if (status != statuses.end() && status->second != "error" && status->second != "cancelled") {
        ++present;
        continue;
      }
      const std::string cat = category->empty() ? router::SystemFromPath(file.Path) : *category;
      auto row = h->mgr.EnqueueHinted(req.Get(), urls[i], cat, file.Name, false);
      if (!row) {
        // A 500 is right only while nothing has been queued by this request; after that the client
        // must learn which rows exist.
        if (rows.empty()) {
          WriteError(w, 500, row.error().Text());
          return;
        }
        // Some files are queued already: they are answered, and the failure is said too.
        MOXEL_LOG("drive: baixar: {} na fila, depois: {}", rows.size(), row.error().Text());
        failure = row.error();
        break;
      }
      rows.push_back(*row);
    }
    // Braced initialisers are evaluated left to right, so the count is read before `rows` is
    // moved. When every file was already present the reply is still 201, with count 0 and
    // "downloads" null.
    Json reply{{"folder", true},
               {"count", rows.size()},
               {"downloads", rows.empty() ? Json(nullptr) : std::move(rows)},
               {"ja_tinha", present}};
    if (failure) reply["error"] = failure->Text();
    WriteJSON(w, 201, reply);
  };
}

Handler DriveEndpoints::DriveCapa() const {
  return [h = h_, app_ctx = app_ctx_](Request& request, ResponseWriter& w) {
    const std::string category = request.QueryValue("cat");
    const std::string name = request.QueryValue("nome");
    if (name.empty() || !assets::HasCoverSystem(category) || !h->covers) {
      NotFound(w);
      return;
    }
    const RequestContext req(app_ctx);
    const Context ctx = Context::WithTimeout(req.Get(), h->drive_timing.capa);
    auto cover = h->covers->CoverFor(ctx, category, name);
    if (!cover) {
      // Only the answer that no cover exists may be cached, for one day (86400 seconds). Other
      // errors get a 404 without this header.
      if (IsKind(cover.error(), assets::kNoCover)) w.SetHeader("Cache-Control", "max-age=86400");
      NotFound(w);
      return;
    }
    // The span below points at this variable, so it needs a name and must live through the call.
    const std::filesystem::path folder = cover->parent_path();
    auto file = ResolveServable(*cover, std::span(&folder, 1));
    if (!file) {
      NotFound(w);
      return;
    }
    // Seven days (7 * 86400 seconds), set only once the file is open so that the 404 above does
    // not carry it. Modification time and content come from the same descriptor, so they belong to
    // one file even if the path is replaced meanwhile.
    w.SetHeader("Cache-Control", "max-age=604800");
    ServeContent(request, w, file->fd(), cover->filename().string(), FileModTime(file->fd()),
                 "image/png");
  };
}

}  // namespace moxel::api
