/*
 * Turns the import dialog's two requests into calls on the queue manager and its results into JSON
 * replies. Both handlers hold the shared State, so they keep working after the ImportEndpoints
 * object is gone. Input is checked here only for shape and category; which paths and operations
 * are allowed is decided by the manager.
 */
#include "api/import_endpoints.h"

#include <string>

#include "api/category_input.h"
#include "api/reply.h"
#include "api/request_context.h"
#include "base/json.h"
#include "queue/local_import.h"
#include "queue/manager.h"

namespace moxel::api {

// Holds the Handlers by reference, so they must outlive every handler made here.
struct ImportEndpoints::State {
  const Handlers& h;
  Context app_ctx;
};

ImportEndpoints::ImportEndpoints(const Handlers& handlers, const Context& app_ctx)
    : state_(std::make_shared<State>(State{.h = handlers, .app_ctx = app_ctx})) {}

Handler ImportEndpoints::ImportLocal() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto body = request.Body();
    auto doc = body ? ParseJson(*body) : Result<Json>(Fail(body.error()));
    if (!doc || !doc->is_object()) return WriteError(w, 400, "path required");
    auto path = GetStringOr(*doc, "path", "");
    auto override_category = GetStringOr(*doc, "category_override", "");
    auto operation = GetStringOr(*doc, "operation", "");
    // A value of the wrong type, such as {"path":7}, fails here, while an absent key becomes ""
    // and only an empty path is refused.
    if (!path || !override_category || !operation || path->empty()) {
      return WriteError(w, 400, "path required");
    }
    if (!CheckCategoryInput(*override_category)) return WriteError(w, 400, kInvalidCategory);
    const RequestContext req(s->app_ctx);
    auto row = s->h.mgr.ImportLocal(req.Get(), *path, *override_category, *operation);
    if (!row) return WriteError(w, 400, row.error().Text());
    WriteJSON(w, 201, Json(*row));
  };
}

Handler ImportEndpoints::ScanDir() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    std::string dir = request.QueryValue("dir");
    if (dir.empty()) {
      const auto home = queue::HomeFolder();
      dir = home ? (*home / "Downloads").string() : std::string("Downloads");
    }
    auto entries = s->h.mgr.ScanDir(dir);
    if (!entries) return WriteError(w, 500, entries.error().Text());
    // Starts as an array because a default JSON value is null, and an empty folder must answer [].
    OrderedJson reply = OrderedJson::array();
    for (const queue::ScanEntry& entry : *entries) reply.push_back(queue::ScanEntryJson(entry));
    WriteJSON(w, 200, reply);
  };
}

}  // namespace moxel::api
