// The queue's hand-offs to the work that follows a download: wishlist bookkeeping, box art and
// share delivery. Those live in later parts of the program; the queue only
// calls through this seam, so it can run (and be tested) with none of them present.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
  void ScheduleShare(int64_t, const std::vector<std::filesystem::path>&, const std::string&,
                     bool) override {}
};

}  // namespace moxel::queue
