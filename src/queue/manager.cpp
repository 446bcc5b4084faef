/*
 * Turns a pasted link into a stored download row and then into a running engine job. Enqueue calls
 * end in EnqueueMany, which checks each link, stores the rows and queues one job per row. A worker
 * thread runs the job through ProcessDownload and StartSpec, and the poll loop takes over once the
 * row holds the engine's GID. Progress is shared through the database rows and the event channel
 * rather than passed between threads. Start launches the poll loop; Close stops the threads in an
 * order that lets running work finish against members that still exist.
 */
#include "queue/manager.h"

#include <fmt/format.h>

#include <utility>

#include "assets/title.h"
#include "base/filename.h"
#include "base/log.h"
#include "queue/manager_followups.h"
#include "queue/options.h"
#include "resolver/link_resolver.h"
#include "resolver/source_kind.h"
#include "router/router.h"
#include "social/site.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCategoryFallback = "Outros";

// Fills in only the members left empty, so a caller can replace one dependency and keep the rest.
// The assets and artwork defaults are set in NewManager, since they need the configuration.
ManagerDeps WithDefaults(ManagerDeps deps) {
  if (!deps.detect) {
    deps.detect = [](std::string_view link) {
      return std::string(resolver::DetectSourceKind(link));
    };
  }
  if (!deps.resolve) {
    // Built once and held by shared pointer: copies of this function share one resolver, and it is
    // const because several workers call it at the same time.
    auto shipped = std::make_shared<const resolver::LinkResolver>(resolver::ShippedLinkResolver());
    deps.resolve = [shipped](const Context& ctx, const std::string& link,
                             const std::string& category) {
      return shipped->ResolveForCategory(ctx, link, category);
    };
  }
  if (!deps.folders) deps.folders = resolver::ShippedFolderSource();
  if (!deps.clock) deps.clock = [] { return std::chrono::system_clock::now(); };
  if (deps.romm_default_root.empty()) deps.romm_default_root = "/mnt/nas/roms";
  // Merged member by member, so a caller that supplies only `send` still gets `verify` built from
  // the smb layer.
  ShareOps from_smb = ShareOpsFrom(deps.smb);
  if (!deps.share_ops.send) deps.share_ops.send = std::move(from_smb.send);
  if (!deps.share_ops.verify) deps.share_ops.verify = std::move(from_smb.verify);
  return deps;
}

// The display title of a started job: the cleaned title, else the cleaned hint, else either as
// given.
std::string DisplayTitleOf(const resolver::Spec& spec, const std::string& hint) {
  if (std::string t = assets::CleanTitle(spec.Title); !t.empty()) return t;
  if (std::string t = assets::CleanTitle(hint); !t.empty()) return t;
  if (!spec.Title.empty()) return spec.Title;
  return hint;
}

}  // namespace

std::unique_ptr<Manager> NewManager(db::DB& db, aria2::Engine& engine, const config::Config& config,
                                    ManagerDeps deps) {
  // The fetcher has to come first, because the default artwork source is built on top of it.
  if (!deps.assets) deps.assets = assets::NewFetcher(config.CacheDir);
  if (!deps.artwork) deps.artwork = FetcherArtwork(deps.assets);
  return std::unique_ptr<Manager>(new Manager(db, engine, config, WithDefaults(std::move(deps))));
}

// Members are initialised in the order the header declares them. The callbacks below capture
// `this` and reach members that come later, such as ctx_, romm_ and pool_, so the objects
// receiving them may store them but must not call them during construction. The same holds for
// ManagerFollowups, which gets a reference to a manager that is only partly built.
Manager::Manager(db::DB& db, aria2::Engine& engine, const config::Config& config, ManagerDeps deps)
    : db_(db),
      aria2_(engine),
      config_(config),
      deps_(std::move(deps)),
      followups_(deps_.followups ? deps_.followups : std::make_shared<ManagerFollowups>(*this)),
      folders_(deps_.folders),
      selection_(db, engine, config.TempDir),
      destinations_(
          db, config,
          Destinations::Options{
              .now = deps_.clock,
              .aviso =
                  [this](std::string mensagem) {
                    Emit(Event{.type = "aviso", .data = Json{{"mensagem", std::move(mensagem)}}});
                  },
              .cache_ttl = deps_.timing.folder_cache,
              .aviso_interval = deps_.timing.folder_warning,
          }),
      completion_(
          db, config, destinations_, *followups_, [this](Event e) { Emit(std::move(e)); },
          deps_.file_ops,
          [this](std::function<void()> task) { Followup(std::move(task)); },
          TorrentHandoffs{
              .metadata_ready = deps_.torrent_handoffs.metadata_ready
                                    ? deps_.torrent_handoffs.metadata_ready
                                    : [this](const db::Download& row,
                                             const aria2::DownloadStatus& st) {
                                        return selection_.HandleMetadataReady(ctx_, row.ID, st.GID,
                                                                              st.Files);
                                      },
              .torrent_fetched = deps_.torrent_handoffs.torrent_fetched
                                     ? deps_.torrent_handoffs.torrent_fetched
                                     : [this](const db::Download& row, const fs::path& path) {
                                         return HandleHTTPTorrentComplete(ctx_, row, path);
                                       },
          }),
      romm_(std::make_unique<RommDelivery>(
          db, RommDelivery::Options{.default_root = deps_.romm_default_root,
                                    .timing = deps_.timing.romm,
                                    .emit = [this](Event e) { Emit(std::move(e)); }})),
      share_(std::make_unique<ShareDelivery>(
          db, destinations_,
          ShareDelivery::Options{
              .ops = deps_.share_ops,
              .emit = [this](Event e) { Emit(std::move(e)); },
              .romm_ready =
                  [this](int64_t id, const fs::path& main, const std::string& category) {
                    return romm_->Ready(id, main, category);
                  },
              .clock = deps_.clock,
              .timing = deps_.timing.share,
              .hooks = deps_.hooks,
          })),
      ctx_(Context::WithCancel(Context::Background())),
      pool_(std::make_unique<WorkQueue>(ctx_, 4)) {
  // Started last, in the body, because WorkerLoop uses the pool mutex, condition variable and job
  // queue at once. With no jobs yet, the workers go straight to waiting.
  workers_.reserve(kWorkers);
  for (size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

Manager::~Manager() { Close(); }

void Manager::Start(const Context& run_ctx) {
  std::lock_guard lock(run_mu_);
  // run_ctx_ doubles as the mark that Start has run. Checking closed_ under the same lock means a
  // Start after Close launches nothing.
  if (closed_ || run_ctx_) return;
  // Stored before the loop starts, so anything the loop sets off sees it.
  run_ctx_ = run_ctx;
  loop_ctx_ = Context::WithCancel(run_ctx);
  // The loop gets its own copy of the context, so it need not read loop_ctx_, which is guarded by
  // run_mu_.
  loop_ = std::jthread([this, ctx = *loop_ctx_] { Watch(ctx); });
  romm_->Start(run_ctx);
  share_->Start(run_ctx);
}

std::optional<Context> Manager::RunCtx() const {
  std::lock_guard lock(run_mu_);
  return run_ctx_;
}

void Manager::Close() {
  {
    // Taking run_mu_ first makes a Start in progress finish before shutdown goes on, so loop_ is
    // either fully set or will not be. A second call returns here without waiting for the first.
    std::lock_guard lock(run_mu_);
    if (closed_) return;
    closed_ = true;
    // Cancelled before the joins below, so that work watching these contexts can end early instead
    // of being waited for in full.
    ctx_.Cancel();
    if (loop_ctx_) loop_ctx_->Cancel();
  }
  // Joined without run_mu_, which RunCtx and EnqueueMany take: a thread still running could
  // otherwise wait for the lock while Close waits for the thread.
  if (loop_.joinable()) loop_.join();

  size_t dropped = 0;
  {
    std::lock_guard lock(pool_mu_);
    // Set in the same locked step that empties the queue, so Submit cannot add a job after the
    // clearing.
    stopping_ = true;
    dropped = jobs_.size();
    jobs_.clear();
  }
  pool_cv_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (dropped > 0) MOXEL_LOG("queue closed with {} links not yet resolved", dropped);

  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // From here Spawn starts no thread, so the list swapped out is complete. It is joined outside
    // the lock because a running task may itself call Spawn.
    tasks_closed_ = true;
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
  // Joined outside the lock: a running follow-up may still ask for another.
  std::unique_ptr<WorkQueue> pool;
  {
    std::lock_guard lock(followup_mu_);
    // Leaves pool_ null, which is how Followup learns that the manager is closing and returns
    // false.
    pool.swap(pool_);
  }
  pool.reset();
  // The deliveries and the fetcher close after the workers and follow-ups have ended, since that
  // work may still be using them.
  share_->Close();
  romm_->Close();
  deps_.assets->Close();
}

bool Manager::Submit(std::vector<std::function<void()>> jobs) {
  {
    std::lock_guard lock(pool_mu_);
    if (stopping_) return false;
    // Only the elements are moved from; the vector keeps its size, which the wake-up below still
    // reads.
    for (auto& job : jobs) jobs_.push_back(std::move(job));
  }
  // One wake-up per idle worker at most, however long the batch.
  if (jobs.size() == 1) {
    pool_cv_.notify_one();
  } else {
    pool_cv_.notify_all();
  }
  return true;
}

void Manager::WorkerLoop() {
  std::unique_lock lock(pool_mu_);
  while (true) {
    pool_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Tested before the queue, so a stopping worker leaves at once even if jobs remain.
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Raised under the same lock as the pop. Otherwise WaitIdle could see an empty queue and no
    // busy worker while this job is still in hand.
    ++busy_;
    // The job runs unlocked so other workers can take theirs and new batches can be queued. It
    // must not throw: an exception leaving the thread's function ends the process.
    lock.unlock();
    job();
    lock.lock();
    --busy_;
    // WaitIdle waits on the same condition variable.
    if (busy_ == 0 && jobs_.empty()) pool_cv_.notify_all();
  }
}

void Manager::WaitIdle() {
  std::unique_lock lock(pool_mu_);
  // Also returns once the pool is stopping, when a job may still be running. Follow-ups are not
  // counted here; WaitFollowups covers those.
  pool_cv_.wait(lock, [this] { return stopping_ || (busy_ == 0 && jobs_.empty()); });
}

bool Manager::Followup(std::function<void()> task) {
  std::lock_guard lock(followup_mu_);
  // The lock is held across the push, so Close cannot take the pool away between the test and the
  // call. The wrapper discards the pool's context, so the task itself is not told of a
  // cancellation.
  if (!pool_ || !pool_->Push([task = std::move(task)](const Context&) { task(); })) {
    MOXEL_LOG("queue closed: follow-up task not started");
    return false;
  }
  return true;
}

void Manager::WaitFollowups() {
  WorkQueue* pool = nullptr;
  {
    std::lock_guard lock(followup_mu_);
    // A plain pointer used after the lock is released, which holds only while nobody destroys the
    // pool. That is why this must not overlap with Close.
    pool = pool_.get();
  }
  // Outside the lock: a follow-up may hand over another while this waits.
  if (pool != nullptr) pool->Wait();
}

void Manager::Spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  // Finished threads are joined here, so a long-running process does not pile them up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set as the thread's last act, so joining here waits for little more than the
    // thread's exit. Tasks still running are left for a later Spawn or for Close.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (tasks_closed_) {
    MOXEL_LOG("queue closed: follow-up task not started");
    return;
  }
  // Shared by the list entry and the thread, so the flag stays valid for both whichever lets go of
  // it first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{.thread = std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        .done = done});
}

void Manager::Emit(Event event) {
  // Copied first because the event is moved into the channel, and the log line for a dropped event
  // still needs its type.
  const std::string type = event.type;
  event.ts = deps_.clock();
  if (!events_.TryPush(std::move(event))) {
    MOXEL_LOG("events channel full, dropping event type={}", type);
  }
}

std::string Manager::GuessCategory(const std::string& link, const std::string& category_override) {
  if (!category_override.empty()) return category_override;
  std::string preview = router::Preview(link);
  return preview.empty() ? kCategoryFallback : preview;
}

Result<db::Download> Manager::EnqueueHinted(const Context& ctx, const std::string& link,
                                            const std::string& category_override,
                                            const std::string& filename_hint, bool auto_select,
                                            const EnqueueOptions& options) {
  const EnqueueLink one{.link = link,
                        .category_override = category_override,
                        .filename_hint = filename_hint,
                        .auto_select = auto_select,
                        .options = options};
  // A batch of one yields exactly one result, whether a row or an error, so front() is valid. The
  // span points at `one`, which lives until the call returns.
  return std::move(EnqueueMany(ctx, std::span(&one, 1), OnFailure::kStop).front());
}

Result<db::NewDownload> Manager::NewRowFor(const EnqueueLink& given) {
  // A share link's password goes to the credential store, never into the row, the engine's
  // session or the log; a link whose password cannot be saved gets no row.
  std::string link = given.link;
  // Done before anything else reads the link, so the category guess, the source kind and the
  // stored URL all work on the rewritten form.
  if (smbfs::IsSMB(link)) {
    auto target = smbfs::Parse(link);
    if (target && !target->Pass.empty()) {
      if (deps_.smb) {
        auto normalized = deps_.smb->Normalize(link);
        if (!normalized) return std::unexpected(normalized.error());
        link = *normalized;
      } else {
        link = target->URL();
      }
    }
  }
  // The override becomes a folder below the library; one that climbs out must never get a row.
  const std::string& category_override = given.category_override;
  if (!category_override.empty() && !ValidCategoryPath(category_override)) {
    return Fail(fmt::format("invalid category override: {}", category_override));
  }
  // Guess, subfolder and kind are worked out before the link is moved into the row. With the
  // override "Jogos" and no subdir option, both Category and Subdir become "Jogos"; a subdir
  // option changes Subdir alone.
  std::string guess = GuessCategory(link, category_override);
  std::string subdir = given.options.subdir.empty() ? guess : given.options.subdir;
  std::string kind = deps_.detect(link);
  return db::NewDownload{.URL = std::move(link),
                         .SourceKind = std::move(kind),
                         .CategoryOverride = category_override,
                         .Filename = given.options.file_name,
                         .Category = std::move(guess),
                         .Subdir = std::move(subdir)};
}

std::vector<Result<db::Download>> Manager::EnqueueMany(const Context& /*ctx*/,
                                                       std::span<const EnqueueLink> links,
                                                       OnFailure on_failure) {
  const bool stop = on_failure == OnFailure::kStop;
  // The number of results to return. It shrinks only under kStop, to one past the first link that
  // failed.
  size_t end = links.size();
  // The links that passed their checks, by position, and their rows; the others' refusals.
  std::vector<size_t> at;
  std::vector<db::NewDownload> rows;
  std::vector<std::pair<size_t, Error>> refused;
  at.reserve(links.size());
  rows.reserve(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    auto row = NewRowFor(links[i]);
    if (!row) {
      refused.emplace_back(i, row.error());
      if (stop) {
        // Links before this one still get their rows. If one of those inserts then fails, `end` is
        // lowered again and this refusal is no longer reported.
        end = i + 1;
        break;
      }
      continue;
    }
    at.push_back(i);
    rows.push_back(std::move(*row));
  }

  bool closed = false;
  {
    std::lock_guard lock(run_mu_);
    // Read once for the whole batch. A Close that comes later is noticed by Submit, and the rows
    // stored by then stay as they are.
    closed = closed_;
  }
  // One transaction for the batch; a row that fails ends it, and the rest go on in the next.
  // The batches' rows with their links' positions, and the failed inserts.
  std::vector<db::CreatedDownloads> batches;
  std::vector<size_t> created_at;
  std::vector<std::pair<size_t, Error>> failed;
  created_at.reserve(rows.size());
  for (size_t done = 0; done < rows.size();) {
    db::CreatedDownloads created;
    if (closed) {
      // A closed manager is reported as a batch of failures with no rows, so the bookkeeping below
      // handles both cases. Under kStop a single failure is enough, as the results end there.
      created.tried = stop ? 1 : rows.size() - done;
      created.error = Error("queue manager is closed");
    } else {
      // `tried` counts the created rows plus a failing one, and must be at least 1 or this loop
      // would not end. With three rows of which the second fails, tried is 2 and one row comes
      // back; the next pass starts at the third.
      created = db_.CreateDownloads(std::span(rows).subspan(done));
    }
    for (size_t k = 0; k < created.tried; ++k) {
      const size_t i = at[done + k];
      if (k < created.rows.size()) {
        created_at.push_back(i);
      } else if (closed) {
        failed.emplace_back(i, *created.error);
      } else {
        failed.emplace_back(i, Wrap(*created.error, "create download"));
      }
    }
    done += created.tried;
    const bool ended = created.error && stop;
    // Batches without rows are left out, because the merge below reads an element from each batch
    // it reaches.
    if (!created.rows.empty()) batches.push_back(std::move(created));
    if (ended) {
      end = at[done - 1] + 1;
      break;
    }
  }

  // Merged back into link order, each entry built once.
  std::vector<Result<db::Download>> out;
  out.reserve(end);
  // The created, refused and failed positions are each in rising order and share no link, so one
  // cursor per list is enough. For links 0 to 2 with link 1 refused, the entries come from
  // created, refused, created.
  size_t next_row = 0, next_refused = 0, next_failed = 0, batch = 0, in_batch = 0;
  for (size_t i = 0; i < end; ++i) {
    if (next_row < created_at.size() && created_at[next_row] == i) {
      ++next_row;
      out.emplace_back(std::move(batches[batch].rows[in_batch++]));
      if (in_batch == batches[batch].rows.size()) {
        ++batch;
        in_batch = 0;
      }
    } else if (next_refused < refused.size() && refused[next_refused].first == i) {
      out.emplace_back(std::unexpected(std::move(refused[next_refused++].second)));
    } else {
      // Each position below `end` is in one of the three lists, so what is neither created nor
      // refused must be a failed insert.
      out.emplace_back(std::unexpected(std::move(failed[next_failed++].second)));
    }
  }

  // The rows are stored: only now may a worker see them, all handed over at once.
  std::vector<std::function<void()>> jobs;
  jobs.reserve(created_at.size());
  for (size_t i : created_at) {
    const EnqueueLink& link = links[i];
    const db::Download& row = *out[i];
    // Linked before the job is handed over, so that a start failing at once finds the wishlist
    // entry it has to release.
    if (link.options.wishlist_id != 0) LinkWishlist(link.options.wishlist_id, row.ID);
    // Everything is captured by value, since `links` belongs to the caller and may be gone when
    // the job runs. The job uses the manager's own context for the same reason.
    jobs.emplace_back([this, id = row.ID, url = row.URL, override = link.category_override,
                       auto_select = link.auto_select, hint = link.filename_hint] {
      ProcessDownload(ctx_, id, url, override, auto_select, hint);
    });
  }
  // A refusal here does not change the results: the rows exist and are returned as created.
  if (!jobs.empty() && !Submit(std::move(jobs))) {
    for (size_t i : created_at) {
      MOXEL_LOG("download {}: queue closed before it could be resolved", out[i]->ID);
    }
  }
  return out;
}

void Manager::LinkWishlist(int64_t wishlist_id, int64_t download_id) {
  auto entry = db_.GetWishlistItem(wishlist_id);
  // Trouble with the wishlist is logged and goes no further; the download continues without the
  // link.
  if (!entry) {
    MOXEL_LOG("download {}: wishlist entry {}: {}", download_id, wishlist_id, entry.error().Text());
    return;
  }
  // An entry already "downloading" stays with the download that claimed it.
  if (entry->Status != "pending") return;
  if (auto st = db_.UpdateWishlistStatus(wishlist_id, "downloading", download_id); !st) {
    MOXEL_LOG("download {}: link wishlist entry {}: {}", download_id, wishlist_id,
              st.error().Text());
  }
}

Result<db::Download> Manager::Enqueue(const Context& ctx, const std::string& link,
                                      const std::string& category_override, bool auto_select) {
  return EnqueueHinted(ctx, link, category_override, "", auto_select);
}

void Manager::ProcessDownload(const Context& ctx, int64_t id, const std::string& link,
                              const std::string& category_override, bool /*auto_select*/,
                              const std::string& hint) {
  Emit(Event{.type = "resolving", .download_id = id});
  (void)db_.UpdateDownloadStatus(id, "resolving");

  auto spec = deps_.resolve(ctx, link, category_override);
  if (!spec) {
    MOXEL_LOG("resolve error for {}: {}", link, spec.error().Text());
    FailStart(id, spec.error().Text());
    return;
  }
  // The caller's hint replaces the resolver's for the pasted link only; extras keep their own.
  if (!hint.empty()) spec->FilenameHint = hint;

  // Extras go first, on this same worker: they belong to the post the user pasted.
  for (const resolver::Spec& extra : spec->Extras) EnqueueResolved(ctx, extra, category_override);
  StartSpec(ctx, id, link, *spec);
}

// Gives an extra its own row and starts it directly. Its spec came with the pasted link's
// resolution, so it is neither resolved again nor queued as a job, and no other worker competes
// for the row during these writes.
void Manager::EnqueueResolved(const Context& ctx, const resolver::Spec& extra,
                              const std::string& category_override) {
  const std::string& link = extra.OriginalURL;
  auto row = db_.CreateDownload(link, extra.Kind, category_override);
  if (!row) {
    MOXEL_LOG("create download {}: {}", link, row.error().Text());
    return;
  }
  const std::string guess = GuessCategory(link, category_override);
  (void)db_.UpdateDownloadMeta(row->ID, "", guess, guess, "");
  Emit(Event{.type = "resolving", .download_id = row->ID});
  StartSpec(ctx, row->ID, link, extra);
}

// The row is written and the wishlist released before the event goes out, so a listener that reads
// them on "error" finds the final state.
void Manager::FailStart(int64_t id, const std::string& message) {
  (void)db_.UpdateDownloadError(id, message);
  followups_->ReleaseLinkedWishlist(id);
  Emit(Event{.type = "error", .download_id = id, .data = Json{{"error", message}}});
}

void Manager::AfterStartWrite(int64_t id, std::string_view step) {
  if (deps_.start_write_hook) deps_.start_write_hook(id, step);
}

void Manager::StartSpec(const Context& ctx, int64_t id, const std::string& link,
                        const resolver::Spec& spec) {
  (void)db_.UpdateDownloadStatus(id, "fetching_metadata");
  AfterStartWrite(id, "fetching_metadata");

  // The cookie is a credential: read only when it may be sent, and never logged.
  std::string cookie;
  if (ArchiveCookieAllowed(spec.DirectURL)) {
    auto setting = db_.GetSetting("archiveorg_cookies");
    // A missing or unreadable setting leaves the cookie empty, and the download starts without it.
    if (setting && setting->found) cookie = setting->value;
  }
  const aria2::OptionMap options = BuildOptions(spec, config_.TempDir, cookie);

  auto gid = aria2_.AddURI(ctx, spec.DirectURL, options);
  if (!gid) {
    FailStart(id, gid.error().Text());
    return;
  }

  // The poll loop finds rows by GID, so the GID is stored last: a job that finishes at once is
  // completed only after every write here, and no write here can undo that completion.
  const bool torrent = spec.Kind == resolver::kKindTorrent;
  // A torrent stays at "fetching_metadata" here, because its file list has yet to be handled
  // before data is downloaded.
  if (!torrent) {
    (void)db_.UpdateDownloadStatus(id, "active");
    AfterStartWrite(id, "active");
  }
  // The same reduced hint the engine saves under.
  const std::string title = DisplayTitleOf(spec, SafeBase(spec.FilenameHint));
  (void)db_.UpdateDownloadMeta(id, title, "", "", config_.TempDir);
  AfterStartWrite(id, "meta");
  (void)db_.UpdateDownloadGID(id, *gid);
  AfterStartWrite(id, "gid");

  // Asked for only once the engine has accepted the job and the row is complete, so a failed start
  // saves no cover.
  if (!spec.Capa.empty()) followups_->SaveCover(id, spec.Capa, social::Site(link));
}

Status Manager::Pause(const Context& ctx, const std::string& gid) {
  // The engine is asked first, so the row does not say "paused" for a job the engine refused to
  // pause.
  if (auto st = aria2_.Pause(ctx, gid); !st) return st;
  auto row = db_.GetDownloadByGID(gid);
  if (!row) return std::unexpected(row.error());
  if (auto st = db_.UpdateDownloadStatus(row->ID, "paused"); !st) return st;
  Emit(Event{.type = "paused", .download_id = row->ID, .gid = gid});
  return {};
}

Status Manager::Resume(const Context& ctx, const std::string& gid) {
  if (auto st = aria2_.Unpause(ctx, gid); !st) return st;
  auto row = db_.GetDownloadByGID(gid);
  if (!row) return std::unexpected(row.error());
  // The job may have finished (and been completed by the poll loop) between the engine's unpause
  // and this write; a final status must not be turned back into "active".
  auto changed = db_.Exec(
      "UPDATE downloads SET status = 'active' WHERE id = ? AND status NOT IN "
      "('completed', 'error', 'cancelled', 'replaced')",
      {row->ID});
  if (!changed) return std::unexpected(changed.error());
  Emit(Event{.type = "resumed", .download_id = row->ID, .gid = gid});
  return {};
}

Status Manager::Cancel(const Context& ctx, const std::string& gid) {
  // A job the engine no longer knows still ends its row.
  (void)aria2_.Remove(ctx, gid);
  auto row = db_.GetDownloadByGID(gid);
  if (!row) return std::unexpected(row.error());
  if (auto st = db_.UpdateDownloadStatus(row->ID, "cancelled"); !st) return st;
  // Without this, the wishlist entry would stay "downloading" for a job that has ended.
  followups_->ReleaseLinkedWishlist(row->ID);
  Emit(Event{.type = "cancelled", .download_id = row->ID, .gid = gid});
  return {};
}

Status Manager::Delete(const Context& ctx, const std::string& gid) {
  // Only an unfinished job's files are removed, and only inside TempDir: the engine's file list
  // is not trusted to stay there.
  std::vector<fs::path> partial;
  // The file list is read before the removal below, after which the engine may no longer give it.
  // If the engine does not answer, the list stays empty and no partial file is deleted.
  if (auto st = aria2_.TellStatus(ctx, gid); st && st->Status != aria2::kStateComplete) {
    for (const aria2::FileInfo& file : st->Files) {
      // Without a TempDir there is no boundary to check a path against, so nothing is collected.
      if (file.Path.empty() || config_.TempDir.empty()) continue;
      if (IsInside(config_.TempDir, file.Path)) partial.emplace_back(file.Path);
    }
  }
  (void)aria2_.ForceRemove(ctx, gid);
  // Deleted after the engine was told to drop the job, and before the row is looked up, so the
  // files go even when no row has this GID.
  for (const fs::path& path : partial) {
    (void)deps_.file_ops.remove(path);
    // Side files share the full name of the download: for game.iso these are game.iso.moxel,
    // game.iso.aria2 and game.iso.part.
    for (const char* suffix : {".moxel", ".aria2", ".part"}) {
      (void)deps_.file_ops.remove(fs::path(path.string() + suffix));
    }
  }

  auto row = db_.GetDownloadByGID(gid);
  if (!row) return std::unexpected(row.error());
  if (auto st = aria2_.TellStatus(ctx, gid);
      st && st->IsTorrent && st->Status != aria2::kStateComplete) {
    completion_.CleanTorrentTemp(*row, *st);
  }
  (void)db_.UpdateDownloadStatus(row->ID, "cancelled");
  followups_->ReleaseLinkedWishlist(row->ID);
  Emit(Event{.type = "cancelled", .download_id = row->ID, .gid = gid});
  return {};
}

}  // namespace moxel::queue
