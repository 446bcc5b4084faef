/*
 * Answers the wishlist requests by checking the input, calling the database, the importer or the
 * download queue, and writing JSON. Each factory method returns a lambda that shares ownership of
 * one State, so the lambdas do not depend on the WishlistEndpoints object staying alive. The two
 * auto-download handlers follow the same path: the console text becomes a key, a registry searches
 * under a time limit, Choose picks a candidate, and the manager queues it with the entry's id. The
 * single one turns a failure into an HTTP status, while the batch records it against the entry and
 * goes on.
 */
#include "api/wishlist_endpoints.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/list_replies.h"
#include "api/reply.h"
#include "api/request_context.h"
#include "assets/title.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "config/config.h"
#include "db/db.h"
#include "db/list_statements.h"
#include "db/sqlite.h"
#include "queue/manager.h"
#include "sources/consoles.h"
#include "sources/source.h"
#include "wishlist/import.h"
#include "wishlist/spreadsheet_path.h"

namespace moxel::api {

namespace {

// Both default limits also replace a limit that is zero, negative or not a number.
constexpr int64_t kDefaultListLimit = 50;
constexpr int64_t kDefaultBatchLimit = 10;
// Applies to one search, not to a whole batch, so a slow entry does not use up the time of the
// next.
constexpr auto kSearchLimit = std::chrono::seconds(20);
constexpr auto kBatchPause = std::chrono::seconds(2);
// The searcher's own floor is 0.75; this one only guards against searchers without it.
constexpr double kMinScore = 0.5;
// The text quotes the searcher's floor rather than kMinScore: a 0.6 from a searcher without that
// floor is still queued.
constexpr std::string_view kNoCandidate = "no candidate with score >= 0.75";

// The first candidate good enough to queue; the searchers return them best first.
const sources::Candidate* Choose(const std::vector<sources::Candidate>& found) {
  // The order decides, not the highest score: 0.3, 0.8, 0.9 gives the 0.8. The pointer leads into
  // the caller's vector, which must outlive it and stay unchanged.
  for (const sources::Candidate& candidate : found) {
    if (candidate.Score >= kMinScore) return &candidate;
  }
  return nullptr;
}

// A list, or null when it holds nothing.
Json ListOrNull(Json list) { return list.empty() ? Json(nullptr) : std::move(list); }

bool Blank(std::string_view text) { return TrimAscii(text).empty(); }

// Single and bulk adds both go through here, so they store the same comparison key for the same
// title. The title itself is passed on untouched.
Status Insert(db::DB& db, const std::string& title, const std::string& console,
              const std::string& cronologia) {
  return db.InsertWishlistItem(title, console, cronologia, assets::NormalizeROMName(title));
}

// The import's and the spreadsheet check's failures, as the screen tells them apart.
void WriteImportError(ResponseWriter& w, const Error& err) {
  // 403 means the import is switched off, 400 that another path may work, 503 that the machine's
  // Python setup is lacking, and 500 covers the rest.
  if (IsKind(err, wishlist::kImportDisabled)) return WriteError(w, 403, err.Text());
  if (IsKind(err, wishlist::kOutsideFolder) || IsKind(err, wishlist::kSpreadsheetNotFound)) {
    return WriteError(w, 400, err.Text());
  }
  if (IsKind(err, wishlist::kPythonNotFound) || IsKind(err, wishlist::kPythonPackagesMissing)) {
    return WriteError(w, 503, err.Text());
  }
  WriteError(w, 500, err.Text());
}

}  // namespace

// What the handlers share. h is a reference, so the Handlers object has to outlive them; app_ctx
// is the context whose end stops a batch.
struct WishlistEndpoints::State {
  const Handlers& h;
  const Context app_ctx;
  sources::RegistryFactory registries;

  // True means the pause ran out and the batch may go on; false ends the run. A sleep hook, when
  // set, replaces the real wait, which lets tests run without delay.
  bool Pause(const Context& ctx) const {
    return h.sleep ? h.sleep(ctx, kBatchPause) : ctx.WaitFor(kBatchPause);
  }
};

namespace {

using EntryOp = Status (*)(db::DB& db, int64_t id);

// Answers a non-decimal id itself, then sets the entry's status or deletes it.
Handler ChangeHandler(std::shared_ptr<WishlistEndpoints::State> s, EntryOp op) {
  // op is a plain function pointer, so the lambdas passed in can't capture anything; the database
  // and the id reach them as arguments.
  return [s = std::move(s), op](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    // The error reply is already written at this point, and writing another would answer twice.
    if (!id) return;
    // Only a database error fails here. An id that matches no row still gets {"ok": true}.
    if (auto st = op(s->h.db, *id); !st) return WriteError(w, 500, st.error().Text());
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

}  // namespace

WishlistEndpoints::WishlistEndpoints(const Handlers& handlers, const Context& app_ctx,
                                     sources::RegistryFactory registries)
    : state_(std::make_shared<State>(State{
          .h = handlers,
          .app_ctx = app_ctx,
          .registries = registries ? std::move(registries) : sources::DefaultRegistryFactory()})) {}

Handler WishlistEndpoints::ListWishlist() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const std::string status = request.QueryValue("status");
    // The query is lowered with the same function as the titles below, so that " GAME 53 " becomes
    // "game 53" and finds "Game 53".
    const std::string q = LowerUnicode(TrimAscii(request.QueryValue("q")));
    const std::optional<int64_t> limit = ParseDecimal(request.QueryValue("limit"));
    const std::optional<int64_t> offset = ParseDecimal(request.QueryValue("offset"));
    // The lambda borrows status, q, limit and offset by reference, so it has to run before this
    // handler returns.
    ServeList(*s->h.list_replies, s->h.db, request, w, [&]() -> Result<std::string> {
      JsonArrayText out;
      // Rows are turned into text as they are read, which avoids holding the page as a vector of
      // items and again as a JSON tree.
      auto listed = s->h.db.EachWishlistItem(
          status, limit && *limit > 0 ? *limit : kDefaultListLimit,
          offset && *offset > 0 ? *offset : 0, [&](const db::Columns& row) -> Status {
            // The filter works on the page already cut, as the screen pages.
            if (!q.empty() &&
                LowerUnicode(db::WishlistRowTitle(row)).find(q) == std::string::npos) {
              // An empty status means success, so the walk goes on. The row is dropped before
              // out.Next() is called and leaves no trace in the text.
              return {};
            }
            return db::AppendWishlistRowJson(out.Next(), row);
          });
      if (!listed) return std::unexpected(listed.error());
      return std::move(out).Close();
    });
  };
}

Handler WishlistEndpoints::WishlistStats() const {
  return [s = state_](Request&, ResponseWriter& w) {
    auto stats = s->h.db.GetWishlistStats();
    if (!stats) return WriteError(w, 500, stats.error().Text());
    // An empty wishlist gives 0 instead of dividing zero by zero, which would yield NaN, a value
    // JSON can't hold. One completed out of three gives 33.33.
    const double pct = stats->Total == 0 ? 0.0
                                         : static_cast<double>(stats->Completed) /
                                               static_cast<double>(stats->Total) * 100.0;
    // Pending here means not completed, so skipped and downloading entries count too: one pending,
    // one skipped and one completed give 2.
    WriteJSON(w, 200,
              Json{{"total", stats->Total},
                   {"completed", stats->Completed},
                   {"pending", stats->Total - stats->Completed},
                   {"pct", pct}});
  };
}

Handler WishlistEndpoints::AddWishlistItem() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto body = DecodeObject(request);
    if (!body) return WriteError(w, 400, "invalid JSON: " + body.error().Text());
    auto title = GetStringOr(*body, "title", "");
    auto console = GetStringOr(*body, "console", "");
    auto cronologia = GetStringOr(*body, "cronologia", "");
    // An absent field has become "" by now, so this catches a field of the wrong type. It must
    // come before the three results are dereferenced below.
    for (const auto* field : {&title, &console, &cronologia}) {
      if (!*field) return WriteError(w, 400, "invalid JSON: " + field->error().Text());
    }
    // Trimming serves only this test; the title is stored with its outer spaces.
    if (Blank(*title)) return WriteError(w, 400, "title required");
    if (auto st = Insert(s->h.db, *title, *console, *cronologia); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

Handler WishlistEndpoints::ImportWishlist() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto body = DecodeObject(request);
    if (!body) return WriteError(w, 400, "invalid JSON: " + body.error().Text());
    auto path = GetStringOr(*body, "path", "");
    if (!path) return WriteError(w, 400, "invalid JSON: " + path.error().Text());
    const std::string requested(TrimAscii(*path));
    if (requested.empty()) return WriteError(w, 400, "path is required");
    // The folder comes from the configured spreadsheet and the request only names a file for it. A
    // refused or missing path ends here, before Python is involved.
    auto resolved =
        wishlist::ResolveSpreadsheet(wishlist::SpreadsheetDir(s->h.cfg.WishlistXLSX), requested);
    if (!resolved) return WriteImportError(w, resolved.error());
    // Derived from the application context, so the import also ends at shutdown. req must stay in
    // scope while the import uses its context.
    const RequestContext req(s->app_ctx);
    const wishlist::ImportOutcome outcome = wishlist::ImportFromXLSX(req.Get(), s->h.db, *resolved);
    if (!outcome.status) return WriteImportError(w, outcome.status.error());
    WriteJSON(w, 200, Json{{"imported", outcome.inserted}});
  };
}

Handler WishlistEndpoints::BulkAddWishlist() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    auto body = DecodeObject(request);
    if (!body) return WriteError(w, 400, "invalid JSON: " + body.error().Text());
    const Json* items = Field(*body, "items");
    // An absent or null list counts as empty and answers with zeros; another type that is not an
    // array is refused.
    if (items != nullptr && !items->is_null() && !items->is_array()) {
      return WriteError(w, 400, "invalid JSON: json: \"items\" is not a list");
    }
    struct Item {
      std::string title, console;
    };
    // The whole list is checked before the first insert, so one malformed entry at the end means
    // that nothing is added.
    std::vector<Item> wanted;
    if (items != nullptr && items->is_array()) {
      for (const Json& entry : *items) {
        auto title = GetStringOr(entry, "title", "");
        auto console = GetStringOr(entry, "console", "");
        if (!entry.is_object() || !title || !console) {
          return WriteError(w, 400, "invalid JSON: json: \"items\" holds an entry that is no item");
        }
        wanted.push_back({std::move(*title), std::move(*console)});
      }
    }
    int64_t added = 0;
    int64_t failed = 0;
    for (const Item& item : wanted) {
      // A blank title counts neither as added nor as failed: "Zelda", "  ", "Metroid" gives added
      // 2 and skipped 0.
      if (Blank(item.title)) continue;
      // Inserts stand alone: a failure is logged and counted, whatever its cause, and the entries
      // before and after it are kept.
      if (auto st = Insert(s->h.db, item.title, item.console, ""); st) {
        ++added;
      } else {
        MOXEL_LOG("wishlist bulk-add {}: {}", QuoteText(item.title), st.error().Text());
        ++failed;
      }
    }
    WriteJSON(w, 200, Json{{"added", added}, {"skipped_duplicates", failed}});
  };
}

Handler WishlistEndpoints::AutoDownloadWishlistItem() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    const auto id = ParseIDOrReply(request, w);
    if (!id) return;
    // The body is optional. A missing or malformed one acts like {}, which leaves the preferred
    // source empty.
    const Json body = DecodeObject(request).value_or(Json::object());
    const std::string prefer = GetStringOr(body, "prefer_source", "").value_or("");
    auto entry = s->h.db.GetWishlistItem(*id);
    if (!entry) {
      if (IsKind(entry.error(), db::kNoRows)) return WriteError(w, 404, "wishlist item not found");
      return WriteError(w, 500, entry.error().Text());
    }
    // An entry that is already downloading stops here, so repeating the request does not queue it
    // again.
    if (entry->Status != "pending") return WriteError(w, 409, "item not pending");
    const std::unique_ptr<sources::Registry> registry = s->registries(s->h.db, prefer);
    const RequestContext req(s->app_ctx);
    const std::string console_text = entry->Console.value_or("");
    // The key is empty for an unknown console and for an entry without one. The same key later
    // goes to both the search and the queue.
    const std::string key = sources::NormalizeWishlistConsole(console_text);
    if (key.empty()) {
      return WriteJSON(w, 404,
                       Json{{"error", "unsupported_console"},
                            {"detail", fmt::format(texts::kSemFonteConfigurada, console_text)}});
    }
    // Ends at the time limit or with the request, whichever comes first. Queueing below uses the
    // request's context, so the search's deadline does not reach it.
    const Context search_ctx = Context::WithTimeout(req.Get(), kSearchLimit);
    // A null registry counts as a search that found nothing, and the reply becomes no_match rather
    // than a server error.
    Result<sources::Found> found = registry ? registry->Search(search_ctx, entry->Title, key)
                                            : Result<sources::Found>(sources::Found{});
    if (!found) return WriteError(w, 500, "search failed: " + found.error().Text());
    const sources::Candidate* chosen = Choose(found->candidates);
    if (chosen == nullptr) {
      // Everything found scored below kMinScore, and the reply lists it so that the caller can see
      // what was turned down.
      Json candidates = Json::array();
      for (const sources::Candidate& candidate : found->candidates) candidates.push_back(candidate);
      return WriteJSON(
          w, 404, Json{{"error", "no_match"}, {"candidates", ListOrNull(std::move(candidates))}});
    }
    // The entry is linked before a worker can see the job, so a fast completion is not
    // overwritten by a late "downloading".
    auto made = s->h.mgr.EnqueueHinted(req.Get(), chosen->URL, key, chosen->FilenameHint, false,
                                       {.wishlist_id = *id});
    if (!made) return WriteError(w, 500, "enqueue failed: " + made.error().Text());
    WriteJSON(w, 200,
              Json{{"download_id", made->ID},
                   {"source", chosen->Source},
                   {"candidate_title", chosen->Title},
                   {"score", chosen->Score}});
  };
}

Handler WishlistEndpoints::AutoDownloadAll() const {
  return [s = state_](Request& request, ResponseWriter& w) {
    int64_t limit = kDefaultBatchLimit;
    // A bad body or a limit of the wrong type keeps the default, so an empty POST starts a normal
    // batch.
    if (auto body = DecodeObject(request)) limit = GetIntOr(*body, "limit", limit).value_or(limit);
    if (limit <= 0) limit = kDefaultBatchLimit;
    // The batch is fixed here; entries added while it runs are left for a later one.
    auto entries = s->h.db.ListWishlistItems("pending", limit, 0);
    if (!entries) return WriteError(w, 500, entries.error().Text());
    // One registry serves the whole run, with no preferred source.
    const std::unique_ptr<sources::Registry> registry = s->registries(s->h.db, "");

    // Not bound to the request: a client that leaves does not stop the run; shutdown does.
    const Context& run = s->app_ctx;
    Json ok = Json::array();
    Json skipped = Json::array();
    Json errors = Json::array();
    // Checked before each entry, so a shutdown during a search or a queueing starts no further
    // one.
    for (size_t i = 0; i < entries->size() && !run.Done(); ++i) {
      const db::WishlistItem& entry = (*entries)[i];
      const Json who{{"wishlist_id", entry.ID}, {"title", entry.Title}};
      const std::string console_text = entry.Console.value_or("");
      const std::string key = sources::NormalizeWishlistConsole(console_text);
      if (key.empty()) {
        Json row = who;
        row["reason"] = std::string(texts::kConsoleNaoSuportado) + ": " + console_text;
        skipped.push_back(std::move(row));
        // No source was contacted, so there is nothing to space out and the pause is skipped.
        continue;
      }
      const Context search_ctx = Context::WithTimeout(run, kSearchLimit);
      Result<sources::Found> found = registry ? registry->Search(search_ctx, entry.Title, key)
                                              : Result<sources::Found>(sources::Found{});
      if (!found) {
        Json row = who;
        row["error"] = found.error().Text();
        errors.push_back(std::move(row));
        // A failed search costs only its own entry, and the next one starts without a pause.
        continue;
      }
      // chosen and made are declared in the conditions because later branches of the same chain
      // use them: the last one runs only when both hold a value.
      if (const sources::Candidate* chosen = Choose(found->candidates); chosen == nullptr) {
        Json row = who;
        row["reason"] = kNoCandidate;
        skipped.push_back(std::move(row));
      } else if (auto made = s->h.mgr.EnqueueHinted(run, chosen->URL, key, chosen->FilenameHint,
                                                    false, {.wishlist_id = entry.ID});
                 !made) {
        Json row = who;
        row["error"] = made.error().Text();
        errors.push_back(std::move(row));
      } else {
        Json row = who;
        row["download_id"] = made->ID;
        row["source"] = chosen->Source;
        row["score"] = chosen->Score;
        ok.push_back(std::move(row));
      }
      // Spaces out the searches, with none after the last entry: three matches pause twice. A
      // false answer ends the run, and what was gathered so far is still sent.
      if (i + 1 < entries->size() && !s->Pause(run)) break;
    }
    WriteJSON(w, 200,
              Json{{"ok", ListOrNull(std::move(ok))},
                   {"skipped", ListOrNull(std::move(skipped))},
                   {"errors", ListOrNull(std::move(errors))}});
  };
}

Handler WishlistEndpoints::CompleteWishlist() const {
  // The current status is not looked at, so an entry that is pending, skipped or downloading can
  // be marked completed.
  return ChangeHandler(state_, [](db::DB& db, int64_t id) {
    return db.UpdateWishlistStatus(id, "completed", std::nullopt);
  });
}

Handler WishlistEndpoints::SkipWishlist() const {
  return ChangeHandler(state_, [](db::DB& db, int64_t id) {
    return db.UpdateWishlistStatus(id, "skipped", std::nullopt);
  });
}

Handler WishlistEndpoints::DeleteWishlistItem() const {
  return ChangeHandler(state_, [](db::DB& db, int64_t id) { return db.DeleteWishlistItem(id); });
}

}  // namespace moxel::api
