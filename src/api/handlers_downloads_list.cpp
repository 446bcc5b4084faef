/*
 * Turns the query of a download list request into status, sort, limit and offset, with defaults
 * for unusable numbers, and lets ServeList answer with the rows.
 */
#include "api/handlers_downloads_list.h"

#include <optional>
#include <string>
#include <string_view>

#include "api/list_replies.h"
#include "api/reply.h"
#include "base/json.h"
#include "db/db.h"

namespace moxel::api {

Handler ListDownloads(const Handlers& handlers) {
  // The returned handler keeps this reference, so the database must outlive it; `handlers` itself
  // is not kept.
  db::DB& db = handlers.db;
  return [&db, replies = handlers.list_replies](Request& request, ResponseWriter& w) {
    const std::optional<int64_t> asked_limit = ParseDecimal(request.QueryValue("limit"));
    const int64_t limit = asked_limit && *asked_limit > 0 ? *asked_limit : kDefaultListLimit;
    const std::optional<int64_t> asked_offset = ParseDecimal(request.QueryValue("offset"));
    const int64_t offset = asked_offset && *asked_offset > 0 ? *asked_offset : 0;
    const std::string status = request.QueryValue("status");
    const std::string sort = request.QueryValue("sort");

    // No sort key orders as ListDownloads does: newest first.
    ServeList(*replies, db, request, w,
              [&] { return db.DownloadsJson(status, limit, offset, sort); });
  };
}

}  // namespace moxel::api
