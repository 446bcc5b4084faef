// Game titles from file names: «0042 - Some Game (USA) (Rev 1) [!].sfc.zip» becomes the display
// title «Some Game», the comparison key «some game», or the box-art probe title «Some Game».
// Names that are no titles at all (hashes, numbers, punctuation) are recognised, and a query can
// pick its best match from a list of candidate names.
//
// All functions are pure and safe to call from any number of threads: the tables and patterns
// they read are built once, on first use, and never change afterwards. Text is UTF-8; a byte that
// is not valid UTF-8 counts as one character that is neither a letter nor a digit.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace moxel::assets {

// Cuts known file extensions off the end, one after another, while the last one is known:
// «Game.sfc.zip» → «Game»; «Game.Vol.2» stays, since «.2» is no known extension.
std::string StripKnownExtensions(std::string_view text);

// Removes every parenthesised or bracketed group (no nesting): «A (USA) [!] B» → «A   B».
std::string RemoveGroups(std::string_view text);

// The display title; the empty text when the result is a garbage name.
std::string CleanTitle(std::string_view name);

// The lower-case comparison key. Unlike CleanTitle it keeps trailing hyphens and never gives up on
// a garbage name.
std::string NormalizeROMName(std::string_view name);

// The title without known extensions and without the parenthesised groups at its end, the form
// box-art repositories name their images by: «Some Game (USA) (Rev 1).sfc» → «Some Game». A
// bracketed group at the end stops the removal.
std::string StripExtAndTrailingParens(std::string_view name);

// True for a text that is no usable title: empty, a 32-digit hash, mostly dots, a long run of
// hexadecimal digits, no letters, or too few letters for its length.
bool IsGarbageName(std::string_view text);

// The folding every comparison of FuzzyMatch uses: lower case, only letters, digits and the
// space character kept, white space trimmed at both ends («Mega-Man: X» → «megaman x»).
std::string Normalize(std::string_view text);

// Edit distance in characters (code points), each insertion, deletion or substitution costing 1.
size_t LevenshteinDistance(std::string_view a, std::string_view b);

struct FuzzyResult {
  std::string match = {};  // the candidate as given, not folded; empty when nothing was found
  bool found = false;
  double score = 0;  // 0 to 1
};

// The best candidate for the query: an exact match after folding (score 1); else a candidate that
// starts with the query or is its start, when that scores at least 0.85; else the better of the
// best prefix and best edit-distance scores, when one reaches 0.55 (a tie goes to the edit
// distance). Among equal scores the earlier candidate wins.
FuzzyResult FuzzyMatch(std::string_view query, std::span<const std::string> candidates);

}  // namespace moxel::assets
