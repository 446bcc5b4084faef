/*
 * Brings database rows in line with what aria2 reports, pass by pass, and tells listeners about it
 * through events. Watch repeats Poll, and Poll's return value is the wait before the next pass.
 * Within a pass, jobs listed as active or waiting go to PollCurrent and the finished or
 * individually looked-up ones to PollStopped; both find their row by GID and ignore jobs that have
 * none. A complete job is handed to completion_, while an error or removal is written to the row
 * and frees the linked wishlist entry.
 */
#include "queue/poll.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <vector>

#include "base/log.h"
#include "queue/manager.h"
#include "router/router.h"

namespace moxel::queue {
namespace {

// The engine lists are read as one window from offset 0, with no further paging. A job beyond the
// window is missed for that pass unless its row is "active", in which case Poll looks it up by
// GID.
constexpr int kMaxWaiting = 100;
constexpr int kMaxStopped = 500;
constexpr int64_t kMaxActiveRows = 500;
// Used when the engine reports an error without a message, so the row and its event still carry a
// reason.
constexpr const char* kEngineFailed = "download failed in aria2";
constexpr const char* kNotPlaced = "completion did not place the file in the library";

}  // namespace

// The match is on exact strings, so a new status counts as unsettled until it is added here.
// PollCurrent has its own shorter test and skips just "awaiting_selection" and "replaced".
bool SettledForPoll(std::string_view row_status) {
  return row_status == "error" || row_status == "cancelled" || row_status == "completed" ||
         row_status == "awaiting_selection" || row_status == "replaced";
}

std::optional<std::string> StatusFromEngine(std::string_view row_status,
                                            std::string_view engine_state) {
  // A "paused" row keeps its status here even if its job runs.
  if (engine_state == aria2::kStateActive &&
      (row_status == "queued" || row_status == "resolving")) {
    return "active";
  }
  // "fetching_metadata" has to survive waiting, because ExpectedDestDir reads it to hold back the
  // folder.
  if (engine_state == aria2::kStateWaiting && row_status != "queued" &&
      row_status != "fetching_metadata") {
    return "queued";
  }
  return std::nullopt;
}

bool ProgressChanged(const db::Download& row, const aria2::DownloadStatus& job) {
  if (row.TotalBytes != job.TotalLength) return true;
  if (row.DownloadSpeed != job.DownloadSpeed) return true;
  if (row.Connections != job.Connections) return true;
  // The totals are equal by now, so both fractions share a denominator. With 1000 bytes in total,
  // going from 500 to 510 gives 10/1001, just under 0.01, and writes nothing; 511 gives 11/1001
  // and does.
  const double job_fraction =
      static_cast<double>(job.CompletedLength) / (static_cast<double>(job.TotalLength) + 1.0);
  const double row_fraction =
      static_cast<double>(row.CompletedBytes) / (static_cast<double>(row.TotalBytes) + 1.0);
  return job_fraction - row_fraction > 0.01;
}

// "status" is the row's own state and "aria2_status" the engine's; they can differ, as when a
// paused row has an active job.
Json ProgressData(const aria2::DownloadStatus& job, std::string_view row_status,
                  std::string_view dest_dir) {
  return Json{
      {"total", job.TotalLength},          {"completed", job.CompletedLength},
      {"speed", job.DownloadSpeed},        {"upload_speed", job.UploadSpeed},
      {"uploaded", job.UploadLength},      {"conns", job.Connections},
      {"seeders", job.NumSeeders},         {"is_torrent", job.IsTorrent},
      {"dest_dir", std::string(dest_dir)}, {"status", std::string(row_status)},
      {"aria2_status", job.Status},
  };
}

// The first pass runs at once, and passes cannot overlap because the wait starts after Poll
// returns. A wait that ends with false stops the loop.
void Manager::Watch(const Context& ctx) {
  while (!ctx.Done()) {
    const std::chrono::milliseconds wait = Poll(ctx);
    if (!ctx.WaitFor(wait)) return;
  }
}

void Manager::EmitGlobalStat(const Context& ctx) {
  auto stat = aria2_.GetGlobalStat(ctx);
  // A failed call costs this one event; the pass goes on.
  if (!stat) return;
  Emit(Event{.type = "global_stat",
             .data = Json{{"download_speed", stat->DownloadSpeed},
                          {"upload_speed", stat->UploadSpeed},
                          {"num_active", stat->NumActive},
                          {"num_waiting", stat->NumWaiting}}});
}

std::string Manager::ExpectedDestDir(const db::Download& row, const aria2::DownloadStatus& st) {
  // While metadata is being fetched, or before the job names a file, there is no usable name to
  // route by, so the folder stays empty.
  if (row.Status == "fetching_metadata" || st.Files.empty() || st.Files.front().Path.empty()) {
    return "";
  }
  const std::string name = std::filesystem::path(st.Files.front().Path).filename().string();
  const router::Routing routing = router::Route(name, row.URL, row.CategoryOverride.value_or(""));
  return destinations_.DestDirPrevisto(routing.category);
}

std::chrono::milliseconds Manager::Poll(const Context& ctx) {
  auto active = aria2_.TellActive(ctx);
  // A failing active list is taken as the engine being down: the pass ends before any row is
  // written or event sent. The other two lists may fail without ending it.
  if (!active) return deps_.timing.poll_engine_down;
  auto waiting = aria2_.TellWaiting(ctx, 0, kMaxWaiting);
  auto stopped_answer = aria2_.TellStopped(ctx, 0, kMaxStopped);
  std::vector<aria2::DownloadStatus> stopped;
  if (stopped_answer) stopped = std::move(*stopped_answer);

  EmitGlobalStat(ctx);

  std::vector<aria2::DownloadStatus> current = std::move(*active);
  // Must be computed before the waiting jobs are merged into current. A failed waiting call counts
  // as empty here.
  const bool lists_empty = current.empty() && (!waiting || waiting->empty());
  if (waiting) current.insert(current.end(), waiting->begin(), waiting->end());
  bool moving = false;
  std::set<std::string> seen;
  for (const auto& job : current) {
    if (job.Status == aria2::kStateActive && job.DownloadSpeed > 0) moving = true;
    seen.insert(job.GID);
  }
  // Stopped jobs count as seen too; otherwise an "active" row among them would be looked up and
  // settled twice.
  for (const auto& job : stopped) seen.insert(job.GID);

  // A job can drop out of every list (the stopped list is windowed, or a call failed); the rows
  // still "active" ask for theirs one by one.
  if (auto rows = db_.ListDownloads("active", kMaxActiveRows, 0); rows) {
    for (const db::Download& row : *rows) {
      if (!row.GID || row.GID->empty() || seen.contains(*row.GID)) continue;
      // The answer joins the stopped jobs whatever its state. PollStopped acts on removed,
      // complete and error, so a job that is still running is left alone, as is a row whose lookup
      // fails.
      if (auto st = aria2_.TellStatus(ctx, *row.GID); st) stopped.push_back(std::move(*st));
    }
  }

  // Current jobs come first. A job that finished between the list calls can be in both lists, and
  // PollStopped then rereads the row with PollCurrent's changes in it.
  for (const auto& job : current) PollCurrent(job);
  for (const auto& job : stopped) PollStopped(job);

  if (moving) return deps_.timing.poll_moving;
  if (lists_empty) return deps_.timing.poll_empty;
  return deps_.timing.poll_idle;
}

void Manager::PollCurrent(const aria2::DownloadStatus& job) {
  auto found = db_.GetDownloadByGID(job.GID);
  if (!found) return;
  db::Download row = std::move(*found);
  // A retried row's old job may still be listed; the row has moved on.
  if (row.Status == "awaiting_selection" || row.Status == "replaced") return;

  if (auto next = StatusFromEngine(row.Status, job.Status)) {
    (void)db_.UpdateDownloadStatus(row.ID, *next);
    // The local copy follows the write so that the progress event below reports the new status.
    row.Status = *next;
  }
  if (ProgressChanged(row, job)) {
    (void)db_.UpdateDownloadProgress(row.ID, job.TotalLength, job.CompletedLength,
                                     job.DownloadSpeed, job.Connections);
  }
  Emit(Event{.type = "progress",
             .download_id = row.ID,
             .gid = job.GID,
             .data = ProgressData(job, row.Status, ExpectedDestDir(row, job))});

  // A failure is just logged and the row is not reread; the check that forces an error belongs to
  // PollStopped.
  if (job.Status == aria2::kStateComplete && row.Status != "completed") {
    if (auto st = completion_.HandleComplete(row, job); !st) {
      MOXEL_LOG("handleComplete for {}: {}", row.ID, st.error().Text());
    }
  } else if (job.Status == aria2::kStateError && row.Status != "error") {
    (void)db_.UpdateDownloadError(row.ID, job.ErrorMessage);
    followups_->ReleaseLinkedWishlist(row.ID);
    Emit(Event{.type = "error",
               .download_id = row.ID,
               .gid = job.GID,
               .data = Json{{"error", job.ErrorMessage}}});
  }
}

void Manager::PollStopped(const aria2::DownloadStatus& job) {
  auto found = db_.GetDownloadByGID(job.GID);
  if (!found) return;
  const db::Download& row = *found;
  if (SettledForPoll(row.Status)) return;

  if (job.Status == aria2::kStateRemoved) {
    // Removed outside the queue's controls: nobody asked for an event.
    (void)db_.UpdateDownloadStatus(row.ID, "cancelled");
    followups_->ReleaseLinkedWishlist(row.ID);
    return;
  }
  if (job.Status == aria2::kStateComplete) {
    if (auto st = completion_.HandleComplete(row, job); !st) {
      MOXEL_LOG("handleComplete for {}: {}", row.ID, st.error().Text());
    }
    // The copy read at the top predates HandleComplete, so the outcome has to be read again. If
    // that read fails, the row is left as it is.
    auto after = db_.GetDownload(row.ID);
    if (!after) return;
    // A torrent hand-off gives the row a new job; it is no longer this job's to settle.
    if (after->GID.value_or("") != job.GID) return;
    if (after->Status == "completed" || after->Status == "error" ||
        after->Status == "awaiting_selection") {
      return;
    }
    // Never "completed" without a file: the row would claim a download that is not there.
    MOXEL_LOG("handleComplete for {} did not update status (was {}), marking error", row.ID,
              after->Status);
    (void)db_.UpdateDownloadError(row.ID, kNotPlaced);
    followups_->ReleaseLinkedWishlist(row.ID);
    Emit(Event{.type = "error",
               .download_id = row.ID,
               .gid = job.GID,
               .data = Json{{"error", kNotPlaced}}});
    return;
  }
  if (job.Status == aria2::kStateError) {
    const std::string message = job.ErrorMessage.empty() ? kEngineFailed : job.ErrorMessage;
    (void)db_.UpdateDownloadError(row.ID, message);
    followups_->ReleaseLinkedWishlist(row.ID);
    Emit(Event{
        .type = "error", .download_id = row.ID, .gid = job.GID, .data = Json{{"error", message}}});
  }
}

}  // namespace moxel::queue
