// The queue's hand-offs to the work that follows a download: wishlist bookkeeping, box art,
// torrent file choice and share delivery. Those live in later parts of the program; the queue only
// calls through this seam, so it can run (and be tested) with none of them present.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/engine.h"
#include "base/error.h"
#include "db/records.h"

namespace moxel::queue {

// Each method is called from a queue worker, the poll loop or completion. The ones marked "may
// run long" must return promptly: an implementation that does slow work (network, artwork) starts
// its own task for it.
class Followups {
 public:
  virtual ~Followups() = default;

  // The download failed, was cancelled or deleted: a wishlist item waiting on it goes back to
  // pending.
  virtual void ReleaseLinkedWishlist(int64_t download_id) = 0;
  // A social post's cover picture becomes the download's box art. May run long.
  virtual void SaveCover(int64_t download_id, const std::string& url, const std::string& site) = 0;
  // Completes the wishlist item this download was started for; true when one is linked.
  virtual bool CompleteLinkedWishlist(int64_t download_id) = 0;
  // Looks for a pending wishlist item matching the title. May run long.
  virtual void CheckWishlistMatch(int64_t download_id, const std::string& title) = 0;
  // Box art and metadata for a finished game file. May run long.
  virtual void Enrich(int64_t download_id, const std::filesystem::path& path,
                      const std::string& category, const std::string& title) = 0;
  // A torrent job knows its file list: store it and let the user choose.
  virtual Status MetadataReady(const db::Download& row, const aria2::DownloadStatus& status) = 0;
  // A magnet's metadata was saved as a .torrent file at `path`: start the real job from it.
  virtual Status TorrentFileFetched(const db::Download& row, const std::filesystem::path& path) = 0;
  // Queues the finished files for the network share, under the download's subfolder;
  // `wait_for_enrichment` holds the delivery until Enrich has renamed the file.
  virtual void ScheduleShare(int64_t download_id, const std::vector<std::filesystem::path>& paths,
                             const std::string& subdir, bool wait_for_enrichment) = 0;
};

// The stand-in while the later parts are absent. The torrent hand-offs fail, so a torrent row
// ends "error" instead of a "completed" with nothing in the library.
class NullFollowups final : public Followups {
 public:
  void ReleaseLinkedWishlist(int64_t) override {}
  void SaveCover(int64_t, const std::string&, const std::string&) override {}
  bool CompleteLinkedWishlist(int64_t) override { return false; }
  void CheckWishlistMatch(int64_t, const std::string&) override {}
  void Enrich(int64_t, const std::filesystem::path&, const std::string&,
              const std::string&) override {}
  Status MetadataReady(const db::Download&, const aria2::DownloadStatus&) override {
    return Fail("torrent file selection is not available");
  }
  Status TorrentFileFetched(const db::Download&, const std::filesystem::path&) override {
    return Fail("torrent file selection is not available");
  }
  void ScheduleShare(int64_t, const std::vector<std::filesystem::path>&, const std::string&,
                     bool) override {}
};

// Where a magnet's saved metadata lands: "<temp root>/<lower-case info hash>.torrent".
inline std::filesystem::path MetaPath(const std::filesystem::path& temp_root,
                                      std::string_view info_hash) {
  std::string name(info_hash);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return temp_root / (name + ".torrent");
}

}  // namespace moxel::queue
