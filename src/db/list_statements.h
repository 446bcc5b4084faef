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
  // The most rows a page holds (its LIMIT, capped): room made for the page before it is read, so
  // a long page is not moved from block to block as it grows.
  size_t page_rows = 0;
};

// The room to make for a page of `limit` rows: a limit past what a screen shows gets no more.
size_t PageRows(int64_t limit);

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

// The JSON form of a row of WishlistListStatement (or StoreListStatement) appended to `out`, byte
// for byte DumpJson(Json(item)) of the record the row reads as, written from the columns where
// they lie. A row the record could not be read from fails with the row reader's error.
Status AppendWishlistRowJson(std::string& out, const Columns& row);
Status AppendStoreRowJson(std::string& out, const Columns& row);
// The title of a row of WishlistListStatement.
std::string WishlistRowTitle(const Columns& row);

}  // namespace moxel::db
