/*
 * Turns the listing of a Google Drive folder, a web directory or an SMB folder into download rows.
 * The three entry points reduce their listings to the same DirFile list, with a category taken
 * from the folder path, and pass it to EnqueueDirFiles, which filters it, settles each category
 * and calls EnqueueMany. A failed or empty listing returns an error before that point. Drive and
 * web listings are fetched through folders_, and their gaps are copied into the result at the end;
 * an SMB listing arrives already read.
 */
#include "queue/folder_enqueue.h"

#include <utility>

#include "base/http/redact.h"
#include "base/log.h"
#include "queue/manager.h"
#include "router/router.h"

namespace moxel::queue {
namespace {

// For errors met before any row can exist; EnqueueDirFiles fills in its own result, since it may
// have rows to keep beside the error.
EnqueuedFolder Failed(Error err) {
  EnqueuedFolder out;
  out.error = std::move(err);
  return out;
}

}  // namespace

std::string CategoryFromPath(const std::vector<std::string>& path) {
  return router::SystemFromPath(path);
}

EnqueuedFolder Manager::EnqueueGDriveFolder(const Context& ctx, const std::string& folder_id,
                                            const std::string& category_override,
                                            const ConsoleFilter& filter,
                                            const std::string& unknown_as) {
  auto listed = folders_->ListGDriveFolder(ctx, folder_id);
  if (!listed) return Failed(listed.error());
  if (listed->Items.empty()) return Failed(Error(std::string(kEmptyDriveFolder)));
  std::vector<DirFile> files;
  files.reserve(listed->Items.size());
  for (const resolver::GDriveItem& item : listed->Items) {
    files.push_back(DirFile{.URL = folders_->GDriveFileURL(item.ID),
                            .Name = item.Name,
                            .Cat = CategoryFromPath(item.Path)});
  }
  EnqueuedFolder out = EnqueueDirFiles(ctx, files, category_override, filter, unknown_as);
  // Set after the enqueue because EnqueueDirFiles returns a fresh result; the gaps are reported
  // even when the walk stopped on an error.
  out.skipped = listed->Skipped;
  out.truncated = listed->Truncated;
  return out;
}

EnqueuedFolder Manager::EnqueueWebDir(const Context& ctx, const std::string& link,
                                      const std::string& category_override,
                                      const ConsoleFilter& filter, const std::string& unknown_as) {
  // A crawl of a large server must not hold the request forever.
  const Context list_ctx = Context::WithTimeout(ctx, deps_.timing.folder_list_limit);
  auto listed = folders_->ListFolder(list_ctx, link);
  if (!listed) return Failed(listed.error());
  if (!listed->Skipped.empty()) {
    MOXEL_LOG("pasta de servidor {}: lista parcial ({} pasta(s) não abriram: {})",
              http::RedactURL(link), listed->Skipped.size(), listed->Skipped.front().Error);
  }
  if (listed->Items.empty()) return Failed(Error(std::string(kEmptyWebFolder)));
  std::vector<DirFile> files;
  files.reserve(listed->Items.size());
  for (const resolver::WebDirItem& item : listed->Items) {
    files.push_back(
        DirFile{.URL = item.URL, .Name = item.Name, .Cat = CategoryFromPath(item.Path)});
  }
  // Takes the caller's context and not list_ctx, so the time spent crawling does not cut the
  // enqueue short.
  EnqueuedFolder out = EnqueueDirFiles(ctx, files, category_override, filter, unknown_as);
  for (const resolver::WebDirSkip& skip : listed->Skipped) out.skipped.push_back(skip.Path);
  out.truncated = listed->Truncated;
  return out;
}

EnqueuedFolder Manager::EnqueueSMBDir(const Context& ctx, const smbfs::Dir& dir,
                                      const std::string& category_override,
                                      const ConsoleFilter& filter, const std::string& unknown_as) {
  if (dir.Items.empty()) return Failed(Error(std::string(kEmptySmbFolder)));
  std::vector<DirFile> files;
  files.reserve(dir.Items.size());
  for (const smbfs::Item& item : dir.Items) {
    files.push_back(
        DirFile{.URL = item.URL, .Name = item.Name, .Cat = CategoryFromPath(item.Path)});
  }
  return EnqueueDirFiles(ctx, files, category_override, filter, unknown_as);
}

EnqueuedFolder Manager::EnqueueDirFiles(const Context& ctx, const std::vector<DirFile>& files,
                                        const std::string& category_override,
                                        const ConsoleFilter& filter,
                                        const std::string& unknown_as) {
  const bool filtering = filter && !filter->empty();
  std::vector<EnqueueLink> links;
  links.reserve(files.size());
  for (const DirFile& file : files) {
    if (filtering) {
      auto it = filter->find(file.Cat);
      // The filter looks at the folder's system, not at the override: with only SNES ticked, an
      // SNES file passes even if the override then files it under GBA. A file with no system is
      // dropped whenever a filter is active.
      if (file.Cat.empty() || it == filter->end() || !it->second) continue;
    }
    // The override wins, then the folder's system, then `unknown_as`; if all three are empty, the
    // choice is left to the enqueue.
    std::string category = category_override;
    if (category.empty()) category = file.Cat;
    if (category.empty()) category = unknown_as;
    // The listed name goes on as it is: the enqueue reduces every hint to a safe base name
    // before the engine sees it.
    links.push_back(EnqueueLink{
        .link = file.URL, .category_override = std::move(category), .filename_hint = file.Name});
  }
  EnqueuedFolder out;
  if (links.empty()) {
    out.error = Error(std::string(kNothingChosen));
    return out;
  }
  auto rows = EnqueueMany(ctx, links, OnFailure::kStop);
  out.downloads.reserve(rows.size());
  for (auto& row : rows) {
    // Rows come in link order and the walk stops at the first failure: if the third of four links
    // fails, the caller gets two downloads and the error.
    if (!row) {
      out.error = row.error();
      return out;
    }
    out.downloads.push_back(std::move(*row));
  }
  return out;
}

}  // namespace moxel::queue
