// Artwork recorded per download. A download keeps at most one row per asset
// type: recording a new one replaces the old.
#include "db/db.h"
#include "db/row_readers.h"

namespace moxel::db {
namespace {

Result<RomAsset> ReadRomAsset(const Columns& row) {
  RomAsset a;
  a.ID = row.Int(0);
  a.DownloadID = row.Int(1);
  a.AssetType = row.Text(2);
  a.Source = row.Text(3);
  a.Path = row.Text(4);
  a.MatchScore = row.NullableDouble(5);
  auto fetched = row.TimeAt(6, "fetched_at");
  if (!fetched) return std::unexpected(fetched.error());
  a.FetchedAt = *fetched;
  return a;
}

}  // namespace

Status DB::AddRomAsset(const RomAsset& asset) {
  // Delete and insert together: done apart, a failed insert would lose the old
  // artwork and a failed delete would leave two rows of one type.
  auto tx = Begin();
  if (!tx) return std::unexpected(tx.error());
  auto r = tx->Exec("DELETE FROM rom_assets WHERE download_id = ? AND asset_type = ?",
                    {asset.DownloadID, asset.AssetType});
  if (!r) return std::unexpected(r.error());
  r = tx->Exec(
      "INSERT INTO rom_assets (download_id, asset_type, source, path, match_score) "
      "VALUES (?, ?, ?, ?, ?)",
      {asset.DownloadID, asset.AssetType, asset.Source, asset.Path, asset.MatchScore});
  if (!r) return std::unexpected(r.error());
  return tx->Commit();
}

Result<std::vector<RomAsset>> DB::GetRomAssets(int64_t download_id) {
  return ReadEach(*this,
                  "SELECT id, download_id, asset_type, source, path, match_score, fetched_at "
                  "FROM rom_assets WHERE download_id = ? ORDER BY id ASC",
                  {download_id}, ReadRomAsset);
}

}  // namespace moxel::db
