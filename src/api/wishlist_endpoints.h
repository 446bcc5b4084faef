// The wishlist screen's endpoints: reading and editing entries, the spreadsheet import, and turning
// pending entries into downloads by searching the user's sources.
#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"
#include "sources/registry.h"

namespace moxel::api {

class WishlistEndpoints {
 public:
  // Searches go through registries made by `registries` (empty: the shipped ones). The handlers
  // and the application context must outlive every handler made.
  WishlistEndpoints(const Handlers& handlers, const Context& app_ctx,
                    sources::RegistryFactory registries);

  // GET /api/wishlist?status&q&limit&offset
  Handler ListWishlist() const;
  // GET /api/wishlist/stats: {"total","completed","pending","pct"}.
  Handler WishlistStats() const;
  // POST /api/wishlist {"title","console","cronologia"}
  Handler AddWishlistItem() const;
  // POST /api/wishlist/import {"path"}: {"imported"}.
  Handler ImportWishlist() const;
  // POST /api/wishlist/bulk-add {"items":[{"title","console"}]}: {"added","skipped_duplicates"}.
  Handler BulkAddWishlist() const;
  // POST /api/wishlist/auto-download-all {"limit"}: {"ok","skipped","errors"}, each null when
  // empty. Runs under the application context, so a client leaving does not stop it; shutdown does.
  Handler AutoDownloadAll() const;
  // POST /api/wishlist/{id}/auto-download {"prefer_source"}
  Handler AutoDownloadWishlistItem() const;
  // POST /api/wishlist/{id}/complete, /skip; DELETE /api/wishlist/{id}
  Handler CompleteWishlist() const;
  Handler SkipWishlist() const;
  Handler DeleteWishlistItem() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
