// The download endpoints: a pasted link (one download, or every file of a remote folder), a list
// of links, an uploaded .torrent file, reading rows, the user's controls on a job, deletion,
// retry, a torrent's file choice and showing a download's folder. The list itself is
// handlers_downloads_list.h.
#pragma once

#include <cstdint>
#include <memory>

#include "api/api.h"
#include "api/folder_opener.h"
#include "api/server.h"
#include "base/context.h"

namespace moxel::api {

// 10 MiB: the largest upload-torrent request body.
inline constexpr size_t kUploadTorrentBodyBytes = 10485760;
inline constexpr std::string_view kUploadTooLarge = "parse form: arquivo muito grande (max 10MB)";

// The handlers of the download routes, bound to one Handlers value. Copies share the retry lock
// set; the Handlers value, the tasks and what they refer to must outlive every handler made.
class DownloadEndpoints {
 public:
  // Requests run under children of `app_ctx`; the folder opener runs on `tasks`.
  DownloadEndpoints(const Handlers& handlers, const Context& app_ctx, BackgroundTasks& tasks);

  // POST /api/downloads: 201 with the row, or 201 {"count","downloads","folder":true}.
  Handler CreateDownload() const;
  // POST /api/downloads/bulk: 200 {"accepted","rejected"}, each null when it has no line.
  Handler BulkDownload() const;
  // POST /api/downloads/upload-torrent: multipart field "torrent" (and "category_override").
  Handler UploadTorrent() const;
  // GET /api/downloads/recent: the 15 newest completed rows.
  Handler GetRecentDownloads() const;
  // GET /api/downloads/{id}
  Handler GetDownload() const;
  // DELETE /api/downloads/{id}?keep_file=1
  Handler DeleteDownload() const;
  // POST /api/downloads/{id}/pause, /resume, /cancel
  Handler PauseDownload() const;
  Handler ResumeDownload() const;
  Handler CancelDownload() const;
  // POST /api/downloads/{id}/retry
  Handler RetryDownload() const;
  // GET /api/downloads/{id}/files: the torrent's files, null when none.
  Handler GetTorrentFiles() const;
  // POST /api/downloads/{id}/select {"indices": [...]}
  Handler SelectTorrentFiles() const;
  // POST /api/downloads/{id}/open-folder
  Handler OpenFolder() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel::api
