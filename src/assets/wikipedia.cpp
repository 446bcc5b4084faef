// Game facts from Wikipedia: a search for the game's article, then its introduction.
#include <fmt/format.h>

#include "assets/fetcher.h"
#include "assets/metadata_text.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/url.h"

namespace moxel::assets {
namespace {

constexpr std::string_view kUserAgent = "quorlin/1.0 (game metadata)";

// The first search hit's title; nullopt when the answer has none or does not decode.
std::optional<std::string> FirstSearchTitle(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return std::nullopt;
  const Json* query = Field(*doc, "query");
  const Json* search = query ? Field(*query, "search") : nullptr;
  if (search == nullptr || !search->is_array() || search->empty()) return std::nullopt;
  if (!search->front().is_object()) return std::nullopt;
  auto title = GetStringOr(search->front(), "title", "");
  if (!title) return std::nullopt;
  return *title;
}

// The extract of the (single) page of the answer; "" when it names none.
std::optional<std::string> PageExtract(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* query = Field(*doc, "query");
  const Json* pages = query ? Field(*query, "pages") : nullptr;
  if (pages == nullptr || pages->is_null()) return std::string();
  if (!pages->is_object()) return std::nullopt;
  for (const auto& [id, page] : pages->items()) {
    if (!page.is_object()) return std::nullopt;
    auto extract = GetStringOr(page, "extract", "");
    if (!extract) return std::nullopt;
    return *extract;
  }
  return std::string();
}

}  // namespace

std::optional<WikiResult> Fetcher::SearchWikipedia(const Context& ctx, std::string_view text,
                                                   std::string_view language) const {
  std::string host = options_.endpoints.wikipedia;
  if (size_t at = host.find("{lang}"); at != std::string::npos) host.replace(at, 6, language);
  const http::Headers headers{{"User-Agent", std::string(kUserAgent)}};

  const std::string search_url = fmt::format(
      "{}/w/api.php?action=query&list=search&srsearch={}{}&srnamespace=0&srlimit=3&format=json",
      host, QueryEscape(text), language == "pt" ? "+jogo+eletr%C3%B4nico" : "+video+game");
  auto search = GetJson(ctx, search_url, headers);
  if (!search || search->status != 200) return std::nullopt;
  auto title = FirstSearchTitle(search->body);
  if (!title) return std::nullopt;

  const std::string extract_url = fmt::format(
      "{}/w/api.php?action=query&titles={}&prop=extracts&exintro=true&explaintext=true&format=json",
      host, QueryEscape(*title));
  // The status is not looked at: an error page simply does not decode into an extract.
  auto page = GetJson(ctx, extract_url, headers);
  if (!page) return std::nullopt;
  auto extract = PageExtract(page->body);
  if (!extract) return std::nullopt;

  const std::string cut = CutExtract(*extract);
  WikiResult result;
  result.description = std::string(TrimSpace(cut));
  if (result.description.empty()) return std::nullopt;
  result.year = ExtractYear(cut);
  result.genre = ExtractField(cut, language);
  return result;
}

std::optional<WikiResult> Fetcher::FetchWikipediaPTBR(const Context& ctx,
                                                      std::string_view text) const {
  if (auto pt = SearchWikipedia(ctx, text, "pt")) return pt;
  return SearchWikipedia(ctx, text, "en");
}

}  // namespace moxel::assets
