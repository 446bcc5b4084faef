// The endpoints around the files of finished downloads: the file itself for the viewer or for
// saving, its box art (served, uploaded, looked up again) and the box-art run over every ROM.
#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

class FileEndpoints {
 public:
  // Lookups run on `tasks` under `app_ctx`; both must outlive every handler made.
  FileEndpoints(const Handlers& handlers, const Context& app_ctx, BackgroundTasks& tasks);

  // GET /api/downloads/{id}/arquivo?baixar=1
  Handler ServeArquivo() const;
  // GET /api/boxart/{id}
  Handler ServeBoxart() const;
  // POST /api/downloads/{id}/upload-boxart, multipart file field "boxart".
  Handler UploadBoxart() const;
  // POST /api/downloads/{id}/refetch-assets: 202 at once, the lookup in the background.
  Handler RefetchAssets() const;
  // POST /api/downloads/fetch-all-boxart: 200 {"ok","queued"}, then "boxart_progress" events.
  Handler FetchAllBoxart() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
