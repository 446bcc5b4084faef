// What a link would become before anything is queued: a Drive folder's systems, a link's
// category and source kind, and the downloads per category.
#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

class PreviewEndpoints {
 public:
  PreviewEndpoints(const Handlers& handlers, const Context& app_ctx);

  // GET /api/categories: {"<category>": count}.
  Handler ListCategories() const;
  // POST /api/route/preview {"url"}: {"category","source_kind"}.
  Handler RoutePreview() const;
  // POST /api/gdrive/preview {"url"}: {"name","total","groups","skipped","truncated","torrents",
  // "api_key"}.
  Handler GDrivePreview() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
