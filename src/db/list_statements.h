// The statements behind the lists the interface pages through. Each one reads an index in its
// own order (see the list indexes in the schema), so a page costs the same with ten rows or a
// hundred thousand; the database tests check every plan.
#pragma once

#include <string>
#include <string_view>

#include "db/records.h"
#include "db/sqlite.h"

namespace moxel::db {

struct ListQuery {
  std::string sql;
  Params params;
};

// The visible downloads of one status ("" and "all" mean every status), newest first (or most
// recently completed first), one page.
ListQuery DownloadListStatement(std::string_view status, int64_t limit, int64_t offset,
                                std::string_view sort_key);

// The wishlist of one status ("" means every status), newest first, one page.
ListQuery WishlistListStatement(std::string_view status, int64_t limit, int64_t offset);

// The first wishlist entry linked to a download: the queue asks on every download that ends or
// fails, so it searches an index instead of reading the whole wishlist.
ListQuery WishlistByDownloadStatement(int64_t download_id);

// The store catalogue joined with its wishlist items, filtered and sorted as asked.
ListQuery StoreListStatement(const StoreListQuery& query);

}  // namespace moxel::db
