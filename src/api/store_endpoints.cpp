/*
 * Turns the store screen's requests into calls on the scanner, the database and the download
 * queue, and answers with JSON, a file or a redirect. Each factory method returns a lambda holding
 * its own shared_ptr to State, so a handler stays usable after the StoreEndpoints object is gone.
 * The POST routes that read a body take it leniently, with zero values for what they can't read,
 * while the single-row toggle and a malformed "ids" list answer 400. The handlers share the
 * State's references and one mutex, which keeps two requests from queuing the selection together.
 */
#include "api/store_endpoints.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/cache_dir.h"
#include "api/file_server.h"
#include "api/list_replies.h"
#include "api/reply.h"
#include "api/request_context.h"
#include "api/router.h"
#include "api/servable.h"
#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "config/config.h"
#include "db/db.h"
#include "db/list_statements.h"
#include "queue/manager.h"
#include "store/progress.h"

namespace moxel::api {

namespace fs = std::filesystem;

namespace {

// The body's fields when it is a JSON object; an empty object otherwise, so that every field
// keeps its zero value.
Json LenientBody(const Request& request) {
  auto body = DecodeObject(request);
  return body ? std::move(*body) : Json::object();
}

// A field that can't be read as text, for instance one holding a number, ends as empty text too,
// so a caller can't tell it from an absent one.
std::string TextOf(const Json& body, std::string_view name) {
  return GetStringOr(body, name, "").value_or("");
}

bool FlagOf(const Json& body, std::string_view name) {
  return GetBoolOr(body, name, false).value_or(false);
}

// An absolute http or https link with a host and nothing that could end the header line it goes
// in: the only kind of address the box-art route redirects a browser to.
bool RedirectableLink(std::string_view link) {
  for (const char c : link) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "<= 0x20" test
    // below, so accented links would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  auto url = ParseUrl(link);
  if (!url) return false;
  // A scheme-relative "//host/x.png" fails for want of a scheme, and "javascript:alert(1)" for
  // having another one.
  return (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

// The row ids of "ids": nullopt when the body has none (or null); a failure when it is no list
// of integers.
Result<std::optional<std::vector<int64_t>>> IdList(const Json& body) {
  const Json* field = Field(body, "ids");
  if (field == nullptr || field->is_null()) return std::optional<std::vector<int64_t>>();
  if (!field->is_array()) return Fail("json: \"ids\" is not a list");
  std::vector<int64_t> ids;
  ids.reserve(field->size());
  for (const Json& entry : *field) {
    // A fraction such as 1.5 fails the whole list rather than being cut to 1.
    if (!entry.is_number_integer()) return Fail("json: \"ids\" holds a value that is no integer");
    ids.push_back(entry.get<int64_t>());
  }
  // An empty list is returned as an engaged optional around an empty vector, which the caller must
  // keep apart from nullopt: the first names no rows, the second sets no limit by id.
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

}  // namespace

// The handlers and the scanner are held by reference and the context by value, so sharing State
// extends the life of the context object only.
struct StoreEndpoints::State {
  const Handlers& h;
  const Context app_ctx;
  store::Scanner& scanner;
  // One queuing of the selection at a time: a second click waits and then finds the rows already
  // "downloaded", instead of queuing every one of them twice.
  std::mutex download_mu;
};

StoreEndpoints::StoreEndpoints(const Handlers& handlers, const Context& app_ctx,
                               store::Scanner& scanner)
    : state_(std::make_shared<State>(handlers, app_ctx, scanner)) {}

Handler StoreEndpoints::StartScan() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const Json body = LenientBody(request);
    // An unreadable body still asks for a scan, with no console, limit 0 and no forced rescan.
    // What Start returns is dropped, so a request made during a running scan gets the same reply.
    const int64_t limit = GetIntOr(body, "limit", 0).value_or(0);
    (void)s->scanner.Start(TextOf(body, "console"), limit, FlagOf(body, "force_rescan"));
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

Handler StoreEndpoints::ScanStatus() const {
  return [s = state_](Request&, ResponseWriter& w) {
    store::ScanProgress progress = s->scanner.Progress();
    // The flag in the progress value is overwritten with the scanner's own answer, so "running"
    // comes from IsRunning() and the counts from Progress().
    progress.Running = s->scanner.IsRunning();
    WriteJSON(w, 200, Json(progress));
  };
}

Handler StoreEndpoints::CancelScan() const {
  return [s = state_](Request&, ResponseWriter& w) {
    s->scanner.Cancel();
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

Handler StoreEndpoints::FetchStoreBoxart() const {
  return [s = state_](Request&, ResponseWriter& w) {
    // The pass goes on after the reply is sent, so it can't hang on anything that ends with the
    // request.
    s->scanner.SpawnFetchAllBoxart(s->app_ctx);
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

Handler StoreEndpoints::BoxartStatus() const {
  return [s = state_](Request&, ResponseWriter& w) {
    WriteJSON(w, 200, Json(s->scanner.GetBoxartStatus()));
  };
}

Handler StoreEndpoints::StoreStats() const {
  return [s = state_](Request&, ResponseWriter& w) {
    const db::StoreStats totals = s->h.db.GetStoreStats();
    auto by_console = s->h.db.GetStoreStatsByConsole();
    if (!by_console) return WriteError(w, 500, by_console.error().Text());
    // Starting from an explicit array makes an empty catalogue answer [] and not null.
    Json consoles = Json::array();
    for (const db::ConsoleStoreStats& row : *by_console) consoles.push_back(row);
    Json cronologias = Json::array();
    // Labels are optional here: a failed read is logged and leaves an empty list, whereas a failed
    // per-console read above turns the whole reply into a 500.
    if (auto labels = s->h.db.GetStoreCronologias()) {
      for (std::string& label : *labels) cronologias.push_back(std::move(label));
    } else {
      MOXEL_LOG("store stats: cronologias: {}", labels.error().Text());
    }
    WriteJSON(w, 200,
              Json{{"totals", totals},
                   {"by_console", std::move(consoles)},
                   {"cronologias", std::move(cronologias)}});
  };
}

Handler StoreEndpoints::SelectAllStore() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const Json body = LenientBody(request);
    // A broken list must not widen the change to every row.
    auto ids = IdList(body);
    if (!ids) return WriteError(w, 400, "invalid JSON: " + ids.error().Text());
    const std::string console = TextOf(body, "console");
    const bool selected = FlagOf(body, "selected");
    // The console narrows a list of ids as well: ids of one SNES and one N64 row with console
    // "ROMs/N64" change the N64 row alone.
    auto affected = *ids ? s->h.db.BulkUpdateStoreSelectedIn(**ids, console, selected)
                         : s->h.db.BulkUpdateStoreSelected(console, "", selected);
    if (!affected) return WriteError(w, 500, affected.error().Text());
    WriteJSON(w, 200, Json{{"ok", true}, {"affected", *affected}});
  };
}

Handler StoreEndpoints::SelectByStore() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const Json body = LenientBody(request);
    // Empty texts filter nothing, so an undecodable body, which also yields false, clears the
    // selection of the found rows in every console.
    auto affected = s->h.db.BulkUpdateStoreSelected(
        TextOf(body, "console"), TextOf(body, "cronologia"), FlagOf(body, "selected"));
    if (!affected) return WriteError(w, 500, affected.error().Text());
    WriteJSON(w, 200, Json{{"ok", true}, {"affected", *affected}});
  };
}

Handler StoreEndpoints::DownloadSelected() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const Json body = LenientBody(request);
    // Taken before the rows are read and held past the last mark. If the read came first, a
    // waiting request would go on with a list made before the other one marked its rows.
    std::lock_guard one_at_a_time(s->download_mu);
    auto rows = s->h.db.GetSelectedStoreItems(TextOf(body, "console"));
    if (!rows) return WriteError(w, 500, rows.error().Text());
    const RequestContext req(s->app_ctx);
    int64_t queued = 0;
    int64_t skipped = 0;
    int64_t errors = 0;
    int64_t total_size = 0;
    for (const db::StoreItem& row : *rows) {
      const std::string link = row.SourceURL.value_or("");
      if (link.empty() || row.ScanStatus == "downloaded") {
        ++skipped;
        continue;
      }
      // The title and the console are the row's from birth, so no later update can undo what a
      // worker writes to it meanwhile.
      auto made = s->h.mgr.EnqueueHinted(req.Get(), link, row.Console.value_or(""), "", false,
                                         {.file_name = row.Title});
      if (!made) {
        MOXEL_LOG("store: queue {}: {}", row.ID, made.error().Text());
        ++errors;
        continue;
      }
      // By now the download exists, so a failed mark is only logged and the row still counts as
      // queued.
      if (auto marked = s->h.db.MarkStoreDownloaded(row.ID, made->ID); !marked) {
        MOXEL_LOG("store: mark {} downloaded: {}", row.ID, marked.error().Text());
      }
      ++queued;
      total_size += row.FileSizeBytes;
    }
    WriteJSON(w, 200,
              Json{{"ok", true},
                   {"queued", queued},
                   {"skipped", skipped},
                   {"errors", errors},
                   {"total_size", total_size}});
  };
}

Handler StoreEndpoints::ListStore() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    // Zero, negative and unparsable numbers all reach the query as 0: "limit=x" and "limit=-1" act
    // like no limit given, and "offset=-4" starts at the first row.
    const std::optional<int64_t> limit = ParseDecimal(request.QueryValue("limit"));
    const std::optional<int64_t> offset = ParseDecimal(request.QueryValue("offset"));
    const db::StoreListQuery query{.Console = request.QueryValue("console"),
                                   .ScanStatus = request.QueryValue("status"),
                                   .Selected = request.QueryValue("selected"),
                                   .Search = request.QueryValue("q"),
                                   .Cronologia = request.QueryValue("cronologia"),
                                   .SortKey = request.QueryValue("sort"),
                                   .Limit = limit && *limit > 0 ? *limit : 0,
                                   .Offset = offset && *offset > 0 ? *offset : 0};
    // The lambda refers to locals such as the query, so it may only run before this handler
    // returns.
    ServeList(*s->h.list_replies, s->h.db, request, w, [&]() -> Result<std::string> {
      JsonArrayText out;
      auto listed = s->h.db.EachStoreItem(query, [&out](const db::Columns& row) {
        return db::AppendStoreRowJson(out.Next(), row);
      });
      if (!listed) return std::unexpected(listed.error());
      return std::move(out).Close();
    });
  };
}

Handler StoreEndpoints::GetStoreItem() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    auto row = s->h.db.GetStoreItem(*id);
    if (!row) return WriteError(w, 404, "item not found");
    WriteJSON(w, 200, Json(*row));
  };
}

Handler StoreEndpoints::ServeStoreBoxart() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    auto row = s->h.db.GetStoreItem(*id);
    if (!row) return NotFound(w);
    // The local file comes first. When it is gone or lies outside the caches, control falls
    // through to the link instead of ending in a 404.
    if (row->BoxartLocal && !row->BoxartLocal->empty()) {
      // Only a file in one of the caches is served; anything else counts as no file.
      std::vector<fs::path> roots{CacheDir(s->h.cfg)};
      if (!s->h.cfg.CacheDir.empty()) roots.emplace_back(s->h.cfg.CacheDir);
      const fs::path path(*row->BoxartLocal);
      if (auto file = ResolveServable(path, roots)) {
        // The reply is read from the descriptor that the check yielded, so the path isn't opened a
        // second time; the path only lends its file name.
        return ServeArt(request, w, file->fd(), path.filename().string());
      }
    }
    const std::string link = row->BoxartURL.value_or("");
    // An absent link has become empty text, which fails this check like any other unusable
    // address.
    if (!RedirectableLink(link)) return NotFound(w);
    w.SetHeader("Location", link);
    w.WriteHeader(302);
  };
}

Handler StoreEndpoints::ToggleStoreSelect() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    auto body = DecodeObject(request);
    // Stricter than the bulk routes: a body that is no object, or a "selected" that is no boolean,
    // is refused. An object without the field still means false.
    if (!body) return WriteError(w, 400, "invalid JSON");
    auto selected = GetBoolOr(*body, "selected", false);
    if (!selected) return WriteError(w, 400, "invalid JSON");
    if (auto st = s->h.db.UpdateStoreSelected(*id, *selected); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

}  // namespace moxel::api
