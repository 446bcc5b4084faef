// Game facts from Wikipedia: a search for the game's article, then its introduction.
#include <fmt/format.h>

#include "assets/answers.h"
#include "assets/fetcher.h"
#include "assets/metadata_text.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/url.h"

namespace moxel::assets {
namespace {

constexpr std::string_view kUserAgent = "quorlin/1.0 (game metadata)";

}  // namespace

// Two requests make one result: the search gives a title, and the title fetches the introduction.
// A failed request, a search without a title or a blank text ends in nullopt, so callers cannot
// tell an error from a missing article.
std::optional<WikiResult> Fetcher::SearchWikipedia(const Context& ctx, std::string_view text,
                                                   std::string_view language) const {
  std::string host = options_.endpoints.wikipedia;
  // Replaces the first "{lang}", six characters long; a host without it serves both languages
  // unchanged.
  if (size_t at = host.find("{lang}"); at != std::string::npos) host.replace(at, 6, language);
  const http::Headers headers{{"User-Agent", std::string(kUserAgent)}};

  // The words added to the query are already encoded, so they stay outside QueryEscape, which
  // would encode their percent signs again. A language other than "pt" gets the English words.
  const std::string search_url = fmt::format(
      "{}/w/api.php?action=query&list=search&srsearch={}{}&srnamespace=0&srlimit=3&format=json",
      host, QueryEscape(text), language == "pt" ? "+jogo+eletr%C3%B4nico" : "+video+game");
  auto search = GetJson(ctx, search_url, headers);
  if (!search || search->status != 200) return std::nullopt;
  auto title = WikiSearchTitle(search->body);
  if (!title) return std::nullopt;

  const std::string extract_url = fmt::format(
      "{}/w/api.php?action=query&titles={}&prop=extracts&exintro=true&explaintext=true&format=json",
      host, QueryEscape(*title));
  // The status is not looked at: an error page simply does not decode into an extract.
  auto page = GetJson(ctx, extract_url, headers);
  if (!page) return std::nullopt;
  auto extract = WikiExtract(page->body);
  if (!extract) return std::nullopt;

  // Year and genre are read from the shortened text, so facts past the cut are not found.
  const std::string cut = CutExtract(*extract);
  WikiResult result;
  result.description = std::string(TrimSpace(cut));
  if (result.description.empty()) return std::nullopt;
  result.year = ExtractYear(cut);
  result.genre = ExtractField(cut, language);
  return result;
}

// English is asked only when Portuguese gives nothing, so one call can cost four requests.
std::optional<WikiResult> Fetcher::FetchWikipediaPTBR(const Context& ctx,
                                                      std::string_view text) const {
  if (auto pt = SearchWikipedia(ctx, text, "pt")) return pt;
  return SearchWikipedia(ctx, text, "en");
}

}  // namespace moxel::assets
