#include "assets/title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxel::assets {
namespace {

TEST(TitleTest, CleanAndNormalize) {
  struct Case {
    const char* name;
    const char* clean;
    const char* normalized;
  };
  const Case cases[] = {
      {"0042 - Some Game (USA) (Rev 1) [!].sfc.zip", "Some Game", "some game"},
      // The trailing " -" goes only once the tag is gone; the comparison key keeps it.
      {"Some Game - (Beta 2)", "Some Game", "some game -"},
      {"Game (USA) (Disc 1).chd", "Game", "game"},
      {"Game [b1].nes", "Game", "game"},
      {"Game.Vol.2", "Game.Vol.2", "game.vol.2"},
      {"0042 – Game", "Game", "game"},  // en dash
      {"7 — Jogo Épico (Proto 3)", "Jogo Épico", "jogo épico"},
      // Six digits are no number prefix.
      {"123456 - Some Game", "123456 - Some Game", "123456 - some game"},
      {"Game (usa)(rev a)(Europe).GBA", "Game", "game"},
      {"Game (Brazil) (Hack)", "Game", "game"},
      {"Super   Game\t (World)  Deluxe.iso", "Super Game Deluxe", "super game deluxe"},
      {"ROMs/Game.sfc", "ROMs/Game", "roms/game"},
      {"Game.SFC.ZIP", "Game", "game"},
      {"Game.sfc.txt", "Game.sfc.txt", "game.sfc.txt"},
      {"0123456789abcdef0123456789abcdef.zip", "", "0123456789abcdef0123456789abcdef"},
      {"12345.nes", "", "12345"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanTitle(c.name), c.clean);
    EXPECT_EQ(NormalizeROMName(c.name), c.normalized);
  }
}

TEST(TitleTest, StripExtensionsAndTrailingParens) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Some Game (USA) (Rev 1).sfc", "Some Game"},
      {"Some Game (USA) [!]", "Some Game (USA) [!]"},  // a bracket at the end stops it
      {"Some Game (USA) [!] (Europe)", "Some Game (USA) [!]"},
      {"  (USA)  ", ""},
      {"Game (Side B) Deluxe.7z", "Game (Side B) Deluxe"},
      {"Game.Vol.2 (USA)", "Game.Vol.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripExtAndTrailingParens(c.name), c.want);
  }
  // Extensions of the file-kind tables count too, not only the fixed list.
  EXPECT_EQ(StripKnownExtensions("Game.xci"), "Game");
  EXPECT_EQ(StripKnownExtensions("dir.zip/Game"), "dir.zip/Game");
  EXPECT_EQ(RemoveGroups("A (USA) [!] B"), "A   B");
}

TEST(TitleTest, GarbageNames) {
  struct Case {
    const char* text;
    bool garbage;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789ABCDEF", true},  // hash name
      {"0123456789abcdef01", true},                // 18 hexadecimal runes with digits
      {".....", true},
      {"12345", true},
      {"1942", true},
      {"a1-2-3-4-5", true},  // one letter in ten runes
      {"", true},
      {"   ", true},
      {"Vol.1.2.3", true},  // three dots in nine runes
      {"Tetris", false},
      {"A1B2C3D4", false},  // all hexadecimal, but only 8 runes
      {"Game", false},
      {"abcdefabcdefabcdef", false},  // hexadecimal without a digit
      {"Ação 2", false},
      {"Mega Man X 1.2.3.4.5.6.7.8", true},
      {"Street Fighter II: The World Warrior", false},
      {"R.O.B. and the Robot Adventures", false},  // dots, but fewer than a tenth of the runes
      {"ab 1234", true},                           // 2 letters in 7 runes
      {"abc 1234", false},                         // 3 letters in 8 runes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsGarbageName(c.text), c.garbage);
  }
}

TEST(TitleTest, NormalizeAndDistance) {
  EXPECT_EQ(Normalize("Mega-Man: X"), "megaman x");
  EXPECT_EQ(Normalize("  Ação\t2!  "), "ação2");
  EXPECT_EQ(Normalize("?!-"), "");

  struct Case {
    const char* a;
    const char* b;
    size_t want;
  };
  const Case cases[] = {
      {"ação", "acao", 2},  // counted in characters, not bytes
      {"", "abc", 3},      {"ação", "", 4},     {"kitten", "sitting", 3},
      {"same", "same", 0}, {"flaw", "lawn", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(LevenshteinDistance(c.a, c.b), c.want);
    EXPECT_EQ(LevenshteinDistance(c.b, c.a), c.want);
  }
}

TEST(TitleTest, FuzzyMatch) {
  // Folded, the query "abcdefghij" scores 0.70 as a prefix against "abcd" (4 ÷ 10 bytes), and
  // 1 − 3/10 = 0.70 or 1 − 4/10 = 0.60 by edit distance against the other candidates.
  const std::string a50(50, 'a');
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> candidates;
    bool found;
    std::string match;
    double score;
  };
  const Case cases[] = {
      {"empty query", "", {"Game"}, false, "", 0},
      {"punctuation-only query", "?!", {"Game", ""}, false, "", 0},
      {"no candidates", "Game", {}, false, "", 0},
      {"exact after folding wins at once",
       "Super Mario World",
       {"Super Mario World 2", "super mario world!", "Super Mario World"},
       true,
       "super mario world!",
       1.0},
      {"exact beats an earlier prefix",
       "sonic",
       {"Sonic the Hedgehog", "Sonic"},
       true,
       "Sonic",
       1.0},
      // A better edit candidate is never looked at once a prefix scores 0.85.
      {"prefix pass",
       "street fighter ii",
       {"Street Fighter IV", "Street Fighter II Turbo"},
       true,
       "Street Fighter II Turbo",
       0.5 + 0.5 * 17.0 / 23.0},
      {"tie goes to the edit pass", "ABCDEFGHIJ", {"abcd", "abcdefgxyz"}, true, "abcdefgxyz", 0.7},
      {"higher prefix wins", "abcdefghij", {"abcd", "abcdefwxyz"}, true, "abcd", 0.7},
      {"both too low", a50, {"!!!", std::string(27, 'a') + std::string(23, 'b')}, false, "", 0},
      {"first of equal scores",
       "abcdefghij",
       {"abcdefghxy", "abcdefghzz"},
       true,
       "abcdefghxy",
       0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FuzzyResult r = FuzzyMatch(c.query, c.candidates);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.match, c.match);
    EXPECT_DOUBLE_EQ(r.score, c.score);
  }
}

}  // namespace
}  // namespace moxel::assets
