// The store screen's endpoints: the catalogue scan and the box-art pass of the store scanner, the
// catalogue rows and their totals, a row's box art, selections, and queuing the selection.
#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"
#include "store/scanner.h"

namespace moxel::api {

class StoreEndpoints {
 public:
  // The handlers, the scanner and the application context must outlive every handler made.
  StoreEndpoints(const Handlers& handlers, const Context& app_ctx, store::Scanner& scanner);

  // POST /api/store/scan {"console","limit","force_rescan"}: {"ok":true}, running or not.
  Handler StartScan() const;
  // GET /api/store/scan/status
  Handler ScanStatus() const;
  // POST /api/store/scan/cancel
  Handler CancelScan() const;
  // POST /api/store/fetch-boxart: one more pass under the application context, answered at once.
  Handler FetchStoreBoxart() const;
  // GET /api/store/boxart-status
  Handler BoxartStatus() const;
  // GET /api/store/stats: {"totals","by_console","cronologias"}.
  Handler StoreStats() const;
  // POST /api/store/select-all {"console","selected","ids"}: {"ok":true,"affected"}.
  Handler SelectAllStore() const;
  // POST /api/store/select-by {"console","cronologia","selected"}: {"ok":true,"affected"}.
  Handler SelectByStore() const;
  // POST /api/store/download-selected {"console"}: {"ok","queued","skipped","errors","total_size"}.
  Handler DownloadSelected() const;
  // GET /api/store?console&status&selected&q&cronologia&sort&limit&offset
  Handler ListStore() const;
  // GET /api/store/{id}
  Handler GetStoreItem() const;
  // GET /api/store/boxart/{id}: the cached image, a redirect to its link, or the plain 404.
  Handler ServeStoreBoxart() const;
  // PATCH /api/store/{id}/select {"selected"}
  Handler ToggleStoreSelect() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
