// The user's choice of a torrent's files. A torrent job is first added paused; its file list is
// stored for the interface, and once the user has ticked files the job is replaced by a new one
// that fetches only those.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "aria2/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace moxel::torrent {

// The paths the interface shows for a job's files: relative to `temp_dir` when inside it, and
// without the top folder when every path shares one.
std::vector<std::string> DisplayPaths(const std::vector<std::string>& paths,
                                      const std::filesystem::path& temp_dir);

// The "select-file" value: the indices in decimal, joined by ",".
std::string BuildSelectFile(const std::vector<int64_t>& indices);

class SelectionManager {
 public:
  SelectionManager(db::DB& db, aria2::Engine& engine, std::filesystem::path temp_dir);

  // Stores the job's file list (none selected) and sets the row "awaiting_selection".
  Status HandleMetadataReady(const Context& ctx, int64_t download_id, const std::string& gid,
                             const std::vector<aria2::FileInfo>& files);

  // Replaces the row's job by one that fetches only the chosen files (engine indices, from 1);
  // returns the new GID. Every check runs before the old job is removed.
  Result<std::string> ApplySelection(const Context& ctx, int64_t download_id,
                                     const std::vector<int64_t>& indices);

  // The saved .torrent file of the job: by info hash, then by GID, then the folder's only
  // .torrent file when it is provably this torrent (same hash, or with no hash known the same
  // file sizes as the row's stored list).
  Result<std::filesystem::path> FindTorrentFile(int64_t download_id, const std::string& gid,
                                                const std::string& info_hash,
                                                const std::filesystem::path& folder);

  const std::filesystem::path& TempDir() const { return temp_dir_; }
  db::DB& Db() { return db_; }
  aria2::Engine& Aria2() { return engine_; }

 private:
  db::DB& db_;
  aria2::Engine& engine_;
  std::filesystem::path temp_dir_;
};

}  // namespace moxel::torrent
