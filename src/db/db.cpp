#include "db/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "db/schema.h"

namespace moxel::db {
namespace {

using namespace std::chrono_literals;

Error ClosedError() { return Error("database is closed"); }

// moxel_lower(text): Unicode lower case, so searches match accented capitals.
void SqlLower(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is fetched before the byte count because sqlite3_value_text may convert the value,
  // and sqlite3_value_bytes then gives the length of the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  std::string lowered = LowerUnicode(std::string_view(p ? p : "", sqlite3_value_bytes(args[0])));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since `lowered` is destroyed when this function
  // returns.
  sqlite3_result_text(ctx, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

// The file and its journal files are readable by the owner only, also when an
// older installation created them with a looser mode.
Status RestrictFileModes(const std::filesystem::path& path) {
  // Creating the file here, before SQLite opens it, means it never exists with a wider mode. The
  // mode argument affects only a new file; the chmod below handles an existing one.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(fmt::format("open {}", path.string())));
  ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = path.string() + suffix;
    // A missing "-wal" or "-shm" file is normal and skipped. The empty suffix stands for the
    // database itself, which was just created or opened, so its absence is an error.
    if (::chmod(file.c_str(), 0600) != 0 && (errno != ENOENT || suffix[0] == '\0')) {
      return Fail(ErrnoError(fmt::format("chmod {}", file)));
    }
  }
  return {};
}

Status ExecBatch(sqlite3* conn, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  // The low byte of an extended result code is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067,
  // gives 19, which is SQLITE_CONSTRAINT. Every kind of constraint failure therefore reaches
  // callers as kConstraint.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return Fail(kConstraint, text);
  return Fail(std::move(text));
}

Result<Rows> QueryConn(sqlite3* conn, std::string_view sql, const Params& params = {}) {
  auto stmt = Statement::Prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->Bind(params); !b) return std::unexpected(b.error());
  return stmt->All();
}

// Adds the late columns that the file lacks. Unlike a blind ALTER whose error
// is ignored, a real failure here (locked or full disk) fails the opening
// instead of leaving a file every read of which fails.
Status AddLateColumns(sqlite3* conn) {
  auto info = QueryConn(conn, "PRAGMA table_info(downloads)");
  if (!info) return FailWrap(info, "read downloads columns");
  std::set<std::string> have;
  // Column 1 of a table_info row is the column's name; column 0 is its position.
  for (const Row& row : *info) have.insert(row.Text(1));
  for (const LateColumn& col : kLateColumns) {
    if (have.contains(col.name)) continue;
    auto sql = fmt::format("ALTER TABLE downloads ADD COLUMN {} {}", col.name, col.definition);
    if (auto r = ExecBatch(conn, sql.c_str()); !r) {
      return FailWrap(r, fmt::format("add column {}", col.name));
    }
  }
  return {};
}

// The connection settings that must hold before the schema runs. A file that is
// not a database fails on the first one that reads it. The busy time-out comes
// first so that switching to WAL waits for another process's lock instead of
// failing at once.
constexpr char kConnectionPragmas[] =
    "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
    "PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;";

}  // namespace

std::optional<std::string> NullStr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The match is exact and case-sensitive: "github_token" is a credential key, "GITHUB_TOKEN" is
// not.
bool IsCredentialKey(std::string_view key) {
  for (const char* k : kCredentialKeys) {
    if (key == k) return true;
  }
  return false;
}

Result<std::unique_ptr<DB>> DB::Open(const std::filesystem::path& path,
                                     secretstore::SecretStore& secrets) {
  // A bare file name has an empty parent path, and there is then no folder to create.
  if (auto dir = path.parent_path(); !dir.empty()) {
    if (auto made = MakeDirs(dir, 0755); !made) return FailWrap(made, "create db dir");
  }
  if (auto modes = RestrictFileModes(path); !modes) return FailWrap(modes, "open sqlite");

  // A plain file name, never a URI: a path holding '?', '#' or '%', or one that
  // starts with "file:", must open exactly that file.
  std::string name = path.string();
  // The prefix also keeps SQLite's special names from applying: ":memory:" becomes "./:memory:",
  // an ordinary file in the current folder.
  if (path.is_relative()) name = "./" + name;
  sqlite3* raw = nullptr;
  // Every use of the connection holds this handle's own lock (Lock, Tx): SQLite's per-call mutex
  // would only lock again, once for every column of every row read.
  int rc =
      sqlite3_open_v2(name.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle, so the error is built from it first and the handle
    // is closed afterwards.
    Error err = SqliteError(raw, rc);
    sqlite3_close_v2(raw);
    return FailWrap(err, "open sqlite");
  }
  sqlite3_extended_result_codes(raw, 1);
  // From here the DB owns the connection, so a return that drops `db` closes it through the
  // destructor.
  std::unique_ptr<DB> db(new DB(raw, secrets));
  if (int fn = sqlite3_create_function_v2(raw, "moxel_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                          nullptr, &SqlLower, nullptr, nullptr, nullptr);
      fn != SQLITE_OK) {
    // Opening goes on without the function; only statements that call moxel_lower will then fail.
    MOXEL_LOG("db: register moxel_lower: {}", sqlite3_errstr(fn));
  }

  auto fail_schema = [&](const Error& err) {
    db->Close();
    return FailWrap(err, "run schema");
  };
  if (auto r = ExecBatch(raw, kConnectionPragmas); !r) return fail_schema(r.error());
  if (auto r = ExecBatch(raw, kSchemaSql); !r) return fail_schema(r.error());
  if (auto r = AddLateColumns(raw); !r) return fail_schema(r.error());
  if (auto r = ExecBatch(raw, kSettingsSql); !r) {
    MOXEL_LOG("db: connection settings: {}", r.error().Text());
  }
  // Each clean-up statement is its own batch, so one failure does not stop the rest.
  for (const char* sql : kOrphanCleanup) {
    if (auto r = ExecBatch(raw, sql); !r) MOXEL_LOG("db: orphan clean-up: {}", r.error().Text());
  }
  // Runs last, once the tables it reads are in place.
  db->MigrateCredentials();
  return db;
}

DB::~DB() { Close(); }

Status DB::Close() {
  // Reading the owner without the lock is enough: only this thread can store its own id, so
  // another thread's Begin or Finish cannot change the outcome of the comparison.
  if (tx_owner_.load() == std::this_thread::get_id()) {
    return Fail("database: close inside the caller's own transaction");
  }
  std::lock_guard lock(mu_);
  if (conn_ == nullptr) return {};
  // The cached statements belong to this connection, so they are dropped before it is closed.
  statements_.Clear();
  int rc = sqlite3_close_v2(conn_);
  // Cleared whatever the close returned. A second Close then returns success at the check above,
  // and Lock refuses new work.
  conn_ = nullptr;
  if (rc != SQLITE_OK) return Fail(SqliteError(nullptr, rc));
  return {};
}

Status DB::Ping(const Context& ctx) {
  if (tx_owner_.load() == std::this_thread::get_id()) {
    return Fail("database: ping inside the caller's own transaction");
  }
  std::unique_lock lock(mu_, std::defer_lock);
  // Waits in slices of 50 ms so that the end of `ctx` is noticed while another thread holds the
  // lock. A free lock is taken on the first try, hence the further check of `ctx` after the loop.
  while (!lock.try_lock_for(50ms)) {
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
  }
  if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
  if (conn_ == nullptr) return Fail(ClosedError());
  if (auto r = QueryLocked("SELECT 1", {}); !r) return std::unexpected(r.error());
  return {};
}

Result<std::unique_lock<std::timed_mutex>> DB::Lock() {
  if (tx_owner_.load() == std::this_thread::get_id()) {
    return Fail("database: call inside the caller's own transaction");
  }
  // The caller receives the lock itself, and conn_ stays open for as long as it is held. On a
  // closed handle the local lock is released as the error returns.
  std::unique_lock lock(mu_);
  if (conn_ == nullptr) return Fail(ClosedError());
  return lock;
}

Result<int64_t> DB::ExecLocked(std::string_view sql, const Params& params) {
  auto rows = QueryLocked(sql, params);
  if (!rows) return std::unexpected(rows.error());
  // The count belongs to the connection, so it is read under the same lock as the statement.
  // Statements such as BEGIN or COMMIT leave the previous count in place; Begin and Finish look
  // only at success.
  return static_cast<int64_t>(sqlite3_changes64(conn_));
}

Result<int64_t> DB::InsertLocked(std::string_view sql, const Params& params) {
  auto rows = QueryLocked(sql, params);
  if (!rows) return std::unexpected(rows.error());
  // This too is connection state: an INSERT that adds no row, for example through OR IGNORE,
  // leaves the id of an earlier insert here.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(conn_));
}

Result<Rows> DB::QueryLocked(std::string_view sql, const Params& params) {
  auto stmt = statements_.Take(conn_, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = (*stmt)->Bind(params); !b) return std::unexpected(b.error());
  return (*stmt)->All();
}

Result<int64_t> DB::Exec(std::string_view sql, const Params& params) {
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  return ExecLocked(sql, params);
}

Result<int64_t> DB::Insert(std::string_view sql, const Params& params) {
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  return InsertLocked(sql, params);
}

Result<Rows> DB::Query(std::string_view sql, const Params& params) {
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  return QueryLocked(sql, params);
}

Status DB::QueryEach(std::string_view sql, const Params& params,
                     const std::function<Status(const Columns&)>& each) {
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = statements_.Take(conn_, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = (*stmt)->Bind(params); !b) return b;
  return (*stmt)->Each(each);
}

Result<Row> DB::QueryRow(std::string_view sql, const Params& params) {
  // Query has released the lock by the time the rows are examined. Rows after the first are read
  // and dropped, so a query that may match many needs its own LIMIT.
  auto rows = Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(kNoRows, "no rows in result set");
  return std::move(rows->front());
}

Result<Tx> DB::Begin() {
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  if (auto r = ExecLocked("BEGIN", {}); !r) return std::unexpected(r.error());
  // Set only after BEGIN succeeded; on failure the lock is simply released and no owner remains.
  // As a std::timed_mutex must be unlocked by the thread that locked it, the Tx has to end on the
  // thread that began it.
  tx_owner_.store(std::this_thread::get_id());
  return Tx(this, std::move(*lock));
}

// The lock is released on return, so the answer holds only for that moment and a later operation
// can still find the handle closed.
Status DB::CheckUsable() {
  auto lock = Lock();
  if (!lock) return std::unexpected(lock.error());
  return {};
}

void DB::CheckpointTruncate() {
  auto lock = Lock();
  if (!lock) return;
  auto r = QueryLocked("PRAGMA wal_checkpoint(TRUNCATE)", {});
  if (!r) {
    MOXEL_LOG("db: wal checkpoint: {}", r.error().Text());
  } else if (!r->empty() && r->front().Int(0) != 0) {
    // Another process is reading the file; the frames stay until a later checkpoint.
    MOXEL_LOG("db: wal checkpoint: busy, the log was not emptied");
  }
}

// Emptying the source's db_ makes its destructor do nothing, so a transaction is rolled back at
// most once however often it is moved.
Tx::Tx(Tx&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), lock_(std::move(other.lock_)) {}

Tx::~Tx() {
  if (db_ != nullptr) Rollback();
}

Result<int64_t> Tx::Exec(std::string_view sql, const Params& params) {
  if (db_ == nullptr) return Fail("transaction has already been committed or rolled back");
  return db_->ExecLocked(sql, params);
}

Result<int64_t> Tx::Insert(std::string_view sql, const Params& params) {
  if (db_ == nullptr) return Fail("transaction has already been committed or rolled back");
  return db_->InsertLocked(sql, params);
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  if (db_ == nullptr) return Fail("transaction has already been committed or rolled back");
  return db_->QueryLocked(sql, params);
}

Result<Row> Tx::QueryRow(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(kNoRows, "no rows in result set");
  return std::move(rows->front());
}

Status Tx::Commit() {
  auto r = Finish("COMMIT");
  // Finish leaves the transaction open after a failed COMMIT, so it is rolled back under the same
  // lock. With db_ null it had ended earlier and there is nothing to undo. The caller gets the
  // COMMIT error; the result of this ROLLBACK is dropped.
  if (!r && db_ != nullptr) Finish("ROLLBACK");
  return r;
}

Status Tx::Rollback() { return Finish("ROLLBACK"); }

Status Tx::Finish(const char* sql) {
  if (db_ == nullptr) return Fail("transaction has already been committed or rolled back");
  auto r = db_->ExecLocked(sql, {});
  // Returns with db_, the owner and the lock untouched, which lets Commit follow with ROLLBACK. A
  // failed ROLLBACK goes on instead and releases everything, so the handle is not left locked.
  if (!r && std::string_view(sql) == "COMMIT") return std::unexpected(r.error());
  // The owner is cleared before the unlock. The other way round, another thread could begin a
  // transaction in between and have its id erased.
  db_->tx_owner_.store(std::thread::id{});
  db_ = nullptr;
  lock_.unlock();
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace moxel::db
