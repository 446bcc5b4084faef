/*
 * Scans pending catalogue rows for downloadable files and looks up their covers. Start prepares
 * the database on the caller's thread, then hands over to a run thread that spreads rows over a
 * work queue; each row is searched, recorded, counted and probed for a cover. Box-art passes over
 * rows already found run separately, on the caller's thread or one of their own. State shared by
 * these threads sits behind one mutex, and progress leaves as copies and events. Close cancels and
 * joins the threads, and must finish before the members are destroyed.
 */
#include "store/scanner.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "assets/fetcher.h"
#include "assets/systems.h"
#include "assets/title.h"
#include "base/event.h"
#include "base/log.h"
#include "base/time.h"
#include "base/user_texts.h"
#include "base/work_queue.h"
#include "db/db.h"
#include "store/console_names.h"

namespace moxel::store {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Under the scoring in score.cpp, a name holding the whole title and no foreign numeral scores
// above 0.6 and passes; "Super Mario World" against its six-word sequel name gets 0.48 and does
// not.
constexpr double kMinScore = 0.55;

std::chrono::nanoseconds Since(SteadyClock::time_point start) { return SteadyClock::now() - start; }

class ScannerImpl final : public Scanner {
 public:
  // `own_` derives from the given parent context, so ending the parent ends every scan.
  ScannerImpl(db::DB& db, EventChannel& events, CoverLookup covers, ScannerDeps deps)
      : db_(db),
        events_(events),
        covers_(std::move(covers)),
        factory_(deps.registry_factory ? std::move(deps.registry_factory)
                                       : sources::DefaultRegistryFactory()),
        options_(std::move(deps.options)),
        own_(Context::WithCancel(deps.parent)) {}

  // The threads use `this`, so they must be joined before any member goes away.
  ~ScannerImpl() override { Close(); }

  // Starting while a scan runs, or after Close, does nothing and still returns success. The
  // preparation steps run on the calling thread, so the call lasts as long as they do.
  Status Start(const std::string& console, int64_t limit, bool force_rescan) override {
    std::thread previous;
    Context scan = own_;
    {
      std::lock_guard lock(mu_);
      // Test and set happen under one lock, so of two simultaneous calls just one goes on.
      if (closed_ || running_) return {};
      running_ = true;
      // Made with `running`, so a Cancel during the preparation below is not lost.
      scan = Context::WithCancel(own_);
      scan_ = scan;
      // A finished thread stays joinable until joined, and assigning over a joinable std::thread
      // terminates the program; the old one is therefore taken out here and joined before the new
      // one is stored.
      previous = std::move(run_thread_);
    }
    // The last run has passed its completion step; what is left of it ends at once.
    if (previous.joinable()) previous.join();
    Hook("running");

    // Failures of the cleaning, seeding and reset steps are not reported; the scan goes on with
    // the rows there are.
    if (auto removed = db_.CleanOrphanedStoreItems(); removed && *removed > 0) {
      MOXEL_LOG("store scan: removed {} orphaned store items", *removed);
    }
    Hook("orphans");
    if (auto seeded = db_.SeedStoreFromWishlist(); seeded && *seeded > 0) {
      MOXEL_LOG("store scan: seeded {} new items from wishlist", *seeded);
    }
    Hook("seed");
    if (force_rescan) {
      // Rows recorded as "error" need no reset, as they stay for the next plain scan.
      if (auto reset = db_.ResetStoreScan(console, "not_found"); reset && *reset > 0) {
        MOXEL_LOG("store scan: reset {} not_found items for rescan", *reset);
      }
      Hook("reset");
    }

    // Made now, so the scan searches the own-source searcher installed at this moment.
    std::shared_ptr<const sources::Registry> registry = factory_(db_, "");
    Hook("registry");
    std::lock_guard lock(mu_);
    if (closed_) {
      // Closed during the preparation: nothing may run on after Close.
      running_ = false;
      scan_.reset();
      return {};
    }
    registry_ = registry;
    // The lambda holds its own copies, including a share of the registry, so nothing it uses
    // depends on this call's locals.
    run_thread_ = std::thread(
        [this, scan, console, limit, registry] { Run(scan, console, limit, *registry); });
    return {};
  }

  // Just signals: the run notices the ended context, starts no further rows and completes by
  // itself. Without a scan there is nothing to cancel. During preparation the run thread still
  // starts, but finds its context already ended.
  void Cancel() override {
    std::lock_guard lock(mu_);
    if (scan_) scan_->Cancel();
  }

  // True from the moment Start accepts, preparation included, whereas the Running field of the
  // progress turns true once the rows are listed.
  bool IsRunning() const override {
    std::lock_guard lock(mu_);
    return running_;
  }

  // Between scans this still holds the figures of the last one, until the next run has listed its
  // rows.
  ScanProgress Progress() const override {
    std::lock_guard lock(mu_);
    return progress_;
  }

  // Returns how many rows were listed, not how many covers were found; rows without a console and
  // rows skipped after a cancel are included.
  Result<int64_t> FetchAllBoxart(const Context& ctx) override {
    db::StoreListQuery found;
    found.ScanStatus = "found";
    found.Limit = options_.default_limit;
    auto rows = db_.ListStoreItems(found);
    if (!rows) {
      MOXEL_LOG("store boxart: list items error: {}", rows.error().Text());
      return Fail(rows.error());
    }
    MOXEL_LOG("store boxart: starting probe for {} found items", rows->size());
    {
      std::lock_guard lock(mu_);
      boxart_running_ = true;
      boxart_done_ = 0;
      boxart_total_ = static_cast<int>(rows->size());
    }
    {
      // Rows stop being started once the context ends, rather than walking every row.
      WorkQueue workers(ctx, options_.boxart_workers);
      for (const db::StoreItem& row : *rows) {
        // Jobs keep a reference to the row, so `rows` must outlive the queue and stay unchanged.
        workers.Push([this, &row](const Context& job) {
          const std::string console = row.Console.value_or("");
          // A row without a console cannot be looked up but still counts as done.
          if (!console.empty()) {
            ProbeBoxart(Context::WithTimeout(job, options_.boxart_timeout), row, console);
          }
          std::lock_guard lock(mu_);
          ++boxart_done_;
        });
      }
      // The status may turn to not running only when no job can raise the counter any more.
      workers.Wait();
    }
    {
      std::lock_guard lock(mu_);
      boxart_running_ = false;
    }
    MOXEL_LOG("store boxart: done, processed {} items", rows->size());
    return static_cast<int64_t>(rows->size());
  }

  // Threads of earlier passes that have ended are joined here, so they do not pile up between
  // calls.
  void SpawnFetchAllBoxart(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(passes_, [](Pass& p) {
      // The flag is the last thing a pass sets, so the join under the lock is brief and the pass
      // no longer needs the mutex.
      if (!p.finished->load()) return false;
      p.thread.join();
      return true;
    });
    // A child context lets Close end this pass while the caller's context lives on.
    const Context pass = Context::WithCancel(ctx);
    // Shared by the thread and the list entry, so it stays valid when the vector moves its
    // entries.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    passes_.push_back({.ctx = pass,
                       .thread = std::thread([this, pass, finished] {
                         (void)FetchAllBoxart(pass);
                         finished->store(true);
                       }),
                       .finished = finished});
  }

  BoxartStatus GetBoxartStatus() const override {
    std::lock_guard lock(mu_);
    return {.Running = boxart_running_, .Done = boxart_done_, .Total = boxart_total_};
  }

  // Can be called again: the second call finds no threads left to join.
  void Close() override {
    std::thread run;
    std::vector<Pass> passes;
    {
      std::lock_guard lock(mu_);
      // Set in the same locked section that takes the threads out, so no later Start or spawn can
      // add one that nobody joins.
      closed_ = true;
      own_.Cancel();
      for (Pass& p : passes_) p.ctx.Cancel();
      run = std::move(run_thread_);
      passes = std::move(passes_);
      passes_.clear();
    }
    // Joined without the lock, because the threads take it to count rows and to complete; holding
    // it here would deadlock.
    if (run.joinable()) run.join();
    for (Pass& p : passes) p.thread.join();
  }

 private:
  struct Pass {
    Context ctx;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Called without the mutex held, so a hook may call back into the scanner, for instance to
  // cancel between two steps.
  void Hook(std::string_view step) {
    if (options_.start_hook) options_.start_hook(step);
  }

  // The result of the push is ignored: an event that cannot be queued is lost, and the scan does
  // not wait for it.
  void Emit(std::string type, Json data) {
    (void)events_.TryPush(Event{.type = std::move(type),
                                .download_id = 0,
                                .data = std::move(data),
                                .ts = std::chrono::system_clock::now()});
  }

  void EmitProgress(const ScanProgress& copy) { Emit("store_scan_progress", Json(copy)); }

  // Body of the run thread. Every path must reach Complete, or `running_` would stay set and block
  // later scans.
  void Run(const Context& ctx, const std::string& console, int64_t limit,
           const sources::Registry& registry) {
    // Comes before the console filter, which compares category keys: a row still reading "Super
    // Nintendo" would not match "ROMs/SNES".
    UpdateConsoleDisplayNames(db_);
    // The limit counts pending rows before the console filter, so a scan of one console may handle
    // fewer. Zero or a negative limit selects the default.
    auto rows = db_.GetPendingScanItems(limit > 0 ? limit : options_.default_limit);
    if (!rows) {
      MOXEL_LOG("store scan: get pending items: {}", rows.error().Text());
      Complete();
      return;
    }
    std::vector<db::StoreItem> kept;
    for (db::StoreItem& row : *rows) {
      if (console.empty() || (row.Console && *row.Console == console)) {
        kept.push_back(std::move(row));
      }
    }
    ScanProgress copy;
    {
      std::lock_guard lock(mu_);
      progress_ = ScanProgress{};
      progress_.Total = static_cast<int>(kept.size());
      progress_.Running = true;
      copy = progress_;
    }
    EmitProgress(copy);

    // Declared outside the queue's scope because the jobs refer to it until Wait returns.
    std::atomic<int> started = 0;
    {
      WorkQueue workers(ctx, options_.row_workers);
      // `kept` must not change from here on, as the jobs hold references to its rows.
      for (const db::StoreItem& row : kept) {
        workers.Push([this, &row, &started, &registry, &ctx](const Context&) {
          // Searches run under the scan's own context: the queue's job context ends with the
          // queue, and a row already started is searched and recorded in full.
          if (ctx.Done()) return;
          started.fetch_add(1);
          ScanProgress before;
          {
            std::lock_guard lock(mu_);
            progress_.Current = row.Title;
            // Copied under the lock and sent after it is released, so building the JSON does not
            // hold up other workers.
            before = progress_;
          }
          EmitProgress(before);
          ScanItem(ctx, row, registry);
          ScanProgress after;
          {
            std::lock_guard lock(mu_);
            // Counts the row whatever its outcome; ScanItem has already raised the matching
            // outcome counter.
            ++progress_.Done;
            after = progress_;
          }
          EmitProgress(after);
        });
      }
      workers.Wait();
    }
    // A cancel that came after the last row had started left nothing out, so it is not logged as
    // one.
    if (ctx.Done() && started.load() < static_cast<int>(kept.size())) {
      MOXEL_LOG("store scan: cancelled at {}/{}", started.load(), kept.size());
    }
    Complete();
  }

  // Clears the running state and the scan's context in one locked step, so a Start that sees the
  // scan as over also finds no stale context for Cancel to hit.
  void Complete() {
    ScanProgress copy;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      scan_.reset();
      progress_.Running = false;
      copy = progress_;
      // Sent under the lock, as every figure of it belongs to this moment; sending never waits.
      Emit("store_scan_complete", ScanCompleteData(copy));
    }
    MOXEL_LOG("store scan complete: {} found, {} not found, {} errors", copy.Found, copy.NotFound,
              copy.Errors);
  }

  // Stores an outcome without a file: the link, title, size and score are written empty or zero. A
  // failed write is ignored.
  void Record(const db::StoreItem& row, std::string_view status, std::string_view error) {
    (void)db_.UpdateStoreScanResult(row.ID, "", "", "", 0, 0, "", status, error);
  }

  // Raises exactly one of the found, not-found and error counters on every path, which keeps their
  // sum in step with Done.
  void ScanItem(const Context& ctx, const db::StoreItem& row, const sources::Registry& registry) {
    const std::string console = row.Console.value_or("");
    if (console.empty()) {
      Record(row, "not_found", texts::kConsoleNaoSuportado);
      std::lock_guard lock(mu_);
      ++progress_.NotFound;
      return;
    }
    // Bounds the search alone; the cover lookup further down runs under the scan's context.
    const Context search_ctx = Context::WithTimeout(ctx, options_.item_timeout);
    MOXEL_LOG("store scan: searching '{}' for {}", row.Title, console);
    const auto started = SteadyClock::now();
    auto found = registry.Search(search_ctx, row.Title, console);
    const auto took = Since(started);
    if (!found) {
      MOXEL_LOG("store scan: search error for '{}': {} (took {})", row.Title, found.error().Text(),
                FormatDuration(took));
      Record(row, "error", found.error().Text());
      std::lock_guard lock(mu_);
      ++progress_.Errors;
      return;
    }
    MOXEL_LOG("store scan: found {} candidates for '{}' in {}", found->candidates.size(), row.Title,
              FormatDuration(took));
    const sources::Candidate* best = nullptr;
    // The registry returns candidates best first, so the first one over the threshold is also the
    // best. `best` points into `found`, which must stay alive until the event is sent.
    for (const sources::Candidate& c : found->candidates) {
      if (c.Score >= kMinScore) {
        best = &c;
        break;
      }
    }
    if (best == nullptr) {
      // A search cut short (sources still being listed, or the scan cancelled) proves nothing:
      // the row stays for the next plain scan instead of being hidden as "not_found".
      if (found->incomplete || ctx.Done()) {
        Record(row, "error", texts::kBuscaIncompleta);
        std::lock_guard lock(mu_);
        ++progress_.Errors;
        return;
      }
      Record(row, "not_found", texts::kNenhumResultadoScore);
      std::lock_guard lock(mu_);
      ++progress_.NotFound;
      return;
    }
    (void)db_.UpdateStoreScanResult(row.ID, best->Source, best->URL, best->Title, best->SizeBytes,
                                    best->Score, best->FilenameHint, "found", "");
    {
      std::lock_guard lock(mu_);
      ++progress_.Found;
      progress_.TotalSize += best->SizeBytes;
    }
    const auto probe_started = SteadyClock::now();
    // The file is stored and counted before this lookup, so a slow or failing cover cannot cost
    // the row its result.
    ProbeBoxart(ctx, row, console);
    MOXEL_LOG("store scan: boxart probe for '{}' took {}", row.Title,
              FormatDuration(Since(probe_started)));
    // Sent after the lookup, so a cover it stored is already in the database when listeners hear
    // of the row.
    Emit("store_scan_item", ScanItemData(row, *best));
  }

  // Tries the repository lookup first and returns on a hit; otherwise it falls back to the second
  // lookup. Finding no cover leaves the row as it is.
  void ProbeBoxart(const Context& ctx, const db::StoreItem& row, const std::string& console) {
    std::string title = assets::CleanTitle(row.Title);
    // Cleaning may strip everything, and an empty title would be useless for a lookup.
    if (title.empty()) title = row.Title;
    if (auto repo = assets::RepoName(console); repo && covers_.probe_raw) {
      if (auto url = covers_.probe_raw(ctx, *repo, title); url) {
        (void)db_.UpdateStoreBoxart(row.ID, *url, "");
        return;
      }
    }
    // Either lookup function may be unset, and an ended context makes a second attempt pointless.
    if (!covers_.tgdb_cover_url || ctx.Done()) return;
    auto url = covers_.tgdb_cover_url(ctx, title, console);
    // Only an https link is stored: the interface sends the browser to it.
    if (url && url->starts_with("https://")) (void)db_.UpdateStoreBoxart(row.ID, *url, "");
  }

  // Held by reference and not owned: the database and the channel must outlive the scanner.
  db::DB& db_;
  EventChannel& events_;
  const CoverLookup covers_;
  const sources::RegistryFactory factory_;
  const ScannerOptions options_;
  // The parent of every scan: cancelled by Close and by the application context, never by a
  // request.
  const Context own_;

  // Mutable so that the const status getters can lock it.
  mutable std::mutex mu_;
  bool closed_ = false;                                // guarded by mu_
  bool running_ = false;                               // guarded by mu_
  std::optional<Context> scan_;                        // guarded by mu_: the running scan's
  std::shared_ptr<const sources::Registry> registry_;  // guarded by mu_
  ScanProgress progress_;                              // guarded by mu_
  bool boxart_running_ = false;                        // guarded by mu_
  int boxart_done_ = 0;                                // guarded by mu_
  int boxart_total_ = 0;                               // guarded by mu_
  std::thread run_thread_;                             // guarded by mu_
  std::vector<Pass> passes_;                           // guarded by mu_
};

}  // namespace

// Both lambdas copy the shared pointer, so the fetcher lives as long as either of them.
CoverLookup FetcherCovers(std::shared_ptr<assets::Fetcher> fetcher) {
  return {
      .probe_raw = [fetcher](
                       const Context& ctx, std::string_view repo,
                       std::string_view title) { return fetcher->ProbeRawURL(ctx, repo, title); },
      .tgdb_cover_url =
          [fetcher](const Context& ctx, std::string_view title, std::string_view console) {
            return fetcher->GetTGDBCoverURL(ctx, title, console);
          },
  };
}

// Both lookups fail at once, so ProbeBoxart runs as usual but stores nothing.
CoverLookup NoCovers() {
  return {
      .probe_raw = [](const Context&, std::string_view, std::string_view) -> Result<std::string> {
        return Fail(std::string(texts::kSemCapa));
      },
      .tgdb_cover_url = [](const Context&, std::string_view, std::string_view)
          -> Result<std::string> { return Fail(std::string(texts::kSemCapa)); },
  };
}

std::unique_ptr<Scanner> NewScanner(db::DB& db, EventChannel& events,
                                    std::filesystem::path cache_dir, ScannerDeps deps) {
  // `covers` is taken out before the rest of `deps` is moved on. A fetcher on `cache_dir` is
  // created just when no lookups were given.
  CoverLookup covers = deps.covers ? std::move(*deps.covers)
                                   : FetcherCovers(assets::NewFetcher(std::move(cache_dir)));
  return std::make_unique<ScannerImpl>(db, events, std::move(covers), std::move(deps));
}

}  // namespace moxel::store
