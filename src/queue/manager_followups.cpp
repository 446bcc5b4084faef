#include "queue/manager_followups.h"

#include "queue/manager.h"

namespace moxel::queue {

void ManagerFollowups::Enrich(int64_t download_id, const std::filesystem::path& path,
                              const std::string& category, const std::string&) {
  manager_.RomM().Deliver(download_id, path, category);
  manager_.Share().smbDepoisDaCapa(download_id, path, path);
}

void ManagerFollowups::ScheduleShare(int64_t download_id,
                                     const std::vector<std::filesystem::path>& paths,
                                     const std::string& subdir, bool wait_for_enrichment) {
  manager_.Share().agendarSMB(download_id, paths, subdir, wait_for_enrichment);
}

}  // namespace moxel::queue
