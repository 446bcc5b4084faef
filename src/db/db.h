// The database handle: one SQLite connection to "quorlin.db", shared by the
// whole process. Every operation holds the handle's lock for its statements and
// reads all its rows before returning, so statements run one at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/records.h"
#include "db/sqlite.h"
#include "db/statement_cache.h"
#include "secretstore/secret_store.h"

namespace moxel::db {

// Absent when the text is empty, else the text.
std::optional<std::string> NullStr(std::string_view text);

// Setting keys whose values live in the secret store, not in the table.
bool IsCredentialKey(std::string_view key);
inline constexpr const char* kCredentialKeys[] = {"archiveorg_cookies", "github_token",
                                                  "thegamesdb_api_key", "google_drive_api_key",
                                                  "romm_pass"};

struct SettingValue {
  std::string value;
  bool found = false;
};

class DB;

// Where the file's content stands (see DB::ContentGeneration). Equal values: no statement of the
// handle changed a row, no other connection committed and the schema is the same.
struct Generation {
  int64_t own_changes = 0;
  int64_t data_version = 0;
  int64_t schema_version = 0;
  bool operator==(const Generation&) const = default;
};

// A transaction. It holds the handle's lock until Commit or Rollback; destroyed
// without a commit, it rolls back.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Result<int64_t> Exec(std::string_view sql, const Params& params = {});
  Result<int64_t> Insert(std::string_view sql, const Params& params = {});
  Result<Rows> Query(std::string_view sql, const Params& params = {});
  Result<Row> QueryRow(std::string_view sql, const Params& params = {});
  Status Commit();
  Status Rollback();

 private:
  friend class DB;
  Tx(DB* db, std::unique_lock<std::timed_mutex> lock) : db_(db), lock_(std::move(lock)) {}
  Status Finish(const char* sql);
  DB* db_;
  std::unique_lock<std::timed_mutex> lock_;
};

class DB {
 public:
  // Creates the folder, opens (or creates) the file 0600, applies the schema,
  // late columns and connection settings, cleans orphans and moves credential
  // settings into the secret store. `secrets` must outlive the handle.
  static Result<std::unique_ptr<DB>> Open(const std::filesystem::path& path,
                                          secretstore::SecretStore& secrets);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Idempotent; every later call fails with "database is closed".
  Status Close();
  // Checks the connection, giving up when `ctx` ends while another task holds it.
  Status Ping(const Context& ctx);

  // Raw access. Exec returns the rows changed, Insert the new row id.
  Result<int64_t> Exec(std::string_view sql, const Params& params = {});
  Result<int64_t> Insert(std::string_view sql, const Params& params = {});
  Result<Rows> Query(std::string_view sql, const Params& params = {});
  // kNoRows when the query returns nothing.
  Result<Row> QueryRow(std::string_view sql, const Params& params = {});
  // Hands each result row to `each` as the statement reaches it, under the handle's lock: keep
  // `each` to reading the row (no other operation of this handle, nothing slow).
  Status QueryEach(std::string_view sql, const Params& params,
                   const std::function<Status(const Columns&)>& each);
  Result<Tx> Begin();
  // Changes whenever the content may have changed since the last call: rows written through this
  // handle (also in a transaction rolled back later, or by a trigger), a commit of any other
  // connection to the file, a schema change.
  Result<Generation> ContentGeneration();

  // --- settings ---
  Result<SettingValue> GetSetting(std::string_view key);
  Status SetSetting(std::string_view key, std::string_view value);
  Result<std::map<std::string, std::string>> ListSettings();

  // --- downloads ---
  Result<Download> GetDownload(int64_t id);
  Result<Download> GetDownloadByGID(std::string_view gid);
  Result<std::vector<Download>> ListDownloads(std::string_view status, int64_t limit,
                                              int64_t offset);
  Result<std::vector<Download>> GetDownloadsSorted(std::string_view status, int64_t limit,
                                                   int64_t offset, std::string_view sort_key);
  // GetDownloadsSorted's page as one JSON array of the rows' forms ("[]" when none), written from
  // the statement's columns as it reaches them: the bytes the records would give, without
  // building them. The first row that fails fails the whole page.
  Result<std::string> DownloadsJson(std::string_view status, int64_t limit, int64_t offset,
                                    std::string_view sort_key);
  Result<std::vector<Download>> ListUndeliveredCompleted();
  Result<std::string> GetRomMDest(int64_t id);
  Result<std::map<std::string, int64_t>> CategoryCounts();
  Result<std::map<std::string, std::string>> StatusByURLs(const std::vector<std::string>& urls);
  Result<Download> CreateDownload(std::string_view url, std::string_view source_kind,
                                  std::string_view category_override);
  // Creates the rows in order in one transaction, stopping at the first that fails: the rows
  // before it are created and returned as inserted; `error` is its error and `tried` counts up to
  // and including it. When the transaction cannot be kept (its commit fails, or the failure
  // undid it, as SQLite does on a full disk), none of the tried rows is created.
  CreatedDownloads CreateDownloads(std::span<const NewDownload> rows);
  Status UpdateDownloadGID(int64_t id, std::string_view gid);
  Status UpdateDownloadStatus(int64_t id, std::string_view status);
  Status UpdateDownloadProgress(int64_t id, int64_t total_bytes, int64_t completed_bytes,
                                int64_t speed, int64_t connections);
  Status UpdateDownloadError(int64_t id, std::string_view message);
  Status CompleteDownload(int64_t id, std::string_view dest_path);
  Status UpdateDownloadMeta(int64_t id, std::string_view filename, std::string_view category,
                            std::string_view subdir, std::string_view temp_path);
  Status SetDestPath(int64_t id, std::string_view path);
  Status SetImportManifest(int64_t id, std::string_view manifest_json);
  Status MarkRomMDeliveredWithManifest(int64_t id, std::string_view romm_dest,
                                       std::string_view manifest_json);
  Status DeleteDownload(int64_t id);

  // --- torrent files and assets ---
  Status SetTorrentFiles(int64_t download_id, const std::vector<TorrentFile>& files);
  Result<std::vector<TorrentFile>> GetTorrentFiles(int64_t download_id);
  Status AddRomAsset(const RomAsset& asset);
  Result<std::vector<RomAsset>> GetRomAssets(int64_t download_id);

  // --- wishlist ---
  Status InsertWishlistItem(std::string_view title, std::string_view console,
                            std::string_view cronologia, std::string_view normalized_title);
  Result<WishlistItem> GetWishlistItem(int64_t id);
  Result<WishlistItem> GetWishlistByDownloadID(int64_t download_id);
  Result<std::vector<WishlistItem>> ListWishlistItems(std::string_view status, int64_t limit,
                                                      int64_t offset);
  // The same page handed row by row to `each` as the statement reaches it, under the handle's
  // lock (as QueryEach); AppendWishlistRowJson and WishlistRowTitle read the row.
  Status EachWishlistItem(std::string_view status, int64_t limit, int64_t offset,
                          const std::function<Status(const Columns&)>& each);
  Result<std::vector<WishlistItem>> GetPendingWishlistItems();
  Result<WishlistStats> GetWishlistStats();
  Result<int64_t> WishlistCount();
  Status UpdateWishlistStatus(int64_t id, std::string_view status,
                              std::optional<int64_t> download_id);
  Status MarkWishlistCompleted(int64_t id, int64_t download_id);
  Status DeleteWishlistItem(int64_t id);

  // --- store catalogue ---
  Result<int64_t> SeedStoreFromWishlist();
  Result<int64_t> CleanOrphanedStoreItems();
  Result<int64_t> ResetStoreScan(std::string_view console, std::string_view scan_status);
  Result<std::vector<StoreItem>> GetPendingScanItems(int64_t limit);
  Status UpdateStoreScanResult(int64_t id, std::string_view source_name,
                               std::string_view source_url, std::string_view source_title,
                               int64_t file_size, double match_score,
                               std::string_view filename_hint, std::string_view scan_status,
                               std::string_view scan_error);
  Status UpdateStoreBoxart(int64_t id, std::string_view boxart_url, std::string_view boxart_local);
  Result<StoreItem> GetStoreItem(int64_t id);
  Result<std::vector<StoreItem>> ListStoreItems(const StoreListQuery& query);
  // The same page handed row by row to `each`, as EachWishlistItem; AppendStoreRowJson reads it.
  Status EachStoreItem(const StoreListQuery& query,
                       const std::function<Status(const Columns&)>& each);
  Result<std::vector<StoreItem>> GetSelectedStoreItems(std::string_view console);
  Status UpdateStoreSelected(int64_t id, bool selected);
  Result<int64_t> BulkUpdateStoreSelected(std::string_view console, std::string_view cronologia,
                                          bool selected);
  // As BulkUpdateStoreSelected, limited to the rows of `ids` (none: nothing changes).
  Result<int64_t> BulkUpdateStoreSelectedIn(std::span<const int64_t> ids, std::string_view console,
                                            bool selected);
  Status MarkStoreDownloaded(int64_t id, int64_t download_id);
  // Never fails: a count that fails is logged and left 0.
  StoreStats GetStoreStats();
  Result<std::vector<ConsoleStoreStats>> GetStoreStatsByConsole();
  Result<std::vector<std::string>> GetStoreCronologias();

  // --- source configuration ---
  Result<std::vector<SourceConfig>> ListSourcesConfig();
  Result<SourceConfig> GetSourceConfig(std::string_view name);
  Status UpsertSourceConfig(const SourceConfig& config);

  // --- share deliveries ---
  Status QueueSMBEnvio(int64_t download_id, const std::vector<SMBArquivo>& arquivos,
                       std::string_view status);
  // nullopt (and no error) when the download has no delivery.
  Result<std::optional<SMBEnvio>> GetSMBEnvio(int64_t download_id);
  Status UpdateSMBArquivos(int64_t download_id, const std::vector<SMBArquivo>& arquivos,
                           std::string_view status);
  Status SetSMBStatus(int64_t download_id, std::string_view status, std::string_view destino,
                      std::string_view erro);
  Result<std::vector<SMBEnvio>> ListSMBParaEnviar(Time cutoff);
  Result<SMBSummary> SMBResumo();

 private:
  friend class Tx;
  DB(sqlite3* conn, secretstore::SecretStore& secrets) : conn_(conn), secrets_(secrets) {}

  // More than the statements the interface's screens run again and again; a one-off statement
  // pushes out the one least recently used.
  static constexpr size_t kKeptStatements = 48;

  // Takes the lock for one operation; fails when the calling thread holds a
  // transaction (it would wait for itself) or the handle is closed.
  Result<std::unique_lock<std::timed_mutex>> Lock();
  // Commits a batch of rows, leaving the automatic checkpoint the commit would set off to the
  // next commit on the handle.
  Status CommitLeavingCheckpoint(Tx& tx);
  // Statement helpers for a caller that already holds the lock.
  Result<int64_t> ExecLocked(std::string_view sql, const Params& params);
  Result<int64_t> InsertLocked(std::string_view sql, const Params& params);
  Result<Rows> QueryLocked(std::string_view sql, const Params& params);
  // Fails as Lock would, without keeping the lock: lets an operation refuse
  // before it touches the secret store.
  Status CheckUsable();
  // Empties the WAL so bytes of a removed secret do not linger there.
  void CheckpointTruncate();
  // Moves credential values still held in the table into the secret store.
  void MigrateCredentials();
  // The value of a credential key whose row holds `row_value`.
  Result<std::string> CredentialValue(std::string_view key, std::string row_value);

  std::timed_mutex mu_;
  sqlite3* conn_;                               // guarded by mu_; null once closed
  StatementCache statements_{kKeptStatements};  // guarded by mu_
  std::atomic<std::thread::id> tx_owner_;       // thread holding a Tx, if any
  secretstore::SecretStore& secrets_;
};

}  // namespace moxel::db
