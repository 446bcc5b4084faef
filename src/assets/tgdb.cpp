// Box art from TheGamesDB: a game by name within one platform, then its front box art.
#include <fmt/format.h>

#include "assets/answers.h"
#include "assets/fetcher.h"
#include "assets/systems.h"
#include "base/url.h"
#include "config/service_keys.h"

namespace moxel::assets {
namespace fs = std::filesystem;

// Asks for games by name within one platform and returns the id that ChooseTgdbGame picks from the
// answer. Transport errors pass through unchanged and decoding errors get the prefix "decode", so
// callers can add their own stage name in front.
Result<int64_t> Fetcher::TgdbSearchGame(const Context& ctx, const std::string& key,
                                        std::string_view title, int platform) const {
  // FormEncode escapes the brackets and commas, so filter[platform] travels as
  // filter%5Bplatform%5D and a space in the title as "+".
  const std::string query = FormEncode({{"apikey", key},
                                        {"fields", "id,game_title,platform"},
                                        {"filter[platform]", std::to_string(platform)},
                                        {"name", std::string(title)}});
  auto response = GetJson(
      ctx, fmt::format("{}/v1/Games/ByGameName?{}", options_.endpoints.tgdb_api, query), {});
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(fmt::format("status {}: {}", response->status, QuoteBody(response->body)));
  }
  auto games = DecodeTgdbGames(response->body);
  if (!games) return FailWrap(games, "decode");
  // An empty list is a failure of its own, so ChooseTgdbGame is called with at least one game.
  if (games->empty()) {
    return Fail(fmt::format("no results for: {} (platform {})", title, platform));
  }
  return ChooseTgdbGame(*games, title);
}

// Turns a game id into the address of one box-art image without fetching the image.
Result<std::string> Fetcher::TgdbGetBoxartURL(const Context& ctx, const std::string& key,
                                              int64_t game_id) const {
  const std::string query = FormEncode(
      {{"apikey", key}, {"filter[type]", "boxart"}, {"games_id", std::to_string(game_id)}});
  auto response =
      GetJson(ctx, fmt::format("{}/v1/Games/Images?{}", options_.endpoints.tgdb_api, query), {});
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(fmt::format("status {}: {}", response->status, QuoteBody(response->body)));
  }
  auto answer = DecodeTgdbImages(response->body, game_id);
  if (!answer) return Fail(answer.error());
  // The configured image host is handed over as a fallback; it serves when the answer brings an
  // empty base address of its own.
  return ChooseTgdbBoxart(*answer, options_.endpoints.tgdb_images + "/images/original/", game_id);
}

// Runs search, image listing and download in that order, each needing the result of the one
// before. A failure names its stage, as in "tgdb search: status 403: ...". On success the result
// is the local target path, not the image's address.
Result<std::string> Fetcher::FetchBoxartFromTGDB(const Context& ctx, std::string_view title,
                                                 std::string_view category,
                                                 const fs::path& target) const {
  // The key and the platform are checked before any request, so a missing setting or an unmapped
  // category costs no network traffic.
  const std::string key = ServiceKey(config::kTheGamesDbApiKey);
  if (key.empty()) return Fail("THEGAMESDB_API_KEY not set");
  const auto& platforms = TgdbPlatforms();
  auto platform = platforms.find(category);
  if (platform == platforms.end()) {
    return Fail(fmt::format("no TGDB platform for category: {}", category));
  }
  auto game = TgdbSearchGame(ctx, key, title, platform->second);
  if (!game) return FailWrap(game, "tgdb search");
  auto url = TgdbGetBoxartURL(ctx, key, *game);
  if (!url) return FailWrap(url, "tgdb images");
  if (Status got = DownloadFile(ctx, *url, target); !got) return FailWrap(got, "tgdb download");
  return target.string();
}

// Takes the same path as FetchBoxartFromTGDB but stops at the address and writes no file. Its
// errors carry no stage prefix, and the text for an unmapped category is worded differently, so
// the two messages are not interchangeable.
Result<std::string> Fetcher::GetTGDBCoverURL(const Context& ctx, std::string_view title,
                                             std::string_view category) const {
  const std::string key = ServiceKey(config::kTheGamesDbApiKey);
  if (key.empty()) return Fail("THEGAMESDB_API_KEY not set");
  const auto& platforms = TgdbPlatforms();
  auto platform = platforms.find(category);
  if (platform == platforms.end()) return Fail(fmt::format("no TGDB platform for: {}", category));
  auto game = TgdbSearchGame(ctx, key, title, platform->second);
  if (!game) return Fail(game.error());
  return TgdbGetBoxartURL(ctx, key, *game);
}

}  // namespace moxel::assets
