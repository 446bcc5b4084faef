// Box art from TheGamesDB: a game by name within one platform, then its front box art.
#include <fmt/format.h>

#include "assets/fetcher.h"
#include "assets/systems.h"
#include "assets/title.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "config/service_keys.h"

namespace moxel::assets {
namespace fs = std::filesystem;

namespace {

struct TgdbImage {
  std::string type, side, filename;
};

// The images of one game under data.images.<id>; an absent list is empty.
Result<std::vector<TgdbImage>> DecodeImages(const Json& doc, int64_t game_id) {
  std::vector<TgdbImage> images;
  const Json* data = Field(doc, "data");
  const Json* all = data ? Field(*data, "images") : nullptr;
  const Json* list = all ? Field(*all, std::to_string(game_id)) : nullptr;
  if (list == nullptr || list->is_null()) return images;
  if (!list->is_array()) return Fail("images: not a list");
  for (const Json& item : *list) {
    if (!item.is_object()) return Fail("images: entry is not an object");
    TgdbImage image;
    for (auto [field, name] : {std::pair{&image.type, "type"}, std::pair{&image.side, "side"},
                               std::pair{&image.filename, "filename"}}) {
      auto value = GetStringOr(item, name, "");
      if (!value) return Fail(value.error());
      *field = std::move(*value);
    }
    images.push_back(std::move(image));
  }
  return images;
}

Result<std::string> OriginalBase(const Json& doc) {
  const Json* data = Field(doc, "data");
  const Json* base_url = data ? Field(*data, "base_url") : nullptr;
  if (base_url == nullptr || base_url->is_null()) return std::string();
  return GetStringOr(*base_url, "original", "");
}

}  // namespace

Result<int64_t> Fetcher::TgdbSearchGame(const Context& ctx, const std::string& key,
                                        std::string_view title, int platform) const {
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
  auto doc = ParseJson(response->body);
  if (!doc) return FailWrap(doc, "decode");
  const Json* data = Field(*doc, "data");
  const Json* games = data ? Field(*data, "games") : nullptr;
  if (games != nullptr && !games->is_null() && !games->is_array()) {
    return Fail("decode: games is not a list");
  }
  struct Game {
    int64_t id;
    std::string title;
  };
  std::vector<Game> found;
  if (games != nullptr && games->is_array()) {
    for (const Json& game : *games) {
      if (!game.is_object()) return Fail("decode: game is not an object");
      auto id = GetIntOr(game, "id", 0);
      if (!id) return FailWrap(id, "decode");
      auto game_title = GetStringOr(game, "game_title", "");
      if (!game_title) return FailWrap(game_title, "decode");
      found.push_back({*id, std::move(*game_title)});
    }
  }
  if (found.empty()) return Fail(fmt::format("no results for: {} (platform {})", title, platform));
  const std::string folded = Normalize(title);
  for (const Game& game : found) {
    if (Normalize(game.title) == folded) return game.id;
  }
  return found.front().id;
}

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
  auto doc = ParseJson(response->body);
  if (!doc) return Fail(doc.error());
  auto images = DecodeImages(*doc, game_id);
  if (!images) return Fail(images.error());
  if (images->empty()) return Fail(fmt::format("no images for game {}", game_id));
  auto original = OriginalBase(*doc);
  if (!original) return Fail(original.error());
  std::string base = original->empty() ? options_.endpoints.tgdb_images + "/images/original/"
                                       : std::move(*original);
  while (base.ends_with('/')) base.pop_back();

  const TgdbImage* chosen = nullptr;
  for (const TgdbImage& image : *images) {
    if (image.type == "boxart" && EqualsIgnoreAsciiCase(image.side, "front")) {
      chosen = &image;
      break;
    }
  }
  for (const TgdbImage& image : *images) {
    if (chosen == nullptr && image.type == "boxart") chosen = &image;
  }
  if (chosen == nullptr) return Fail(fmt::format("no boxart found for game {}", game_id));
  return base + "/" + chosen->filename;
}

Result<std::string> Fetcher::FetchBoxartFromTGDB(const Context& ctx, std::string_view title,
                                                 std::string_view category,
                                                 const fs::path& target) const {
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
