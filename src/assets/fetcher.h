// The artwork fetcher: box art for a game file in the library (from the thumbnail repositories, or
// TheGamesDB when the user saved a key) and its metadata sidecar (from Wikipedia). One fetcher
// serves any number of callers at once: it is immutable after construction and every member is
// safe from any number of threads.
//
// Every request goes through one client of the address guard, the fixed service hosts too: an
// address taken from an answer cannot reach the program's own API, a link-local address or
// another scheme, and credential headers never follow a redirect to another host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/http/client.h"
#include "db/db.h"
#include "resolver/guard.h"

namespace moxel::assets {

// Base addresses of the outside services. Only tests pass other values; no setting or variable
// changes them. "{lang}" in `wikipedia` becomes "pt" or "en".
struct AssetEndpoints {
  std::string raw = "https://raw.githubusercontent.com";
  std::string github_api = "https://api.github.com";
  std::string tgdb_api = "https://api.thegamesdb.net";
  std::string tgdb_images = "https://cdn.thegamesdb.net";
  std::string wikipedia = "https://{lang}.wikipedia.org";
};

// Bounds on what one answer or one listing may cost.
struct FetcherLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(90);  // per request, body included
  int64_t max_json_bytes = int64_t{8} << 20;
  int64_t max_image_bytes = int64_t{20} << 20;
  int64_t max_cache_file_bytes = int64_t{16} << 20;
  int max_listing_pages = 500;
  std::chrono::seconds index_freshness = std::chrono::hours(24 * 7);
};

class CoverShared;

struct FetcherOptions {
  // Holds the "thumbnails" index cache.
  std::filesystem::path cache_dir;
  resolver::AddressGuard guard = {};
  AssetEndpoints endpoints = {};
  FetcherLimits limits = {};
  // Read at each request, so a key saved in Settings works at once. Default config::ServiceKey.
  std::function<std::string(std::string_view name)> service_key = nullptr;
  // Default the system clock.
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
  // The cover cache's slots, locks and indexes; empty: the process-wide one.
  std::shared_ptr<CoverShared> covers = nullptr;
};

// The box-art lookup's matched title and score travel with its error: a row that could not be
// written still leaves a found image and its title.
struct BoxartMatch {
  std::string title = {};
  double score = 0;
  Status status = {};
};

struct MetadataOutcome {
  std::filesystem::path final_path = {};
  Status status = {};
};

// One Wikipedia lookup; only the first three are ever filled.
struct WikiResult {
  std::string description;
  std::string year;
  std::string genre;
  std::string developer;
  std::string publisher;
};

class Fetcher {
 public:
  explicit Fetcher(FetcherOptions options);
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;
  // Closes.
  ~Fetcher();

  // Cancels the fetcher's own context (work no caller owns); idempotent.
  void Close() const;
  // Parent for fetcher work no caller owns; done after Close.
  const Context& OwnContext() const { return own_ctx_; }
  const std::filesystem::path& CacheDir() const { return options_.cache_dir; }
  const FetcherLimits& Limits() const { return options_.limits; }
  const AssetEndpoints& Endpoints() const { return options_.endpoints; }

  // --- box art (the thumbnail repositories) ---

  // After a download: a direct probe (score 0.95), else the repository index.
  BoxartMatch FetchBoxartAndMatch(const Context& ctx, int64_t id,
                                  const std::filesystem::path& game_file, std::string_view category,
                                  db::DB& db, std::string_view title, EventChannel* events) const;
  // A refetch from the interface: a direct probe (score 1), then TheGamesDB when a key is saved,
  // then the index.
  Status FetchBoxartWithTitle(const Context& ctx, int64_t id,
                              const std::filesystem::path& game_file, std::string_view category,
                              db::DB& db, std::string_view title_override,
                              EventChannel* events) const;

  // The first image address of the title with a region suffix that answers 200 to HEAD.
  // `repo` has its spaces replaced already.
  Result<std::string> ProbeRawURL(const Context& ctx, std::string_view repo,
                                  std::string_view title) const;
  // The repository's image names without ".png", from a fresh cache file or a new listing.
  Result<std::vector<std::string>> FetchIndex(const Context& ctx, std::string_view repo) const;
  // A cache file's names; fails on a missing, unreadable, over-cap or malformed file.
  Result<std::vector<std::string>> LoadCachedIndex(const std::filesystem::path& path) const;
  // The index cache file of a repository.
  std::filesystem::path IndexCacheFile(std::string_view repo) const;
  // The address of an image in a repository, its file segment already escaped.
  std::string RawImageURL(std::string_view repo, std::string_view file_segment) const;
  // GET into a unique temporary sibling, renamed over `target` only after a whole 200 body.
  Status DownloadFile(const Context& ctx, const std::string& url,
                      const std::filesystem::path& target) const;
  // The download's box-art row (replacing an earlier one), then an "asset_ready" event when
  // `events` is given and has room.
  Status SaveAsset(int64_t id, std::string_view source, const std::filesystem::path& path,
                   db::DB& db, EventChannel* events, double score) const;

  // --- covers for browsing (cover_cache.cpp) ---

  // The cover PNG of the game in the system's repository: from the "capas" cache, else looked
  // up and kept for good. ErrNoCover when there is none (remembered for 7 days).
  Result<std::filesystem::path> CoverFor(const Context& ctx, std::string_view system,
                                         std::string_view name) const;
  // The image address for the name: a direct probe, else the repository index.
  Result<std::string> findCoverURL(const Context& ctx, std::string_view repo,
                                   std::string_view name) const;
  // The repository's image names, listed once per process (a failed load is forgotten).
  Result<std::vector<std::string>> coverIndex(const std::string& repo) const;
  // (url, true) when a HEAD of it answers 200; ("", false) when it could not be sent.
  std::pair<std::string, bool> headOK(const Context& ctx, const std::string& url) const;

  // --- TheGamesDB ---

  // Downloads the game's front box art to `target` and returns `target`.
  Result<std::string> FetchBoxartFromTGDB(const Context& ctx, std::string_view title,
                                          std::string_view category,
                                          const std::filesystem::path& target) const;
  // The address of the game's front box art; nothing is downloaded.
  Result<std::string> GetTGDBCoverURL(const Context& ctx, std::string_view title,
                                      std::string_view category) const;
  Result<int64_t> TgdbSearchGame(const Context& ctx, const std::string& key, std::string_view title,
                                 int platform) const;
  Result<std::string> TgdbGetBoxartURL(const Context& ctx, const std::string& key,
                                       int64_t game_id) const;

  // --- metadata ---

  std::optional<WikiResult> SearchWikipedia(const Context& ctx, std::string_view text,
                                            std::string_view language) const;
  // Portuguese first, then English.
  std::optional<WikiResult> FetchWikipediaPTBR(const Context& ctx, std::string_view text) const;
  // Cleans the file's name, renames it (box art and rows follow), looks the game up and writes
  // the sidecar. Only a failed sidecar write is an error; `final_path` is always the file's path.
  MetadataOutcome FetchAndSaveMetadata(const Context& ctx, int64_t id,
                                       const std::filesystem::path& game_file,
                                       std::string_view category, db::DB& db, double score,
                                       std::string_view download_title,
                                       std::string_view matched_title) const;

 private:
  // A GET or HEAD through the guarded client with the JSON cap.
  Result<http::Response> GetJson(const Context& ctx, std::string url, http::Headers headers) const;
  std::string ServiceKey(std::string_view name) const;
  // At most the first 200 bytes of an answer's body, with "[redacted]" in place of every
  // occurrence of a service key: an answer may echo the request.
  std::string QuoteBody(std::string_view body) const;

  CoverShared& Covers() const;

  FetcherOptions options_;
  http::Client client_;
  Context own_ctx_;
};

// The shipped fetcher on `cache_dir`: the shipped guard, endpoints and limits.
std::shared_ptr<Fetcher> NewFetcher(std::filesystem::path cache_dir);

}  // namespace moxel::assets
