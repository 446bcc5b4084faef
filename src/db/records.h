// Row records of the database, with the field names the interface sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace moxel::db {

class Columns;

// One `downloads` row.
struct Download {
  int64_t ID = 0;
  std::optional<std::string> GID;
  std::string URL;
  std::optional<std::string> Filename;
  std::optional<std::string> SourceKind;
  std::optional<std::string> Category;
  std::optional<std::string> Subdir;
  std::optional<std::string> CategoryOverride;
  std::string Status;
  int64_t TotalBytes = 0;
  int64_t CompletedBytes = 0;
  int64_t DownloadSpeed = 0;
  int64_t Connections = 0;
  std::optional<std::string> DestPath;
  std::optional<std::string> TempPath;
  std::optional<std::string> ErrorMessage;
  std::optional<std::string> ImportManifest;
  std::optional<std::string> RomMManifest;
  bool Internal = false;
  Time CreatedAt{};
  std::optional<Time> CompletedAt;
};

// One `torrent_files` row.
// A row the queue creates with status "queued", with the names known before any worker sees it.
// Empty texts are stored as NULL.
struct NewDownload {
  std::string URL = {};
  std::string SourceKind = {};
  std::string CategoryOverride = {};
  std::string Filename = {};
  std::string Category = {};
  std::string Subdir = {};
};

// What a batch of new rows came to. Entries [0, tried) of the batch were tried, in order; the
// first rows.size() of them were created, and every other tried entry failed with `error`.
struct CreatedDownloads {
  std::vector<Download> rows;
  size_t tried = 0;
  std::optional<Error> error;
};

struct TorrentFile {
  int64_t DownloadID = 0;
  int64_t IndexN = 0;
  std::string Path;
  int64_t SizeBytes = 0;
  bool Selected = false;
};

// One `rom_assets` row (never sent to the interface).
struct RomAsset {
  int64_t ID = 0;
  int64_t DownloadID = 0;
  std::string AssetType;
  std::string Source;
  std::string Path;
  std::optional<double> MatchScore;
  Time FetchedAt{};
};

// One `wishlist` row.
struct WishlistItem {
  int64_t ID = 0;
  std::string Title;
  std::optional<std::string> Console;
  std::optional<std::string> Cronologia;
  std::optional<int64_t> DownloadID;
  std::string Status;
  std::optional<std::string> NormalizedTitle;
  Time AddedAt{};
  std::optional<Time> CompletedAt;
};

struct WishlistStats {
  int64_t Total = 0;
  int64_t Completed = 0;
};

// One `store_catalog` row.
struct StoreItem {
  int64_t ID = 0;
  int64_t WishlistID = 0;
  std::string Title;
  std::optional<std::string> Console;
  std::optional<std::string> ConsoleDisplay;
  std::optional<std::string> Cronologia;
  std::optional<std::string> SourceName;
  std::optional<std::string> SourceURL;
  std::optional<std::string> SourceTitle;
  double MatchScore = 0;
  int64_t FileSizeBytes = 0;
  std::optional<std::string> FilenameHint;
  std::optional<std::string> BoxartURL;
  std::optional<std::string> BoxartLocal;
  std::string ScanStatus;
  std::optional<std::string> ScanError;
  bool Selected = false;
  std::optional<int64_t> DownloadID;
  std::optional<Time> ScannedAt;
  Time CreatedAt{};
};

// Arguments of ListStoreItems; empty texts add no condition.
struct StoreListQuery {
  std::string Console;
  std::string ScanStatus;
  std::string Selected;  // "1" or "0" filter; anything else does not
  std::string Search;
  std::string Cronologia;
  std::string SortKey;  // "size", "score", "console"; anything else sorts by title
  int64_t Limit = 0;    // 0 or less means 1000
  int64_t Offset = 0;
};

struct StoreStats {
  int64_t Total = 0;
  int64_t Scanned = 0;
  int64_t Found = 0;
  int64_t NotFound = 0;
  int64_t Errors = 0;
  int64_t Downloaded = 0;
  int64_t Selected = 0;
  int64_t SelectedSize = 0;
  int64_t Pending = 0;
};

struct ConsoleStoreStats {
  std::string Console;
  std::string ConsoleDisplay;
  int64_t Total = 0;
  int64_t Found = 0;
  int64_t Selected = 0;
  int64_t Downloaded = 0;
  int64_t Size = 0;
};

// One `sources_config` row.
struct SourceConfig {
  std::string Name;
  std::string DisplayName;
  bool Enabled = true;
  int64_t Priority = 50;
  std::string Notes;
};

// One file of a share delivery.
struct SMBArquivo {
  std::string Local;
  std::string Rel;
  bool operator==(const SMBArquivo&) const = default;
};

// One `smb_envios` row (internal only, never sent as JSON).
struct SMBEnvio {
  int64_t DownloadID = 0;
  std::vector<SMBArquivo> Arquivos;
  // Set when the stored list could not be read; the list is then empty and the
  // delivery must not be reported as sent.
  bool ArquivosInvalidos = false;
  std::string Status;
  std::string Destino;
  std::string Erro;
  int64_t Tentativas = 0;
  Time Atualizado{};
};

// Result of SMBResumo: deliveries per status and the latest failure text.
struct SMBSummary {
  std::map<std::string, int64_t> Counts;
  std::string UltimoErro;
};

// JSON forms towards the interface.
void to_json(Json& j, const Download& d);
void to_json(Json& j, const TorrentFile& f);
void to_json(Json& j, const WishlistItem& w);
void to_json(Json& j, const StoreItem& s);
void to_json(Json& j, const StoreStats& s);
void to_json(Json& j, const ConsoleStoreStats& s);
void to_json(Json& j, const SourceConfig& s);

// Appends the row's JSON form, byte for byte what DumpJson(Json(d)) gives, without building the
// document: lists of many rows spend most of their time on that tree otherwise.
void AppendDownloadJson(std::string& out, const Download& d);
// The same from the current row of a download query (its columns as kDownloadColumns lists them),
// without building the record: the bytes the record ReadDownload makes of that row would give.
// Fails as ReadDownload would, on a time it cannot read; `out` then holds a partial form.
Status AppendDownloadJson(std::string& out, const Columns& row);

}  // namespace moxel::db
