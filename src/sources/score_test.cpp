#include "sources/score.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxel::sources::detail {
namespace {

using Tokens = std::vector<std::string>;

TEST(ScoreTest, TitleTokens) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      {"Super Mario World (USA).sfc", {"super", "mario", "world"}},
      {"The Legend of Zelda - A Link to the Past (USA).sfc",
       {"legend", "zelda", "link", "to", "past"}},
      {"Yoshi's Island", {"yoshis", "island"}},
      {"Pokémon Edição Ouro", {"pokemon", "edicao", "ouro"}},
      {"Tora! Tora! Tora!", {"tora", "tora", "tora"}},
      // Title words fold one letter fewer than the wishlist keys: «å» stays.
      {"Åsa Ação", {"åsa", "acao"}},
      {"Final Fantasy VII", {"final", "fantasy", "vii"}},
      {"the a of and o e de do da", {}},
      {"!!! ???", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TokensTitulo(c.text), c.tokens) << c.text;
}

TEST(ScoreTest, NameScores) {
  struct Case {
    std::string title, name;
    double score;
  };
  const std::vector<Case> cases = {
      {"Super Mario World", "Super Mario World (USA).sfc", 1.0},
      {"Super Mario World", "Super Mario World 2 - Yoshi's Island (USA).sfc",
       (0.6 + 0.4 * 3.0 / 6.0) * 1.0 * 0.6},
      {"Zelda A Link to the Past", "The Legend of Zelda - A Link to the Past (USA).sfc",
       (0.6 + 0.4 * 4.0 / 5.0) * 4.0 / 4.0},
      // A repeated title word counts only as often as the name holds it: the score stays <= 1.
      {"Tora Tora Tora", "Tora.iso", (0.6 + 0.4 * 1.0 / 1.0) * (1.0 / 3.0)},
      {"Tora Tora Tora", "Tora Tora Tora.iso", 1.0},
      // A numeral the title has not lowers the score once, however many there are.
      {"Final Fantasy", "Final Fantasy VII 2.iso", (0.6 + 0.4 * 2.0 / 4.0) * 0.6},
      // A numeral the title has is no sequel.
      {"Final Fantasy VII", "Final Fantasy VII.iso", 1.0},
      {"Zelda", "!!!.sfc", 0.0},
      {"Zelda", "Metroid.sfc", 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(NotaNome(TokensTitulo(c.title), c.name), c.score)
        << c.title << " / " << c.name;
  }
}

TEST(ScoreTest, FileCategoryByFolderElseByName) {
  struct Case {
    ArquivoFonte file;
    std::string console;
    bool accepted;
  };
  const std::vector<Case> cases = {
      // Routed by name.
      {{.URL = "http://h/a/Game.sfc", .Nome = "Game.sfc"}, "ROMs/SNES", true},
      {{.URL = "http://h/a/Game.sfc", .Nome = "Game.sfc"}, "ROMs/NES", false},
      // The folder's category wins over the name's.
      {{.URL = "http://h/a/Game.zip", .Nome = "Game.zip", .Cat = "ROMs/NES"}, "ROMs/NES", true},
      {{.URL = "http://h/a/Game.sfc", .Nome = "Game.sfc", .Cat = "ROMs/NES"}, "ROMs/SNES", false},
      // A file kind the category does not take.
      {{.URL = "http://h/a/notes.txt", .Nome = "notes.txt", .Cat = "ROMs/SNES"},
       "ROMs/SNES",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArquivoDoConsole(c.file, c.console), c.accepted)
        << c.file.Nome << " [" << c.file.Cat << "] as " << c.console;
  }
}

}  // namespace
}  // namespace moxel::sources::detail
