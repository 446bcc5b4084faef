/*
 * Answers folder listings from scripts kept in two maps, one keyed by Drive id and one by link,
 * where an entry holds either a listing or an error. The setters replace or amend entries.
 * ListGDriveFolder and ListFolder both pass through Begin, which logs the call and may fail it,
 * then look up their entry and copy it into the resolver's own type. Questions about links try the
 * scripted entries first and fall back to the real resolver rules. One mutex guards the scripts
 * and the call log, so a test can script and inspect while another thread lists.
 */
#include "testing/fake_folder_source.h"

#include <utility>

namespace moxel::testing {

void FakeFolderSource::SetDrive(const std::string& id, std::vector<File> files, std::string name) {
  std::lock_guard lock(mu_);
  // Replaces whatever the id had, a scripted error included; gaps set earlier are lost too, since
  // the new Listing starts with defaults.
  drive_.insert_or_assign(id, Listing{std::move(name), std::move(files)});
}

void FakeFolderSource::SetFolder(const std::string& link, std::vector<File> files,
                                 std::string name) {
  std::lock_guard lock(mu_);
  folder_.insert_or_assign(link, Listing{std::move(name), std::move(files)});
}

void FakeFolderSource::SetFolderGaps(const std::string& link,
                                     std::vector<resolver::WebDirSkip> skipped, bool truncated) {
  std::lock_guard lock(mu_);
  // Gaps amend a listing in place, so SetFolder must come first. With no entry, or an error in its
  // place, the call changes nothing.
  auto it = folder_.find(link);
  if (it == folder_.end() || !it->second) return;
  it->second->skipped = std::move(skipped);
  it->second->truncated = truncated;
}

void FakeFolderSource::SetDriveGaps(const std::string& id, std::vector<std::string> skipped,
                                    bool truncated, int torrents) {
  std::lock_guard lock(mu_);
  auto it = drive_.find(id);
  if (it == drive_.end() || !it->second) return;
  it->second->drive_skipped = std::move(skipped);
  it->second->truncated = truncated;
  it->second->torrents = torrents;
}

void FakeFolderSource::SetDriveError(const std::string& id, Error err) {
  std::lock_guard lock(mu_);
  drive_.insert_or_assign(id, std::unexpected(std::move(err)));
}

void FakeFolderSource::SetFolderError(const std::string& link, Error err) {
  std::lock_guard lock(mu_);
  folder_.insert_or_assign(link, std::unexpected(std::move(err)));
}

Error FakeFolderSource::NotWebDir() {
  return Error(resolver::kNotWebDir, std::string(resolver::kNotWebDirText));
}

void FakeFolderSource::AddHostFolder(const std::string& link) {
  std::lock_guard lock(mu_);
  host_folders_.insert(link);
}

void FakeFolderSource::AddWebDirLink(const std::string& link) {
  std::lock_guard lock(mu_);
  web_dirs_.insert(link);
}

void FakeFolderSource::FailAfter(size_t n, Error err) {
  std::lock_guard lock(mu_);
  // The limit is compared with the whole call log, not with calls made from here on: after three
  // listings, FailAfter(3) fails the next one, and FailAfter(0) fails them all.
  fail_after_ = n;
  fail_error_ = std::move(err);
}

std::vector<std::string> FakeFolderSource::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeFolderSource::LastHadDeadline() const {
  std::lock_guard lock(mu_);
  return last_deadline_;
}

std::optional<Error> FakeFolderSource::Begin(const Context& ctx, std::string call) {
  // Logged before the checks below, so failed listings also show in Calls() and count toward the
  // limit. With a limit of 2, the third call makes the size 3 and fails, even if its context is
  // already cancelled.
  calls_.push_back(std::move(call));
  last_deadline_ = ctx.Deadline().has_value();
  if (fail_after_ && calls_.size() > *fail_after_) return fail_error_;
  if (auto st = ctx.Err(); !st) return st.error();
  return std::nullopt;
}

std::optional<std::string> FakeFolderSource::GDriveFolderID(std::string_view link) const {
  {
    std::lock_guard lock(mu_);
    // A scripted Drive id counts as its own link, also when its entry is an error, so tests need
    // no realistic URL.
    if (drive_.contains(std::string(link))) return std::string(link);
  }
  return resolver::GDriveFolderID(link);
}

std::string FakeFolderSource::GDriveFileURL(std::string_view id) const {
  return resolver::GDriveFileURL(id);
}

bool FakeFolderSource::IsHostFolder(std::string_view link) const {
  {
    std::lock_guard lock(mu_);
    if (host_folders_.contains(std::string(link))) return true;
  }
  return resolver::IsHostFolder(link);
}

bool FakeFolderSource::LooksLikeWebDirURL(std::string_view link) const {
  {
    std::lock_guard lock(mu_);
    if (web_dirs_.contains(std::string(link))) return true;
  }
  return resolver::LooksLikeWebDirURL(link);
}

Result<resolver::GDriveFolder> FakeFolderSource::ListGDriveFolder(const Context& ctx,
                                                                  const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(ctx, "drive " + id)) return std::unexpected(*err);
  auto it = drive_.find(id);
  if (it == drive_.end()) return Fail("google drive: pasta não encontrada: " + id);
  if (!it->second) return std::unexpected(it->second.error());
  resolver::GDriveFolder out;
  out.Name = it->second->name;
  for (const File& f : it->second->files) {
    // For Drive entries File::url carries the item's id, not a link.
    out.Items.push_back(resolver::GDriveItem{.ID = f.url, .Name = f.name, .Path = f.path});
  }
  out.Skipped = it->second->drive_skipped;
  out.Truncated = it->second->truncated;
  out.Torrents = it->second->torrents;
  return out;
}

Result<resolver::WebDir> FakeFolderSource::ListFolder(const Context& ctx, const std::string& link) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(ctx, "folder " + link)) return std::unexpected(*err);
  auto it = folder_.find(link);
  // An unscripted link gives the same error kind as a page that is no folder, while an unscripted
  // Drive id gives a plain failure.
  if (it == folder_.end()) return std::unexpected(NotWebDir());
  if (!it->second) return std::unexpected(it->second.error());
  // Built field by field, not through WebDir::Add: a test must be able to hand the queue a name
  // no real lister would produce.
  resolver::WebDir out;
  out.Name = it->second->name;
  for (const File& f : it->second->files) {
    out.Items.push_back(resolver::WebDirItem{.URL = f.url, .Name = f.name, .Path = f.path});
  }
  out.Skipped = it->second->skipped;
  out.Truncated = it->second->truncated;
  return out;
}

}  // namespace moxel::testing
