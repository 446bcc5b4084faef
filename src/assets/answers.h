// Readers of the artwork services' answers: the repository listing, TheGamesDB's search and
// images, and Wikipedia's search and extract, plus the index cache file. They take outside input
// and never throw; key names match whatever their case, unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::assets {

// One page of a repository's contents listing.
struct ListingPage {
  std::vector<std::string> names;  // the ".png" files of type "file", without ".png"
  size_t entries = 0;              // every entry of the page, whatever its type
};
Result<ListingPage> DecodeListingPage(std::string_view body);

// The index cache file: a JSON array of texts.
Result<std::vector<std::string>> DecodeIndexCache(std::string_view text);

struct TgdbFoundGame {
  int64_t id = 0;
  std::string title;
};
// data.games of a search answer; an absent list is empty.
Result<std::vector<TgdbFoundGame>> DecodeTgdbGames(std::string_view body);
// The first game whose folded title equals the folded `title`, else the first game. `games` must
// not be empty.
int64_t ChooseTgdbGame(const std::vector<TgdbFoundGame>& games, std::string_view title);

struct TgdbImageEntry {
  std::string type, side, filename;
};
struct TgdbImages {
  std::string original;                // data.base_url.original; may be empty
  std::vector<TgdbImageEntry> images;  // data.images.<game id>; empty when absent
};
Result<TgdbImages> DecodeTgdbImages(std::string_view body, int64_t game_id);
// The address of the front box art (else any box art) on the answer's base, or on
// `fallback_base` when the answer gives none; exactly one "/" joins base and file name. Fails
// with "no images for game %d" or "no boxart found for game %d".
Result<std::string> ChooseTgdbBoxart(const TgdbImages& answer, std::string_view fallback_base,
                                     int64_t game_id);

// The first search hit's title; nullopt when there is none or the answer does not decode.
std::optional<std::string> WikiSearchTitle(std::string_view body);
// The extract of the answer's page ("" when it names none); nullopt when it does not decode.
std::optional<std::string> WikiExtract(std::string_view body);

}  // namespace moxel::assets
