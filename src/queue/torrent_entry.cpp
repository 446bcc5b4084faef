/*
 * Turns .torrent bytes, uploaded or fetched by a finished HTTP job, into a paused engine job whose
 * files the user can choose from. Both roads save the bytes under their info hash, add them to the
 * engine paused, wait for the file list, pass it to selection_ and emit "files_ready". An upload
 * does this in a spawned task and polls at length, because its caller gets the row back at once. A
 * fetched torrent reuses its existing row and asks the engine just once. ApplyTorrentSelection is
 * the later step that starts the chosen files.
 */
#include "queue/torrent_entry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "queue/manager.h"
#include "resolver/spec.h"
#include "torrent/metainfo.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

// Removes a file the engine reported, only when it lies strictly inside the row's temporary root
// and never a folder: the engine's paths are not trusted to stay where the job was put.
void RemoveFetchedFile(const fs::path& path, const std::string& temp_root) {
  // An empty root refuses every path. The unlink below fails on a directory, even an empty one,
  // where fs::remove would delete it.
  if (temp_root.empty() || !IsInside(temp_root, path)) return;
  if (::unlink(path.c_str()) != 0) {
    MOXEL_LOG("remove fetched torrent {}: {}", path.string(), std::strerror(errno));
  }
}

}  // namespace

// Gives a task a context that ends with the run context or with the manager's own ctx_, whichever
// is cancelled first. The link holds the registration on ctx_, so the caller keeps it as long as
// it uses the context. Without a run context it is left untouched and ctx_ is returned.
Context Manager::TaskContext(Context::Registration& link) const {
  auto run = RunCtx();
  if (!run) return ctx_;
  Context child = Context::WithCancel(*run);
  link = ctx_.OnCancel([child] { child.Cancel(); });
  return child;
}

Result<db::Download> Manager::EnqueueTorrentFile(const Context& /*ctx*/, std::string bytes,
                                                 const std::string& category_override) {
  // The override is checked before the row is created, so a bad one leaves nothing in the
  // database.
  if (!category_override.empty() && !ValidCategoryPath(category_override)) {
    return Fail(fmt::format("invalid category override: {}", category_override));
  }
  {
    std::lock_guard lock(run_mu_);
    if (closed_) return Fail("queue manager is closed");
  }
  // The first status and the placeholder name are written before the task is spawned; written
  // after it, they could overwrite what the task has already stored.
  auto row = db_.CreateDownload(kUploadLink, resolver::kKindTorrent, category_override);
  if (!row) return FailWrap(row, "create download");
  const int64_t id = row->ID;
  (void)db_.UpdateDownloadStatus(id, "fetching_metadata");
  (void)db_.UpdateDownloadMeta(id, kUploadPlaceholder, category_override, category_override,
                               config_.TempDir);

  // The request that brought the bytes ends long before the engine lists the files.
  Spawn([this, id, bytes = std::move(bytes)] {
    Context::Registration link;
    const Context ctx = TaskContext(link);
    ProcessUploadedTorrent(ctx, id, bytes);
  });
  return db_.GetDownload(id);
}

void Manager::ProcessUploadedTorrent(const Context& ctx, int64_t id, const std::string& bytes) {
  const QueueTiming& timing = deps_.timing;
  auto hash = torrent::SaveMeta(config_.TempDir, bytes);
  if (!hash) {
    FailStart(id, hash.error().Text());
    return;
  }
  // Paused, the job can report its file list without fetching the contents before the user has
  // chosen.
  const aria2::OptionMap options = {
      {std::string(aria2::kOptFollowTorrent), "false"},
      {std::string(aria2::kOptPause), std::string(aria2::kOptTrue)},
      {std::string(aria2::kOptDir), config_.TempDir},
  };
  auto gid = aria2_.AddTorrent(ctx, EncodeBase64(bytes), options);
  if (!gid) {
    FailStart(id, gid.error().Text());
    return;
  }
  (void)db_.UpdateDownloadGID(id, *gid);

  std::vector<aria2::FileInfo> files;
  auto ask = [&] {
    auto st = aria2_.TellStatus(ctx, *gid);
    // A failed status call counts as "not ready yet", so the loops below simply ask again.
    if (st && !st->Files.empty()) files = std::move(st->Files);
    return !files.empty();
  };
  for (int i = 0; i < timing.upload_wait_rounds && files.empty(); ++i) {
    // A cancelled wait leaves the row in "fetching_metadata" and the job in the engine; shutting
    // down is not a failed download.
    if (!ctx.WaitFor(timing.upload_wait_step)) return;
    ask();
  }
  if (files.empty()) {
    const auto waited = timing.upload_wait_step * timing.upload_wait_rounds;
    MOXEL_LOG("torrent upload {}: file list not ready after {:g}s, watcher will handle", id,
              std::chrono::duration<double>(waited).count());
    // The poll loop never looks at a paused job and retry refuses the status, so the watch goes
    // on here up to a budget rather than leaving the row in "fetching_metadata" for good.
    const int64_t polls = timing.upload_list_poll.count() > 0
                              ? timing.upload_list_budget / timing.upload_list_poll
                              : 0;
    // The count is a whole division, so a budget of 3 ms polled each 1 ms gives 3 more rounds. A
    // zero interval gives none instead of dividing by zero.
    for (int64_t i = 0; i < polls && files.empty(); ++i) {
      if (!ctx.WaitFor(timing.upload_list_poll)) return;
      // The user may have cancelled or deleted the row meanwhile: it is no longer ours.
      auto row = db_.GetDownload(id);
      // A different GID means that another job has taken over the row, so its status must not be
      // touched from here.
      if (!row || row->Status != "fetching_metadata" || row->GID.value_or("") != *gid) return;
      ask();
    }
    if (files.empty()) {
      // The job is still paused in the engine and would stay there after the row has failed.
      MOXEL_LOG("torrent upload {}: no file list within the wait, giving up", id);
      (void)aria2_.ForceRemove(ctx, *gid);
      FailStart(id, std::string(kNoTorrentFileList));
      return;
    }
  }

  (void)db_.UpdateDownloadStatus(id, "awaiting_selection");
  if (auto st = selection_.HandleMetadataReady(ctx, id, *gid, files); !st) {
    MOXEL_LOG("torrent upload metadata ready: {}", st.error().Text());
  }
  Emit(Event{.type = "files_ready",
             .download_id = id,
             .gid = *gid,
             .data = Json{{"file_count", files.size()}}});
}

// An empty success means that the outcome was dealt with here, including failures already written
// to the row. Only bytes that SaveMeta refuses come back as an error for the caller to report.
Status Manager::HandleHTTPTorrentComplete(const Context& ctx, const db::Download& row,
                                          const fs::path& path) {
  const std::string temp_root = TempRoot(row, config_);
  auto bytes = ReadFile(path);
  if (!bytes) {
    MOXEL_LOG("read downloaded torrent {}: {}", path.string(), bytes.error().Text());
    (void)db_.UpdateDownloadError(row.ID, "cannot read .torrent file: " + bytes.error().Text());
    followups_->ReleaseLinkedWishlist(row.ID);
    return {};
  }
  auto hash = torrent::SaveMeta(temp_root, *bytes);
  if (!hash) return std::unexpected(hash.error());
  // The finished file may itself be the copy saved under the hash, as with a magnet's metadata.
  // Removing it would take away the torrent that the later selection needs, so it is exempt from
  // both removals below.
  const bool is_meta =
      path.lexically_normal() == torrent::MetaPath(temp_root, *hash).lexically_normal();

  const aria2::OptionMap options = {
      {std::string(aria2::kOptPause), std::string(aria2::kOptTrue)},
      {std::string(aria2::kOptDir), temp_root},
  };
  auto gid = aria2_.AddTorrent(ctx, EncodeBase64(*bytes), options);
  if (!gid) {
    MOXEL_LOG("addTorrent for {}: {}", path.string(), gid.error().Text());
    if (!is_meta) RemoveFetchedFile(path, temp_root);
    (void)db_.UpdateDownloadError(row.ID, "addTorrent failed: " + gid.error().Text());
    followups_->ReleaseLinkedWishlist(row.ID);
    return {};
  }

  if (!ctx.WaitFor(deps_.timing.readd_wait)) return {};
  auto st = aria2_.TellStatus(ctx, *gid);
  // Up to here the row still has its old GID; the new one is stored only once the files are known.
  if (!st || st->Files.empty()) {
    MOXEL_LOG("tellStatus for new torrent GID {}: {}", *gid,
              st ? std::string("no files") : st.error().Text());
    (void)db_.UpdateDownloadError(row.ID, kNoTorrentFileList);
    followups_->ReleaseLinkedWishlist(row.ID);
    return {};
  }
  (void)db_.UpdateDownloadGID(row.ID, *gid);
  if (auto stored = selection_.HandleMetadataReady(ctx, row.ID, *gid, st->Files); !stored) {
    MOXEL_LOG("metadata ready: {}", stored.error().Text());
    return {};
  }
  // The fetched file goes only after the file list has been stored; the copy under the hash
  // remains.
  if (!is_meta) RemoveFetchedFile(path, temp_root);
  Emit(Event{.type = "files_ready",
             .download_id = row.ID,
             .gid = *gid,
             .data = Json{{"file_count", st->Files.size()}}});
  return {};
}

Status Manager::ApplyTorrentSelection(const Context& ctx, int64_t download_id,
                                      const std::vector<int64_t>& indices) {
  // The selection's GID is dropped because callers need only success or the reason for a refusal.
  auto gid = selection_.ApplySelection(ctx, download_id, indices);
  if (!gid) return std::unexpected(gid.error());
  return {};
}

}  // namespace moxel::queue
