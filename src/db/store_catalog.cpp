// The store catalogue: for every wishlist item, the best downloadable source
// found for it. Every ordered list ends on a unique key (the id, or the group
// key), so pages of rows with equal sort values neither skip nor repeat rows.
#include <fmt/format.h>

#include <array>

#include "base/json.h"
#include "base/log.h"
#include "db/db.h"
#include "db/json_text.h"
#include "db/list_statements.h"
#include "db/row_readers.h"

namespace moxel::db {
namespace {

// Every query names the table "s", so the list also serves the join with the
// wishlist, whose column names overlap.
constexpr char kColumns[] =
    "s.id, s.wishlist_id, s.title, s.console, s.console_display, s.cronologia, s.source_name, "
    "s.source_url, s.source_title, s.match_score, s.file_size_bytes, s.filename_hint, "
    "s.boxart_url, s.boxart_local, s.scan_status, s.scan_error, s.selected, s.download_id, "
    "s.scanned_at, s.created_at";

// The numbers are positions in kColumns, so a column added or moved there has to be followed here
// and in AppendJson. Texts that may be NULL become empty optionals, while a NULL score or file
// size reads as 0. The read fails if either time cannot be read.
Result<StoreItem> ReadStoreItem(const Columns& row) {
  StoreItem s;
  s.ID = row.Int(0);
  s.WishlistID = row.Int(1);
  s.Title = row.Text(2);
  s.Console = row.NullableText(3);
  s.ConsoleDisplay = row.NullableText(4);
  s.Cronologia = row.NullableText(5);
  s.SourceName = row.NullableText(6);
  s.SourceURL = row.NullableText(7);
  s.SourceTitle = row.NullableText(8);
  s.MatchScore = row.Double(9);
  s.FileSizeBytes = row.Int(10);
  s.FilenameHint = row.NullableText(11);
  s.BoxartURL = row.NullableText(12);
  s.BoxartLocal = row.NullableText(13);
  s.ScanStatus = row.Text(14);
  s.ScanError = row.NullableText(15);
  // Exactly 1 counts as selected; NULL or another number gives false.
  s.Selected = !row.IsNull(16) && row.Int(16) == 1;
  s.DownloadID = row.NullableInt(17);
  // NULL is accepted here, since ResetStoreScan clears the time; created_at below has to hold one.
  auto scanned = row.NullableTime(18, "scanned_at");
  if (!scanned) return std::unexpected(scanned.error());
  s.ScannedAt = *scanned;
  auto created = row.TimeAt(19, "created_at");
  if (!created) return std::unexpected(created.error());
  s.CreatedAt = *created;
  return s;
}

// The keys in the order a Json object keeps them (sorted by bytes), as to_json names them.
Status AppendJson(std::string& out, const Columns& row) {
  // Writes from the same kColumns positions as ReadStoreItem; they jump about because the keys,
  // not the columns, set the order.
  TextWriter w(out);
  w.Key<"boxart_local">();
  w.NullText(row, 13);
  w.Key<"boxart_url">();
  w.NullText(row, 12);
  w.Key<"console">();
  w.NullText(row, 3);
  w.Key<"console_display">();
  w.NullText(row, 4);
  w.Key<"created_at">();
  if (auto st = w.Instant(row, 19, "created_at"); !st) return st;
  w.Key<"cronologia">();
  w.NullText(row, 5);
  w.Key<"download_id">();
  w.NullInt(row, 17);
  w.Key<"file_size_bytes">();
  w.Int(row.Int(10));
  w.Key<"filename_hint">();
  w.NullText(row, 11);
  w.Key<"id">();
  w.Int(row.Int(0));
  w.Key<"match_score">();
  w.Double(row.Double(9));
  w.Key<"scan_error">();
  w.NullText(row, 15);
  w.Key<"scan_status">();
  w.Text(row, 14);
  w.Key<"scanned_at">();
  if (auto st = w.NullTime(row, 18, "scanned_at"); !st) return st;
  w.Key<"selected">();
  // The same test as in ReadStoreItem, so both forms of a row agree on the flag.
  w.Bool(!row.IsNull(16) && row.Int(16) == 1);
  w.Key<"source_name">();
  w.NullText(row, 6);
  w.Key<"source_title">();
  w.NullText(row, 8);
  w.Key<"source_url">();
  w.NullText(row, 7);
  w.Key<"title">();
  w.Text(row, 2);
  w.Key<"wishlist_id">();
  w.Int(row.Int(1));
  w.End();
  return {};
}

// Appends "WHERE a" or "AND a": callers pass fixed SQL fragments only; values
// always go through the bound parameters.
void AddTerm(std::string& sql, bool& first, std::string_view term) {
  // The caller keeps one flag for the whole statement: the first term opens the WHERE and clears
  // it, and later terms join with AND.
  sql += first ? " WHERE " : " AND ";
  sql += term;
  first = false;
}

// A column name cannot be bound as a parameter, so the key picks one of these fixed clauses and
// its own text never enters the SQL. An unknown or empty key sorts by title.
std::string_view OrderFor(std::string_view sort_key) {
  if (sort_key == "size") return " ORDER BY s.file_size_bytes DESC, s.id ASC";
  if (sort_key == "score") return " ORDER BY s.match_score DESC, s.id ASC";
  if (sort_key == "console") return " ORDER BY s.console ASC, s.title ASC, s.id ASC";
  return " ORDER BY s.title ASC, s.id ASC";
}

constexpr int64_t kDefaultListLimit = 1000;

}  // namespace

// NOT EXISTS leaves out items that already have a row, so a repeated call adds just the new
// wishlist items and keeps earlier scan results.
Result<int64_t> DB::SeedStoreFromWishlist() {
  // OR IGNORE skips an item whose row would break a NOT NULL or uniqueness rule.
  return Exec(
      "INSERT OR IGNORE INTO store_catalog (wishlist_id, title, console, cronologia, scan_status) "
      "SELECT w.id, w.title, w.console, w.cronologia, 'pending' FROM wishlist w "
      "WHERE NOT EXISTS (SELECT 1 FROM store_catalog s WHERE s.wishlist_id = w.id) "
      "ORDER BY w.id");
}

// The counterpart of SeedStoreFromWishlist, for rows whose wishlist item is gone. With an empty
// wishlist, NOT IN holds for every row and the whole catalogue is deleted.
Result<int64_t> DB::CleanOrphanedStoreItems() {
  return Exec("DELETE FROM store_catalog WHERE wishlist_id NOT IN (SELECT id FROM wishlist)");
}

// An empty argument sets no filter, so two empty ones reset every row. The source, box art and
// selection stay as they are. The WHERE sees the status from before the update, so filtering on
// 'error' while setting 'pending' works. With both arguments the text ends in "WHERE console = ?
// AND scan_status = ?", and the values are added in that same order.
Result<int64_t> DB::ResetStoreScan(std::string_view console, std::string_view scan_status) {
  std::string sql =
      "UPDATE store_catalog SET scan_status = 'pending', scan_error = NULL, scanned_at = NULL";
  Params params;
  bool first = true;
  if (!console.empty()) {
    AddTerm(sql, first, "console = ?");
    params.emplace_back(console);
  }
  if (!scan_status.empty()) {
    AddTerm(sql, first, "scan_status = ?");
    params.emplace_back(scan_status);
  }
  return Exec(sql, params);
}

// Items whose last scan failed come back beside those still pending, so they get another try.
// Nothing marks the rows as taken: a second call returns the same ones until UpdateStoreScanResult
// or another update changes their status.
Result<std::vector<StoreItem>> DB::GetPendingScanItems(int64_t limit) {
  return ReadEach(*this,
                  fmt::format("SELECT {} FROM store_catalog s WHERE s.scan_status IN ('pending', "
                              "'error') ORDER BY s.id ASC LIMIT ?",
                              kColumns),
                  {limit}, ReadStoreItem);
}

// Writes every source column at once, so a rescan leaves nothing of the earlier match behind; box
// art, selection and download id are untouched. The values follow the order of the question marks,
// with the id last. CURRENT_TIMESTAMP is UTC, in whole seconds. An id without a row changes
// nothing.
Status DB::UpdateStoreScanResult(int64_t id, std::string_view source_name,
                                 std::string_view source_url, std::string_view source_title,
                                 int64_t file_size, double match_score,
                                 std::string_view filename_hint, std::string_view scan_status,
                                 std::string_view scan_error) {
  return Done(Exec(
      "UPDATE store_catalog SET source_name = ?, source_url = ?, source_title = ?, "
      "file_size_bytes = ?, match_score = ?, filename_hint = ?, scan_status = ?, scan_error = ?, "
      "scanned_at = CURRENT_TIMESTAMP WHERE id = ?",
      {NullStr(source_name), NullStr(source_url), NullStr(source_title), file_size, match_score,
       NullStr(filename_hint), scan_status, NullStr(scan_error), id}));
}

// Both columns are replaced together, so a caller that changes one has to pass the other again to
// keep it.
Status DB::UpdateStoreBoxart(int64_t id, std::string_view boxart_url,
                             std::string_view boxart_local) {
  return Done(Exec("UPDATE store_catalog SET boxart_url = ?, boxart_local = ? WHERE id = ?",
                   {NullStr(boxart_url), NullStr(boxart_local), id}));
}

Result<StoreItem> DB::GetStoreItem(int64_t id) {
  auto row = QueryRow(fmt::format("SELECT {} FROM store_catalog s WHERE s.id = ?", kColumns), {id});
  if (!row) return std::unexpected(row.error());
  return ReadStoreItem(*row);
}

// Builds the text and its values without running them, so ListStoreItems and EachStoreItem select
// the same rows in the same order. Each term is added together with its value, because binds match
// the question marks by position. No wishlist column is read: the join is there to drop items
// whose wishlist row is gone.
ListQuery StoreListStatement(const StoreListQuery& query) {
  std::string sql = fmt::format(
      "SELECT {} FROM store_catalog s JOIN wishlist w ON w.id = s.wishlist_id", kColumns);
  Params params;
  bool first = true;
  if (!query.Console.empty()) {
    AddTerm(sql, first, "s.console = ?");
    params.emplace_back(query.Console);
  }
  if (!query.ScanStatus.empty()) {
    AddTerm(sql, first, "s.scan_status = ?");
    params.emplace_back(query.ScanStatus);
  }
  // Text other than "1" or "0" sets no filter. The number is part of the fixed fragment, so
  // nothing is bound.
  if (query.Selected == "1") {
    AddTerm(sql, first, "s.selected = 1");
  } else if (query.Selected == "0") {
    AddTerm(sql, first, "s.selected = 0");
  }
  if (!query.Search.empty()) {
    // Both sides lowered with the same Unicode rules, so "ÉPICO" finds "épico";
    // "%" and "_" typed by the user stay wildcards.
    AddTerm(sql, first, "moxel_lower(s.title) LIKE moxel_lower(?)");
    // The wildcards go into the bound value, since a question mark inside a quoted pattern would
    // not be a parameter. "abc" becomes "%abc%" and matches anywhere in the title.
    params.emplace_back(fmt::format("%{}%", query.Search));
  }
  if (!query.Cronologia.empty()) {
    AddTerm(sql, first, "s.cronologia = ?");
    params.emplace_back(query.Cronologia);
  }
  sql += OrderFor(query.SortKey);
  sql += " LIMIT ? OFFSET ?";
  // SQLite takes a negative LIMIT as no limit at all, so zero and below become the default. A
  // Limit of 0 with an Offset of -5 binds 1000 and 0.
  const int64_t limit = query.Limit > 0 ? query.Limit : kDefaultListLimit;
  params.emplace_back(limit);
  params.emplace_back(query.Offset > 0 ? query.Offset : int64_t{0});
  return ListQuery{std::move(sql), std::move(params), PageRows(limit)};
}

Result<std::vector<StoreItem>> DB::ListStoreItems(const StoreListQuery& query) {
  ListQuery st = StoreListStatement(query);
  return ReadEach(*this, st.sql, st.params, ReadStoreItem, st.page_rows);
}

// Hands over raw columns instead of StoreItem values. They come in kColumns order, which is what
// AppendStoreRowJson needs.
Status DB::EachStoreItem(const StoreListQuery& query,
                         const std::function<Status(const Columns&)>& each) {
  ListQuery st = StoreListStatement(query);
  return QueryEach(st.sql, st.params, each);
}

// The row has to come from a query selecting kColumns in order, since both functions passed on
// read by position.
Status AppendStoreRowJson(std::string& out, const Columns& row) {
  return AppendRowJson(out, row, AppendJson, ReadStoreItem);
}

// Asks for 'found' as well as selected, so an item drops out once MarkStoreDownloaded changes its
// status, even though its selected flag stays set.
Result<std::vector<StoreItem>> DB::GetSelectedStoreItems(std::string_view console) {
  if (console.empty()) {
    return ReadEach(*this,
                    fmt::format("SELECT {} FROM store_catalog s WHERE s.selected = 1 AND "
                                "s.scan_status = 'found' ORDER BY s.title ASC, s.id ASC",
                                kColumns),
                    {}, ReadStoreItem);
  }
  return ReadEach(
      *this,
      fmt::format("SELECT {} FROM store_catalog s WHERE s.selected = 1 AND "
                  "s.scan_status = 'found' AND s.console = ? ORDER BY s.title ASC, s.id ASC",
                  kColumns),
      {console}, ReadStoreItem);
}

// Works whatever the scan status is, unlike the bulk updates, which touch 'found' rows only. The
// bool binds as 1 or 0, the values the queries compare with.
Status DB::UpdateStoreSelected(int64_t id, bool selected) {
  return Done(Exec("UPDATE store_catalog SET selected = ? WHERE id = ?", {selected, id}));
}

Result<int64_t> DB::BulkUpdateStoreSelected(std::string_view console, std::string_view cronologia,
                                            bool selected) {
  // The WHERE is already open, so further terms are added with a plain AND. The flag is bound
  // first because its question mark stands in the SET. With both filters empty, every 'found' row
  // changes.
  std::string sql = "UPDATE store_catalog SET selected = ? WHERE scan_status = 'found'";
  Params params{selected};
  if (!console.empty()) {
    sql += " AND console = ?";
    params.emplace_back(console);
  }
  if (!cronologia.empty()) {
    sql += " AND cronologia = ?";
    params.emplace_back(cronologia);
  }
  return Exec(sql, params);
}

// Ids that are unknown or whose row is not 'found' are passed over without an error, and a
// repeated id has no further effect. An empty list becomes an empty array, which matches nothing,
// so no row changes.
Result<int64_t> DB::BulkUpdateStoreSelectedIn(std::span<const int64_t> ids,
                                              std::string_view console, bool selected) {
  // The ids travel as one bound JSON array, so a long list neither reaches SQLite's limit of
  // bound values nor becomes part of the statement's text.
  Json list = Json::array();
  for (int64_t id : ids) list.push_back(id);
  std::string sql =
      "UPDATE store_catalog SET selected = ? WHERE scan_status = 'found' "
      "AND id IN (SELECT value FROM json_each(?))";
  // Ids 4 and 9 travel as one array of two numbers; json_each turns it back into two rows for the
  // IN test.
  Params params{selected, DumpJson(list)};
  if (!console.empty()) {
    sql += " AND console = ?";
    params.emplace_back(console);
  }
  return Exec(sql, params);
}

// One statement sets both columns, so no reader sees the new status without its download id. The
// selected flag is left alone, so the row still counts in the selected figures of GetStoreStats.
Status DB::MarkStoreDownloaded(int64_t id, int64_t download_id) {
  return Done(
      Exec("UPDATE store_catalog SET scan_status = 'downloaded', download_id = ? WHERE id = ?",
           {download_id, id}));
}

// Runs one query per counter, so a failure costs that counter alone, which keeps the value it
// started with. The figures overlap: "scanned" is every status but 'pending' and so includes
// found, not found, errors and downloaded.
StoreStats DB::GetStoreStats() {
  StoreStats stats;
  struct Count {
    const char* name;
    int64_t* field;
    const char* sql;
  };
  // Each entry ties a query to the field it fills through a pointer into the local stats. A new
  // counter needs its entry here and a larger array size.
  const std::array<Count, 9> counts{{
      {"total", &stats.Total, "SELECT COUNT(*) FROM store_catalog"},
      {"scanned", &stats.Scanned,
       "SELECT COUNT(*) FROM store_catalog WHERE scan_status != 'pending'"},
      {"found", &stats.Found, "SELECT COUNT(*) FROM store_catalog WHERE scan_status = 'found'"},
      {"not_found", &stats.NotFound,
       "SELECT COUNT(*) FROM store_catalog WHERE scan_status = 'not_found'"},
      {"errors", &stats.Errors, "SELECT COUNT(*) FROM store_catalog WHERE scan_status = 'error'"},
      {"downloaded", &stats.Downloaded,
       "SELECT COUNT(*) FROM store_catalog WHERE scan_status = 'downloaded'"},
      {"selected", &stats.Selected, "SELECT COUNT(*) FROM store_catalog WHERE selected = 1"},
      {"selected_size", &stats.SelectedSize,
       "SELECT COALESCE(SUM(file_size_bytes), 0) FROM store_catalog WHERE selected = 1"},
      {"pending", &stats.Pending,
       "SELECT COUNT(*) FROM store_catalog WHERE scan_status = 'pending'"},
  }};
  for (const Count& count : counts) {
    auto row = QueryRow(count.sql);
    if (!row) {
      // The screen still gets the other counters; the log keeps the cause.
      MOXEL_LOG("db: store stats {}: {}", count.name, row.error().Text());
      continue;
    }
    *count.field = row->Int(0);
  }
  return stats;
}

// Rows without a console form a group of their own, shown as 'Outros'. For the size, the CASE has
// no ELSE, so unselected rows give NULL and SUM skips them; COALESCE turns a group with nothing
// selected into 0. Three rows of sizes 10, 20 and 30 with the first and last selected give Total
// 3, Selected 2 and Size 40.
Result<std::vector<ConsoleStoreStats>> DB::GetStoreStatsByConsole() {
  // MAX skips NULLs, so the group shows a stored display name when any row has one.
  auto rows = Query(
      "SELECT COALESCE(console, 'Outros'), COALESCE(MAX(console_display), 'Outros'), COUNT(*), "
      "SUM(CASE WHEN scan_status = 'found' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN selected = 1 THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN scan_status = 'downloaded' THEN 1 ELSE 0 END), "
      "COALESCE(SUM(CASE WHEN selected = 1 THEN file_size_bytes END), 0) "
      "FROM store_catalog GROUP BY console ORDER BY COUNT(*) DESC, console ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<ConsoleStoreStats> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    // Positions 0 to 6 follow this query's own select list, not kColumns.
    out.push_back(ConsoleStoreStats{.Console = row.Text(0),
                                    .ConsoleDisplay = row.Text(1),
                                    .Total = row.Int(2),
                                    .Found = row.Int(3),
                                    .Selected = row.Int(4),
                                    .Downloaded = row.Int(5),
                                    .Size = row.Int(6)});
  }
  return out;
}

// Blank values are left out because StoreListStatement and BulkUpdateStoreSelected take an empty
// cronologia as no filter, so a blank entry could not select its rows.
Result<std::vector<std::string>> DB::GetStoreCronologias() {
  auto rows = Query(
      "SELECT DISTINCT cronologia FROM store_catalog WHERE cronologia IS NOT NULL AND "
      "cronologia != '' ORDER BY cronologia ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) out.push_back(row.Text(0));
  return out;
}

}  // namespace moxel::db
