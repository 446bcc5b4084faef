// The import dialog's endpoints: the importable entries of a folder in the home folder, and the
// import of one entry as a finished download.
#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

class ImportEndpoints {
 public:
  ImportEndpoints(const Handlers& handlers, const Context& app_ctx);

  // POST /api/downloads/import-local {"path","category_override","operation"}: 201 the new row;
  // 400 "path required", "categoria inválida" or the import's refusal.
  Handler ImportLocal() const;
  // GET /api/downloads/scan-dir?dir=: 200 the folder's entries ([] when none), the home folder's
  // "Downloads" when no folder is given; 500 with the scan's error.
  Handler ScanDir() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
