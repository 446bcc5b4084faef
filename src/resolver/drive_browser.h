// The Drive folder browser: one page per folder, loaded by a fixed set of workers (foreground for
// what the user is looking at, background for prefetch and crawls), published batch by batch to
// long-polling callers, kept on disk across restarts, plus whole-tree crawl, search and file
// lists over the same page table (drive_tree.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "resolver/drive_level.h"
#include "resolver/drive_types.h"
#include "resolver/folder_source.h"
#include "resolver/gdrive.h"

namespace moxel::resolver {

struct FoldedPage;

struct DriveLimits {
  size_t pages = 3000;  // pages held in memory before the idle ones are thinned out
  int foreground = 4;   // load workers for pages callers look at
  int background = 3;   // load workers for prefetch and crawls
  std::chrono::milliseconds load = std::chrono::seconds(240);  // a load, its queue time included
  std::chrono::milliseconds stale = std::chrono::hours(6);
  int crawl_folders = 5000;
  int crawl_workers = 3;
  int list_files = 20000;
  int list_folders = 5000;
  int64_t disk_read_cap = int64_t{64} << 20;
};

struct DriveBrowserDeps {
  // Empty: ShippedGDrive(), unless `lister` is given.
  std::shared_ptr<GDrive> gdrive = nullptr;
  // Empty: listDriveLevel over `gdrive`.
  DriveLister lister = nullptr;
  // Unix milliseconds; empty: the system clock.
  std::function<int64_t()> now_ms = nullptr;
  DriveLimits limits = {};
};

// The files below a folder. Skipped subfolders and the caps are not errors, but the caller may
// want to say so.
struct DriveFileList {
  std::vector<GDriveItem> items{};
  int skipped = 0;      // subfolders whose page failed
  bool capped = false;  // the file or folder cap left something out
};

class DriveBrowser {
 public:
  DriveBrowser(std::filesystem::path cache_folder, DriveBrowserDeps deps);
  // Closes.
  ~DriveBrowser();
  DriveBrowser(const DriveBrowser&) = delete;
  DriveBrowser& operator=(const DriveBrowser&) = delete;

  // A copy of the folder's page, loading it when it is not there, stale or `refresh` is asked.
  // With `wait` > 0, a caller whose `version` is current while a load runs is held until the
  // page changes, the wait ends or `ctx` ends. Never fails: failures are in the page's Error.
  DrivePage Page(const Context& ctx, const std::string& id, int64_t version,
                 std::chrono::milliseconds wait, bool refresh);
  // The page when it has finished loading; starts nothing.
  std::optional<DrivePage> Cached(const std::string& id);
  // A background load of a page that is neither loading nor finished.
  void Prefetch(const std::string& id);
  // The finished page, loading it in the background when needed; never reloads a finished page.
  // A page with an error and no entries fails with that error.
  Result<DrivePage> Wait(const Context& ctx, const std::string& id);

  // Starts a crawl when none exists for the root, or when `restart` is asked and the last one
  // ended; otherwise the status of the existing one.
  DriveCrawl Crawl(const std::string& root, bool restart);
  // The crawl's status and true; a record holding only the root and false when none exists.
  std::pair<DriveCrawl, bool> CrawlStatus(const std::string& root);
  // Ends the root's running crawl and returns once it has finished.
  void StopCrawl(const std::string& root);
  // Hits in walk order over finished pages held in memory or on disk, and the pages searched.
  std::pair<std::vector<DriveHit>, int> Search(const std::string& root, std::string_view query,
                                               int limit);
  // Every file below the folder, with `path` (the folder's trail, its own name last) followed
  // by the subfolder names. Fails when the folder itself fails, or when `ctx` ends before the
  // walk is complete.
  Result<DriveFileList> DriveFiles(const Context& ctx, const std::string& id,
                                   std::vector<std::string> path);

  // True when the Drive API key is set.
  bool HasAPIKey() const;
  // Cancels every load, crawl and prefetch, wakes every waiter and joins every thread.
  void Close();

  // For tests: the pages held in memory.
  size_t PagesHeld();

 private:
  struct PageState;
  struct LoadJob;
  struct CrawlRecord;
  using FoldedNames = std::shared_ptr<const FoldedPage>;

  std::shared_ptr<PageState> state(const std::string& id);
  // The page's state when it is in memory, marked as used; null otherwise. Under mu_.
  std::shared_ptr<PageState> heldLocked(const std::string& id);
  void evictLocked();
  void startLocked(const std::shared_ptr<PageState>& st, bool foreground);
  void notifyLocked(PageState& st);
  // Makes the entries a running load has passed on the page's items.
  void PublishLocked(PageState& st);
  void load(const LoadJob& job);
  void Worker(bool foreground);
  void PrefetchWorker();
  void QueuePrefetchLocked(const DrivePage& page);
  // Sleeps until the page's generation moves from `gen`, `until` passes, `ctx` ends or the
  // browser closes.
  void WaitChangeLocked(std::unique_lock<std::mutex>& lock, const PageState& st, uint64_t gen,
                        const Context& ctx,
                        std::optional<std::chrono::steady_clock::time_point> until);
  int64_t NowMs() const;
  // A finished page's entries and their folded names: what a search reads, without copying the
  // rest of the page. `name`, when given, receives the folder's name.
  struct FoldedEntries {
    DriveItems items;
    FoldedNames folded;
  };
  std::optional<FoldedEntries> CachedFolded(const std::string& id, std::string* name = nullptr);
  void RunCrawl(const std::shared_ptr<CrawlRecord>& rec);
  void CrawlFolder(const std::shared_ptr<CrawlRecord>& rec, const std::string& id);

  const std::filesystem::path dir_;
  std::shared_ptr<GDrive> gdrive_;
  DriveLister lister_;
  std::function<int64_t()> now_ms_;
  const DriveLimits limits_;
  const Context own_ctx_;

  std::mutex mu_;
  std::condition_variable changed_cv_;  // any page changed, a caller's context ended, or closing
  // A load ended, a caller's context ended, a crawl ended, or closing: what `Wait` and
  // `StopCrawl` need, so their callers do not wake for every batch (each wake takes the lock the
  // batches need).
  std::condition_variable ended_cv_;
  std::condition_variable work_cv_;  // a load or a prefetch was queued, or closing
  bool closed_ = false;              // guarded by mu_
  uint64_t tick_ = 0;                // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<PageState>> pages_;     // guarded by mu_
  std::deque<std::shared_ptr<LoadJob>> fg_queue_, bg_queue_;              // guarded by mu_
  std::deque<std::vector<std::string>> prefetch_queue_;                   // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<CrawlRecord>> crawls_;  // guarded by mu_
  std::vector<std::thread> ended_crawls_;                                 // guarded by mu_

  std::mutex close_mu_;  // one Close at a time
  std::vector<std::thread> workers_;
};

std::shared_ptr<DriveBrowser> NewDriveBrowser(std::filesystem::path cache_folder,
                                              DriveBrowserDeps deps = {});

}  // namespace moxel::resolver
