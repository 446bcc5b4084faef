// Comparison keys for game titles, and the choice of the wishlist entry that a finished download
// fulfils. «Super Mario Bros. 3 (USA) [!].nes» and «Super Mario Bros» share the key
// «super mario bros»: region tags, versions, years, punctuation and small numbers do not tell
// two wishlist entries apart.
//
// Pure functions over UTF-8 text; the expressions and tables they use are built once, on first
// use, so any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace moxel::wishlist {

// Folds the accented lower-case letters «á» to «ñ» to ASCII, one letter each («ç» → «c»).
// Without `fold_aring`, «å» stays: the own-source title words fold 24 letters, the keys 25.
std::string FoldAccents(std::string_view lower, bool fold_aring = true);

// The comparison key of a title: lower case, accents folded, one known ROM extension cut, groups,
// years, version tags and punctuation removed, numbers of one or two digits dropped, words joined
// by single blanks.
std::string NormalizeTitle(std::string_view title);

struct FuzzyScore {
  bool accepted = false;  // the score reaches 0.75
  double score = 0;       // 0 to 1
};

// Compares two keys: equal keys score 1 (two empty keys included: callers guard against them);
// a key contained in the other scores the length ratio in bytes; anything else 1 minus the edit
// distance over the longer length in characters.
FuzzyScore FuzzyMatch(std::string_view a, std::string_view b);

// One wishlist entry offered to FindMatch.
struct MatchCandidate {
  int64_t id = 0;
  std::string norm;  // the entry's NormalizeTitle key
};

struct MatchResult {
  int64_t id = 0;
  bool found = false;
  double score = 0;
};

// The accepted candidate with the highest score; among equal scores the earliest one.
MatchResult FindMatch(std::string_view key, std::span<const MatchCandidate> candidates);

}  // namespace moxel::wishlist
