// The downloads table: one row per enqueued link, upload or local import.
// Internal rows (helper jobs of the queue) are left out of every list and
// count shown to the user, except the URL status look-up.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "base/json.h"
#include "base/log.h"
#include "db/db.h"
#include "db/download_columns.h"
#include "db/list_statements.h"
#include "db/row_readers.h"

namespace moxel::db {
namespace {

// SQLite accepts at most 32766 parameters per statement (fewer on old builds);
// batches keep every look-up far below that.
constexpr size_t kUrlBatch = 500;

// Every download query selects kDownloadColumns, so this reads any of them.
Result<Download> ReadDownload(const Columns& row) {
  namespace col = download_column;
  Download d;
  d.ID = row.Int(col::kID);
  d.GID = row.NullableText(col::kGID);
  d.URL = row.Text(col::kURL);
  d.Filename = row.NullableText(col::kFilename);
  d.SourceKind = row.NullableText(col::kSourceKind);
  d.Category = row.NullableText(col::kCategory);
  d.Subdir = row.NullableText(col::kSubdir);
  d.CategoryOverride = row.NullableText(col::kCategoryOverride);
  d.Status = row.Text(col::kStatus);
  d.TotalBytes = row.Int(col::kTotalBytes);
  d.CompletedBytes = row.Int(col::kCompletedBytes);
  d.DownloadSpeed = row.Int(col::kDownloadSpeed);
  d.Connections = row.Int(col::kConnections);
  d.DestPath = row.NullableText(col::kDestPath);
  d.TempPath = row.NullableText(col::kTempPath);
  d.ErrorMessage = row.NullableText(col::kErrorMessage);
  d.ImportManifest = row.NullableText(col::kImportManifest);
  d.RomMManifest = row.NullableText(col::kRomMManifest);
  d.Internal = !row.IsNull(col::kInternal) && row.Int(col::kInternal) == 1;
  auto created = row.TimeAt(col::kCreatedAt, "created_at");
  if (!created) return std::unexpected(created.error());
  d.CreatedAt = *created;
  auto completed = row.NullableTime(col::kCompletedAt, "completed_at");
  if (!completed) return std::unexpected(completed.error());
  d.CompletedAt = *completed;
  return d;
}

// The names go in with the row, so a worker never sees it without them. Nothing is read back: the
// rest of the row is the columns' defaults, and the id is the connection's last one.
constexpr char kInsertNewDownload[] =
    "INSERT INTO downloads (url, source_kind, category_override, filename, category, subdir, "
    "status, created_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', ?)";

void FillNewRow(Download& d, int64_t id, const NewDownload& row, Time created_at) {
  d.ID = id;
  d.URL = row.URL;
  d.Filename = NullStr(row.Filename);
  d.SourceKind = NullStr(row.SourceKind);
  d.Category = NullStr(row.Category);
  d.Subdir = NullStr(row.Subdir);
  d.CategoryOverride = NullStr(row.CategoryOverride);
  d.Status = "queued";
  d.CreatedAt = created_at;
}

// The text of a download page's statement.
std::string ListText(bool by_status, bool by_completion) {
  return fmt::format(
      "SELECT {} FROM downloads WHERE internal = 0{} ORDER BY {}, id DESC LIMIT ? OFFSET ?",
      kDownloadColumns, by_status ? " AND status = ?" : "",
      by_completion ? "completed_at DESC NULLS LAST" : "created_at DESC");
}

}  // namespace

// The id is the last sort key so that rows created in the same second keep one stable order and
// LIMIT/OFFSET pages neither skip nor repeat them.
ListQuery DownloadListStatement(std::string_view status, int64_t limit, int64_t offset,
                                std::string_view sort_key) {
  // "ALL" is a status of its own: only the exact lower-case word lists everything.
  const bool by_status = !(status.empty() || status == "all");
  const bool by_completion = sort_key == "completed_at";
  // The four texts are written once: the interface asks for these pages several times a second.
  static const std::string kTexts[2][2] = {
      {ListText(false, false), ListText(false, true)},
      {ListText(true, false), ListText(true, true)},
  };
  ListQuery st;
  st.sql = kTexts[by_status][by_completion];
  if (by_status) st.params.emplace_back(status);
  st.params.emplace_back(limit);
  st.params.emplace_back(offset);
  st.page_rows = PageRows(limit);
  return st;
}

size_t PageRows(int64_t limit) {
  constexpr int64_t kMostReserved = 1000;
  return static_cast<size_t>(std::clamp<int64_t>(limit, 0, kMostReserved));
}

Result<Download> DB::GetDownload(int64_t id) {
  return ReadOne(
      QueryRow(fmt::format("SELECT {} FROM downloads WHERE id = ?", kDownloadColumns), {id}),
      ReadDownload);
}

Result<Download> DB::GetDownloadByGID(std::string_view gid) {
  return ReadOne(
      QueryRow(fmt::format("SELECT {} FROM downloads WHERE gid = ?", kDownloadColumns), {gid}),
      ReadDownload);
}

Result<std::vector<Download>> DB::ListDownloads(std::string_view status, int64_t limit,
                                                int64_t offset) {
  return GetDownloadsSorted(status, limit, offset, "created_at");
}

Result<std::vector<Download>> DB::GetDownloadsSorted(std::string_view status, int64_t limit,
                                                     int64_t offset, std::string_view sort_key) {
  ListQuery st = DownloadListStatement(status, limit, offset, sort_key);
  return ReadEach(*this, st.sql, st.params, ReadDownload, st.page_rows);
}

Result<std::string> DB::DownloadsJson(std::string_view status, int64_t limit, int64_t offset,
                                      std::string_view sort_key) {
  ListQuery st = DownloadListStatement(status, limit, offset, sort_key);
  // Room for a page of ordinary rows, so that a page is not copied from block to block as it grows.
  constexpr size_t kRowBytes = 1024;
  JsonArrayText out(st.page_rows * kRowBytes + 4);
  auto read = QueryEach(st.sql, st.params, [&out](const Columns& row) -> Status {
    return AppendDownloadJson(out.Next(), row);
  });
  if (!read) return std::unexpected(read.error());
  return std::move(out).Close();
}

Result<std::vector<Download>> DB::ListUndeliveredCompleted() {
  // A row delivered before manifests were recorded comes back until one is stored.
  return ReadEach(*this,
                  fmt::format("SELECT {} FROM downloads WHERE status = 'completed' "
                              "AND internal = 0 AND (romm_delivered IS NULL OR "
                              "romm_delivered = 0 OR romm_manifest IS NULL) "
                              "ORDER BY id ASC",
                              kDownloadColumns),
                  {}, ReadDownload);
}

Result<std::string> DB::GetRomMDest(int64_t id) {
  auto row = QueryRow("SELECT romm_dest FROM downloads WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  return row->Text(0);
}

Result<std::map<std::string, int64_t>> DB::CategoryCounts() {
  auto rows = Query(
      "SELECT COALESCE(category, 'Outros') AS cat, COUNT(*) FROM downloads WHERE internal = 0 "
      "GROUP BY cat");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, int64_t> out;
  for (const Row& row : *rows) out[row.Text(0)] += row.Int(1);
  return out;
}

Result<std::map<std::string, std::string>> DB::StatusByURLs(const std::vector<std::string>& urls) {
  std::map<std::string, std::string> out;
  for (size_t start = 0; start < urls.size(); start += kUrlBatch) {
    size_t n = std::min(kUrlBatch, urls.size() - start);
    std::string marks = "?";
    for (size_t i = 1; i < n; ++i) marks += ",?";
    Params params(urls.begin() + static_cast<std::ptrdiff_t>(start),
                  urls.begin() + static_cast<std::ptrdiff_t>(start + n));
    // Ascending id: the newest row of a URL is read last and wins.
    auto rows = Query(
        fmt::format("SELECT url, status FROM downloads WHERE url IN ({}) ORDER BY id ASC", marks),
        params);
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) out[row.Text(0)] = row.Text(1);
  }
  return out;
}

Result<Download> DB::CreateDownload(std::string_view url, std::string_view source_kind,
                                    std::string_view category_override) {
  // One lock for the insert and the read-back, so the caller gets the row as inserted.
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  auto id = InsertLocked(
      "INSERT INTO downloads (url, source_kind, category_override, status) "
      "VALUES (?, ?, ?, 'queued')",
      {url, NullStr(source_kind), NullStr(category_override)});
  if (!id) return std::unexpected(id.error());
  auto rows =
      QueryLocked(fmt::format("SELECT {} FROM downloads WHERE id = ?", kDownloadColumns), {*id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(kNoRows, "no rows in result set");
  return ReadDownload(rows->front());
}

CreatedDownloads DB::CreateDownloads(std::span<const NewDownload> rows) {
  CreatedDownloads out;
  if (rows.empty()) return out;
  auto fail_first = [&out](Error error) {
    out.tried = 1;
    out.error = std::move(error);
    return std::move(out);
  };
  auto tx = Begin();
  if (!tx) return fail_first(tx.error());
  // The rows of one batch were asked for together and share its creation time, in the form the
  // column's default would give.
  auto now = tx->QueryRow("SELECT CURRENT_TIMESTAMP");
  if (!now) return fail_first(now.error());
  const std::string created_text = now->Text(0);
  auto created_at = now->TimeAt(0, "created_at");
  if (!created_at) return fail_first(created_at.error());
  std::vector<Download> made;
  {
    // One statement for the batch: compiling it costs more than running it. It is given back
    // (reset) before the commit, which a running statement would hold up.
    auto insert = statements_.Take(conn_, kInsertNewDownload);
    if (!insert) return fail_first(insert.error());
    made.reserve(rows.size());
    for (const NewDownload& row : rows) {
      ++out.tried;
      (*insert)->Reset();
      Status inserted = (*insert)->Bind({row.URL, NullStr(row.SourceKind),
                                         NullStr(row.CategoryOverride), NullStr(row.Filename),
                                         NullStr(row.Category), NullStr(row.Subdir), created_text});
      if (inserted) inserted = (*insert)->Run();
      if (!inserted) {
        out.error = inserted.error();
        break;
      }
      FillNewRow(made.emplace_back(), sqlite3_last_insert_rowid(conn_), row, *created_at);
    }
  }
  // After a failure that undid the transaction there is nothing to commit and COMMIT fails: no
  // row was created, and the row's own error says why.
  Status committed = rows.size() > 1 ? CommitLeavingCheckpoint(*tx) : tx->Commit();
  if (!committed) {
    if (!out.error) out.error = committed.error();
    return out;
  }
  out.rows = std::move(made);
  return out;
}

Status DB::CommitLeavingCheckpoint(Tx& tx) {
  // A batch takes the log past the automatic checkpoint's mark, and that checkpoint (the log
  // copied into the database file, with its flushes) would run inside this commit while the
  // caller waits for its rows. The mark is off for this commit alone, so the next commit on the
  // handle (the rows' own workers write at once) runs it.
  auto mark = tx.QueryRow("PRAGMA wal_autocheckpoint");
  if (!mark) return tx.Commit();
  const int pages = static_cast<int>(mark->Int(0));
  (void)sqlite3_wal_autocheckpoint(conn_, 0);
  Status committed = tx.Commit();
  if (auto lock = Lock(); lock) {
    (void)sqlite3_wal_autocheckpoint(conn_, pages);
  } else {
    // Closed meanwhile: nothing left to checkpoint for.
    MOXEL_LOG("db: automatic checkpoint not restored: {}", lock.error().Text());
  }
  return committed;
}

Status DB::UpdateDownloadGID(int64_t id, std::string_view gid) {
  return Done(Exec("UPDATE downloads SET gid = ? WHERE id = ?", {gid, id}));
}

Status DB::UpdateDownloadStatus(int64_t id, std::string_view status) {
  return Done(Exec("UPDATE downloads SET status = ? WHERE id = ?", {status, id}));
}

Status DB::UpdateDownloadProgress(int64_t id, int64_t total_bytes, int64_t completed_bytes,
                                  int64_t speed, int64_t connections) {
  return Done(
      Exec("UPDATE downloads SET total_bytes = ?, completed_bytes = ?, download_speed = ?, "
           "connections = ? WHERE id = ?",
           {total_bytes, completed_bytes, speed, connections, id}));
}

Status DB::UpdateDownloadError(int64_t id, std::string_view message) {
  return Done(
      Exec("UPDATE downloads SET status = 'error', error_message = ? WHERE id = ?", {message, id}));
}

Status DB::CompleteDownload(int64_t id, std::string_view dest_path) {
  // An unknown size keeps the bytes counted so far instead of claiming zero.
  return Done(
      Exec("UPDATE downloads SET status = 'completed', dest_path = ?, "
           "completed_at = CURRENT_TIMESTAMP, "
           "completed_bytes = CASE WHEN total_bytes > 0 THEN total_bytes ELSE completed_bytes END, "
           "download_speed = 0, connections = 0 WHERE id = ?",
           {dest_path, id}));
}

Status DB::UpdateDownloadMeta(int64_t id, std::string_view filename, std::string_view category,
                              std::string_view subdir, std::string_view temp_path) {
  // All four every time: callers that keep a value pass it again.
  return Done(
      Exec("UPDATE downloads SET filename = ?, category = ?, subdir = ?, temp_path = ? "
           "WHERE id = ?",
           {NullStr(filename), NullStr(category), NullStr(subdir), NullStr(temp_path), id}));
}

Status DB::SetDestPath(int64_t id, std::string_view path) {
  return Done(Exec("UPDATE downloads SET dest_path = ? WHERE id = ?", {path, id}));
}

Status DB::SetImportManifest(int64_t id, std::string_view manifest_json) {
  return Done(Exec("UPDATE downloads SET import_manifest = ? WHERE id = ?", {manifest_json, id}));
}

Status DB::MarkRomMDeliveredWithManifest(int64_t id, std::string_view romm_dest,
                                         std::string_view manifest_json) {
  return Done(
      Exec("UPDATE downloads SET romm_delivered = 1, romm_dest = ?, romm_manifest = ? "
           "WHERE id = ?",
           {romm_dest, manifest_json, id}));
}

Status DB::DeleteDownload(int64_t id) {
  auto tx = Begin();
  if (!tx) return std::unexpected(tx.error());
  // A wanted game whose download is removed becomes wanted again; one already
  // completed keeps its status.
  auto r = tx->Exec(
      "UPDATE wishlist SET download_id = NULL, "
      "status = CASE WHEN status = 'downloading' THEN 'pending' ELSE status END "
      "WHERE download_id = ?",
      {id});
  if (!r) return std::unexpected(r.error());
  r = tx->Exec("UPDATE store_catalog SET download_id = NULL WHERE download_id = ?", {id});
  if (!r) return std::unexpected(r.error());
  // Torrent files, assets, metadata and the share delivery go with the row
  // through their ON DELETE CASCADE keys.
  r = tx->Exec("DELETE FROM downloads WHERE id = ?", {id});
  if (!r) return std::unexpected(r.error());
  return tx->Commit();
}

}  // namespace moxel::db
