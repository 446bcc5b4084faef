/*
 * Answers the preview requests without queueing anything. ListCategories reads the counts from the
 * database, RoutePreview works from the link text, and GDrivePreview lists the remote folder and
 * groups its items. The handlers that need shared data capture the State by shared_ptr, so they
 * stay usable after the PreviewEndpoints object is gone. State keeps only a reference to the
 * Handlers, which must therefore outlive them.
 */
#include "api/preview_endpoints.h"

#include "api/grouping.h"
#include "api/reply.h"
#include "base/json.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "config/service_keys.h"
#include "db/db.h"
#include "queue/manager.h"
#include "resolver/folder_source.h"
#include "resolver/source_kind.h"
#include "router/router.h"

namespace moxel::api {

namespace {

// The "url" of a JSON object body; nothing when the body is not one.
std::optional<std::string> UrlOf(const Request& r) {
  auto body = r.Body();
  if (!body) return std::nullopt;
  auto doc = ParseJson(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A missing "url" reads as "" and not as a failure, so RoutePreview can answer "url is required"
  // instead of "invalid JSON".
  auto url = GetStringOr(*doc, "url", "");
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

struct PreviewEndpoints::State {
  const Handlers& h;
  Context app_ctx;

  // A folder source given in the Handlers wins; otherwise the queue manager's own is used.
  resolver::FolderSource& Folders() const { return h.folders ? *h.folders : h.mgr.Folders(); }
};

PreviewEndpoints::PreviewEndpoints(const Handlers& handlers, const Context& app_ctx)
    : state_(std::make_shared<State>(State{.h = handlers, .app_ctx = app_ctx})) {}

Handler PreviewEndpoints::ListCategories() const {
  return [s = state_](Request&, ResponseWriter& w) {
    auto counts = s->h.db.CategoryCounts();
    if (!counts) return WriteError(w, 500, counts.error().Text());
    // Made an object at once, so that no categories gives {} and not null.
    Json reply = Json::object();
    for (const auto& [category, count] : *counts) reply[category] = count;
    WriteJSON(w, 200, reply);
  };
}

Handler PreviewEndpoints::RoutePreview() const {
  return [](Request& r, ResponseWriter& w) {
    auto url = UrlOf(r);
    if (!url) return WriteError(w, 400, "invalid JSON");
    // Trimmed before the empty check, so a url of blanks counts as missing.
    const std::string link(TrimAscii(*url));
    if (link.empty()) return WriteError(w, 400, "url is required");
    std::string category = router::Preview(link);
    if (category.empty()) category = "Outros";
    WriteJSON(w, 200,
              Json{{"category", category},
                   {"source_kind", std::string(resolver::DetectSourceKind(link))}});
  };
}

Handler PreviewEndpoints::GDrivePreview() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto url = UrlOf(r);
    if (!url) return WriteError(w, 400, "invalid JSON");
    resolver::FolderSource& folders = s->Folders();
    const auto id = folders.GDriveFolderID(*url);
    if (!id) return WriteError(w, 400, texts::kNaoELinkDePastaDrive);
    // A child of the application's context: cancelling that one also cancels this listing.
    const Context ctx = Context::WithCancel(s->app_ctx);
    auto listing = folders.ListGDriveFolder(ctx, *id);
    // Cancelled before the result is checked, so the failing path releases the child context too.
    ctx.Cancel();
    if (!listing) return WriteError(w, 502, listing.error().Text());
    // The reply tells only whether a key is set, not the key; one made of blanks counts as unset.
    const std::string key(TrimAscii(config::ServiceKey(config::kGoogleDriveApiKey)));
    WriteJSON(w, 200,
              Json{{"name", listing->Name},
                   {"total", listing->Items.size()},
                   {"groups", GroupsJson(DriveGroups(listing->Items))},
                   {"skipped", listing->Skipped},
                   {"truncated", listing->Truncated},
                   {"torrents", listing->Torrents},
                   {"api_key", !key.empty()}});
  };
}

}  // namespace moxel::api
