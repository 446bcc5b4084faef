// The follow-ups of a finished download as this manager runs them: wishlist bookkeeping, the
// social cover, box art and metadata, then the RomM and share deliveries.
#pragma once

#include "queue/followups.h"

namespace moxel::queue {

class Manager;

class ManagerFollowups final : public Followups {
 public:
  explicit ManagerFollowups(Manager& manager) : manager_(manager) {}

  // On the caller's thread.
  void ReleaseLinkedWishlist(int64_t download_id) override;
  bool CompleteLinkedWishlist(int64_t download_id) override;
  // Handed to the follow-up pool.
  void SaveCover(int64_t download_id, const std::string& url, const std::string& site) override;
  // On the caller's thread: completion hands these to the follow-up pool itself.
  void CheckWishlistMatch(int64_t download_id, const std::string& title) override;
  void Enrich(int64_t download_id, const std::filesystem::path& path, const std::string& category,
              const std::string& title) override;
  void ScheduleShare(int64_t download_id, const std::vector<std::filesystem::path>& paths,
                     const std::string& subdir, bool wait_for_enrichment) override;

 private:
  Manager& manager_;
};

}  // namespace moxel::queue
