/*
 * Forwards the follow-ups of a finished download to the Manager it was built with, keeping no
 * state beyond that reference. Only SaveCover goes through the manager's Followup; the other calls
 * run directly, and return when the manager's method does.
 */
#include "queue/manager_followups.h"

#include "queue/manager.h"

namespace moxel::queue {

void ManagerFollowups::ReleaseLinkedWishlist(int64_t download_id) {
  manager_.ReleaseLinkedWishlist(download_id);
}

bool ManagerFollowups::CompleteLinkedWishlist(int64_t download_id) {
  return manager_.CompleteLinkedWishlist(download_id);
}

void ManagerFollowups::SaveCover(int64_t download_id, const std::string& url,
                                 const std::string& site) {
  // The id and both strings are captured by value because the caller's references may be gone when
  // the pool runs this. This object and its manager must outlive the task.
  manager_.Followup(
      [this, download_id, url, site] { manager_.guardarCapa(download_id, url, site); });
}

void ManagerFollowups::CheckWishlistMatch(int64_t download_id, const std::string& title) {
  manager_.CheckWishlistMatch(download_id, title);
}

void ManagerFollowups::Enrich(int64_t download_id, const std::filesystem::path& path,
                              const std::string& category, const std::string& title) {
  manager_.enrichROM(download_id, path, category, title);
}

void ManagerFollowups::ScheduleShare(int64_t download_id,
                                     const std::vector<std::filesystem::path>& paths,
                                     const std::string& subdir, bool wait_for_enrichment) {
  manager_.Share().agendarSMB(download_id, paths, subdir, wait_for_enrichment);
}

}  // namespace moxel::queue
