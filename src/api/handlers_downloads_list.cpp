#include "api/handlers_downloads_list.h"

#include <optional>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "base/json.h"
#include "db/db.h"

namespace moxel::api {
namespace {

// Past this, copying a page costs more than sending the head on its own.
constexpr size_t kCopiedPageBytes = 64 * 1024;

}  // namespace

Handler ListDownloads(const Handlers& handlers) {
  db::DB& db = handlers.db;
  return [&db](Request& request, ResponseWriter& w) {
    const std::optional<int64_t> asked_limit = ParseDecimal(request.QueryValue("limit"));
    const int64_t limit = asked_limit && *asked_limit > 0 ? *asked_limit : kDefaultListLimit;
    const std::optional<int64_t> asked_offset = ParseDecimal(request.QueryValue("offset"));
    const int64_t offset = asked_offset && *asked_offset > 0 ? *asked_offset : 0;
    const std::string status = request.QueryValue("status");
    const std::string sort = request.QueryValue("sort");

    // No sort key orders as ListDownloads does: newest first.
    WriteDownloadList(w, db.DownloadsJson(status, limit, offset, sort));
  };
}

void WriteDownloadList(ResponseWriter& w, Result<std::string> list) {
  if (!list) {
    WriteError(w, 500, list.error().Text());
    return;
  }
  // The page was read whole before any byte goes out: a row that fails is a 500, never half a
  // list, and no slow client holds the database while it reads.
  // A long page goes out from this text as it is once its length is declared, instead of being
  // copied into the writer's buffer first; a short one is copied, and leaves with the head in one
  // send. WriteJSONText adds the final "\n".
  if (list->size() >= kCopiedPageBytes) {
    w.SetHeader("Content-Length", std::to_string(list->size() + 1));
  }
  WriteJSONText(w, 200, std::move(*list));
}

}  // namespace moxel::api
