// The store scanner: one catalogue row per wishlist entry, holding the best file found for it in
// the user's sources, its score, size and box-art link. A scan searches every pending or failed
// row in the background, 4 rows at a time, and reports its progress on the event channel; a
// box-art pass probes box art for every found row, 8 at a time.
//
// One Scanner exists per process; the HTTP API builds it and its store endpoints drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sources/registry.h"
#include "store/progress.h"

namespace moxel {
class EventChannel;
}
namespace moxel::db {
class DB;
}
namespace moxel::assets {
class Fetcher;
}

namespace moxel::store {

// Where box-art links come from: the thumbnail repository probe, then TheGamesDB.
struct CoverLookup {
  // The image link of the title in the repository (blanks of its name already "_").
  std::function<Result<std::string>(const Context& ctx, std::string_view repo,
                                    std::string_view title)>
      probe_raw;
  // The front cover link of the title for the category key.
  std::function<Result<std::string>(const Context& ctx, std::string_view title,
                                    std::string_view console)>
      tgdb_cover_url;
};

// The fetcher's ProbeRawURL and GetTGDBCoverURL; the lookup keeps the fetcher alive.
CoverLookup FetcherCovers(std::shared_ptr<assets::Fetcher> fetcher);
// A lookup that finds nothing and sends nothing anywhere.
CoverLookup NoCovers();

struct ScannerOptions {
  std::chrono::milliseconds item_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds boxart_timeout = std::chrono::seconds(12);
  int row_workers = 4;
  int boxart_workers = 8;
  // Rows of a scan asked with a limit of 0 or less, and rows of one box-art pass.
  int64_t default_limit = 5000;
  // Tests: called by Start after each preparation step ("running", "orphans", "seed", "reset",
  // "registry"), in Start's thread.
  std::function<void(std::string_view step)> start_hook = nullptr;
};

struct ScannerDeps {
  // The application context: every scan and pass ends when it does.
  Context parent = Context::Background();
  // Empty: sources::DefaultRegistryFactory().
  sources::RegistryFactory registry_factory = nullptr;
  // Empty: FetcherCovers of a new fetcher on the cache folder.
  std::optional<CoverLookup> covers = std::nullopt;
  ScannerOptions options = {};
};

class Scanner {
 public:
  virtual ~Scanner() = default;

  // Prepares the catalogue (drops rows of deleted entries, adds rows for new ones, puts
  // "not_found" rows of `console` back to "pending" with `force_rescan`) and scans up to `limit`
  // rows (0 or less: the default) in the background, keeping those of `console` when one is
  // given. Does nothing while a scan runs or after Close. Always succeeds.
  virtual Status Start(const std::string& console, int64_t limit, bool force_rescan) = 0;
  // Cancels the running scan, if any; rows already searching finish and are recorded.
  virtual void Cancel() = 0;
  virtual bool IsRunning() const = 0;
  // The figures of the running or last scan.
  virtual ScanProgress Progress() const = 0;

  // Probes box art for every found row, in the caller's thread; the number of rows, or the
  // failure to list them. Stops starting rows once `ctx` ends.
  virtual Result<int64_t> FetchAllBoxart(const Context& ctx) = 0;
  // FetchAllBoxart on a thread the scanner owns, for callers that answer at once. Passes started
  // side by side share the counters.
  virtual void SpawnFetchAllBoxart(const Context& ctx) = 0;
  virtual BoxartStatus GetBoxartStatus() const = 0;

  // Later Starts do nothing; the scan and every pass started through SpawnFetchAllBoxart are
  // cancelled and joined, so nothing touches the database afterwards.
  virtual void Close() = 0;
};

std::unique_ptr<Scanner> NewScanner(db::DB& db, EventChannel& events,
                                    std::filesystem::path cache_dir, ScannerDeps deps = {});

}  // namespace moxel::store
