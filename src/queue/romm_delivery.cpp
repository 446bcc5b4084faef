/*
 * Copies finished downloads into a RomM library, records where they went and asks RomM to rescan.
 * Deliver does the copying, reached through Ready or through the background loop that Start
 * launches to retry completed rows not yet delivered. A successful delivery pokes ScanDebouncer,
 * whose own thread runs DoScan once deliveries have been quiet for the set delay. Settings are
 * read from the database at each use, so changes apply without a restart. Close ends both threads.
 */
#include "queue/romm_delivery.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "importer/manifest_json.h"
#include "romm/library.h"
#include "romm/platforms.h"
#include "romm/scan.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

// The path has to exist for canonical to resolve it; a missing one gives nullopt, which
// RemoveStale takes as a reason to keep the copy.
std::optional<fs::path> RealPath(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

// lstat looks at the link itself, where stat would follow it to the target.
bool IsLink(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

ScanDebouncer::ScanDebouncer(std::chrono::milliseconds delay,
                             std::function<void(const Context&)> action)
    : delay_(delay), action_(std::move(action)) {}

ScanDebouncer::~ScanDebouncer() { Close(); }

// Each call moves the deadline, so a burst ends in one run: with a delay of 3 s, pokes at 0 s and
// 2 s fire at 5 s. The thread is started by the first poke, and a closed debouncer ignores further
// ones.
void ScanDebouncer::Poke() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  deadline_ = std::chrono::steady_clock::now() + delay_;
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  cv_.notify_all();
}

// closed_ is set under the lock so that no later Poke can start a thread. The join happens outside
// it, because Loop needs the mutex to finish. A run still waiting for its deadline is dropped, and
// one in progress has its context cancelled.
void ScanDebouncer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void ScanDebouncer::Loop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    // The deadline is checked again after each wake-up, since a Poke may have moved it or the
    // wake-up may be spurious.
    if (std::chrono::steady_clock::now() < *deadline_) {
      cv_.wait_until(lock, *deadline_);
      continue;
    }
    // Cleared before the action and with the lock then released, so a Poke during a scan sets a
    // new deadline and leads to another run.
    deadline_.reset();
    lock.unlock();
    action_(ctx_);
    lock.lock();
  }
}

RommDelivery::RommDelivery(db::DB& db, Options options)
    : db_(db),
      options_(std::move(options)),
      client_(romm::NewScanClient()),
      debouncer_(options_.timing.scan_debounce, [this](const Context& ctx) { DoScan(ctx); }) {}

RommDelivery::~RommDelivery() { Close(); }

bool RommDelivery::SettingOn(std::string_view key) {
  // Exactly "true" or "1" turns a setting on; a missing or unreadable one counts as off.
  auto v = db_.GetSetting(key);
  return v && v->found && (v->value == "true" || v->value == "1");
}

fs::path RommDelivery::LibRoot() {
  auto v = db_.GetSetting("romm_lib_mount");
  if (v && v->found && !v->value.empty()) return v->value;
  return options_.default_root;
}

// Returns true just when the copy was made in this call. False covers a disabled feature, a
// category without a platform, an unavailable library and a failed copy.
bool RommDelivery::Deliver(int64_t id, const fs::path& path, const std::string& category) {
  if (!SettingOn("romm_enabled")) return false;
  const auto slug = romm::SlugFor(category);
  if (!slug) {
    MOXEL_LOG("romm: no platform slug for category {} (download {}), skipping", QuoteText(category),
              id);
    return false;
  }
  const fs::path root = LibRoot();
  if (!romm::LibRootLooksMounted(root)) {
    MOXEL_LOG("romm: library root {} unavailable (SMB down?), deferring download {} for retry",
              QuoteText(root.string()), id);
    return false;
  }
  auto delivered = romm::DeliverWithManifest(root, *slug, path);
  if (!delivered) {
    MOXEL_LOG("romm: deliver download {}: {}", id, delivered.error().Text());
    return false;
  }
  // The old destination must be read before the new one is recorded below, which would overwrite
  // it. Removal comes after the new copy exists, so a failed delivery keeps the old one.
  if (auto prev = db_.GetRomMDest(id);
      prev && !prev->empty() && fs::path(*prev) != delivered->dest) {
    RemoveStale(id, *prev, delivered->dest, root);
  }
  (void)db_.MarkRomMDeliveredWithManifest(id, delivered->dest.string(),
                                          importer::ManifestJSON(delivered->manifest));
  MOXEL_LOG("romm: delivered download {} → {}", id, delivered->dest.string());
  if (options_.emit) {
    options_.emit(
        Event{.type = "romm_delivered",
              .download_id = id,
              .data = Json{{"slug", std::string(*slug)}, {"dest", delivered->dest.string()}}});
  }
  ScheduleScan();
  return true;
}

// The previous copy goes only when it is exactly <library>/<platform>/<name>, reached through no
// link, and no other download records it: a path read back from the database must never make us
// delete something else.
void RommDelivery::RemoveStale(int64_t id, const fs::path& prev, const fs::path& dest,
                               const fs::path& root) {
  auto keep = [&](std::string_view why) {
    MOXEL_LOG("romm: kept previous copy {} (download {}): {}", prev.string(), id, why);
  };
  struct stat st {};
  if (::lstat(prev.c_str(), &st) != 0) return;  // already gone
  if (prev.lexically_normal() == dest.lexically_normal()) return;
  if (S_ISLNK(st.st_mode)) return keep("it is a link");
  const fs::path platform_dir = prev.parent_path();
  if (IsLink(platform_dir)) return keep("its folder is a link");
  // Both sides are resolved, so a library reached through a link still compares equal. With root
  // /lib, /lib/snes/Game passes, while /lib/snes/sub/Game is kept because its grandparent is
  // /lib/snes.
  const auto real_root = RealPath(root);
  const auto real_grand = RealPath(platform_dir.parent_path());
  if (!real_root || !real_grand || *real_root != *real_grand || prev.filename().empty() ||
      prev.filename() == "." || prev.filename() == ".." || platform_dir.filename() == "." ||
      platform_dir.filename() == ".." || platform_dir.filename().empty()) {
    return keep("not a game folder of the library");
  }
  auto others = db_.QueryRow("SELECT COUNT(*) FROM downloads WHERE romm_dest = ? AND id <> ?",
                             {prev.string(), id});
  // If the database cannot answer, the copy stays: an unknown count is not treated as zero.
  if (!others) return keep(others.error().Text());
  if (others->Int(0) > 0) return keep("another download records it");
  std::error_code ec;
  fs::remove_all(prev, ec);
  if (!ec) MOXEL_LOG("romm: removed stale duplicate {} (download {})", prev.string(), id);
}

// True means that nothing is left to deliver: the feature is off, the category has no platform, or
// both a manifest and a destination are recorded. With either record missing it delivers now and
// returns that result.
bool RommDelivery::Ready(int64_t id, const fs::path& main, const std::string& category) {
  if (!SettingOn("romm_enabled") || !romm::SlugFor(category)) return true;
  auto row = db_.GetDownload(id);
  if (row && row->RomMManifest && !row->RomMManifest->empty() &&
      !db_.GetRomMDest(id).value_or("").empty()) {
    return true;
  }
  return Deliver(id, main, category);
}

int RommDelivery::RetryUndelivered() {
  // Checking the library once up front avoids a deferral message for each row while the share is
  // down.
  if (!SettingOn("romm_enabled") || !romm::LibRootLooksMounted(LibRoot())) return 0;
  auto rows = db_.ListUndeliveredCompleted();
  if (!rows) {
    MOXEL_LOG("romm retry: list undelivered: {}", rows.error().Text());
    return 0;
  }
  int delivered = 0;
  for (const db::Download& row : *rows) {
    const std::string dest = row.DestPath.value_or("");
    const std::string category = row.Category.value_or("");
    std::error_code ec;
    // A row whose file has since gone from its folder is passed over and has nothing to copy.
    if (dest.empty() || !romm::SlugFor(category) || !fs::exists(dest, ec)) continue;
    if (Deliver(row.ID, dest, category)) ++delivered;
  }
  if (delivered > 0) {
    MOXEL_LOG("romm retry: delivered {} previously-undelivered ROM(s)", delivered);
  }
  return delivered;
}

// A second call, or one after Close, does nothing. The loop keeps its own copy of the context, and
// its first retry waits for first_retry instead of running at once.
void RommDelivery::Start(const Context& run_ctx) {
  std::lock_guard lock(mu_);
  if (closed_ || loop_ctx_) return;
  loop_ctx_ = Context::WithCancel(run_ctx);
  loop_ = std::jthread([this, ctx = *loop_ctx_] {
    if (!ctx.WaitFor(options_.timing.first_retry)) return;
    while (!ctx.Done()) {
      RetryUndelivered();
      if (!ctx.WaitFor(options_.timing.retry_every)) return;
    }
  });
}

void RommDelivery::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (loop_ctx_) loop_ctx_->Cancel();
  }
  // Joined without holding mu_, and before the debouncer closes, since a retry still running may
  // deliver and poke it.
  if (loop_.joinable()) loop_.join();
  debouncer_.Close();
}

void RommDelivery::ScheduleScan() {
  // Read when scheduling, not when the scan fires.
  if (SettingOn("romm_auto_scan")) debouncer_.Poke();
}

// Runs on the debouncer's thread. All three settings must be filled in, or the scan is skipped
// with a log line.
void RommDelivery::DoScan(const Context& parent) {
  std::string values[3];
  const char* keys[3] = {"romm_url", "romm_user", "romm_pass"};
  for (int i = 0; i < 3; ++i) {
    auto v = db_.GetSetting(keys[i]);
    if (v && v->found) values[i] = v->value;
  }
  if (values[0].empty() || values[1].empty() || values[2].empty()) {
    MOXEL_LOG("romm scan: missing romm_url/romm_user/romm_pass, skipping");
    return;
  }
  // Derived from the debouncer's context, so the request ends at the time limit or when Close
  // cancels, whichever comes first.
  const Context ctx = Context::WithTimeout(parent, options_.timing.scan_limit);
  if (auto st = romm::TriggerScan(ctx, *client_, values[0], values[1], values[2], "quick"); !st) {
    MOXEL_LOG("romm scan: {}", st.error().Text());
    return;
  }
  MOXEL_LOG("romm scan: triggered");
  if (options_.emit) {
    options_.emit(Event{.type = "romm_scan", .download_id = 0, .data = Json{{"ok", true}}});
  }
}

}  // namespace moxel::queue
