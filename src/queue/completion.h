// What happens when the engine reports a job complete: torrent intermediates (fetched metadata, a
// downloaded .torrent file) go to torrent selection; a real download is checked (present, not
// empty, not a web page, plausible for its category), routed, moved into its category folder in
// the library without replacing anything already there, unpacked when it is a zipped disc image,
// and recorded as "completed" with its follow-up work started. Every failure is settled here as
// "error": a row never ends "completed" without a file in the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/engine.h"
#include "base/error.h"
#include "base/event.h"
#include "base/paths.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/destinations.h"

namespace moxel::queue {

class Followups;

// The folder a row's job downloaded into: its TempPath when set, else the configured TempDir.
std::string TempRoot(const db::Download& row, const config::Config& config);

// Whether a file fits a category (the file-kind tables; with `explicit_category` also the
// category's on-request extensions). A size of 0 judges the name only.
bool PlausibleForCategory(std::string_view category, std::string_view name, int64_t size,
                          bool explicit_category);

// The user-facing message when a small file that should not be a web page is one (a login or
// expiry page, Google Drive's quota page); "" for anything else, including a file that cannot be
// read. Only the first 8 KiB of files up to 512 KiB are looked at.
std::string HtmlInsteadOfFile(const std::filesystem::path& path, int64_t size);

// The folder named like the torrent inside `temp_root` when it, and every file of the job, lie
// strictly inside: the tree below it is the torrent's own. "" when there is no such folder.
std::string TorrentRoot(const aria2::DownloadStatus& st, std::string_view temp_root);

// True when the error (or one it wraps) is the system error EXDEV.
bool IsCrossDevice(const Error& err);

// Moves `src` into `dir` under the first free variant of `name` ("Name (2).ext" …) and returns
// the final path; across file systems it copies, syncs and only then deletes the source. Errors
// read "move failed: …" and leave the source in place.
Result<std::filesystem::path> MoveFile(const std::filesystem::path& src,
                                       const std::filesystem::path& dir, std::string_view name,
                                       const FileOps& ops = {});

// The title shown for a finished download: the cleaned torrent name, else the row's file name
// (cleaned, or as it is) unless it is a ".torrent" name, else the cleaned base name of the main
// file, else that base name itself.
std::string DisplayTitle(std::string_view torrent_name, std::string_view row_filename,
                         std::string_view main_base_name);

// Where completion hands a torrent job that produced metadata instead of content.
struct TorrentHandoffs {
  // The job lists its files: store them and let the user choose.
  std::function<Status(const db::Download& row, const aria2::DownloadStatus& st)> metadata_ready;
  // The job produced a .torrent file at `path` (fetched, or a magnet's saved metadata): start the
  // real job from it.
  std::function<Status(const db::Download& row, const std::filesystem::path& path)> torrent_fetched;
};

class Completion {
 public:
  // Sends one event on the live feed; never blocks.
  using Emit = std::function<void(Event)>;
  // Runs a follow-up task (wishlist matching, enrichment) on a task of its own. Empty: the task
  // runs at once on the caller's thread.
  using Spawn = std::function<void(std::function<void()>)>;

  // Every reference must outlive the object. An empty hand-off fails, so such a torrent row ends
  // "error" instead of "completed" with nothing in the library.
  Completion(db::DB& db, const config::Config& config, Destinations& destinations,
             Followups& followups, Emit emit, FileOps file_ops = {}, Spawn spawn = {},
             TorrentHandoffs torrent = {});
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Settles a job the engine reports complete. The row ends "completed" (with the file in the
  // library), "error" (with the reason; also when the file could not be placed), or is handed to
  // torrent selection. The result is OK for "completed" and a hand-off, else the error the row
  // now carries; the caller need not act on it.
  Status HandleComplete(const db::Download& row, const aria2::DownloadStatus& st);

  // Stores "error" with `message`, returns a linked wishlist item to pending and sends "error"
  // {"error": message} with the row id and `gid` (left out when empty).
  void FailDownload(const db::Download& row, std::string_view gid, std::string_view message);

  // Records a download whose files are in the library: title, category, totals, "completed" with
  // `paths[0]` as destination, the "completed" event, wishlist linking, share delivery and
  // enrichment. `paths` holds the final paths, the main file first; it must not be empty.
  void FinishCompleted(const db::Download& row, const aria2::DownloadStatus& st,
                       const std::vector<std::string>& paths, std::string_view category,
                       std::string_view subdir, std::string_view base_name,
                       std::string_view torrent_name);

  // Removes what a torrent job left in the row's temporary root (its folder or files, ".aria2"
  // and ".part" companions, the saved metadata). Never touches anything outside that root;
  // failures are ignored.
  void CleanTorrentTemp(const db::Download& row, const aria2::DownloadStatus& st);

 private:
  Status HandleIntermediate(const db::Download& row, const aria2::DownloadStatus& st,
                            bool& handled);
  Status CompleteSingle(const db::Download& row, const aria2::DownloadStatus& st,
                        const aria2::FileInfo& file);
  Status CompleteTorrentFiles(const db::Download& row, const aria2::DownloadStatus& st,
                              const std::vector<aria2::FileInfo>& files);
  Status Fail(const db::Download& row, std::string_view gid, std::string message);
  void Run(std::function<void()> task);

  db::DB& db_;
  const config::Config& config_;
  Destinations& destinations_;
  Followups& followups_;
  Emit emit_;
  FileOps file_ops_;
  Spawn spawn_;
  TorrentHandoffs torrent_;
};

}  // namespace moxel::queue
