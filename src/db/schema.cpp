/*
 * Holds the SQL text that creates the SQLite database, tunes its connection and tidies links to
 * downloads that no longer exist; nothing here runs by itself. The downloads table is the centre:
 * the other tables point at it by download_id, directly or through the wishlist, except the two
 * that hold settings and sources. The tidying statements rely on the tables of the first batch, so
 * they can only run after it. Including the header matters: a const at namespace scope is private
 * to its source file unless an extern declaration, like the ones there, comes first.
 */
#include "db/schema.h"

namespace moxel::db {

// Can run against a database that already exists: IF NOT EXISTS skips what is there. It also means
// an edited table or index of the same name changes nothing in an old database, so a new downloads
// column belongs in kLateColumns too. List indexes put the columns compared for equality first,
// then the sort column, then id: internal = 0 and status = 'queued' pick one stretch already
// ordered by created_at. CURRENT_TIMESTAMP counts whole seconds, so rows often tie and id decides.
// AUTOINCREMENT never hands out a deleted id again, so a stale download_id cannot come to mean a
// newer download.
const char kSchemaSql[] = R"sql(
CREATE TABLE IF NOT EXISTS downloads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  gid TEXT UNIQUE,
  url TEXT NOT NULL,
  filename TEXT,
  source_kind TEXT,
  category TEXT,
  subdir TEXT,
  category_override TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  total_bytes INTEGER DEFAULT 0,
  completed_bytes INTEGER DEFAULT 0,
  download_speed INTEGER DEFAULT 0,
  connections INTEGER DEFAULT 0,
  dest_path TEXT,
  temp_path TEXT,
  error_message TEXT,
  internal INTEGER DEFAULT 0,
  romm_delivered INTEGER DEFAULT 0,
  romm_dest TEXT,
  import_manifest TEXT,
  romm_manifest TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  completed_at TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_downloads_status ON downloads(status);
CREATE INDEX IF NOT EXISTS idx_downloads_gid ON downloads(gid);
CREATE INDEX IF NOT EXISTS idx_downloads_created ON downloads(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_downloads_completed ON downloads(completed_at DESC);
CREATE INDEX IF NOT EXISTS idx_downloads_status_created ON downloads(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_downloads_url ON downloads(url);
-- The list pages read these in their own order, ending on the unique id, so a page never sorts
-- the whole history.
CREATE INDEX IF NOT EXISTS idx_downloads_list ON downloads(internal, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_downloads_list_status
  ON downloads(internal, status, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_downloads_list_completed
  ON downloads(internal, completed_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_downloads_list_status_completed
  ON downloads(internal, status, completed_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS torrent_files (
  download_id INTEGER NOT NULL REFERENCES downloads(id) ON DELETE CASCADE,
  index_n INTEGER NOT NULL,
  path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  selected INTEGER DEFAULT 0,
  PRIMARY KEY (download_id, index_n)
);

CREATE TABLE IF NOT EXISTS rom_assets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  download_id INTEGER NOT NULL REFERENCES downloads(id) ON DELETE CASCADE,
  asset_type TEXT NOT NULL,
  source TEXT NOT NULL,
  path TEXT NOT NULL,
  match_score REAL,
  fetched_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS wishlist (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  console TEXT,
  cronologia TEXT,
  download_id INTEGER REFERENCES downloads(id),
  status TEXT NOT NULL DEFAULT 'pending',
  normalized_title TEXT,
  added_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  completed_at TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_wishlist_status ON wishlist(status);
CREATE INDEX IF NOT EXISTS idx_wishlist_normalized ON wishlist(normalized_title);
CREATE INDEX IF NOT EXISTS idx_wishlist_list ON wishlist(added_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_wishlist_list_status ON wishlist(status, added_at DESC, id DESC);
-- The entry of a download, looked up whenever a download ends or fails.
CREATE INDEX IF NOT EXISTS idx_wishlist_download ON wishlist(download_id);

CREATE TABLE IF NOT EXISTS sources_config (
  name TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  enabled INTEGER DEFAULT 1,
  priority INTEGER DEFAULT 50,
  notes TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS rom_metadata (
  download_id INTEGER PRIMARY KEY REFERENCES downloads(id) ON DELETE CASCADE,
  title_en TEXT,
  overview_en TEXT,
  genres TEXT DEFAULT '[]',
  release_year INTEGER,
  source TEXT DEFAULT 'thegamesdb',
  fetched_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS store_catalog (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  wishlist_id INTEGER NOT NULL REFERENCES wishlist(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  console TEXT,
  console_display TEXT,
  cronologia TEXT,
  source_name TEXT,
  source_url TEXT,
  source_title TEXT,
  match_score REAL DEFAULT 0,
  file_size_bytes INTEGER DEFAULT 0,
  filename_hint TEXT,
  boxart_url TEXT,
  boxart_local TEXT,
  scan_status TEXT DEFAULT 'pending',
  scan_error TEXT,
  selected INTEGER DEFAULT 0,
  download_id INTEGER REFERENCES downloads(id),
  scanned_at TIMESTAMP,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_store_wishlist ON store_catalog(wishlist_id);
CREATE INDEX IF NOT EXISTS idx_store_console ON store_catalog(console);
CREATE INDEX IF NOT EXISTS idx_store_status ON store_catalog(scan_status);
CREATE INDEX IF NOT EXISTS idx_store_selected ON store_catalog(selected);
CREATE INDEX IF NOT EXISTS idx_store_list_title ON store_catalog(title, id);
CREATE INDEX IF NOT EXISTS idx_store_list_console ON store_catalog(console, title, id);
CREATE INDEX IF NOT EXISTS idx_store_list_size ON store_catalog(file_size_bytes DESC, id);
CREATE INDEX IF NOT EXISTS idx_store_list_score ON store_catalog(match_score DESC, id);

CREATE TABLE IF NOT EXISTS smb_envios (
  download_id INTEGER PRIMARY KEY REFERENCES downloads(id) ON DELETE CASCADE,
  arquivos TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pendente',
  destino TEXT,
  erro TEXT,
  tentativas INTEGER NOT NULL DEFAULT 0,
  atualizado TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_smb_envios_status ON smb_envios(status);
)sql";

// Must run outside a transaction, where SQLite cannot switch into WAL. The journal mode stays with
// the database file; the other settings last only as long as the connection, so each new one needs
// them again. A negative cache_size counts KiB, not pages: -64000 is about 62 MiB. The mmap_size
// is in bytes, 256 MiB.
const char kSettingsSql[] = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA cache_size=-64000;
PRAGMA temp_store=MEMORY;
PRAGMA mmap_size=268435456;
PRAGMA wal_autocheckpoint=1000;
)sql";

// Rows that mean nothing without their download are deleted, while wishlist and catalogue entries
// stand on their own and only lose the link. With downloads 1 and 2 left, a torrent_files row of
// download 3 goes, and a wishlist row pointing at 3 stays with NULL. The IS NOT NULL test matters
// when downloads is empty: NOT IN an empty set is true even for NULL, so unlinked rows would be
// rewritten for nothing. The size 5 is repeated in the header and must change with the list.
const char* const kOrphanCleanup[5] = {
    "DELETE FROM torrent_files WHERE download_id NOT IN (SELECT id FROM downloads)",
    "DELETE FROM rom_assets WHERE download_id NOT IN (SELECT id FROM downloads)",
    "DELETE FROM rom_metadata WHERE download_id NOT IN (SELECT id FROM downloads)",
    "UPDATE wishlist SET download_id = NULL WHERE download_id IS NOT NULL AND download_id NOT IN "
    "(SELECT id FROM downloads)",
    "UPDATE store_catalog SET download_id = NULL WHERE download_id IS NOT NULL AND download_id "
    "NOT IN (SELECT id FROM downloads)",
};

}  // namespace moxel::db
