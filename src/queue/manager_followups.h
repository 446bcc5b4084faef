// The follow-ups of a finished download as this manager runs them: the RomM and share deliveries.
// Box art and the wishlist come through the catalogue, which is not wired in yet: a download is
// handed on as if its box-art lookup had found nothing, so its deliveries still happen.
#pragma once

#include "queue/followups.h"

namespace moxel::queue {

class Manager;

class ManagerFollowups final : public Followups {
 public:
  explicit ManagerFollowups(Manager& manager) : manager_(manager) {}

  void ReleaseLinkedWishlist(int64_t) override {}
  void SaveCover(int64_t, const std::string&, const std::string&) override {}
  bool CompleteLinkedWishlist(int64_t) override { return false; }
  void CheckWishlistMatch(int64_t, const std::string&) override {}
  // Runs on the follow-up pool (completion hands it there).
  void Enrich(int64_t download_id, const std::filesystem::path& path, const std::string& category,
              const std::string& title) override;
  void ScheduleShare(int64_t download_id, const std::vector<std::filesystem::path>& paths,
                     const std::string& subdir, bool wait_for_enrichment) override;

 private:
  Manager& manager_;
};

}  // namespace moxel::queue
