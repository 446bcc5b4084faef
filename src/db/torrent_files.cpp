// The file lists of torrent downloads, as the torrent selection shows them.
#include "db/db.h"

namespace moxel::db {

Status DB::SetTorrentFiles(int64_t download_id, const std::vector<TorrentFile>& files) {
  // One transaction: a failed insert leaves the previous list in place rather
  // than a half-written one.
  auto tx = Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = tx->Exec("DELETE FROM torrent_files WHERE download_id = ?", {download_id}); !r) {
    return std::unexpected(r.error());
  }
  for (const TorrentFile& f : files) {
    // The argument decides the owner; a file copied from another list may carry
    // a stale DownloadID.
    auto r = tx->Exec(
        "INSERT INTO torrent_files (download_id, index_n, path, size_bytes, selected) "
        "VALUES (?, ?, ?, ?, ?)",
        {download_id, f.IndexN, f.Path, f.SizeBytes, f.Selected});
    if (!r) return std::unexpected(r.error());
  }
  return tx->Commit();
}

Result<std::vector<TorrentFile>> DB::GetTorrentFiles(int64_t download_id) {
  auto rows = Query(
      "SELECT download_id, index_n, path, size_bytes, selected FROM torrent_files "
      "WHERE download_id = ? ORDER BY index_n ASC",
      {download_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<TorrentFile> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    out.push_back(TorrentFile{.DownloadID = row.Int(0),
                              .IndexN = row.Int(1),
                              .Path = row.Text(2),
                              .SizeBytes = row.Int(3),
                              .Selected = !row.IsNull(4) && row.Int(4) == 1});
  }
  return out;
}

}  // namespace moxel::db
