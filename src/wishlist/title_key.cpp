/*
 * Reduces titles to comparison keys and picks the candidate whose key is closest to a given one.
 * NormalizeTitle runs a fixed chain of lower-casing, accent folding, pattern removal and word
 * filtering, where each step relies on the one before. FindMatch expects keys made this way and
 * scores them through FuzzyMatch, which tries equality, then containment, then edit distance.
 */
#include "wishlist/title_key.h"

#include <re2/re2.h>

#include <string_view>
#include <vector>

#include "assets/title.h"
#include "base/text.h"
#include "base/unicode.h"

namespace moxel::wishlist {
namespace {

// RE2 gives the classes the keys were defined with: \d, \s and \b are ASCII, \p{L} and \p{N}
// are Unicode.
struct Patterns {
  RE2 extension{
      R"(\.(gba|nes|sfc|smc|nds|n64|z64|v64|gb|gbc|gbz|iso|zip|7z|rar|rom|bin|img|cue|chd|gcm|wbfs|xci|nsp|pkg|3ds|cia|nro)$)"};
  // The order matters. The last pattern blanks every remaining sign, so it must follow those that
  // need brackets or dots: run earlier, it would turn "v1.1" into "v1 1", and the contents of
  // "(USA)" would stay in the key.
  RE2 blanked[6] = {
      RE2{R"(\([^)]*\))"},
      RE2{R"(\[[^\]]*\])"},
      RE2{R"(\b(20[0-2][0-9]|199[0-9]|198[0-9])\b)"},
      RE2{R"(\bv\d+(\.\d+)*\b)"},
      RE2{R"(\bversion\s*\d*\b)"},
      RE2{R"([^\p{L}\p{N}\s])"},
  };
  RE2 space_run{R"(\s{2,})"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  ForEachCodePoint(text, [&](const CodePoint& cp) {
    // An invalid byte is never white space, so it stays part of its word.
    const bool space = cp.valid && IsSpace(cp.value);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += cp.bytes.size();
  });
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// A word of decimal digits only (any script's), at most two bytes long: a sequel number such as
// the "3" of «Super Mario Bros. 3», which must not keep the entries apart.
bool IsSmallNumber(std::string_view word) {
  if (word.size() > 2) return false;
  bool digits = true;
  ForEachCodePoint(word, [&](const CodePoint& cp) {
    if (!cp.valid || !IsDecimalDigit(cp.value)) digits = false;
  });
  return digits;
}

size_t CodePointCount(std::string_view text) {
  size_t n = 0;
  ForEachCodePoint(text, [&](const CodePoint&) { ++n; });
  return n;
}

}  // namespace

namespace {

char32_t FoldAccent(char32_t cp, bool fold_aring) {
  switch (cp) {
    case U'á':
    case U'à':
    case U'â':
    case U'ã':
    case U'ä':
      return U'a';
    case U'å':
      return fold_aring ? U'a' : cp;
    case U'é':
    case U'è':
    case U'ê':
    case U'ë':
      return U'e';
    case U'í':
    case U'ì':
    case U'î':
    case U'ï':
      return U'i';
    case U'ó':
    case U'ò':
    case U'ô':
    case U'õ':
    case U'ö':
      return U'o';
    case U'ú':
    case U'ù':
    case U'û':
    case U'ü':
      return U'u';
    case U'ç':
      return U'c';
    case U'ñ':
      return U'n';
    default:
      return cp;
  }
}

}  // namespace

std::string FoldAccents(std::string_view lower, bool fold_aring) {
  std::string out;
  out.reserve(lower.size());
  ForEachCodePoint(lower, [&](const CodePoint& cp) {
    const char32_t folded = cp.valid ? FoldAccent(cp.value, fold_aring) : cp.value;
    // Unchanged characters are copied as their original bytes, which also carries invalid input
    // through unaltered.
    if (folded != cp.value) {
      AppendUtf8(out, folded);
    } else {
      out.append(cp.bytes);
    }
  });
  return out;
}

std::string NormalizeTitle(std::string_view title) {
  // Lower-casing comes first because the accent table, the extensions and the version patterns
  // hold only lower-case forms.
  std::string s = FoldAccents(ToLower(title));
  // Cut while the dot is still there, and once only: "game.zip.iso" becomes "game.zip", whose own
  // dot is blanked later to give "game zip".
  RE2::Replace(&s, P().extension, "");
  // A blank takes the place of each match so that the text on both sides does not fuse:
  // "zelda[hack]ii" becomes "zelda ii".
  for (const RE2& re : P().blanked) RE2::GlobalReplace(&s, re, " ");

  std::string joined;
  for (std::string_view word : Fields(s)) {
    if (IsSmallNumber(word)) continue;
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  RE2::GlobalReplace(&joined, P().space_run, " ");
  return std::string(TrimSpace(joined));
}

FuzzyScore FuzzyMatch(std::string_view a, std::string_view b) {
  if (a == b) return {.accepted = true, .score = 1};
  if (a.empty() || b.empty()) return {};
  const std::string_view shorter = b.size() < a.size() ? b : a;
  const std::string_view longer = b.size() < a.size() ? a : b;
  double score = 0;
  // For "zelda" in "zelda ii" the score is 5/8 = 0.625, below the limit, so a short key does not
  // claim every longer title that contains it.
  if (longer.find(shorter) != std::string_view::npos) {
    score = static_cast<double>(shorter.size()) / static_cast<double>(longer.size());
  } else {
    // Neither key is empty at this point, so the divisor is at least 1. For "pokémon" and
    // "pokemon" one edit over seven characters gives about 0.857.
    const size_t longest = std::max(CodePointCount(a), CodePointCount(b));
    score =
        1.0 - static_cast<double>(assets::LevenshteinDistance(a, b)) / static_cast<double>(longest);
  }
  return {.accepted = score >= 0.75, .score = score};
}

MatchResult FindMatch(std::string_view key, std::span<const MatchCandidate> candidates) {
  MatchResult best;
  for (const MatchCandidate& c : candidates) {
    const FuzzyScore m = FuzzyMatch(key, c.norm);
    // The strict comparison keeps the earliest of equal scores. Starting from 0 loses nothing,
    // since an accepted score is at least 0.75.
    if (m.accepted && m.score > best.score) best = {.id = c.id, .found = true, .score = m.score};
  }
  return best;
}

}  // namespace moxel::wishlist
