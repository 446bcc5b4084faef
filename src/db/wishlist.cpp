// The wishlist of wanted games. Every ordered list ends on the id, so rows
// added within the same second page in a stable order.
#include <fmt/format.h>

#include "db/db.h"
#include "db/json_text.h"
#include "db/list_statements.h"
#include "db/row_readers.h"

namespace moxel::db {
namespace {

// The readers below address columns by position, 0 for id up to 8 for completed_at. Adding or
// moving a name here means changing the numbers in ReadWishlistItem, AppendJson and
// WishlistRowTitle too.
constexpr char kColumns[] =
    "id, title, console, cronologia, download_id, status, normalized_title, added_at, "
    "completed_at";

// Expects a row selected with kColumns. A time that can't be read fails the whole item, and the
// error carries the column name passed in.
Result<WishlistItem> ReadWishlistItem(const Columns& row) {
  WishlistItem w;
  w.ID = row.Int(0);
  w.Title = row.Text(1);
  w.Console = row.NullableText(2);
  w.Cronologia = row.NullableText(3);
  w.DownloadID = row.NullableInt(4);
  w.Status = row.Text(5);
  w.NormalizedTitle = row.NullableText(6);
  auto added = row.TimeAt(7, "added_at");
  if (!added) return std::unexpected(added.error());
  w.AddedAt = *added;
  auto completed = row.NullableTime(8, "completed_at");
  if (!completed) return std::unexpected(completed.error());
  w.CompletedAt = *completed;
  return w;
}

// The keys in the order a Json object keeps them (sorted by bytes), as to_json names them.
Status AppendJson(std::string& out, const Columns& row) {
  // The numbers are positions in kColumns and so jump about, because the keys follow their own
  // order. A new field has to go in at its sorted place.
  TextWriter w(out);
  w.Key<"AddedAt">();
  // An early return leaves `out` with an object that was begun but not ended, so the text is
  // usable only when the result is a success.
  if (auto st = w.Instant(row, 7, "added_at"); !st) return st;
  w.Key<"CompletedAt">();
  if (auto st = w.NullTime(row, 8, "completed_at"); !st) return st;
  w.Key<"Console">();
  w.NullText(row, 2);
  w.Key<"Cronologia">();
  w.NullText(row, 3);
  w.Key<"DownloadID">();
  w.NullInt(row, 4);
  w.Key<"ID">();
  w.Int(row.Int(0));
  w.Key<"NormalizedTitle">();
  w.NullText(row, 6);
  w.Key<"Status">();
  w.Text(row, 5);
  w.Key<"Title">();
  w.Text(row, 1);
  w.End();
  return {};
}

// For queries that yield one number. COUNT(*) gives a row even on an empty table, so an error here
// means that the query itself failed.
Result<int64_t> CountOf(DB& db, std::string_view sql) {
  auto row = db.QueryRow(sql);
  if (!row) return std::unexpected(row.error());
  return row->Int(0);
}

}  // namespace

// Empty optional texts are stored as NULL, so "no console" has a single form in the table. The
// title is stored as given, and added_at is left to the table.
Status DB::InsertWishlistItem(std::string_view title, std::string_view console,
                              std::string_view cronologia, std::string_view normalized_title) {
  return Done(
      Exec("INSERT INTO wishlist (title, console, cronologia, normalized_title, status) "
           "VALUES (?, ?, ?, ?, 'pending')",
           {title, NullStr(console), NullStr(cronologia), NullStr(normalized_title)}));
}

Result<WishlistItem> DB::GetWishlistItem(int64_t id) {
  // Only the fixed column list is formatted into the SQL; the id goes in as a bound value.
  return ReadOne(QueryRow(fmt::format("SELECT {} FROM wishlist WHERE id = ?", kColumns), {id}),
                 ReadWishlistItem);
}

Result<WishlistItem> DB::GetWishlistByDownloadID(int64_t download_id) {
  ListQuery st = WishlistByDownloadStatement(download_id);
  return ReadOne(QueryRow(st.sql, st.params), ReadWishlistItem);
}

// Nothing in the query assumes that a download belongs to one item: if several share it, the
// lowest id wins, so repeated calls agree.
ListQuery WishlistByDownloadStatement(int64_t download_id) {
  return {.sql = fmt::format("SELECT {} FROM wishlist WHERE download_id = ? ORDER BY id LIMIT 1",
                             kColumns),
          .params = {download_id},
          .page_rows = 1};
}

// Shared by the list and the row-by-row call, so both see the same rows in the same order, newest
// first.
ListQuery WishlistListStatement(std::string_view status, int64_t limit, int64_t offset) {
  ListQuery st;
  st.sql = fmt::format("SELECT {} FROM wishlist{} ORDER BY added_at DESC, id DESC LIMIT ? OFFSET ?",
                       kColumns, status.empty() ? "" : " WHERE status = ?");
  // Parameters are bound by position, so this test must match the one that adds the WHERE clause.
  // Status "completed" with limit 20 and offset 40 binds three values in that order; an empty
  // status binds just 20 and 40.
  if (!status.empty()) st.params.emplace_back(status);
  // Passed on unchanged: in SQLite a limit of 0 returns no rows and a negative one means no limit.
  st.params.emplace_back(limit);
  st.params.emplace_back(offset);
  st.page_rows = PageRows(limit);
  return st;
}

Result<std::vector<WishlistItem>> DB::ListWishlistItems(std::string_view status, int64_t limit,
                                                        int64_t offset) {
  ListQuery st = WishlistListStatement(status, limit, offset);
  return ReadEach(*this, st.sql, st.params, ReadWishlistItem, st.page_rows);
}

// Hands each row to the callback instead of collecting a vector. Rows have the kColumns layout,
// which AppendWishlistRowJson and WishlistRowTitle rely on.
Status DB::EachWishlistItem(std::string_view status, int64_t limit, int64_t offset,
                            const std::function<Status(const Columns&)>& each) {
  ListQuery st = WishlistListStatement(status, limit, offset);
  return QueryEach(st.sql, st.params, each);
}

Status AppendWishlistRowJson(std::string& out, const Columns& row) {
  return AppendRowJson(out, row, AppendJson, ReadWishlistItem);
}

std::string WishlistRowTitle(const Columns& row) { return row.Text(1); }

// Oldest first, the reverse of the paged list, and without a limit. Items already "downloading"
// count as pending here.
Result<std::vector<WishlistItem>> DB::GetPendingWishlistItems() {
  return ReadEach(*this,
                  fmt::format("SELECT {} FROM wishlist WHERE status IN ('pending', 'downloading') "
                              "ORDER BY added_at ASC, id ASC",
                              kColumns),
                  {}, ReadWishlistItem);
}

// The first failed count ends the call with its error, so a caller never gets half-filled numbers.
Result<WishlistStats> DB::GetWishlistStats() {
  WishlistStats stats;
  auto total = CountOf(*this, "SELECT COUNT(*) FROM wishlist");
  if (!total) return std::unexpected(total.error());
  stats.Total = *total;
  auto completed = CountOf(*this, "SELECT COUNT(*) FROM wishlist WHERE status = 'completed'");
  if (!completed) return std::unexpected(completed.error());
  stats.Completed = *completed;
  return stats;
}

Result<int64_t> DB::WishlistCount() { return CountOf(*this, "SELECT COUNT(*) FROM wishlist"); }

// Without a download id the stored link stays as it is, so this call can't clear one. It doesn't
// set completed_at either; MarkWishlistCompleted does that.
Status DB::UpdateWishlistStatus(int64_t id, std::string_view status,
                                std::optional<int64_t> download_id) {
  if (download_id) {
    return Done(Exec("UPDATE wishlist SET status = ?, download_id = ? WHERE id = ?",
                     {status, *download_id, id}));
  }
  return Done(Exec("UPDATE wishlist SET status = ? WHERE id = ?", {status, id}));
}

// One statement sets status, link and time, so an item can't end up completed with only some of
// them. CURRENT_TIMESTAMP is in UTC.
Status DB::MarkWishlistCompleted(int64_t id, int64_t download_id) {
  return Done(Exec(
      "UPDATE wishlist SET status = 'completed', download_id = ?, completed_at = CURRENT_TIMESTAMP "
      "WHERE id = ?",
      {download_id, id}));
}

Status DB::DeleteWishlistItem(int64_t id) {
  return Done(Exec("DELETE FROM wishlist WHERE id = ?", {id}));
}

}  // namespace moxel::db
