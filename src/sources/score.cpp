/*
 * Turns titles and file names into word lists, scores one list against the other, and decides
 * which category a listed file belongs to. Both sides of a score must come from TokensTitulo,
 * since words are compared for exact equality. The category check is separate from the score and
 * uses the folder's category or, without one, the router.
 */
#include "sources/score.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>

#include "assets/title.h"
#include "base/text.h"
#include "base/unicode.h"
#include "fileprofile/fileprofile.h"
#include "router/router.h"
#include "wishlist/title_key.h"

namespace moxel::sources::detail {
namespace {

struct Patterns {
  // The outer parentheses are the capture group that FindAndConsume writes into `piece`.
  RE2 word{R"(([\p{L}\p{N}]+))"};
  RE2 numeral{R"(^(\d+|i{1,3}|iv|v|vi{1,3}|ix|x)$)"};
};

// The patterns are compiled once, on first use; initialising a local static is thread-safe.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Compared after folding, so entries must be lower case and without accents.
constexpr std::array<std::string_view, 9> kStopWords = {"the", "a",  "of", "and", "o",
                                                        "e",   "de", "do", "da"};

}  // namespace

std::vector<std::string> TokensTitulo(std::string_view text) {
  std::string folded = wishlist::FoldAccents(ToLower(assets::NormalizeROMName(text)), false);
  // Done before splitting, so "Yoshi's" gives "yoshis" and not "yoshi" and "s".
  std::erase(folded, '\'');

  // The pieces between separators are the runs of letters and numbers.
  std::vector<std::string> tokens;
  // A view into `folded`, which must stay unchanged until the loop ends.
  re2::StringPiece rest(folded);
  std::string piece;
  while (RE2::FindAndConsume(&rest, P().word, &piece)) {
    if (std::find(kStopWords.begin(), kStopWords.end(), piece) != kStopWords.end()) continue;
    tokens.push_back(std::move(piece));
  }
  return tokens;
}

double NotaTokens(const std::vector<std::string>& query, const std::vector<std::string>& file) {
  if (file.empty() || query.empty()) return 0;
  // Each title word counts at most as often as the name holds it, so the score stays within 1
  // for a title that repeats a word («Tora! Tora! Tora!» against «Tora»).
  std::map<std::string_view, int> left;
  // The keys are views into the strings of `file`, which outlives the map.
  for (const std::string& t : file) ++left[t];
  int hits = 0;
  for (const std::string& t : query) {
    auto it = left.find(t);
    if (it != left.end() && it->second > 0) {
      --it->second;
      ++hits;
    }
  }
  const double h = hits;
  double score =
      (0.6 + 0.4 * h / static_cast<double>(file.size())) * (h / static_cast<double>(query.size()));
  // "Super Mario World" against "Super Mario World 2 - Yoshi's Island": 3 of 6 words hit, so 0.8 *
  // 1, and the foreign "2" lowers it to 0.48.
  for (const std::string& t : file) {
    if (std::find(query.begin(), query.end(), t) != query.end()) continue;
    if (RE2::FullMatch(t, P().numeral)) {
      score *= 0.6;
      break;
    }
  }
  return score;
}

double NotaNome(const std::vector<std::string>& query, std::string_view name) {
  return NotaTokens(query, TokensTitulo(name));
}

FileCategory CategoryOf(const ArquivoFonte& file) {
  if (!file.Cat.empty()) {
    return {.category = file.Cat,
            .plausible = fileprofile::ValidExplicit(file.Cat, file.Nome, file.Size)};
  }
  std::string category = router::Route(file.Nome, file.URL, "").category;
  // Must come before the return, which moves `category` away.
  const bool plausible = fileprofile::Valid(category, file.Nome, file.Size);
  return {.category = std::move(category), .plausible = plausible};
}

bool ArquivoDoConsole(const ArquivoFonte& file, std::string_view console) {
  const FileCategory c = CategoryOf(file);
  return c.plausible && c.category == console;
}

}  // namespace moxel::sources::detail
