// Box art from the thumbnail repositories: the direct probe, the cached repository index, and
// the two lookups built on them.
#include <fmt/format.h>

#include <set>

#include "assets/answers.h"
#include "assets/boxart_path.h"
#include "assets/fetcher.h"
#include "assets/raw_names.h"
#include "assets/systems.h"
#include "assets/title.h"
#include "base/files.h"
#include "base/json.h"
#include "base/url.h"
#include "config/service_keys.h"

namespace moxel::assets {
namespace fs = std::filesystem;

namespace {

// Sent as per_page and compared with the entries received, so both uses must agree for the last
// page to be recognised.
constexpr size_t kFullPage = 100;

std::string SpacesToUnderscores(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

}  // namespace

// Inserts file_segment as it stands, so callers escape it first. ProbeRawURL uses EncodeRawPath,
// which leaves parentheses alone; names from the index go through PathSegmentEscape.
std::string Fetcher::RawImageURL(std::string_view repo, std::string_view file_segment) const {
  return fmt::format("{}/libretro-thumbnails/{}/master/Named_Boxarts/{}", options_.endpoints.raw,
                     PathSegmentEscape(repo), file_segment);
}

fs::path Fetcher::IndexCacheFile(std::string_view repo) const {
  return options_.cache_dir / "thumbnails" / (SanitizeFilename(repo) + ".json");
}

// Tries the title with each suffix in turn and returns the address of the first 200, so the order
// of ProbeSuffixes decides which region wins. "Some Game" with "(USA)" asks for "Some Game
// (USA).png"; an empty suffix asks for the bare title. HEAD keeps the image itself from being
// sent.
Result<std::string> Fetcher::ProbeRawURL(const Context& ctx, std::string_view repo,
                                         std::string_view title) const {
  for (std::string_view suffix : ProbeSuffixes()) {
    std::string name(title);
    if (!suffix.empty()) name = fmt::format("{} {}", title, suffix);
    http::Request request;
    request.method = "HEAD";
    request.url = RawImageURL(repo, EncodeRawPath(name + ".png"));
    // A failed request is a miss like a 404: the next name may still answer.
    auto response = client_.Do(ctx, request);
    if (response && response->status == 200) return request.url;
  }
  return Fail(fmt::format("no direct match found for: {}", title));
}

Result<std::vector<std::string>> Fetcher::LoadCachedIndex(const fs::path& path) const {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Fail(fmt::format("read {}: {}", path.string(), ec.message()));
  // Checked before reading, so an oversized file is not loaded into memory.
  if (size > static_cast<uintmax_t>(options_.limits.max_cache_file_bytes)) {
    return Fail(fmt::format("read {}: larger than {} bytes", path.string(),
                            options_.limits.max_cache_file_bytes));
  }
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  // Checked again on the bytes read, because another writer may have replaced the file since its
  // size was taken.
  if (text->size() > static_cast<size_t>(options_.limits.max_cache_file_bytes)) {
    return Fail(fmt::format("read {}: larger than {} bytes", path.string(),
                            options_.limits.max_cache_file_bytes));
  }
  auto names = DecodeIndexCache(*text);
  if (!names) return FailWrap(names, "decode " + path.string());
  return names;
}

// Answers from a fresh cache file or else lists the repository page by page. The cache is written
// after the last page has decoded, so a failure midway leaves no partial index behind.
Result<std::vector<std::string>> Fetcher::FetchIndex(const Context& ctx,
                                                     std::string_view repo) const {
  const fs::path cache = IndexCacheFile(repo);
  if (Status made = MakeDirs(cache.parent_path(), 0755); !made) return Fail(made.error());

  std::error_code ec;
  const auto mtime = fs::last_write_time(cache, ec);
  if (!ec) {
    const auto modified = std::chrono::file_clock::to_sys(mtime);
    if (options_.now() - modified < options_.limits.index_freshness) {
      auto cached = LoadCachedIndex(cache);
      // A cache that is unreadable, too large, garbled or empty is no error: control falls through
      // to the listing, which overwrites it.
      if (cached && !cached->empty()) return cached;
    }
  }

  // Spaces become underscores before escaping, so "A B" is asked for as "A_B" and not "A%20B".
  const std::string url_base = fmt::format(
      "{}/repos/libretro-thumbnails/{}/contents/Named_Boxarts?per_page={}&page=",
      options_.endpoints.github_api, PathSegmentEscape(SpacesToUnderscores(repo)), kFullPage);
  std::vector<std::string> names;
  for (int page_number = 1;; ++page_number) {
    // Tested before the request: with a limit of 3, pages 1 to 3 are fetched and page 4 fails
    // without being asked for.
    if (page_number > options_.limits.max_listing_pages) {
      return Fail(fmt::format("github api page {}: more than {} pages", page_number,
                              options_.limits.max_listing_pages));
    }
    const std::string token = ServiceKey(config::kGithubToken);
    http::Headers headers{{"Accept", "application/vnd.github+json"}};
    // Without a token the listing is asked for anonymously, with no Authorization header.
    if (!token.empty()) headers.Add("Authorization", "Bearer " + token);
    auto response = GetJson(ctx, url_base + std::to_string(page_number), std::move(headers));
    if (!response) return FailWrap(response, fmt::format("github api page {}", page_number));
    if (response->status != 200) {
      return Fail(
          fmt::format("github api status: {} — {}", response->status, QuoteBody(response->body)));
    }
    auto page = DecodeListingPage(response->body);
    if (!page) return FailWrap(page, fmt::format("decode page {}", page_number));
    names.insert(names.end(), page->names.begin(), page->names.end());
    // Entries are compared, not names, since folders and other files fill a page too. A listing of
    // exactly 100 entries needs a second request, which comes back empty and ends the loop.
    if (page->entries < kFullPage) break;
  }
  // Fails before the write, so an empty index is not cached.
  if (names.empty()) return Fail(fmt::format("no boxart entries found for system: {}", repo));

  AtomicWriteOptions write;
  write.mode = 0644;
  // Losing this file costs one new listing, so it need not be forced to disk.
  write.durable = false;
  // A cache that cannot be written is listed again next time.
  (void)WriteFileAtomic(cache, DumpJson(Json(names)), write);
  return names;
}

// Tries the probe first and the index second. Unlike FetchBoxartWithTitle it does not ask
// TheGamesDB, and it hands back the matched title and score along with the status.
BoxartMatch Fetcher::FetchBoxartAndMatch(const Context& ctx, int64_t id, const fs::path& game_file,
                                         std::string_view category, db::DB& db,
                                         std::string_view title, EventChannel* events) const {
  const auto repo = RepoName(category);
  if (!repo) return {.status = Fail(fmt::format("no system map for category: {}", category))};
  const std::string base_name = game_file.filename().string();
  const std::string match_title = title.empty() ? base_name : std::string(title);
  const fs::path boxart = BoxartFileFor(game_file);

  if (auto hit = ProbeRawURL(ctx, *repo, StripExtAndTrailingParens(match_title))) {
    // A failed folder or download is not reported here; the index lookup below gets its chance.
    if (MakeDirs(boxart.parent_path(), 0755) && DownloadFile(ctx, *hit, boxart)) {
      // The image is on disk but reachable only through its row: a failed row is reported with
      // the title, never passed off as success.
      return {.title = MatchedTitleFromRawURL(*hit),
              .score = 0.95,
              .status = SaveAsset(id, *hit, boxart, db, events, 0.95)};
    }
  }

  auto index = FetchIndex(ctx, *repo);
  if (!index) return {.status = FailWrap(index, "fetch index")};
  // The listed names are the candidates themselves, so match.match can go straight into the
  // address.
  const FuzzyResult match = FuzzyMatch(NormalizeROMName(match_title), *index);
  if (!match.found) {
    return {.status = Fail(fmt::format("no boxart match for: {}", base_name))};
  }
  // Set before anything can fail below, so a failed download still tells the caller which title
  // was matched and how well.
  BoxartMatch result{.title = match.match, .score = match.score};
  if (Status made = MakeDirs(boxart.parent_path(), 0755); !made) {
    result.status = FailWrap(made, "create media dir");
    return result;
  }
  // Decoding the listing took ".png" off, so it is put back before escaping.
  const std::string url = RawImageURL(*repo, PathSegmentEscape(match.match + ".png"));
  if (Status got = DownloadFile(ctx, url, boxart); !got) {
    result.status = FailWrap(got, "download boxart");
    return result;
  }
  result.status = SaveAsset(id, url, boxart, db, events, match.score);
  return result;
}

// Asks three sources in order: the direct probe, TheGamesDB if a key is set, then the index. The
// first two save a score of 1.0, the index its match score.
Status Fetcher::FetchBoxartWithTitle(const Context& ctx, int64_t id, const fs::path& game_file,
                                     std::string_view category, db::DB& db,
                                     std::string_view title_override, EventChannel* events) const {
  const auto repo = RepoName(category);
  if (!repo) return Fail(fmt::format("no system map for category: {}", category));
  const std::string base_name = game_file.filename().string();
  const std::string match_title = title_override.empty() ? base_name : std::string(title_override);
  const std::string probe_title = StripExtAndTrailingParens(match_title);
  const std::string key = NormalizeROMName(match_title);
  const fs::path boxart = BoxartFileFor(game_file);
  // All three sources write into this folder, so it is made once, before any request.
  if (Status made = MakeDirs(boxart.parent_path(), 0755); !made) {
    return FailWrap(made, "create media dir");
  }

  auto probe = ProbeRawURL(ctx, *repo, probe_title);
  if (probe) {
    // After a probe hit a failed download ends the call; the other sources are not tried.
    if (Status got = DownloadFile(ctx, *probe, boxart); !got) {
      return FailWrap(got, "download boxart");
    }
    return SaveAsset(id, *probe, boxart, db, events, 1.0);
  }

  if (!ServiceKey(config::kTheGamesDbApiKey).empty()) {
    // A TheGamesDB failure is dropped: the index may still know the game.
    if (auto saved = FetchBoxartFromTGDB(ctx, probe_title, category, boxart)) {
      // The row's source is a "thegamesdb:" mark with the saved path, where the other two sources
      // store the image's address.
      return SaveAsset(id, "thegamesdb:" + *saved, *saved, db, events, 1.0);
    }
  }

  auto index = FetchIndex(ctx, *repo);
  if (!index) {
    // Both failures go into the text, while the index error stays attached as the cause.
    return Fail(
        WrapText(index.error(), fmt::format("direct probe failed ({}); index also failed: {}",
                                            probe.error().Text(), index.error().Text())));
  }
  // One candidate per comparison key, the first name listed under it.
  std::vector<std::string> keys;
  // Runs parallel to keys: position i of both belongs to the same name. The pointers reach into
  // *index, which must stay unchanged while they are used.
  std::vector<const std::string*> first_names;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : *index) {
    std::string name_key = NormalizeROMName(name);
    // "Game (USA)" and "Game (Europe)" share the key "game"; the second is skipped, so the first
    // listed wins.
    if (!seen.insert(name_key).second) continue;
    keys.push_back(std::move(name_key));
    first_names.push_back(&name);
  }
  const FuzzyResult match = FuzzyMatch(key, keys);
  if (!match.found) return Fail(fmt::format("no boxart match for: {}", base_name));
  // The match is a comparison key, not a file name, so its position leads back to the listed name.
  // The dereference below relies on the match being one of the keys passed in.
  const std::string* name = nullptr;
  for (size_t i = 0; i < keys.size() && name == nullptr; ++i) {
    if (keys[i] == match.match) name = first_names[i];
  }
  const std::string url = RawImageURL(*repo, PathSegmentEscape(*name + ".png"));
  if (Status got = DownloadFile(ctx, url, boxart); !got) return FailWrap(got, "download boxart");
  return SaveAsset(id, url, boxart, db, events, match.score);
}

}  // namespace moxel::assets
