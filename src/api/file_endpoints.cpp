/*
 * Serves finished downloads and their box art, and starts the lookups that find missing art. The
 * handlers share one State, which supplies the library roots and a single way to look up art.
 * Before bytes are sent, the path stored in the row must resolve inside an allowed root, and the
 * content is then read from the descriptor opened by that check. Lookups run as background tasks
 * with their own time limits, so the reply goes out without waiting for them and their outcome
 * shows in the log or as events.
 */
#include "api/file_endpoints.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/file_server.h"
#include "api/media_types.h"
#include "api/multipart.h"
#include "api/reply.h"
#include "api/servable.h"
#include "assets/boxart_path.h"
#include "assets/fetcher.h"
#include "base/event.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "base/work_queue.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/manager.h"

namespace moxel::api {

namespace fs = std::filesystem;

namespace {

// The one answer for a path that cannot be served, so the reply does not tell a deleted file from
// one outside the library.
constexpr std::string_view kGone = texts::kArquivoNaoEstaMais;
constexpr std::string_view kNotImage = texts::kArquivoNaoEImagem;
constexpr auto kRefetchLimit = std::chrono::seconds(600);
// Applies to each job, not to the whole run. With 1000 jobs on 8 workers, all ending at their
// limit, a run takes 125 rounds of 30 seconds, a little over an hour.
constexpr auto kFetchAllJobLimit = std::chrono::seconds(30);
constexpr int kFetchAllWorkers = 8;
// Counts completed rows read before filtering, so a run may hold fewer jobs than this and never
// more.
constexpr int64_t kFetchAllRows = 1000;

// Owns copies of the row's values, because the job outlives both the request and the query result.
struct BoxartJob {
  int64_t id = 0;
  fs::path dest_path;
  std::string category;
  std::string title;
};

}  // namespace

// Each handler and background task holds this through a shared_ptr, so it may outlive the
// FileEndpoints object. The handlers and tasks it refers to are only borrowed.
struct FileEndpoints::State {
  const Handlers& h;
  Context app_ctx;
  BackgroundTasks& tasks;

  // Asks the manager on each call, so a changed library root applies from the next request.
  std::vector<fs::path> LibraryRoots() const {
    std::vector<fs::path> roots;
    for (const std::string& root : h.mgr.Dests().RaizesBiblioteca()) roots.emplace_back(root);
    return roots;
  }

  Status Fetch(const Context& ctx, const BoxartJob& job) const {
    // A lookup set in the handlers takes the place of the fetcher; the tests use this to avoid
    // real lookups.
    if (h.boxart) return h.boxart(ctx, job.id, job.dest_path, job.category, job.title);
    const auto& fetcher = h.mgr.Assets();
    if (!fetcher) return Fail("box-art fetcher unavailable");
    return fetcher->FetchBoxartWithTitle(ctx, job.id, job.dest_path, job.category, h.db, job.title,
                                         nullptr);
  }

  // The box-art file of a library file, when its folder resolves inside the library.
  Result<fs::path> BoxartTarget(const fs::path& dest) const {
    const fs::path target = assets::BoxartFileFor(dest);
    if (auto st = MakeDirs(target.parent_path(), 0755); !st) return FailWrap(st, "mkdir");
    std::error_code ec;
    // canonical needs an existing path, which is why the folder is made first.
    const fs::path folder = fs::canonical(target.parent_path(), ec);
    if (ec) return Fail("mkdir: " + ec.message());
    for (const fs::path& root : LibraryRoots()) {
      // A root that cannot be resolved is passed over, and the others still count.
      const fs::path real_root = fs::canonical(root, ec);
      if (!ec && IsInside(real_root, folder)) return target;
    }
    return Fail("mkdir: box-art folder outside the library");
  }
};

FileEndpoints::FileEndpoints(const Handlers& handlers, const Context& app_ctx,
                             BackgroundTasks& tasks)
    : state_(std::make_shared<State>(State{.h = handlers, .app_ctx = app_ctx, .tasks = tasks})) {}

Handler FileEndpoints::ServeArquivo() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    const auto id = ParseIDOrReply(r, w);
    if (!id) return;
    auto row = s->h.db.GetDownload(*id);
    if (!row) return WriteError(w, 404, "not found");
    // An unfinished download answers 409, while a finished one whose file is gone answers 404.
    if (row->Status != "completed" || row->DestPath.value_or("").empty()) {
      return WriteError(w, 409, texts::kDownloadNaoTerminou);
    }
    const fs::path dest(*row->DestPath);
    auto file = ResolveServable(dest, s->LibraryRoots());
    if (!file) return WriteError(w, 404, kGone);
    const std::string type = MediaTypeFor(dest.filename().string());
    // Keeps the browser to the declared type. The sandbox policy below keeps an opened file from
    // running scripts in the page.
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Content-Security-Policy",
                "default-src 'none'; img-src 'self'; media-src 'self'; style-src "
                "'unsafe-inline'; sandbox");
    // Shown in the browser only when the type is one the viewer may display and saving was not
    // asked for; "baixar=1" turns even a video into an attachment.
    const bool inline_shown = r.QueryValue("baixar") != "1" && MidiaVisivel(type);
    // The name is percent-encoded as UTF-8, so "Jogo é.bin" is sent as "Jogo%20%C3%A9.bin".
    w.SetHeader("Content-Disposition",
                fmt::format("{}; filename*=UTF-8''{}", inline_shown ? "inline" : "attachment",
                            PathSegmentEscape(dest.filename().string())));
    // Bytes and modification time both come from the open descriptor, so a path swapped after the
    // check changes nothing in this reply.
    ServeContent(r, w, file->fd(), dest.filename().string(), FileModTime(file->fd()), type);
  };
}

Handler FileEndpoints::ServeBoxart() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    const auto id = ParseIDOrReply(r, w);
    if (!id) return;
    auto assets = s->h.db.GetRomAssets(*id);
    if (!assets) return NotFound(w);
    // Points into `assets`, which lives until the handler returns. The first box-art entry wins.
    const db::RomAsset* boxart = nullptr;
    for (const db::RomAsset& asset : *assets) {
      if (asset.AssetType == "boxart") {
        boxart = &asset;
        break;
      }
    }
    if (boxart == nullptr) return NotFound(w);
    std::vector<fs::path> roots = s->LibraryRoots();
    // Social-media covers are kept in the fetcher's cache.
    if (!s->h.cfg.CacheDir.empty()) roots.emplace_back(s->h.cfg.CacheDir);
    const fs::path path(boxart->Path);
    auto file = ResolveServable(path, roots);
    if (!file) return NotFound(w);
    // 86400 seconds is one day, during which a browser may reuse the art without asking again.
    w.SetHeader("Cache-Control", "public, max-age=86400, immutable");
    ServeArt(r, w, file->fd(), path.filename().string());
  };
}

Handler FileEndpoints::UploadBoxart() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    const auto id = ParseIDOrReply(r, w);
    if (!id) return;
    auto row = s->h.db.GetDownload(*id);
    if (!row || row->Status != "completed" || !row->DestPath) {
      return WriteError(w, 400, "download not completed or has no dest path");
    }
    auto body = r.Body();
    if (!body) return WriteError(w, 400, "parse multipart: " + body.error().Text());
    auto form = ParseMultipart(r.headers.Get("Content-Type"), *body);
    if (!form) return WriteError(w, 400, "parse multipart: " + form.error().Text());
    const FormPart* part = form->File("boxart");
    if (part == nullptr) return WriteError(w, 400, "file required (field: boxart)");
    // Judged by the content, not the sent file name: HTML named "c.png" is refused. This comes
    // before BoxartTarget, so a refused upload creates no folder.
    if (!ImageTypeOf(part->data)) return WriteError(w, 400, kNotImage);
    auto target = s->BoxartTarget(fs::path(*row->DestPath));
    if (!target) return WriteError(w, 500, target.error().Text());
    // Written beside and renamed over: a failed upload leaves the old art as it was.
    if (auto st = WriteFileAtomic(*target, part->data, {.mode = 0644}); !st) {
      return WriteError(w, 500, "write file: " + st.error().Text());
    }
    const db::RomAsset asset{.DownloadID = *id,
                             .AssetType = "boxart",
                             .Source = "manual",
                             .Path = target->string(),
                             .MatchScore = 1.0};
    // The art is already in place here, so a failed record is logged and the reply stays 200.
    if (auto st = s->h.db.AddRomAsset(asset); !st) {
      MOXEL_LOG("upload-boxart id={}: record asset: {}", *id, st.error().Text());
    }
    WriteJSON(w, 200, nlohmann::json{{"ok", true}, {"path", target->string()}});
  };
}

Handler FileEndpoints::RefetchAssets() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    const auto id = ParseIDOrReply(r, w);
    if (!id) return;
    auto row = s->h.db.GetDownload(*id);
    if (!row) return WriteError(w, 404, "download not found");
    // The status is not looked at; a path and a category are enough for a lookup.
    if (!row->DestPath || !row->Category) {
      return WriteError(w, 400, "download not completed or missing category");
    }
    BoxartJob job{.id = *id,
                  .dest_path = *row->DestPath,
                  .category = *row->Category,
                  .title = row->Filename.value_or("")};
    // The task takes its own copies of the state pointer and the job, because the request ends
    // first. Its context comes from the task runner, so shutdown can end the lookup before the 600
    // seconds are up.
    s->tasks.Run([s, job](const Context& ctx) {
      const Context limited = Context::WithTimeout(ctx, kRefetchLimit);
      if (auto st = s->Fetch(limited, job); !st) {
        MOXEL_LOG("refetch-assets id={}: {}", job.id, st.error().Text());
      } else {
        MOXEL_LOG("refetch-assets id={}: boxart saved", job.id);
      }
    });
    WriteJSON(w, 202, nlohmann::json{{"ok", true}});
  };
}

Handler FileEndpoints::FetchAllBoxart() const {
  return [s = state_](Request&, ResponseWriter& w) {
    auto rows = s->h.db.ListDownloads("completed", kFetchAllRows, 0);
    if (!rows) return WriteError(w, 500, rows.error().Text());
    std::vector<BoxartJob> jobs;
    for (const db::Download& row : *rows) {
      if (!row.Category || !row.DestPath || !row.Category->starts_with("ROMs/")) continue;
      auto assets = s->h.db.GetRomAssets(row.ID);
      // An asset of whatever type rules the row out, not only box art. If the assets cannot be
      // read, the row is kept.
      if (assets && !assets->empty()) continue;
      jobs.push_back({.id = row.ID,
                      .dest_path = *row.DestPath,
                      .category = *row.Category,
                      .title = row.Filename.value_or("")});
    }
    MOXEL_LOG("fetch-all-boxart: starting {} jobs", jobs.size());
    // Taken before the jobs are moved into the task, because the reply below still needs the
    // number.
    const int64_t total = static_cast<int64_t>(jobs.size());
    s->tasks.Run([s, jobs = std::move(jobs), total](const Context& ctx) {
      EventChannel& events = s->h.mgr.Events();
      // Shared by the workers. The increment gives each finished job its own count, though two
      // events may be sent out of order.
      auto done = std::make_shared<std::atomic<int64_t>>(0);
      {
        WorkQueue pool(ctx, kFetchAllWorkers);
        for (const BoxartJob& job : jobs) {
          pool.Push([s, job, done, total, &events](const Context& job_ctx) {
            const Context limited = Context::WithTimeout(job_ctx, kFetchAllJobLimit);
            // A failed lookup still counts as done, so progress can reach the total.
            if (auto st = s->Fetch(limited, job); !st) {
              MOXEL_LOG("fetch-all-boxart id={} FALHOU: {}", job.id, st.error().Text());
            }
            const int64_t count = ++*done;
            (void)events.TryPush(
                Event{.type = "boxart_progress", .data = Json{{"done", count}, {"total", total}}});
          });
        }
        // Waits for the workers, so the final event follows the progress events.
        pool.Wait();
      }
      // A cancelled run sends no final event, because "complete" would tell clients that all jobs
      // had run.
      if (ctx.Done()) {
        MOXEL_LOG("fetch-all-boxart: cancelled by server shutdown");
        return;
      }
      (void)events.TryPush(
          Event{.type = "boxart_progress",
                .data = Json{{"done", total}, {"total", total}, {"complete", true}}});
      MOXEL_LOG("fetch-all-boxart: concluído ({} jobs)", total);
    });
    WriteJSON(w, 200, nlohmann::json{{"ok", true}, {"queued", total}});
  };
}

}  // namespace moxel::api
