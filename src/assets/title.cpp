/*
 * Turns file names into titles and comparison keys, and scores how well two names agree. Cleaning
 * runs through StripDecorations, which cuts extensions, then a number prefix, then tags and
 * groups; CleanTitle and NormalizeROMName differ only in what they do afterwards. Matching folds
 * both sides with Normalize and tries equality, then prefixes, then edit distance. The compiled
 * patterns and the extension set are the only shared state, built on first use and constant from
 * then on.
 */
#include "assets/title.h"

#include <re2/re2.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "fileprofile/fileprofile.h"

namespace moxel::assets {
namespace {

// RE2 rather than std::regex: the number prefix's class holds en and em dashes, which only a
// UTF-8-aware engine reads as single characters.
struct Patterns {
  // One to five digits count as a prefix only when a dash follows: "0042 - Some Game" loses "0042
  // - ", while "1942" alone is kept.
  RE2 number_prefix{R"(^\d{1,5}\s*[-–—]\s*)"};
  // Removed in this order, each at every occurrence.
  RE2 tags[6] = {
      RE2{R"((?i)\s*\((USA|Europe|Japan|World|En|Fr|De|Es|It|Pt|Nl|Sv|No|Da|Fi|Ko|Zh|Ru)\))"},
      RE2{R"((?i)\s*\(Rev\s*[A-Z0-9]+\))"},
      RE2{R"((?i)\s*\(Beta\s*[0-9]*\))"},
      RE2{R"((?i)\s*\(Proto\s*[0-9]*\))"},
      RE2{R"(\[!\])"},
      RE2{R"((?i)\s*\(Disc\s*[0-9]+\))"},
  };
  // Each group ends at the first closing mark, so nesting is not understood: "(a (b) c)" leaves "
  // c)" behind.
  RE2 any_group{R"(\([^)]*\)|\[[^\]]*\])"};
  RE2 space_run{R"(\s{2,})"};
  // Matches one group at the very end; StripExtAndTrailingParens applies it repeatedly to remove
  // several.
  RE2 trailing_group{R"(\s*\([^)]*\)\s*$)"};
  RE2 hash_name{R"(^[0-9a-fA-F]{32}$)"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

const std::unordered_set<std::string>& KnownExtensions() {
  static const std::unordered_set<std::string> known = [] {
    std::unordered_set<std::string> set = {
        ".zip", ".7z",  ".rar", ".gz",  ".tar", ".gba",  ".nes", ".sfc", ".smc",
        ".nds", ".3ds", ".cia", ".iso", ".bin", ".cue",  ".chd", ".gb",  ".gbc",
        ".n64", ".z64", ".v64", ".gcm", ".rvz", ".wbfs", ".md",  ".gen", ".cso",
    };
    // Entries are stored in lower case and with their dot, so a lookup must fold its text the same
    // way, as StripKnownExtensions does.
    for (const std::string& ext : fileprofile::AllExtensions()) set.insert(LowerUnicode(ext));
    return set;
  }();
  return known;
}

std::string ReplaceAll(std::string text, const RE2& re, std::string_view with) {
  RE2::GlobalReplace(&text, re, with);
  return text;
}

// Steps shared by CleanTitle and NormalizeROMName: extensions, number prefix, known tags, then
// every other group.
std::string StripDecorations(std::string_view name) {
  // Extensions are cut only at the end of the original name. In "Game.sfc (USA)" the text after
  // the last dot is ".sfc (USA)", which is unknown, so "Game.sfc" remains after the group is gone.
  std::string s = StripKnownExtensions(name);
  RE2::Replace(&s, P().number_prefix, "");
  for (const RE2& tag : P().tags) RE2::GlobalReplace(&s, tag, "");
  // Unlike most tag patterns, this one leaves the white space before a group, so "A (Foo) B"
  // becomes "A  B". Both callers squeeze such runs to one space afterwards.
  RE2::GlobalReplace(&s, P().any_group, "");
  return s;
}

// Decodes to one element per character, so that lengths and distances count characters, not bytes.
// Invalid bytes all become U+FFFD and therefore compare equal to one another.
std::u32string Runes(std::string_view text) {
  std::u32string out;
  ForEachCodePoint(text, [&](const CodePoint& cp) { out += cp.valid ? cp.value : U'\uFFFD'; });
  return out;
}

bool IsLetterOrDigit(const CodePoint& cp) {
  return cp.valid && (IsLetter(cp.value) || IsDecimalDigit(cp.value));
}

}  // namespace

std::string StripKnownExtensions(std::string_view text) {
  const auto& known = KnownExtensions();
  for (;;) {
    const size_t slash = text.rfind('/');
    const size_t dot = text.rfind('.');
    // A dot before the last slash belongs to a folder name and must not start an extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) break;
    if (!known.contains(LowerUnicode(text.substr(dot)))) break;
    text = text.substr(0, dot);
  }
  return std::string(text);
}

std::string RemoveGroups(std::string_view text) {
  return ReplaceAll(std::string(text), P().any_group, "");
}

std::string CleanTitle(std::string_view name) {
  std::string s = StripDecorations(name);
  // Only now, with the tags gone, is a separator like the one in «Game - (Beta 2)» at the end.
  const size_t keep = s.find_last_not_of(" -");
  // When nothing but spaces and hyphens is left, keep is npos and the whole text goes. For "Game
  // -" keep is 3, so erasing from 4 leaves "Game".
  s.erase(keep == std::string::npos ? 0 : keep + 1);
  s = ReplaceAll(std::string(TrimSpace(s)), P().space_run, " ");
  // "0042 - 1942.nes" shrinks to "1942", which has no letters, so the result is empty. Callers
  // must be ready for an empty title.
  if (IsGarbageName(s)) return {};
  return s;
}

std::string NormalizeROMName(std::string_view name) {
  const std::string s = StripDecorations(name);
  return LowerUnicode(ReplaceAll(std::string(TrimSpace(s)), P().space_run, " "));
}

std::string StripExtAndTrailingParens(std::string_view name) {
  std::string s = StripKnownExtensions(name);
  // Repeats until a pass changes nothing: "Some Game (USA) (Rev 1)" loses "(Rev 1)", then "(USA)",
  // and the third pass ends the loop. A number prefix is kept here.
  for (;;) {
    std::string next = s;
    RE2::Replace(&next, P().trailing_group, "");
    next = std::string(TrimSpace(next));
    if (next == s) break;
    s = std::move(next);
  }
  return std::string(TrimSpace(s));
}

bool IsGarbageName(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || RE2::FullMatch(text, P().hash_name)) return true;

  size_t runes = 0, letters = 0, digits = 0, dots = 0;
  bool all_alnum = true;
  ForEachCodePoint(text, [&](const CodePoint& cp) {
    ++runes;
    if (!cp.valid) {
      all_alnum = false;
      return;
    }
    if (IsLetter(cp.value)) ++letters;
    if (IsDecimalDigit(cp.value)) ++digits;
    if (cp.value == U'.') ++dots;
    if (!IsLetterOrDigit(cp)) all_alnum = false;
  });
  const double n = static_cast<double>(runes);
  // Both conditions must hold, so a few dots in a long title are fine: 3 in 40 characters is
  // 0.075, while "A...B" has 3 in 5.
  if (dots >= 3 && static_cast<double>(dots) / n > 0.1) return true;
  // At least one digit is required so that a long word made only of the letters a to f is not
  // taken for a hash.
  if (all_alnum && digits >= 1 && runes >= 16) {
    const std::string lower = LowerUnicode(text);
    const bool hex = std::ranges::all_of(
        lower, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (hex) return true;
  }
  if (letters == 0) return true;
  // Short names are exempt from the ratio: "007 X" has 5 characters and passes, while "1942 A" has
  // 6 with one letter, about 0.17, and is garbage.
  return runes >= 6 && static_cast<double>(letters) / n < 0.35;
}

// Dropped characters leave no space and inner runs are not squeezed: "A - B" becomes "a  b" with
// two spaces, which does not equal "a b".
std::string Normalize(std::string_view text) {
  const std::string lower = LowerUnicode(text);
  std::string out;
  out.reserve(lower.size());
  ForEachCodePoint(lower, [&](const CodePoint& cp) {
    if (IsLetterOrDigit(cp) || (cp.valid && cp.value == U' ')) out += cp.bytes;
  });
  return std::string(TrimSpace(out));
}

size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  const std::u32string ra = Runes(a);
  const std::u32string rb = Runes(b);
  if (ra.empty()) return rb.size();
  if (rb.empty()) return ra.size();
  // Two rows stand in for the full table: prev holds the distances for the first i - 1 characters
  // of a, cur those for i. The starting row is the cost of inserting j characters.
  std::vector<size_t> prev(rb.size() + 1);
  std::vector<size_t> cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= rb.size(); ++j) {
      const size_t substitute = prev[j - 1] + (ra[i - 1] == rb[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    // After the swap the finished row is in prev, which is why the result is read from there.
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

FuzzyResult FuzzyMatch(std::string_view query, std::span<const std::string> candidates) {
  const std::string q = Normalize(query);
  if (q.empty()) return {};

  // Each pass folds the candidates again rather than keeping a folded copy of a list that can be
  // a whole repository's file list.
  for (const std::string& c : candidates) {
    if (Normalize(c) == q) return {c, true, 1.0};
  }

  const std::string* best_prefix = nullptr;
  double best_prefix_score = 0;
  for (const std::string& c : candidates) {
    const std::string f = Normalize(c);
    if (!f.starts_with(q) && !q.starts_with(f)) continue;
    const double shorter = static_cast<double>(std::min(f.size(), q.size()));
    const double longer = static_cast<double>(std::max(f.size(), q.size()));
    // Scores run from 0.5 to 1 by length ratio: "sonic" against "sonic 2" gives 0.5 + 0.5 × 5 / 7,
    // about 0.86, enough to win before any edit distance is computed. Lengths here are in bytes.
    const double score = 0.5 + 0.5 * shorter / longer;
    if (score > best_prefix_score) {
      best_prefix = &c;
      best_prefix_score = score;
    }
  }
  if (best_prefix != nullptr && best_prefix_score >= 0.85) {
    return {*best_prefix, true, best_prefix_score};
  }

  const size_t q_runes = Runes(q).size();
  const std::string* best_edit = nullptr;
  double best_edit_score = 0;
  for (const std::string& c : candidates) {
    const std::string f = Normalize(c);
    // The distance cannot exceed the longer length in characters, so dividing by it keeps the
    // score between 0 and 1.
    const size_t m = std::max(q_runes, Runes(f).size());
    if (m == 0) continue;
    const double score =
        1.0 - static_cast<double>(LevenshteinDistance(q, f)) / static_cast<double>(m);
    if (score > best_edit_score) {
      best_edit = &c;
      best_edit_score = score;
    }
  }

  if (best_edit_score < 0.55 && best_prefix_score < 0.55) return {};
  // "sonic" against "sonic the hedgehog" scores about 0.64 as a prefix but only 1 - 13 / 18, about
  // 0.28, by edits, so the prefix wins here.
  if (best_prefix != nullptr && best_prefix_score > best_edit_score) {
    return {*best_prefix, true, best_prefix_score};
  }
  if (best_edit == nullptr) return {};
  return {*best_edit, true, best_edit_score};
}

}  // namespace moxel::assets
