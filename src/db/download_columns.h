// The select list of every download query, and where each field of a row sits in it: the row
// reader and the JSON form written straight from a running statement read the same places.
#pragma once

namespace moxel::db {

inline constexpr char kDownloadColumns[] =
    "id, gid, url, filename, source_kind, category, subdir, category_override, status, "
    "total_bytes, completed_bytes, download_speed, connections, dest_path, temp_path, "
    "error_message, import_manifest, romm_manifest, internal, created_at, completed_at";

namespace download_column {
enum : int {
  kID,
  kGID,
  kURL,
  kFilename,
  kSourceKind,
  kCategory,
  kSubdir,
  kCategoryOverride,
  kStatus,
  kTotalBytes,
  kCompletedBytes,
  kDownloadSpeed,
  kConnections,
  kDestPath,
  kTempPath,
  kErrorMessage,
  kImportManifest,
  kRomMManifest,
  kInternal,
  kCreatedAt,
  kCompletedAt,
};
}  // namespace download_column

}  // namespace moxel::db
