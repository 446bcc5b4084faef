/*
 * Serves folder listings from memory, backed by files on disk, and loads or refreshes them on its
 * own threads. A request finds or creates the folder's PageState, startLocked queues a job, and a
 * worker runs load, which merges batches as they arrive, publishes the final list and writes it to
 * disk. Readers get copies of the page that share an item list which is replaced, not edited,
 * after publication. mu_ guards the table, the queues and the page states, and methods ending in
 * Locked expect it held. work_cv_ wakes workers, changed_cv_ wakes readers waiting for news, and
 * ended_cv_ wakes those waiting for a load to finish.
 */
#include "resolver/drive_browser.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "resolver/drive_browser_internal.h"
#include "resolver/drive_disk_cache.h"
#include "resolver/drive_fold.h"
#include "resolver/drive_order.h"

namespace moxel::resolver {

namespace {

// One shared empty list, so a page without entries still has a non-null Items.
DriveItems NoItems() {
  static const DriveItems kNone = std::make_shared<const std::vector<DriveItem>>();
  return kNone;
}

}  // namespace

std::string_view FoldedPage::name(size_t i) const {
  // Each name runs up to the next start, and the extra 1 drops the newline foldItems added. For
  // "ab" and "c" the text is "ab\nc\n" with starts 0 and 3: name(0) takes 3 - 0 - 1 = 2
  // characters, name(1) takes 5 - 3 - 1 = 1.
  const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
  return std::string_view(text).substr(starts[i], end - starts[i] - 1);
}

// Maps an offset in the joined text to its entry by walking forward. first must not lie beyond the
// wanted entry; passing the last result while offsets rise avoids starting over.
size_t FoldedPage::entryAt(size_t at, size_t first) const {
  size_t i = first;
  while (i + 1 < starts.size() && starts[i + 1] <= at) ++i;
  return i;
}

// Joins the folded names into one text that can be searched in a single pass. starts has one
// offset per item, in item order, so an index found here is also an index into items.
std::shared_ptr<const FoldedPage> foldItems(const std::vector<DriveItem>& items) {
  auto folded = std::make_shared<FoldedPage>();
  folded->starts.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    folded->starts.push_back(static_cast<uint32_t>(folded->text.size()));
    folded->text += foldText(items[i].Name);
    folded->text += '\n';
    if (items[i].Folder) folded->folders.push_back(static_cast<uint32_t>(i));
  }
  return folded;
}

DriveBrowser::DriveBrowser(std::filesystem::path cache_folder, DriveBrowserDeps deps)
    : dir_(cache_folder.empty() ? std::filesystem::path() : cache_folder / "drive"),
      gdrive_(std::move(deps.gdrive)),
      lister_(std::move(deps.lister)),
      now_ms_(std::move(deps.now_ms)),
      limits_(deps.limits),
      own_ctx_(Context::WithCancel(Context::Background())) {
  // Pages hold folder and file ids, which are sharing links: private to the user.
  if (!dir_.empty()) (void)MakeDirs(dir_, 0700);
  // The default lister captures the shared pointer by value, which keeps the client alive as long
  // as the lister. When a lister is supplied, gdrive_ may stay null, hence the test in HasAPIKey.
  if (!lister_) {
    if (!gdrive_) gdrive_ = ShippedGDrive();
    lister_ = [gdrive = gdrive_](const Context& ctx, const std::string& id,
                                 const DriveProgress& progress) {
      return listDriveLevel(*gdrive, ctx, id, progress);
    };
  }
  // Started last, because the threads use lister_, the queues and the limits at once. The two
  // pools are separate so that slow background loads cannot take up the workers meant for opened
  // folders.
  for (int i = 0; i < limits_.foreground; ++i) workers_.emplace_back([this] { Worker(true); });
  for (int i = 0; i < limits_.background; ++i) workers_.emplace_back([this] { Worker(false); });
  workers_.emplace_back([this] { PrefetchWorker(); });
}

DriveBrowser::~DriveBrowser() { Close(); }

std::shared_ptr<DriveBrowser> NewDriveBrowser(std::filesystem::path cache_folder,
                                              DriveBrowserDeps deps) {
  return std::make_shared<DriveBrowser>(std::move(cache_folder), std::move(deps));
}

int64_t DriveBrowser::NowMs() const {
  if (now_ms_) return now_ms_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool DriveBrowser::HasAPIKey() const { return gdrive_ && !gdrive_->GDriveAPIKey().empty(); }

size_t DriveBrowser::PagesHeld() {
  std::lock_guard lock(mu_);
  return pages_.size();
}

void DriveBrowser::Close() {
  // Held to the end, so a second caller returns after the threads are gone; it then finds workers_
  // empty and has nothing left to join.
  std::lock_guard close_lock(close_mu_);
  std::vector<std::thread> crawls;
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a thread cannot test its wait condition, miss the change and then sleep
    // through the notification below.
    closed_ = true;
    fg_queue_.clear();
    bg_queue_.clear();
    prefetch_queue_.clear();
    for (auto& [root, rec] : crawls_) {
      if (rec->thread.joinable()) crawls.push_back(std::move(rec->thread));
    }
    for (std::thread& t : ended_crawls_) crawls.push_back(std::move(t));
    ended_crawls_.clear();
  }
  // Load contexts derive from this one, so a running listing is told to stop before it is joined.
  // The joins happen without mu_, which the threads need in order to finish.
  own_ctx_.Cancel();
  changed_cv_.notify_all();
  ended_cv_.notify_all();
  work_cv_.notify_all();
  for (std::thread& t : crawls) t.join();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

// Version travels with copies of the page and tells a caller whether its copy is current; gen
// stays in the state and ends waits in WaitChangeLocked.
void DriveBrowser::notifyLocked(PageState& st) {
  ++st.page.Version;
  ++st.gen;
  changed_cv_.notify_all();
}

std::shared_ptr<DriveBrowser::PageState> DriveBrowser::heldLocked(const std::string& id) {
  auto it = pages_.find(id);
  if (it == pages_.end()) return nullptr;
  // A rising tick records the order of use, which evictLocked sorts by.
  it->second->used = ++tick_;
  return it->second;
}

std::shared_ptr<DriveBrowser::PageState> DriveBrowser::state(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto held = heldLocked(id)) return held;
  }
  auto fresh = std::make_shared<PageState>();
  fresh->page.ID = id;
  fresh->page.Items = NoItems();
  // The disk is read without mu_, so a slow read does not hold up other folders. Two threads may
  // both get here for one id.
  if (auto path = diskPath(dir_, id)) {
    if (auto stored = readDisk(*path, id, limits_.disk_read_cap)) {
      fresh->page = std::move(*stored);
      fresh->folded = foldItems(fresh->page.items());
    }
  }
  std::lock_guard lock(mu_);
  // Looked up again because another thread may have inserted the id meanwhile. Its state wins and
  // fresh is dropped, so both callers share one state and one load.
  if (auto held = heldLocked(id)) return held;
  if (pages_.size() >= limits_.pages) evictLocked();
  fresh->used = ++tick_;
  pages_.emplace(id, fresh);
  return fresh;
}

void DriveBrowser::evictLocked() {
  std::vector<std::pair<uint64_t, const std::string*>> idle;
  for (const auto& [id, st] : pages_) {
    // A loading state stays in the table; dropping it would let a second load of the same folder
    // start beside the first.
    if (!st->loading) idle.emplace_back(st->used, &id);
  }
  std::sort(idle.begin(), idle.end());
  // A quarter of the idle pages plus one, oldest first: 8 idle pages lose 3. With none idle the
  // minimum is 0 and the table grows past its limit for a while.
  const size_t drop = std::min(idle.size(), idle.size() / 4 + 1);
  // The ids are copied first because idle points at the table's own keys, which erase destroys.
  std::vector<std::string> gone;
  gone.reserve(drop);
  for (size_t i = 0; i < drop; ++i) gone.push_back(*idle[i].second);
  // Only the table's reference goes: a waiter or a load holding the state keeps it alive.
  for (const std::string& id : gone) pages_.erase(id);
}

// The caller must have checked that no load is running for this state. Marking it loading here,
// under the same lock, stops a second job from being queued.
void DriveBrowser::startLocked(const std::shared_ptr<PageState>& st, bool foreground) {
  st->loading = true;
  DrivePage& page = st->page;
  // A finished page with entries stays on show during its refresh. Otherwise the page is reset,
  // but keeps its Version so that numbers callers already hold do not repeat.
  const bool keep = page.Done && !page.items().empty();
  if (!keep) {
    DrivePage reset;
    reset.ID = page.ID;
    reset.Name = page.Name;
    reset.Items = NoItems();
    reset.Version = page.Version;
    page = std::move(reset);
    st->folded.reset();
  }
  notifyLocked(*st);
  // The time-out starts now, so waiting in the queue uses it up. foreground records who asked and
  // later decides about prefetching, while in_foreground_queue says where the job waits and may
  // change.
  auto job = std::make_shared<LoadJob>(LoadJob{
      .st = st,
      .id = page.ID,
      .keep = keep,
      .foreground = foreground,
      .in_foreground_queue = foreground,
      .ctx = Context::WithTimeout(own_ctx_, limits_.load),
  });
  // Lets Page find a job that is still waiting and move it forward.
  st->queued = job;
  (foreground ? fg_queue_ : bg_queue_).push_back(std::move(job));
  // Both worker pools and the prefetch thread share this condition variable; waking a single
  // thread could pick one that watches another queue.
  work_cv_.notify_all();
}

void DriveBrowser::Worker(bool foreground) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto& queue = foreground ? fg_queue_ : bg_queue_;
    work_cv_.wait(lock, [&] { return closed_ || !queue.empty(); });
    if (closed_) return;
    std::shared_ptr<LoadJob> job = std::move(queue.front());
    queue.pop_front();
    // Cleared before the lock is released, so Page does not try to move a job that has left the
    // queue.
    job->st->queued.reset();
    lock.unlock();
    load(*job);
    lock.lock();
  }
}

namespace {

// Merges the batches that came after the sorted list into it; the same order as merging each
// batch on arrival, since the batches wait in arrival order and the sort is stable.
void MergePending(std::vector<SortedDriveItem>& sorted, std::vector<SortedDriveItem>& pending) {
  if (pending.empty()) return;
  mergeDriveItems(sorted, std::move(pending));
  pending.clear();
}

}  // namespace

// Builds the visible list when a reader needs it, not on each batch, so batches that arrive
// between two reads cost one copy. A new vector is made because earlier page copies may still
// share the old one.
void DriveBrowser::PublishLocked(PageState& st) {
  if (!st.unpublished) return;
  st.unpublished = false;
  MergePending(st.sorted, st.pending);
  auto items = std::make_shared<std::vector<DriveItem>>();
  items->reserve(st.sorted.size());
  for (const SortedDriveItem& s : st.sorted) items->push_back(s.item);
  st.page.Items = std::move(items);
}

void DriveBrowser::load(const LoadJob& job) {
  PageState& st = *job.st;
  // Ids seen so far in this listing: an entry repeated in a later batch is dropped and its first
  // appearance counts.
  std::unordered_set<std::string> seen;
  // Runs inside the listing's own lock; it takes the browser lock after it, never before.
  const DriveProgress progress = [&](const std::string& name,
                                     const std::vector<gdriveEntry>& batch) {
    std::vector<SortedDriveItem> fresh;
    for (const gdriveEntry& entry : batch) {
      if (seen.insert(entry.id).second) {
        fresh.push_back(sortedDriveItem({entry.id, entry.name, entry.folder, entry.size}));
      }
    }
    std::lock_guard lock(mu_);
    // A batch with no new entry and no new name would wake the waiting readers for nothing.
    if (fresh.empty() && (name.empty() || name == st.page.Name)) return;
    st.pending.insert(st.pending.end(), std::make_move_iterator(fresh.begin()),
                      std::make_move_iterator(fresh.end()));
    // During a refresh the entries gather unseen and replace the old list once the listing
    // returns.
    if (job.keep) return;
    if (!name.empty()) st.page.Name = name;
    st.unpublished = true;
    notifyLocked(st);
  };

  DriveLevel level;
  if (job.ctx.Done()) {
    // The time-out ran out while the load waited for a worker.
    level.error = job.ctx.Err().error();
  } else {
    level = lister_(job.ctx, job.id, progress);
  }

  // The listing has returned: no batch comes any more.
  auto items = std::make_shared<std::vector<DriveItem>>();
  {
    std::lock_guard lock(mu_);
    MergePending(st.sorted, st.pending);
    items->reserve(st.sorted.size());
    for (SortedDriveItem& s : st.sorted) items->push_back(std::move(s.item));
    st.sorted = {};
    st.pending = {};
    // Readers until the end see the whole list (a refresh keeps showing the old page).
    if (st.unpublished) st.page.Items = items;
    st.unpublished = false;
  }
  // Folding goes through each name, so it runs outside mu_; the list is no longer changed, even if
  // readers already share it.
  FoldedNames folded = foldItems(*items);
  const bool have = !items->empty();

  DrivePage copy;
  bool write = true;
  {
    std::lock_guard lock(mu_);
    st.loading = false;
    DrivePage& page = st.page;
    // Three endings: a success, or an error after some entries arrived, replaces the page; an
    // error without entries during a refresh keeps the old page and its old Updated time; the same
    // error on a first load leaves an empty finished page carrying the error.
    if (!level.error || have) {
      if (!level.name.empty()) page.Name = level.name;
      if (page.Name.empty()) page.Name = job.id;
      page.Items = std::move(items);
      st.folded = std::move(folded);
      page.Done = true;
      // An error that cut a listing short after entries arrived leaves an incomplete page: it
      // says so, whether or not the listing marked it partial.
      page.Partial = level.partial || level.error.has_value();
      page.Error = level.error ? level.error->Text() : std::string();
      page.Updated = NowMs();
    } else if (job.keep) {
      MOXEL_LOG("drive: reler {}: {}", job.id, level.error->Text());
      write = false;
    } else {
      page.Done = true;
      page.Error = level.error->Text();
      page.Items = NoItems();
      st.folded.reset();
    }
    // Copied under the lock so that the disk write below can run without it.
    copy = page;
    notifyLocked(st);
    ended_cv_.notify_all();
    // A background load does not queue its subfolders; otherwise each prefetch would start another
    // level and walk down the whole tree.
    if (job.foreground && !closed_) {
      st.prefetched = true;
      QueuePrefetchLocked(copy);
    }
  }
  // An empty page with an error is not stored, and a failed refresh leaves the file already on
  // disk as it was.
  if (write && !(copy.items().empty() && !copy.Error.empty())) {
    if (auto path = diskPath(dir_, job.id)) writeDisk(*path, copy);
  }
}

void DriveBrowser::QueuePrefetchLocked(const DrivePage& page) {
  std::vector<std::string> ids;
  for (const DriveItem& item : page.items()) {
    if (item.Folder) ids.push_back(item.ID);
  }
  if (ids.empty()) return;
  prefetch_queue_.push_back(std::move(ids));
  work_cv_.notify_all();
}

void DriveBrowser::PrefetchWorker() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return closed_ || !prefetch_queue_.empty(); });
    if (closed_) return;
    // One batch holds the subfolders of one page. It is moved out so the lock can be released
    // while Prefetch takes it for each id.
    std::vector<std::string> ids = std::move(prefetch_queue_.front());
    prefetch_queue_.pop_front();
    lock.unlock();
    // state() may read the disk, which is why this runs here and not on a caller's thread.
    for (const std::string& id : ids) {
      if (own_ctx_.Done()) break;
      Prefetch(id);
    }
    lock.lock();
  }
}

void DriveBrowser::WaitChangeLocked(std::unique_lock<std::mutex>& lock, const PageState& st,
                                    uint64_t gen, const Context& ctx,
                                    std::optional<std::chrono::steady_clock::time_point> until) {
  // The earlier of the caller's deadline and the given limit applies. The wait can end on time
  // with nothing changed, so the caller must read the state again.
  if (const auto deadline = ctx.Deadline(); deadline && (!until || *deadline < *until)) {
    until = *deadline;
  }
  const auto moved = [&] { return closed_ || st.gen != gen || ctx.Done(); };
  if (until) {
    changed_cv_.wait_until(lock, *until, moved);
  } else {
    changed_cv_.wait(lock, moved);
  }
}

// Answers at once when the caller's version is out of date or no load is running; otherwise it
// waits up to the given time for the next change. It also starts the load when the page is
// unfinished, stale or asked to refresh.
DrivePage DriveBrowser::Page(const Context& ctx, const std::string& id, int64_t version,
                             std::chrono::milliseconds wait, bool refresh) {
  const std::shared_ptr<PageState> st = state(id);
  // Registered before the lock is taken (it may run at once) and dropped after it is released.
  Context::Registration wake;
  if (wait.count() > 0) {
    wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      changed_cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  DrivePage& page = st->page;
  const bool stale = page.Done && NowMs() - page.Updated > limits_.stale.count();
  if (!closed_ && !st->loading && (!page.Done || stale || refresh)) {
    startLocked(st, true);
  } else if (auto job = st->queued.lock(); job && !job->in_foreground_queue) {
    // A folder the user opens must not wait behind every prefetch: its queued background load
    // moves to the foreground queue, keeping its context and its background flag.
    auto it = std::find(bg_queue_.begin(), bg_queue_.end(), job);
    if (it != bg_queue_.end()) {
      bg_queue_.erase(it);
      job->in_foreground_queue = true;
      fg_queue_.push_back(std::move(job));
      work_cv_.notify_all();
    }
  }
  PublishLocked(*st);
  // A caller without a version has nothing to show yet, so an empty page counts as already known
  // and the call waits. With Version 4 and no entries, a passed 0 becomes 4; with entries it stays
  // 0 and the call returns immediately.
  if (version <= 0 && page.items().empty()) version = page.Version;
  if (wait.count() > 0 && version == page.Version && st->loading) {
    WaitChangeLocked(lock, *st, st->gen, ctx, std::chrono::steady_clock::now() + wait);
  }
  // The wait released mu_, so new batches may have come in since the first publication.
  PublishLocked(*st);
  DrivePage copy = page;
  // Done together with loading means an older list is on show while a refresh runs; a first load
  // is not Done yet.
  copy.Refreshing = st->loading && page.Done;
  // Covers pages read from disk or loaded in the background, whose subfolders were not queued when
  // they were loaded. The flag keeps later calls from queuing them again.
  if (copy.Done && !st->prefetched && !closed_) {
    st->prefetched = true;
    QueuePrefetchLocked(copy);
  }
  return copy;
}

// Never starts a load. During a refresh it returns the older finished page.
std::optional<DrivePage> DriveBrowser::Cached(const std::string& id) {
  const std::shared_ptr<PageState> st = state(id);
  std::lock_guard lock(mu_);
  if (!st->page.Done) return std::nullopt;
  return st->page;
}

std::optional<DriveBrowser::FoldedEntries> DriveBrowser::CachedFolded(const std::string& id,
                                                                      std::string* name) {
  std::unique_lock lock(mu_);
  std::shared_ptr<PageState> st = heldLocked(id);
  if (!st) {
    // Not in memory: state() may read it from disk, outside the lock.
    lock.unlock();
    st = state(id);
    lock.lock();
  }
  if (!st->page.Done) return std::nullopt;
  // Taking both shared pointers under the lock keeps this list and its folded names alive even if
  // a refresh replaces them right after.
  FoldedEntries out{st->page.Items, st->folded};
  if (name != nullptr) *name = st->page.Name;
  lock.unlock();
  if (!out.folded || out.folded->size() != out.items->size()) out.folded = foldItems(*out.items);
  return out;
}

void DriveBrowser::Prefetch(const std::string& id) {
  const std::shared_ptr<PageState> st = state(id);
  std::lock_guard lock(mu_);
  // A finished page is left alone however old it is; refreshing a stale one is up to Page.
  if (!closed_ && !st->loading && !st->page.Done) startLocked(st, false);
}

Result<DrivePage> DriveBrowser::Wait(const Context& ctx, const std::string& id) {
  const std::shared_ptr<PageState> st = state(id);
  // The callback takes mu_ before notifying, so a cancellation cannot fall between the test of
  // ended and the sleep. wake is declared before the lock, so it is dropped after mu_ is released.
  Context::Registration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    ended_cv_.notify_all();
  });
  const auto ended = [&] { return closed_ || ctx.Done() || !st->loading; };
  std::unique_lock lock(mu_);
  for (;;) {
    const DrivePage& page = st->page;
    // Tested before cancellation, so a finished page is returned even to a cancelled caller. An
    // error fails the call when there are no entries; a page cut short comes back as a value with
    // its Error set.
    if (page.Done && !st->loading) {
      if (!page.Error.empty() && page.items().empty()) return Fail(Error(page.Error));
      return page;
    }
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (closed_) return Fail(Error(kCancelled, "context canceled"));
    // Queued as a background load, so waiting for a folder does not prefetch its subfolders. The
    // loop then sleeps until the load ends and tests the page again.
    if (!st->loading) startLocked(st, false);
    if (const auto deadline = ctx.Deadline()) {
      ended_cv_.wait_until(lock, *deadline, ended);
    } else {
      ended_cv_.wait(lock, ended);
    }
  }
}

}  // namespace moxel::resolver
