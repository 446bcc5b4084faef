/*
 * Tests the SQLite wrapper by opening real database files in temporary folders and checking both
 * what the handle reports and what lands on disk. Tests built on the fixture start with an open
 * handle in db_, while the DbOpenTest cases prepare a file first and call DB::Open themselves,
 * because the state before opening is what they examine. A raw C API connection plays the other
 * process wherever locks, file modes or outside commits matter. Expected layouts are written out
 * as plain texts, so a schema change has to be repeated here, including the bare table, index and
 * column counts in the reopening tests.
 */
#include "db/db.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "db/db_test_fixture.h"
#include "db/schema.h"
#include "testing/file_helpers.h"
#include "testing/memory_secret_store.h"
#include "testing/temp_dir.h"

namespace moxel::db {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FileMode;
using moxel::testing::MemorySecretStore;
using moxel::testing::ReadBytes;
using moxel::testing::TempDir;
using moxel::testing::WriteBytes;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A second connection opened straight through the C API, standing for another
// process or an older installation of the program.
class RawDb {
 public:
  // Creates the file when it is missing, so a test can lay down a database before DB::Open sees
  // it. The checks here are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit RawDb(const fs::path& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(conn_);
  }
  // The destructor closes conn_, so a copy would close the same connection twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close_v2(conn_); }

  // Runs any number of statements separated by semicolons, which the schema script and the
  // multi-statement set-ups below depend on. Result rows are dropped, since no callback is given.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
    // SQLite allocates the message, so SQLite has to free it; after a success msg is still null
    // and the call does nothing.
    sqlite3_free(msg);
  }

 private:
  sqlite3* conn_ = nullptr;
};

// Drops the value and keeps the error, so that calls with different result types fit in one list
// of Status functions, as Operations needs.
template <class T>
Status AsStatus(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Every entry under `root`, as sorted relative paths.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are listed as entries of their own: a database in a subfolder gives "a?b" as well as
    // "a?b/quorlin.db". The sort below is needed because directory iteration has no fixed order.
    out.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A row as texts, NULL spelled "NULL", for comparing whole rows.
std::vector<std::string> RowTexts(const Row& row) {
  std::vector<std::string> out;
  for (size_t i = 0; i < row.size(); ++i) {
    // A stored text "NULL" would look the same as a real NULL here, so tests that must tell them
    // apart also check IsNull or typeof.
    out.push_back(row.IsNull(static_cast<int>(i)) ? "NULL" : row.Text(static_cast<int>(i)));
  }
  return out;
}

// Gives one column as texts. On a failed query it records the failure and returns an empty list,
// because ASSERT cannot be used in a function that returns a value; the text after << is evaluated
// only when the check fails, so error() is not called on a good result.
std::vector<std::string> Column(const Result<Rows>& rows, int col) {
  std::vector<std::string> out;
  EXPECT_TRUE(rows) << rows.error().Text();
  if (!rows) return out;
  for (const Row& row : *rows) out.push_back(row.Text(col));
  return out;
}

// Restores the working folder when the test leaves.
class ScopedChdir {
 public:
  // The old folder is read in the initialiser, before the body changes it. The working folder
  // belongs to the whole process, so without the way back later tests would run from this test's
  // temporary folder.
  explicit ScopedChdir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The `downloads` table as an installation from before the late columns made it,
// next to the rest of the schema as it stands.
void CreateOldSchema(RawDb& raw) {
  // This table has 19 columns; romm_delivered, romm_dest, import_manifest and romm_manifest are
  // the four it lacks. The one row fills the older columns with distinct values, so a test can see
  // that adding columns leaves them alone.
  raw.Exec(R"sql(
CREATE TABLE downloads (
  id INTEGER PRIMARY KEY AUTOINCREMENT, gid TEXT UNIQUE, url TEXT NOT NULL, filename TEXT,
  source_kind TEXT, category TEXT, subdir TEXT, category_override TEXT,
  status TEXT NOT NULL DEFAULT 'queued', total_bytes INTEGER DEFAULT 0,
  completed_bytes INTEGER DEFAULT 0, download_speed INTEGER DEFAULT 0,
  connections INTEGER DEFAULT 0, dest_path TEXT, temp_path TEXT, error_message TEXT,
  internal INTEGER DEFAULT 0, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  completed_at TIMESTAMP);
INSERT INTO downloads (gid, url, filename, status, total_bytes, completed_bytes, dest_path,
                       created_at, completed_at)
VALUES ('g1', 'https://example.org/a.zip', 'a.zip', 'completed', 1000, 1000, '/lib/a.zip',
        '2024-01-02 03:04:05', '2024-01-02 03:10:00');
)sql");
  // Runs after the old table is made, so the script meets an existing downloads table and has to
  // leave it without the late columns. The other way round there would be nothing left to upgrade.
  raw.Exec(kSchemaSql);
}

// ---------------------------------------------------------------------------
// Schema

TEST_F(DbTest, FreshOpenCreatesEveryTableAndIndex) {
  // The name filter leaves out SQLite's own tables, such as the sqlite_sequence table that an
  // AUTOINCREMENT key brings along.
  auto tables = db_->Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  EXPECT_THAT(Column(tables, 0),
              ElementsAreArray({"downloads", "rom_assets", "rom_metadata", "settings", "smb_envios",
                                "sources_config", "store_catalog", "torrent_files", "wishlist"}));

  struct IndexCase {
    const char* name;
    const char* table;
    std::vector<std::string> keys;  // column, " DESC" when descending
  };
  // Rows are compared by position with a query sorted by name, so a new index must be entered here
  // at its alphabetical place.
  const IndexCase kIndexes[] = {
      {"idx_downloads_completed", "downloads", {"completed_at DESC"}},
      {"idx_downloads_created", "downloads", {"created_at DESC"}},
      {"idx_downloads_gid", "downloads", {"gid"}},
      {"idx_downloads_list", "downloads", {"internal", "created_at DESC", "id DESC"}},
      {"idx_downloads_list_completed", "downloads", {"internal", "completed_at DESC", "id DESC"}},
      {"idx_downloads_list_status",
       "downloads",
       {"internal", "status", "created_at DESC", "id DESC"}},
      {"idx_downloads_list_status_completed",
       "downloads",
       {"internal", "status", "completed_at DESC", "id DESC"}},
      {"idx_downloads_status", "downloads", {"status"}},
      {"idx_downloads_status_created", "downloads", {"status", "created_at DESC"}},
      {"idx_downloads_url", "downloads", {"url"}},
      {"idx_smb_envios_status", "smb_envios", {"status"}},
      {"idx_store_console", "store_catalog", {"console"}},
      {"idx_store_list_console", "store_catalog", {"console", "title", "id"}},
      {"idx_store_list_score", "store_catalog", {"match_score DESC", "id"}},
      {"idx_store_list_size", "store_catalog", {"file_size_bytes DESC", "id"}},
      {"idx_store_list_title", "store_catalog", {"title", "id"}},
      {"idx_store_selected", "store_catalog", {"selected"}},
      {"idx_store_status", "store_catalog", {"scan_status"}},
      {"idx_store_wishlist", "store_catalog", {"wishlist_id"}},
      {"idx_wishlist_download", "wishlist", {"download_id"}},
      {"idx_wishlist_list", "wishlist", {"added_at DESC", "id DESC"}},
      {"idx_wishlist_list_status", "wishlist", {"status", "added_at DESC", "id DESC"}},
      {"idx_wishlist_normalized", "wishlist", {"normalized_title"}},
      {"idx_wishlist_status", "wishlist", {"status"}},
  };
  // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY clauses are named
  // sqlite_autoindex_..., and the filter leaves them out; only the explicitly created ones are
  // compared.
  auto indexes = db_->Query(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
      "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name");
  ASSERT_TRUE(indexes) << indexes.error().Text();
  // Stops the test on a different count, because the loop below reads the result by the positions
  // of kIndexes.
  ASSERT_EQ(indexes->size(), std::size(kIndexes));
  for (size_t i = 0; i < std::size(kIndexes); ++i) {
    const IndexCase& want = kIndexes[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ((*indexes)[i].Text(0), want.name);
    EXPECT_EQ((*indexes)[i].Text(1), want.table);
    auto keys = db_->Query(fmt::format("PRAGMA index_xinfo({})", want.name));
    ASSERT_TRUE(keys) << keys.error().Text();
    std::vector<std::string> got;
    for (const Row& k : *keys) {
      // index_xinfo also lists the rowid that SQLite appends to an index, with 0 in its key field.
      // For idx_downloads_status it gives status with key 1 and the rowid with key 0, so only
      // "status" is kept. Field 3 is 1 for a descending column.
      if (k.Int(5) == 1) got.push_back(k.Text(2) + (k.Int(3) == 1 ? " DESC" : ""));  // key column
    }
    EXPECT_EQ(got, want.keys);
    auto listed =
        db_->QueryRow(fmt::format("SELECT \"unique\", partial FROM pragma_index_list('{}') "
                                  "WHERE name = ?",
                                  want.table),
                      {want.name});
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ(listed->Int(0), 0) << "unique";
    EXPECT_EQ(listed->Int(1), 0) << "partial";
  }
}

TEST_F(DbTest, ColumnsKeysAndDefaultsFollowTheLayout) {
  // "name TYPE [NOT NULL] [= default] [PK n]" per column, in table order.
  struct TableCase {
    const char* table;
    std::vector<std::string> columns;
  };
  // The column order matters: the texts are compared as a whole list with table_info, which
  // reports columns in the order of the table. A late column therefore has to sit in the same
  // place in a new file's schema as it does here.
  const TableCase kTables[] = {
      {"downloads",
       {"id INTEGER PK 1",
        "gid TEXT",
        "url TEXT NOT NULL",
        "filename TEXT",
        "source_kind TEXT",
        "category TEXT",
        "subdir TEXT",
        "category_override TEXT",
        "status TEXT NOT NULL = 'queued'",
        "total_bytes INTEGER = 0",
        "completed_bytes INTEGER = 0",
        "download_speed INTEGER = 0",
        "connections INTEGER = 0",
        "dest_path TEXT",
        "temp_path TEXT",
        "error_message TEXT",
        "internal INTEGER = 0",
        "romm_delivered INTEGER = 0",
        "romm_dest TEXT",
        "import_manifest TEXT",
        "romm_manifest TEXT",
        "created_at TIMESTAMP = CURRENT_TIMESTAMP",
        "completed_at TIMESTAMP"}},
      {"torrent_files",
       {"download_id INTEGER NOT NULL PK 1", "index_n INTEGER NOT NULL PK 2", "path TEXT NOT NULL",
        "size_bytes INTEGER NOT NULL = 0", "selected INTEGER = 0"}},
      {"rom_assets",
       {"id INTEGER PK 1", "download_id INTEGER NOT NULL", "asset_type TEXT NOT NULL",
        "source TEXT NOT NULL", "path TEXT NOT NULL", "match_score REAL",
        "fetched_at TIMESTAMP = CURRENT_TIMESTAMP"}},
      {"settings", {"key TEXT PK 1", "value TEXT"}},
      {"wishlist",
       {"id INTEGER PK 1", "title TEXT NOT NULL", "console TEXT", "cronologia TEXT",
        "download_id INTEGER", "status TEXT NOT NULL = 'pending'", "normalized_title TEXT",
        "added_at TIMESTAMP = CURRENT_TIMESTAMP", "completed_at TIMESTAMP"}},
      {"sources_config",
       {"name TEXT PK 1", "display_name TEXT NOT NULL", "enabled INTEGER = 1",
        "priority INTEGER = 50", "notes TEXT = ''"}},
      {"rom_metadata",
       {"download_id INTEGER PK 1", "title_en TEXT", "overview_en TEXT", "genres TEXT = '[]'",
        "release_year INTEGER", "source TEXT = 'thegamesdb'",
        "fetched_at TIMESTAMP = CURRENT_TIMESTAMP"}},
      {"store_catalog",
       {"id INTEGER PK 1",
        "wishlist_id INTEGER NOT NULL",
        "title TEXT NOT NULL",
        "console TEXT",
        "console_display TEXT",
        "cronologia TEXT",
        "source_name TEXT",
        "source_url TEXT",
        "source_title TEXT",
        "match_score REAL = 0",
        "file_size_bytes INTEGER = 0",
        "filename_hint TEXT",
        "boxart_url TEXT",
        "boxart_local TEXT",
        "scan_status TEXT = 'pending'",
        "scan_error TEXT",
        "selected INTEGER = 0",
        "download_id INTEGER",
        "scanned_at TIMESTAMP",
        "created_at TIMESTAMP = CURRENT_TIMESTAMP"}},
      {"smb_envios",
       {"download_id INTEGER PK 1", "arquivos TEXT NOT NULL", "status TEXT NOT NULL = 'pendente'",
        "destino TEXT", "erro TEXT", "tentativas INTEGER NOT NULL = 0",
        "atualizado TIMESTAMP = CURRENT_TIMESTAMP"}},
  };
  for (const TableCase& want : kTables) {
    SCOPED_TRACE(want.table);
    auto info = db_->Query(fmt::format("PRAGMA table_info({})", want.table));
    ASSERT_TRUE(info) << info.error().Text();
    std::vector<std::string> got;
    for (const Row& c : *info) {
      // Builds the text from the fields name, type, not-null, default and key position. The
      // default comes back as SQL source, so a text default keeps its quotes: the status column of
      // downloads becomes "status TEXT NOT NULL = 'queued'".
      std::string text = c.Text(1) + " " + c.Text(2);
      if (c.Int(3) == 1) text += " NOT NULL";
      if (!c.IsNull(4)) text += " = " + c.Text(4);
      // The key field holds the 1-based place within the primary key and 0 outside it, so the
      // two-column key of torrent_files shows as PK 1 and PK 2.
      if (c.Int(5) != 0) text += " PK " + c.Text(5);
      got.push_back(text);
    }
    EXPECT_EQ(got, want.columns);
  }

  // "table.column -> parent.column on delete ACTION", sorted.
  auto refs = db_->Query(
      "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || "
      "' on delete ' || f.on_delete FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' ORDER BY 1");
  EXPECT_THAT(Column(refs, 0), ElementsAreArray({
                                   "rom_assets.download_id -> downloads.id on delete CASCADE",
                                   "rom_metadata.download_id -> downloads.id on delete CASCADE",
                                   "smb_envios.download_id -> downloads.id on delete CASCADE",
                                   "store_catalog.download_id -> downloads.id on delete NO ACTION",
                                   "store_catalog.wishlist_id -> wishlist.id on delete CASCADE",
                                   "torrent_files.download_id -> downloads.id on delete CASCADE",
                                   "wishlist.download_id -> downloads.id on delete NO ACTION",
                               }));

  // The one unique constraint beyond the keys: a download's GID.
  MustExec("INSERT INTO downloads (gid, url) VALUES ('same', 'u1')");
  // The URLs differ, so only the repeated GID can cause the refusal.
  auto dup = db_->Exec("INSERT INTO downloads (gid, url) VALUES ('same', 'u2')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsKind(dup.error(), kConstraint)) << dup.error().Text();
}

TEST_F(DbTest, FileAndJournalFilesAreOwnerOnly) {
  // The write makes sure that the -wal and -shm files exist before their modes are read.
  MustExec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
  // The folder itself is open to other users for reading, so keeping the content to the owner
  // rests on the mode of each file.
  EXPECT_EQ(FileMode(DbPath().parent_path()), 0755);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(FileMode(DbPath().string() + suffix), 0600);
  }
}

TEST(DbOpenTest, LooseModesOfAnExistingFileBecomeOwnerOnly) {
  struct Case {
    const char* name;
    bool other_connection;  // another process has the file open in WAL mode
  };
  for (const Case& c : {Case{"empty file", false}, Case{"database in use", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path path = tmp / "quorlin.db";
    std::vector<std::string> files = {path.string()};
    // Held outside the if so that the connection stays open during DB::Open. When the last
    // connection closes, SQLite normally removes the -wal and -shm files, and the case would have
    // no journal files to check.
    std::optional<RawDb> other;
    if (c.other_connection) {
      other.emplace(path);
      other->Exec("PRAGMA journal_mode=WAL; CREATE TABLE older (x); INSERT INTO older VALUES (1)");
      files.push_back(path.string() + "-wal");
      files.push_back(path.string() + "-shm");
    } else {
      // SQLite takes a file of zero length as a new, empty database, so opening it has to succeed
      // and fill it.
      WriteBytes(path, "", 0644);
    }
    // Sets the mode explicitly because the process umask can trim the mode given at creation.
    // Under a umask of 077 the file would already be 0600 and the check after the opening would
    // prove nothing.
    for (const auto& f : files) ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;

    MemorySecretStore secrets;
    auto db = DB::Open(path, secrets);
    ASSERT_TRUE(db) << db.error().Text();
    for (const auto& f : files) EXPECT_EQ(FileMode(f), 0600) << f;
    EXPECT_TRUE((*db)->QueryRow("SELECT COUNT(*) FROM downloads"));
  }
}

TEST_F(DbTest, SecondOpenKeepsEverything) {
  MustExec("INSERT INTO downloads (url) VALUES ('https://example.org/x')");
  MustExec("INSERT INTO settings (key, value) VALUES ('setup_done', '1')");
  auto before = db_->QueryRow("SELECT * FROM downloads");
  ASSERT_TRUE(before);
  // The handle is closed before the file is opened again, so the rows compared below have to come
  // from disk. The row in `before` was read earlier and stays usable after the close.
  ASSERT_TRUE(db_->Close());

  // The second round catches a change that one reopening makes and only the next one shows. Each
  // handle ends with its round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto again = DB::Open(DbPath(), secrets_);
    ASSERT_TRUE(again) << again.error().Text();
    auto after = (*again)->QueryRow("SELECT * FROM downloads");
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(RowTexts(*after), RowTexts(*before));
    auto counts = (*again)->QueryRow(
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
        "'sqlite_%'), (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
        "'idx_%'), (SELECT COUNT(*) FROM pragma_table_info('downloads')), "
        "(SELECT value FROM settings WHERE key = 'setup_done')");
    ASSERT_TRUE(counts) << counts.error().Text();
    // In order: 9 tables, 24 indexes, 23 columns in downloads and the stored setting. The first
    // three repeat the sizes of the lists in the layout tests and have to change with them.
    EXPECT_EQ(RowTexts(*counts), (std::vector<std::string>{"9", "24", "23", "1"}));
  }
}

// Two handles on one file, as two processes would hold it.
TEST_F(DbTest, SecondHandleOnAnOpenFile) {
  // The two handles have separate secret stores, so a value written through one and read through
  // the other can only have travelled through the database file.
  MemorySecretStore other_secrets;
  auto other = DB::Open(DbPath(), other_secrets);
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE((*other)->SetSetting("pasta_jogos", "/games"));
  auto seen = db_->GetSetting("pasta_jogos");
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(seen->value, "/games");
}

// ---------------------------------------------------------------------------
// Connection settings

TEST_F(DbTest, ConnectionSettingsAreInForce) {
  struct Case {
    const char* pragma;
    const char* want;
  };
  // Most of these settings belong to a connection and not to the file, so each opening has to make
  // them again. They are therefore asked of the handle's own connection; a RawDb would report its
  // own values. A negative cache_size counts KiB, and 268435456 bytes of mmap_size are 256 MiB.
  const Case kCases[] = {
      {"journal_mode", "wal"},    {"foreign_keys", "1"},          {"synchronous", "1"},
      {"busy_timeout", "5000"},   {"cache_size", "-64000"},       {"temp_store", "2"},
      {"mmap_size", "268435456"}, {"wal_autocheckpoint", "1000"}, {"secure_delete", "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pragma);
    auto row = db_->QueryRow(fmt::format("PRAGMA {}", c.pragma));
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), c.want);
  }
}

// ---------------------------------------------------------------------------
// File names

// Characters that mean something in a URI file name are taken literally: the
// database lands exactly at the path and nothing else appears.
TEST(DbOpenTest, PathIsTakenLiterally) {
  struct Case {
    const char* path;  // relative to the temporary folder
    bool relative;     // opened by a relative name from inside the folder
  };
  // SQLite looks for the "file:" prefix only at the start of a name, so those two cases must be
  // opened by a relative name; under an absolute path the prefix would not come first. Read as a
  // URI, "file:y?mode=memory" would give a database in memory and leave no file behind.
  const Case kCases[] = {
      {"a?b/quorlin.db", false}, {"c#d/quorlin.db", false},    {"e%20f/quorlin.db", false},
      {"file:x", true},          {"file:y?mode=memory", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    TempDir tmp;
    // Declared after tmp and so destroyed before it: the process leaves the temporary folder
    // before the folder's own object ends.
    std::optional<ScopedChdir> cwd;
    fs::path path = tmp / c.path;
    if (c.relative) {
      cwd.emplace(tmp.path());
      path = c.path;
    }
    MemorySecretStore secrets;
    auto db = DB::Open(path, secrets);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Exec("INSERT INTO settings (key, value) VALUES ('k', 'v')"));

    // Builds the full listing in sorted order. For "a?b/quorlin.db" that is the folder "a?b", the
    // database, then its -shm and -wal files, which are present because the handle is still open.
    std::vector<std::string> want;
    fs::path parent = fs::path(c.path).parent_path();
    if (!parent.empty()) want.push_back(parent.string());
    for (const char* suffix : {"", "-shm", "-wal"}) want.push_back(std::string(c.path) + suffix);
    EXPECT_EQ(Tree(tmp.path()), want);
    // The header ends in a NUL byte that belongs to its 16 bytes. The length is given because the
    // string would otherwise stop before that byte.
    EXPECT_THAT(ReadBytes(tmp / c.path), StartsWith(std::string("SQLite format 3\0", 16)));

    // Closing the last connection moves the content of the WAL into the main file, where the probe
    // then looks for the row.
    ASSERT_TRUE((*db)->Close());
    // The row is in that very file.
    sqlite3* probe = nullptr;
    // Uses the C API directly, so the wrapper's handling of paths has no part in the check.
    // Without the create flag a missing file is an error and not a new empty database.
    ASSERT_EQ(sqlite3_open_v2((tmp / c.path).c_str(), &probe, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(probe, "SELECT value FROM settings WHERE key = 'k'", -1, &stmt, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(probe);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(probe);
  }
}

// ---------------------------------------------------------------------------
// Late columns

TEST(DbOpenTest, OldFileGainsTheLateColumns) {
  TempDir tmp;
  fs::path path = tmp / "quorlin.db";
  {
    // The inner block closes this connection before DB::Open runs, so the opening meets a file
    // that nobody else holds.
    RawDb raw(path);
    CreateOldSchema(raw);
  }
  MemorySecretStore secrets;
  auto db = DB::Open(path, secrets);
  ASSERT_TRUE(db) << db.error().Text();

  auto row = (*db)->QueryRow(
      "SELECT gid, url, filename, status, total_bytes, completed_bytes, dest_path, created_at, "
      "completed_at, romm_delivered, romm_dest, import_manifest, romm_manifest FROM downloads");
  ASSERT_TRUE(row) << row.error().Text();
  // The first nine values are the ones the old row was inserted with. The last four are the added
  // columns: the flag shows its default 0 for a row that existed before the column did, and the
  // three texts are NULL.
  EXPECT_EQ(RowTexts(*row),
            (std::vector<std::string>{"g1", "https://example.org/a.zip", "a.zip", "completed",
                                      "1000", "1000", "/lib/a.zip", "2024-01-02 03:04:05",
                                      "2024-01-02 03:10:00", "0", "NULL", "NULL", "NULL"}));

  // The added flag keeps its default for new rows, and a later opening adds nothing.
  ASSERT_TRUE((*db)->Exec("INSERT INTO downloads (url) VALUES ('u2')"));
  auto fresh = (*db)->QueryRow("SELECT romm_delivered FROM downloads WHERE url = 'u2'");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(RowTexts(*fresh), std::vector<std::string>{"0"});
  ASSERT_TRUE((*db)->Close());
  auto again = DB::Open(path, secrets);
  ASSERT_TRUE(again) << again.error().Text();
  auto cols = (*again)->Query("SELECT name FROM pragma_table_info('downloads')");
  auto names = Column(cols, 0);
  // 19 columns of the old table plus the four late ones make 23, the same number as in a new file.
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 23u);
}

// Another process holds the write lock past the busy time-out: the missing
// column cannot be added, and the opening fails instead of leaving a file that
// every download read would trip over. Takes the 5 s time-out.
TEST(DbOpenTest, FailedColumnAdditionFailsTheOpening) {
  TempDir tmp;
  fs::path path = tmp / "quorlin.db";
  RawDb holder(path);
  // WAL has to be on before the lock is taken. In this mode BEGIN EXCLUSIVE blocks writers but not
  // readers, so the opening gets through its reading steps and fails at the first write it needs,
  // which is the column. With a rollback journal it would already fail while reading.
  holder.Exec("PRAGMA journal_mode=WAL");
  CreateOldSchema(holder);
  holder.Exec("BEGIN EXCLUSIVE");

  MemorySecretStore secrets;
  auto db = DB::Open(path, secrets);
  ASSERT_FALSE(db);
  // The message names both the step and the column, and romm_delivered is the first of the late
  // columns to be tried.
  EXPECT_THAT(db.error().Text(), StartsWith("run schema: add column romm_delivered: "));

  // Once the lock is gone the same file must open normally, so the failed attempt may leave
  // nothing behind that blocks a retry. The query reads a different late column from the one that
  // failed, to show that the additions went on past it.
  holder.Exec("ROLLBACK");
  auto retried = DB::Open(path, secrets);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_TRUE((*retried)->QueryRow("SELECT romm_manifest FROM downloads"));
}

// ---------------------------------------------------------------------------
// Opening failures

TEST(DbOpenTest, OpeningFailuresNameTheirStep) {
  // Bytes without the SQLite header. The content cannot be empty, since an empty file counts as a
  // new database and opens.
  const std::string garbage(4096, 'x');
  struct Case {
    const char* name;
    // A std::function and not a plain function pointer, because the last case captures garbage by
    // reference.
    std::function<fs::path(const TempDir&)> setup;  // returns the path to open
    const char* prefix;
  };
  // The cases follow the order of the opening: folder, file, schema. SQLite reads the header only
  // when a statement first needs it, so the damaged file passes the open step and is reported by
  // the schema step.
  const Case kCases[] = {
      {"parent under a regular file",
       [](const TempDir& t) {
         WriteBytes(t / "plain", "not a folder");
         return t / "plain" / "data" / "quorlin.db";
       },
       "create db dir: "},
      {"directory at the file's place",
       [](const TempDir& t) {
         fs::create_directories(t / "quorlin.db");
         return t / "quorlin.db";
       },
       "open sqlite: "},
      {"file that is not a database",
       [&](const TempDir& t) {
         WriteBytes(t / "quorlin.db", garbage, 0600);
         return t / "quorlin.db";
       },
       "run schema: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path path = c.setup(tmp);
    MemorySecretStore secrets;
    auto db = DB::Open(path, secrets);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Text(), StartsWith(c.prefix));
    // The text must go on after the prefix; a step name without the underlying error would satisfy
    // StartsWith alone.
    EXPECT_GT(db.error().Text().size(), std::string_view(c.prefix).size()) << "cause missing";
  }

  // The damaged file is left as it was.
  TempDir tmp;
  WriteBytes(tmp / "quorlin.db", garbage, 0600);
  MemorySecretStore secrets;
  ASSERT_FALSE(DB::Open(tmp / "quorlin.db", secrets));
  // Compares the full content, so neither a header written over the start nor a truncation would
  // go unnoticed.
  EXPECT_EQ(ReadBytes(tmp / "quorlin.db"), garbage);
}

// ---------------------------------------------------------------------------
// Orphan clean-up

TEST_F(DbTest, OrphansAreCleanedOnReopen) {
  // With enforcement on, the rows pointing at download 99 and wishlist item 777 could not be
  // inserted, as neither exists. The setting belongs to this connection only and is gone after the
  // reopening.
  MustExec("PRAGMA foreign_keys=OFF");
  MustExec("INSERT INTO downloads (id, url) VALUES (1, 'u1')");
  // Item 1 points at an existing download and must come through unchanged; item 2 points at the
  // missing 99 and is the one to be repaired.
  MustExec(
      "INSERT INTO wishlist (id, title, console, cronologia, download_id, status, "
      "normalized_title) VALUES (1, 'Kept', 'snes', '1990', 1, 'downloading', 'kept'), "
      "(2, 'Lost', 'n64', '1996', 99, 'downloading', 'lost')");
  MustExec(
      "INSERT INTO store_catalog (id, wishlist_id, title, console, source_name, match_score, "
      "selected, download_id) VALUES (1, 1, 'Kept', 'snes', 'src', 0.5, 1, 1), "
      "(2, 2, 'Lost', 'n64', 'src', 0.75, 1, 99), (3, 777, 'No wish', 'gba', 'src', 0, 0, NULL)");
  // Each child table gets one row for the real download 1 and one for the missing 99, so the test
  // sees both that orphans go and that valid rows stay.
  for (int id : {1, 99}) {
    MustExec("INSERT INTO torrent_files (download_id, index_n, path) VALUES (?, 0, 'p')", {id});
    MustExec(
        "INSERT INTO rom_assets (download_id, asset_type, source, path) "
        "VALUES (?, 'boxart', 's', 'p')",
        {id});
    MustExec("INSERT INTO rom_metadata (download_id) VALUES (?)", {id});
  }
  MustExec("INSERT INTO smb_envios (download_id, arquivos) VALUES (99, '[]')");
  // Taken while the pointers still read 99, as the reference for the column-by-column comparison
  // after the reopening.
  auto wish_before = db_->QueryRow("SELECT * FROM wishlist WHERE id = 2");
  auto store_before = db_->QueryRow("SELECT * FROM store_catalog WHERE id = 2");
  ASSERT_TRUE(wish_before && store_before);

  // The clean-up is part of opening, so the handle is closed and replaced. The new one moves into
  // db_, and the checks below go through it.
  ASSERT_TRUE(db_->Close());
  auto reopened = DB::Open(DbPath(), secrets_);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  db_ = std::move(*reopened);

  struct Case {
    const char* sql;
    std::vector<std::string> want;
  };
  // Child rows of a missing download are deleted, while wishlist and catalogue rows stay and only
  // lose the pointer. IFNULL is needed because joining a text with NULL gives NULL, which would
  // hide the id as well.
  const Case kCases[] = {
      {"SELECT download_id FROM torrent_files", {"1"}},
      {"SELECT download_id FROM rom_assets", {"1"}},
      {"SELECT download_id FROM rom_metadata", {"1"}},
      {"SELECT id || ':' || IFNULL(download_id, 'NULL') FROM wishlist ORDER BY id",
       {"1:1", "2:NULL"}},
      {"SELECT id || ':' || IFNULL(download_id, 'NULL') FROM store_catalog ORDER BY id",
       {"1:1", "2:NULL", "3:NULL"}},
      // Deliveries and catalogue rows without a wishlist item are not this clean-up's job.
      {"SELECT download_id FROM smb_envios", {"99"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Column(db_->Query(c.sql), 0), c.want);
  }

  // Everything but the pointer is as it was.
  struct Kept {
    const char* sql;
    const Result<Row>& before;
  };
  for (const Kept& k : {Kept{"SELECT * FROM wishlist WHERE id = 2", wish_before},
                        Kept{"SELECT * FROM store_catalog WHERE id = 2", store_before}}) {
    SCOPED_TRACE(k.sql);
    auto after = db_->QueryRow(k.sql);
    ASSERT_TRUE(after);
    auto want = RowTexts(*k.before);
    auto got = RowTexts(*after);
    ASSERT_EQ(got.size(), want.size());
    int changed = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      // Walks both rows by position and lets exactly one field differ, from "99" to "NULL". For
      // wishlist item 2 that is download_id; its title and even the status 'downloading' have to
      // stay.
      if (got[i] == want[i]) continue;
      ++changed;
      EXPECT_EQ(want[i], "99");
      EXPECT_EQ(got[i], "NULL");
    }
    EXPECT_EQ(changed, 1);
  }

  // Enforcement must be on again in the reopened handle, also after an opening that had orphans to
  // repair.
  auto fk = db_->QueryRow("PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->Int(0), 1);
}

// ---------------------------------------------------------------------------
// Wrapper

TEST(NullStrTest, EmptyIsAbsent) {
  EXPECT_EQ(NullStr(""), std::nullopt);
  // A single space is kept as it is, so nothing is trimmed before the test for emptiness.
  EXPECT_EQ(NullStr(" "), std::optional<std::string>(" "));
  EXPECT_EQ(NullStr("x"), std::optional<std::string>("x"));
}

TEST_F(DbTest, ParamsRoundTripWithTheirTypes) {
  // The column has no declared type, so SQLite stores each value in the class it was bound with. A
  // TEXT column would turn the integer 7 into the text "7" and hide a wrong binding.
  MustExec("CREATE TABLE t (v)");
  struct Case {
    const char* name;
    Param param;
    const char* want_type;
    std::string want_text;
  };
  // The int64 case, 2 to the power of 40, does not fit in 32 bits and shows a narrowing on the way
  // in or out. The text with a NUL is three bytes long and would come back as "a" if its length
  // were taken from the terminator.
  const Case kCases[] = {
      {"null", Param(nullptr), "null", "NULL"},
      {"empty optional", Param(std::optional<std::string>{}), "null", "NULL"},
      {"optional text", Param(std::optional<std::string>{"a"}), "text", "a"},
      {"optional int", Param(std::optional<int64_t>{7}), "integer", "7"},
      {"int64", Param(int64_t{1} << 40), "integer", "1099511627776"},
      {"bool true", Param(true), "integer", "1"},
      {"bool false", Param(false), "integer", "0"},
      {"double", Param(0.5), "real", "0.5"},
      {"text with NUL", Param(std::string("a\0b", 3)), "text", std::string("a\0b", 3)},
      {"empty text", Param(""), "text", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto id = db_->Insert("INSERT INTO t (v) VALUES (?)", {c.param});
    ASSERT_TRUE(id) << id.error().Text();
    auto row = db_->QueryRow("SELECT typeof(v), v FROM t WHERE rowid = ?", {*id});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), c.want_type);
    EXPECT_EQ(row->IsNull(1) ? "NULL" : row->Text(1), c.want_text);
    // NullableText must have a value exactly when IsNull says no, so the two ways of asking for
    // NULL agree.
    EXPECT_EQ(row->NullableText(1).has_value(), !row->IsNull(1));
  }
}

// A row read in place while the statement stands on it reads exactly as the same row held in
// memory, for every storage class and every typed read; a reader's failure ends the run.
TEST_F(DbTest, RowsReadInPlaceReadAsHeldRows) {
  MustExec("CREATE TABLE t (v)");
  // Besides plain values, the list has texts that only begin like a number, texts shaped like
  // times, one with a NUL inside and one whose last byte is not valid UTF-8. No converted value is
  // written down for "12abc" and its like: the test demands only that both kinds of row convert
  // them alike.
  const Param values[] = {nullptr,
                          int64_t{-42},
                          int64_t{1} << 40,
                          0.5,
                          -3.75e10,
                          "",
                          "12abc",
                          " 7.5e1 ",
                          "2025-03-01 12:34:56",
                          "2025-03-01T12:34:56Z",
                          "not a time",
                          std::string("a\0b", 3),
                          "a\xc3\xa7\xff"};
  for (const Param& v : values) ASSERT_TRUE(db_->Insert("INSERT INTO t (v) VALUES (?)", {v}));
  // Adds the one storage class that the list above does not cover, a blob, through an SQL literal.
  // It is the extra row in the size check below.
  MustExec("INSERT INTO t (v) VALUES (x'00ff41')");
  const char* kSql = "SELECT v, rowid FROM t ORDER BY rowid";
  auto held = db_->Query(kSql);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), std::size(values) + 1);
  size_t at = 0;
  auto done = db_->QueryEach(kSql, {}, [&](const Columns& row) -> Status {
    // Pairs the two runs by counting calls. This works because both use the same query, ordered by
    // rowid, and nothing writes between them.
    const Row& want = (*held)[at++];
    SCOPED_TRACE(want.Int(1));
    EXPECT_EQ(row.size(), want.size());
    EXPECT_EQ(row.IsNull(0), want.IsNull(0));
    EXPECT_EQ(row.Int(0), want.Int(0));
    EXPECT_EQ(row.Double(0), want.Double(0));
    EXPECT_EQ(row.Text(0), want.Text(0));
    EXPECT_EQ(row.NullableInt(0), want.NullableInt(0));
    EXPECT_EQ(row.NullableDouble(0), want.NullableDouble(0));
    EXPECT_EQ(row.NullableText(0), want.NullableText(0));
    auto time = row.NullableTime(0, "v");
    auto want_time = want.NullableTime(0, "v");
    // Reading a time can fail, as with "not a time", so the outcomes are compared first; then
    // either the two values or the two error texts must be equal.
    EXPECT_EQ(time.has_value(), want_time.has_value());
    if (time && want_time) {
      EXPECT_EQ(*time, *want_time);
    } else if (!time && !want_time) {
      EXPECT_EQ(time.error().Text(), want_time.error().Text());
    }
    // The query has the columns 0 and 1, so index 2 is the first one out of range and must throw.
    EXPECT_THROW(row.Text(2), std::out_of_range);
    return {};
  });
  ASSERT_TRUE(done) << done.error().Text();
  // Shows that the reader ran once for each held row; without this check a run that called it too
  // rarely would pass.
  EXPECT_EQ(at, held->size());

  int seen = 0;
  auto stopped = db_->QueryEach(kSql, {}, [&](const Columns&) -> Status {
    // Calls 1 and 2 succeed and call 3 fails. The count still stands at 3 afterwards, so no
    // further row was handed out, and the reader's error reaches the caller unchanged.
    return ++seen == 3 ? Fail("reader gave up") : Status{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "reader gave up");
  EXPECT_EQ(seen, 3);
  auto bad = db_->QueryEach("SELECT nope FROM t", {}, [](const Columns&) { return Status{}; });
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("no such column: nope"));
  // The handle is free again after each run, also after a failed one.
  EXPECT_TRUE(db_->Exec("DELETE FROM t WHERE rowid = 1"));
}

TEST_F(DbTest, ExecInsertAndQueryRowReport) {
  auto first = db_->Insert("INSERT INTO downloads (url) VALUES (?)", {"u1"});
  auto second = db_->Insert("INSERT INTO downloads (url) VALUES (?)", {"u2"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, *first + 1);

  auto changed = db_->Exec("UPDATE downloads SET status = 'paused'");
  ASSERT_TRUE(changed);
  // Exec reports the number of rows changed, here both downloads.
  EXPECT_EQ(*changed, 2);

  // A missing row is an error of its own kind, so a caller can tell "not found" from a failed
  // query without reading the message.
  auto none = db_->QueryRow("SELECT id FROM downloads WHERE url = ?", {"missing"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsKind(none.error(), kNoRows));
  EXPECT_EQ(none.error().Text(), "no rows in result set");

  auto bad = db_->Query("SELECT nope FROM downloads");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("no such column: nope"));

  // Ids are never reused, also after the newest row is deleted.
  ASSERT_TRUE(db_->Exec("DELETE FROM downloads WHERE id = ?", {*second}));
  auto third = db_->Insert("INSERT INTO downloads (url) VALUES (?)", {"u3"});
  ASSERT_TRUE(third);
  // With ids 1 and 2 and row 2 deleted, the next id must be 3. A plain integer key would take the
  // highest id left plus one and hand out 2 again.
  EXPECT_EQ(*third, *second + 1);

  // Slips that SQLite itself would let pass quietly.
  struct Slip {
    const char* sql;
    Params params;
    const char* error;
  };
  // SQLite reads an unbound parameter as NULL, so the first statement would quietly match no row.
  // It also compiles just the first statement of a text, so the DELETE in the third case would be
  // dropped without a word.
  const Slip kSlips[] = {
      {"UPDATE downloads SET status = ? WHERE id = ?", {"x"}, "takes 2 parameters, got 1"},
      {"UPDATE downloads SET status = ?", {"x", "y"}, "takes 1 parameters, got 2"},
      {"UPDATE downloads SET status = 'x'; DELETE FROM downloads", {}, "more than one"},
      {"  ", {}, "empty SQL statement"},
  };
  for (const Slip& s : kSlips) {
    SCOPED_TRACE(s.sql);
    auto r = db_->Exec(s.sql, s.params);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(s.error));
  }
  auto untouched = db_->Query("SELECT status FROM downloads ORDER BY id");
  // The first download still has the status set above and the third has its default, so none of
  // the refused statements ran even in part.
  EXPECT_EQ(Column(untouched, 0), (std::vector<std::string>{"paused", "queued"}));
  // A semicolon followed by white space is not a second statement and must be accepted.
  auto trailing = db_->Exec("UPDATE downloads SET status = 'queued';  \n");
  ASSERT_TRUE(trailing) << trailing.error().Text();

  // A broken foreign key is reported as the same kind of error as the repeated GID in the layout
  // test.
  auto orphan = db_->Exec("INSERT INTO torrent_files (download_id, index_n, path) VALUES (?, 0, ?)",
                          {int64_t{12345}, "p"});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(IsKind(orphan.error(), kConstraint)) << orphan.error().Text();
}

TEST_F(DbTest, TransactionCommitsOrRollsBack) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('dropped', '1')"));
    // The read goes through tx, which sees its own uncommitted row. A call on db_ from this thread
    // would be refused while the transaction is open.
    auto inside = tx->QueryRow("SELECT value FROM settings WHERE key = 'dropped'");
    ASSERT_TRUE(inside);
  }  // destroyed without a commit
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('kept', '1')"));
    ASSERT_TRUE(tx->Commit());
    // After a commit the object is spent. If it still passed statements on, the 'late' row would
    // be written outside any transaction and appear in the final list.
    auto late = tx->Exec("INSERT INTO settings (key, value) VALUES ('late', '1')");
    EXPECT_FALSE(late);
    EXPECT_FALSE(tx->Commit());
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('undone', '1')"));
    ASSERT_TRUE(tx->Rollback());
  }
  // Only the committed key is left: neither the abandoned transaction, nor the one rolled back,
  // nor the statement after the commit left a row.
  EXPECT_EQ(Column(db_->Query("SELECT key FROM settings ORDER BY key"), 0),
            std::vector<std::string>{"kept"});
}

// The generation moves with every write of the content, whoever makes it, and with nothing else:
// a body written from the rows at one generation is the body at that generation.
TEST_F(DbTest, ContentGenerationMovesWithEveryWriteOnly) {
  MustExec("INSERT INTO settings (key, value) VALUES ('a', '1'), ('b', '2')");
  RawDb other(DbPath());
  struct Case {
    std::string what;
    std::function<void()> run;
    bool moves;
  };
  // The cases run in order and build on each other: the second update of 'a' relies on the first
  // having stored '9', and the delete of every row needs 'a' and 'c' still there. A rollback
  // counts as a move although the rows end up as before, so a move does not prove that the content
  // differs.
  const Case cases[] = {
      {"a read", [&] { ASSERT_TRUE(db_->Query("SELECT * FROM settings")); }, false},
      {"a write that matches no row",
       [&] { MustExec("UPDATE settings SET value = 'x' WHERE key = 'none'"); }, false},
      {"a read of another connection", [&] { other.Exec("SELECT * FROM settings"); }, false},
      {"an insert", [&] { MustExec("INSERT INTO settings (key, value) VALUES ('c', '3')"); }, true},
      {"an update", [&] { MustExec("UPDATE settings SET value = '9' WHERE key = 'a'"); }, true},
      {"an update to the same value",
       [&] { MustExec("UPDATE settings SET value = '9' WHERE key = 'a'"); }, true},
      {"a delete", [&] { MustExec("DELETE FROM settings WHERE key = 'b'"); }, true},
      {"a delete of every row", [&] { MustExec("DELETE FROM settings"); }, true},
      {"a transaction rolled back",
       [&] {
         auto tx = db_->Begin();
         ASSERT_TRUE(tx) << tx.error().Text();
         ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('d', '4')"));
         ASSERT_TRUE(tx->Rollback());
       },
       true},
      {"a schema change", [&] { MustExec("CREATE INDEX settings_value ON settings(value)"); },
       true},
      {"a commit of another connection",
       [&] { other.Exec("INSERT INTO settings (key, value) VALUES ('e', '5')"); }, true},
      {"a schema change of another connection", [&] { other.Exec("CREATE TABLE other_table (x)"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = db_->ContentGeneration();
    ASSERT_TRUE(before) << before.error().Text();
    // A failing ASSERT inside one of these functions leaves only that function; the loop goes on
    // and still compares the generations.
    c.run();
    auto after = db_->ContentGeneration();
    ASSERT_TRUE(after) << after.error().Text();
    // Only equality is compared. The test sets no direction or step size, so callers should not
    // read an order into the numbers.
    EXPECT_EQ(*after != *before, c.moves);
    auto again = db_->ContentGeneration();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, *after) << "read twice";
  }
}

// Runs every DB operation that takes the handle's lock, each giving a Status.
std::vector<std::pair<std::string, std::function<Status()>>> Operations(DB& db) {
  // The functions keep a reference to db, so the handle must outlive the list. Settings appear
  // with both an ordinary key and the credential romm_pass, because credentials end up in the
  // secret store and must be refused there too. A new operation that takes the lock belongs in
  // this list, which two tests run through.
  return {
      {"Exec", [&] { return AsStatus(db.Exec("UPDATE settings SET value = value")); }},
      {"Insert",
       [&] { return AsStatus(db.Insert("INSERT INTO settings (key, value) VALUES ('x', 'y')")); }},
      {"Query", [&] { return AsStatus(db.Query("SELECT 1")); }},
      {"QueryRow", [&] { return AsStatus(db.QueryRow("SELECT 1")); }},
      {"QueryEach",
       [&] { return db.QueryEach("SELECT 1", {}, [](const Columns&) { return Status{}; }); }},
      {"Begin", [&] { return AsStatus(db.Begin()); }},
      {"Ping", [&] { return db.Ping(Context::Background()); }},
      {"GetSetting", [&] { return AsStatus(db.GetSetting("pasta_jogos")); }},
      {"GetSetting credential", [&] { return AsStatus(db.GetSetting("romm_pass")); }},
      {"SetSetting", [&] { return db.SetSetting("pasta_jogos", "/x"); }},
      {"SetSetting credential", [&] { return db.SetSetting("romm_pass", "new-secret"); }},
      {"ListSettings", [&] { return AsStatus(db.ListSettings()); }},
      {"ContentGeneration", [&] { return AsStatus(db.ContentGeneration()); }},
  };
}

TEST_F(DbTest, EveryOperationFailsAfterClose) {
  ASSERT_TRUE(db_->SetSetting("romm_pass", "old-secret"));
  ASSERT_TRUE(db_->Close());
  for (auto& [name, op] : Operations(*db_)) {
    SCOPED_TRACE(name);
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "database is closed");
  }
  // SetSetting with "new-secret" was among the refused calls. The old value still being there
  // shows that it failed before touching the secret store, which no database rollback could undo.
  EXPECT_EQ(secrets_.Snapshot(), (std::map<std::string, std::string>{{"romm_pass", "old-secret"}}));
  EXPECT_TRUE(db_->Close()) << "Close is idempotent";
}

// A call from the thread that holds a transaction would wait for itself; it
// fails instead, and the transaction carries on.
TEST_F(DbTest, CallInsideOwnTransactionFails) {
  ASSERT_TRUE(db_->SetSetting("romm_pass", "old-secret"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  auto ops = Operations(*db_);
  // Close is added here and not in Operations, because on a handle that is already closed it
  // succeeds and would break the test above.
  ops.emplace_back("Close", [&] { return db_->Close(); });
  for (auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("own transaction"));
  }
  EXPECT_EQ(secrets_.Snapshot(), (std::map<std::string, std::string>{{"romm_pass", "old-secret"}}));

  // The transaction must still accept work after all those refusals, so a refused call may neither
  // end it nor release the connection.
  ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('pasta_jogos', '/g')"));
  ASSERT_TRUE(tx->Commit());
  auto got = db_->GetSetting("pasta_jogos");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->value, "/g");
}

// Another thread's transaction holds the connection: a ping under a cancelled
// context gives up instead of waiting for it.
TEST_F(DbTest, PingGivesUpWhileAnotherThreadHoldsTheConnection) {
  ASSERT_TRUE(db_->Ping(Context::Background()));

  std::promise<void> holding;
  // Two signals frame the test: holding says that the thread has its transaction, and release lets
  // it commit once both pings are done.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    auto tx = db_->Begin();
    // EXPECT and not ASSERT, because leaving the thread here would skip the signal below, and the
    // main thread would wait for it forever.
    EXPECT_TRUE(tx);
    holding.set_value();
    released.wait();
    if (tx) {
      EXPECT_TRUE(tx->Commit());
    }
  });
  // Without this wait the pings could find the connection free and have nothing to wait for.
  holding.get_future().wait();

  Context before = Context::WithCancel(Context::Background());
  before.Cancel();
  auto r1 = db_->Ping(before);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(IsKind(r1.error(), kCancelled)) << r1.error().Text();

  // Cancelled from another thread at some point while the ping waits, or before.
  Context during = Context::WithCancel(Context::Background());
  // Both orders are allowed, a cancel before the ping starts waiting or during the wait, and both
  // must give the same error, so the test needs no sleep.
  std::thread canceller([&] { during.Cancel(); });
  auto r2 = db_->Ping(during);
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(IsKind(r2.error(), kCancelled)) << r2.error().Text();

  release.set_value();
  holder.join();
  // With the holder finished, a ping must succeed again; the ones that gave up may not leave the
  // lock in a bad state.
  EXPECT_TRUE(db_->Ping(Context::Background()));
}

// A second thread waits for the first one's transaction and then runs.
TEST_F(DbTest, OtherThreadWaitsForTheTransaction) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  std::promise<void> started;
  // The async policy forces a real second thread. A deferred call would run inside get() on this
  // thread, after the commit, and no waiting would be tested.
  auto done = std::async(std::launch::async, [&] {
    started.set_value();
    return db_->Exec("UPDATE settings SET value = 'after' WHERE key = 'k'");
  });
  // Shows only that the thread runs, not that it is already waiting. That is enough, because the
  // transaction was opened before the thread started and the update cannot get in until the
  // commit.
  started.get_future().wait();
  ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('k', 'during')"));
  ASSERT_TRUE(tx->Commit());
  auto changed = done.get();
  ASSERT_TRUE(changed) << changed.error().Text();
  // The row 'k' exists only through the transaction, so an update that ran any earlier would have
  // matched nothing and reported 0.
  EXPECT_EQ(*changed, 1) << "the update ran after the commit";
}

}  // namespace
}  // namespace moxel::db
