/*
 * Turns answer bodies into plain structs and picks the one entry the caller should use. Each
 * reader parses the whole body, walks down to its list with Present and stops at the first value
 * of the wrong type, so no half-read result is returned. Missing fields become defaults, while a
 * wrong type is an error, or nullopt in the two Wikipedia readers. The Choose functions work on
 * results that are already decoded and parse nothing.
 */
#include "assets/answers.h"

#include <fmt/format.h>

#include "assets/title.h"
#include "base/json.h"
#include "base/text.h"

namespace moxel::assets {
namespace {

// `field` of `obj`, nullptr when absent or null.
const Json* Present(const Json* obj, std::string_view field) {
  // Passing nullptr through lets calls nest: a missing outer object makes the inner lookup nullptr
  // too.
  if (obj == nullptr) return nullptr;
  const Json* value = Field(*obj, field);
  return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

Result<ListingPage> DecodeListingPage(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail("not a JSON array");
  ListingPage page;
  // Counted before filtering, because the caller compares it with the page size: 100 entries with
  // 3 images are still a full page.
  page.entries = doc->size();
  for (const Json& item : *doc) {
    if (!item.is_object()) return Fail("entry is not an object");
    auto name = GetStringOr(item, "name", "");
    if (!name) return Fail(name.error());
    auto type = GetStringOr(item, "type", "");
    if (!type) return Fail(type.error());
    // The suffix test minds case, and the 4 removed characters are the ".png" itself: "Game 0.png"
    // becomes "Game 0".
    if (*type == "file" && name->ends_with(".png")) {
      page.names.push_back(name->substr(0, name->size() - 4));
    }
  }
  return page;
}

Result<std::vector<std::string>> DecodeIndexCache(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_array()) return Fail("not a JSON array");
  std::vector<std::string> names;
  names.reserve(doc->size());
  for (const Json& name : *doc) {
    // One element of another type rejects the whole list, so the caller lists again instead of
    // using a part.
    if (!name.is_string()) return Fail("not a list of texts");
    names.push_back(name.get<std::string>());
  }
  return names;
}

Result<std::vector<TgdbFoundGame>> DecodeTgdbGames(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  std::vector<TgdbFoundGame> found;
  const Json* games = Present(Present(&*doc, "data"), "games");
  // No list means no hits, which is a success; a list of the wrong type is a failure.
  if (games == nullptr) return found;
  if (!games->is_array()) return Fail("games is not a list");
  for (const Json& game : *games) {
    if (!game.is_object()) return Fail("game is not an object");
    // A game without an id or title is kept, with 0 or an empty text.
    auto id = GetIntOr(game, "id", 0);
    if (!id) return Fail(id.error());
    auto title = GetStringOr(game, "game_title", "");
    if (!title) return Fail(title.error());
    found.push_back({*id, std::move(*title)});
  }
  return found;
}

int64_t ChooseTgdbGame(const std::vector<TgdbFoundGame>& games, std::string_view title) {
  const std::string folded = Normalize(title);
  for (const TgdbFoundGame& game : games) {
    if (Normalize(game.title) == folded) return game.id;
  }
  return games.front().id;
}

Result<TgdbImages> DecodeTgdbImages(std::string_view body, int64_t game_id) {
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  TgdbImages answer;
  const Json* data = Present(&*doc, "data");
  // Without a base address original stays empty, which makes ChooseTgdbBoxart use its fallback.
  if (const Json* base_url = Present(data, "base_url")) {
    auto original = GetStringOr(*base_url, "original", "");
    if (!original) return Fail(original.error());
    answer.original = std::move(*original);
  }
  // The images are keyed by the id as decimal text, so game 42 is looked up as "42".
  const Json* list = Present(Present(data, "images"), std::to_string(game_id));
  if (list == nullptr) return answer;
  if (!list->is_array()) return Fail("images: not a list");
  for (const Json& item : *list) {
    if (!item.is_object()) return Fail("images: entry is not an object");
    TgdbImageEntry image;
    // Pairing each member with its key gives the three fields the same default and the same error
    // handling.
    for (auto [field, name] : {std::pair{&image.type, "type"}, std::pair{&image.side, "side"},
                               std::pair{&image.filename, "filename"}}) {
      auto value = GetStringOr(item, name, "");
      if (!value) return Fail(value.error());
      *field = std::move(*value);
    }
    answer.images.push_back(std::move(image));
  }
  return answer;
}

Result<std::string> ChooseTgdbBoxart(const TgdbImages& answer, std::string_view fallback_base,
                                     int64_t game_id) {
  if (answer.images.empty()) return Fail(fmt::format("no images for game {}", game_id));
  // Trailing slashes are dropped before joining: "a/b//" and "c.png" give "a/b/c.png".
  std::string base = answer.original.empty() ? std::string(fallback_base) : answer.original;
  while (base.ends_with('/')) base.pop_back();
  const TgdbImageEntry* chosen = nullptr;
  for (const TgdbImageEntry& image : answer.images) {
    if (image.type == "boxart" && EqualsIgnoreAsciiCase(image.side, "front")) {
      chosen = &image;
      break;
    }
  }
  // Takes effect when no front was found, and then keeps the first box art, since chosen is set
  // from there on.
  for (const TgdbImageEntry& image : answer.images) {
    if (chosen == nullptr && image.type == "boxart") chosen = &image;
  }
  if (chosen == nullptr) return Fail(fmt::format("no boxart found for game {}", game_id));
  return base + "/" + chosen->filename;
}

std::optional<std::string> WikiSearchTitle(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return std::nullopt;
  const Json* search = Present(Present(&*doc, "query"), "search");
  // The emptiness test must come before front(), which is undefined on an empty list.
  if (search == nullptr || !search->is_array() || search->empty()) return std::nullopt;
  if (!search->front().is_object()) return std::nullopt;
  auto title = GetStringOr(search->front(), "title", "");
  if (!title) return std::nullopt;
  return *title;
}

std::optional<std::string> WikiExtract(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* pages = Present(Present(&*doc, "query"), "pages");
  // An empty text means the answer was read and held no page; nullopt means it could not be read.
  if (pages == nullptr) return std::string();
  if (!pages->is_object()) return std::nullopt;
  // The key is a page id the caller does not know, so the first member is taken and the loop
  // returns within its first round.
  for (const auto& [id, page] : pages->items()) {
    if (!page.is_object()) return std::nullopt;
    auto extract = GetStringOr(page, "extract", "");
    if (!extract) return std::nullopt;
    return *extract;
  }
  return std::string();
}

}  // namespace moxel::assets
