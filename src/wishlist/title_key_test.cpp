#include "wishlist/title_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxel::wishlist {
namespace {

TEST(NormalizeTitleTest, KeysOfTitles) {
  struct Case {
    std::string title, key;
  };
  const std::vector<Case> cases = {
      {"Super Mario Bros. 3 (USA) [!].nes", "super mario bros"},
      {"Pokémon Edição Especial", "pokemon edicao especial"},
      {"FIFA 2004", "fifa"},
      {"Final Fantasy VII", "final fantasy vii"},
      {"Mario Kart 64", "mario kart"},
      {"Zelda v1.1", "zelda"},
      // Only one extension goes, and only a known one at the very end.
      {"Game.zip.iso", "game zip"},
      {"Game.ISO", "game"},
      {"Doom.wad", "doom wad"},
      // Years outside 1980-2029 and numbers of three digits or more stay.
      {"Tetris 1979 2030", "tetris 1979 2030"},
      {"Wipeout 2097", "wipeout 2097"},
      {"Street Fighter 2010 Version 2", "street fighter"},
      {"Ys I & II (Disc 1) [Hack]", "ys i ii"},
      {"ÂNGELO  Ñandú", "angelo nandu"},
      {"Åsa Ørn", "asa ørn"},
      // A letter a word keeps: «v2x» is no version tag, «2x» no plain number.
      {"Mega v2x 2x", "mega v2x 2x"},
      // Digits of other scripts are numbers too; a two-byte one is dropped.
      {"Jogo ٣", "jogo"},
      {"", ""},
      {"  (USA) [!] 12 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeTitle(c.title), c.key) << c.title;
}

TEST(FuzzyMatchTest, ScoresAndAcceptance) {
  struct Case {
    std::string a, b;
    double score;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"zelda", "zelda ii", 5.0 / 8.0, false},
      {"metroid fusion", "metroid fusoin", 1.0 - 2.0 / 14.0, true},
      {"", "", 1, true},
      {"", "zelda", 0, false},
      {"zelda", "", 0, false},
      {"mario", "mario", 1, true},
      // Containment is measured in bytes; which side is longer does not matter.
      {"super mario world", "mario world", 11.0 / 17.0, false},
      {"castlevania", "castlevania x", 11.0 / 13.0, true},
      // The edit distance counts characters, not bytes: «é» is one.
      {"pokémon", "pokemon", 1.0 - 1.0 / 7.0, true},
      {"abcd", "wxyz", 0, false},
  };
  for (const Case& c : cases) {
    const FuzzyScore got = FuzzyMatch(c.a, c.b);
    EXPECT_DOUBLE_EQ(got.score, c.score) << c.a << " / " << c.b;
    EXPECT_EQ(got.accepted, c.accepted) << c.a << " / " << c.b;
  }
}

TEST(FindMatchTest, BestAcceptedCandidateEarliestOnTies) {
  const std::vector<MatchCandidate> candidates = {
      {.id = 1, .norm = "zelda"},          // 5/8: not accepted
      {.id = 2, .norm = "zelda ii link"},  // contains, 8/13: not accepted
      {.id = 3, .norm = "zelda ij"},       // edit distance 1 of 8: 7/8
      {.id = 4, .norm = "zelda iii"},      // contains, 8/9: the best
      {.id = 5, .norm = "zelda iiii"},     // contains, 8/10
  };
  MatchResult got = FindMatch("zelda ii", candidates);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.id, 4);
  EXPECT_DOUBLE_EQ(got.score, 8.0 / 9.0);

  const std::vector<MatchCandidate> ties = {{.id = 6, .norm = "metroid fusoin"},
                                            {.id = 7, .norm = "metroid fusiom"},
                                            {.id = 8, .norm = "metroid fusiob"}};
  got = FindMatch("metroid fusion", ties);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.id, 7);
  EXPECT_DOUBLE_EQ(got.score, 1.0 - 1.0 / 14.0);

  got = FindMatch("chrono trigger", candidates);
  EXPECT_FALSE(got.found);
  EXPECT_EQ(got.id, 0);
  EXPECT_EQ(got.score, 0);
  EXPECT_FALSE(FindMatch("zelda", {}).found);
}

}  // namespace
}  // namespace moxel::wishlist
