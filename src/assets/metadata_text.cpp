/*
 * Turns a source title into a display title, a file name and a region, and a Wikipedia extract
 * into a year, genres and a shorter description. File names pass through two layers:
 * NewGameFileName has SanitizeGameFilename build the stem, then settles the extension. Regions and
 * genres are looked up in lower-cased text by walking fixed tables, so table order, not text
 * order, decides the result.
 */
#include "assets/metadata_text.h"

#include <re2/re2.h>

#include <array>

#include "assets/title.h"
#include "base/text.h"
#include "base/unicode.h"

namespace moxel::assets {
namespace {

struct Patterns {
  // Anchored at the end of the title, so just a last group can go: "Game (SNES) (USA)" keeps both.
  RE2 system_suffix{
      R"((?i)\s*\(\s*(?:Gameboy\s*Advance|Game\s*Boy\s*Advance|GBA|Gameboy\s*Color|Game\s*Boy\s*Color|GBC|Gameboy|Game\s*Boy|GB|Nintendo\s*Entertainment\s*System|NES|Famicom|Super\s*Nintendo|Super\s*NES|SNES|Super\s*Famicom|Nintendo\s*64|N64|Nintendo\s*DS|NDS|Nintendo\s*3DS|3DS|Nintendo\s*GameCube|GameCube|GCN|Nintendo\s*Wii|Wii|PlayStation\s*\d?|PS[1-5X]|PSP|PS\s*Vita|PSX|Sega\s*Genesis|Mega\s*Drive|Genesis|Sega\s*Saturn|Saturn|Sega\s*Dreamcast|Dreamcast|Sega\s*Master\s*System|Master\s*System|Sega\s*Game\s*Gear|Game\s*Gear|Atari\s*\d+|Arcade|MAME|Neo\s*Geo|Xbox|Xbox\s*360)\s*\)\s*$)"};
  // Case-sensitive, and "." stops at a line feed. The lazy gap takes the nearest four digits after
  // the release word.
  RE2 release_year{R"((?:lançad[oa]|released|publicad[oa]|desenvolvid[oa]).*?(\d{4}))"};
  RE2 any_year{R"(\b(19[89]\d|20[0-2]\d)\b)"};
};

const Patterns& P() {
  // C++ makes the first initialization of a local static thread-safe; afterwards the patterns are
  // only read.
  static const Patterns patterns;
  return patterns;
}

// `pt` and `en` must be lower case, since they are compared with lower-cased text; `name` is the
// form written out for both languages.
struct Genre {
  std::string_view pt, en, name;
};

constexpr std::array<Genre, 11> kGenres = {{
    {"plataforma", "platformer", "Plataforma"},
    {"ação", "action", "Ação"},
    {"aventura", "adventure", "Aventura"},
    {"rpg", "rpg", "RPG"},
    {"corrida", "racing", "Corrida"},
    {"esporte", "sports", "Esporte"},
    {"luta", "fighting", "Luta"},
    {"puzzle", "puzzle", "Puzzle"},
    {"estratégia", "strategy", "Estratégia"},
    {"simulação", "simulation", "Simulação"},
    {"tiro", "shooter", "Tiro"},
}};

// Works on bytes, so `chars` must be ASCII; part of a multi-byte character could otherwise be cut
// off.
std::string_view TrimChars(std::string_view text, std::string_view chars) {
  const size_t start = text.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(chars) - start + 1);
}

// Covers the ASCII controls, DEL and the C1 range. Invalid bytes do not count as controls.
bool IsControl(const CodePoint& cp) {
  return cp.valid && (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F));
}

}  // namespace

std::string CleanGameTitle(std::string_view title) {
  std::string out(title);
  RE2::Replace(&out, P().system_suffix, "");
  std::string trimmed(TrimSpace(out));
  if (trimmed.empty()) return std::string(title);
  return trimmed;
}

std::string SanitizeGameFilename(std::string_view title) {
  std::string base(TrimSpace(RemoveGroups(title)));
  // A title that is nothing but a group, such as "(Super Famicom)", would leave no name, so it is
  // used whole.
  if (base.empty()) base = std::string(title);
  std::string out;
  ForEachCodePoint(base, [&out](const CodePoint& cp) {
    if (IsControl(cp)) return;
    // Every character replaced or dropped here is ASCII; longer sequences are copied whole below.
    if (cp.bytes.size() == 1) {
      switch (cp.bytes[0]) {
        case '/':
        case '\\':
        case '|':
          out += '-';
          return;
        case ':':
          out += " -";
          return;
        case '*':
        case '?':
        case '<':
        case '>':
        case '"':
          return;
        default:
          break;
      }
    }
    out += cp.bytes;
  });
  // Cut first: the cut may end on a space or a dot, which the trim then takes off.
  const std::string cut = CutUtf8(out, 200);
  return std::string(TrimChars(cut, " ."));
}

std::string NewGameFileName(std::string_view game_title, std::string_view ext) {
  std::string stem = SanitizeGameFilename(game_title);
  if (!ext.empty()) {
    // For "Game.SFC" and ".sfc" the last dot is at 4, the stem becomes "Game" and the result
    // "Game.sfc". `ext` must include its dot to match.
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos &&
        EqualsIgnoreAsciiCase(std::string_view(stem).substr(dot), ext)) {
      stem = std::string(TrimSpace(std::string_view(stem).substr(0, dot)));
    }
  }
  if (stem.empty()) return {};
  return stem + std::string(ext);
}

std::string ExtractRegion(std::string_view title) {
  struct Marker {
    std::array<std::string_view, 2> texts;
    std::string_view region;
  };
  static constexpr std::array<Marker, 5> kMarkers = {{
      {{"(usa)", "(us)"}, "USA"},
      {{"(europe)", "(eu)"}, "Europa"},
      {{"(japan)", "(jp)"}, "Japão"},
      {{"(world)", "(world)"}, "Mundial"},
      {{"(brazil)", "(br)"}, "Brasil"},
  }};
  const std::string lower = LowerUnicode(title);
  // The first table entry found wins: "Game (Europe) (USA)" gives "USA".
  for (const auto& m : kMarkers) {
    for (std::string_view t : m.texts) {
      if (lower.find(t) != std::string::npos) return std::string(m.region);
    }
  }
  return {};
}

std::string ExtractYear(std::string_view text) {
  std::string year;
  if (RE2::PartialMatch(text, P().release_year, &year)) return year;
  if (RE2::PartialMatch(text, P().any_year, &year)) return year;
  return {};
}

std::string ExtractField(std::string_view text, std::string_view language) {
  const std::string lower = LowerUnicode(text);
  auto search = [&lower](bool english) {
    std::string found;
    // Matching ignores word limits: "absolutamente" contains "luta" and so yields "Luta".
    for (const Genre& g : kGenres) {
      if (lower.find(english ? g.en : g.pt) == std::string::npos) continue;
      if (!found.empty()) found += ", ";
      found += g.name;
    }
    return found;
  };
  std::string found = search(language == "en");
  if (found.empty() && language != "en") found = search(true);
  return found;
}

std::string CutExtract(std::string_view extract) {
  if (extract.size() <= 800) return std::string(extract);
  // With the first line feed at byte 950 of 1000, the result is the 950 bytes before it.
  const size_t lf = extract.find('\n', 400);
  if (lf != std::string_view::npos && lf > 400) return std::string(extract.substr(0, lf));
  return CutUtf8(extract, 800);
}

}  // namespace moxel::assets
