#include "assets/metadata_text.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace moxel::assets {
namespace {

// The game title, the file-name stem and the new base name of one source title.
TEST(MetadataTextTest, TitleAndFileNameTable) {
  struct Case {
    std::string source;
    std::string ext;
    std::string title;  // CleanGameTitle
    std::string name;   // NewGameFileName of the title; "" keeps the old name
  } cases[] = {
      {"Game (Japan) (Nintendo 64)", ".z64", "Game (Japan)", "Game.z64"},
      {"Some Game (USA)", ".sfc", "Some Game (USA)", "Some Game.sfc"},
      {"Part 1: The Quest", ".iso", "Part 1: The Quest", "Part 1 - The Quest.iso"},
      {"What?", ".nes", "What?", "What.nes"},
      {"Game.SFC", ".sfc", "Game.SFC", "Game.sfc"},
      {"a\x01"
       "b",
       ".gba",
       "a\x01"
       "b",
       "ab.gba"},
      {"***", ".sfc", "***", ""},
      {"..", ".sfc", "..", ""},
      {"A/B\\C|D <E> \"F\"", "", "A/B\\C|D <E> \"F\"", "A-B-C-D E F"},
      {"(Super Famicom)", ".sfc", "(Super Famicom)", "(Super Famicom).sfc"},  // nothing else left
      {"  . Dots and spaces .  ", ".bin", ". Dots and spaces .", "Dots and spaces.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string title = CleanGameTitle(c.source);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(NewGameFileName(title, c.ext), c.name);
  }

  // At most 200 bytes, cut before a character that would straddle the limit.
  std::string long_title = "a";
  for (int i = 0; i < 150; ++i) long_title += "\u00e9";
  const std::string stem = SanitizeGameFilename(long_title);
  EXPECT_EQ(stem.size(), 199u);
  EXPECT_TRUE(IsValidUtf8(stem));

  // A cut that lands on a dot or a space leaves neither at the end.
  for (const char* tail : {"x.yz", "x. yz", " . yz"}) {
    SCOPED_TRACE(tail);
    const std::string cut = SanitizeGameFilename(std::string(198, 'a') + tail);
    EXPECT_EQ(cut, std::string(198, 'a') + (tail[0] == 'x' ? "x" : ""));
  }
}

TEST(MetadataTextTest, CutExtract) {
  std::string with_lf(1000, 'x');
  with_lf[950] = '\n';
  EXPECT_EQ(CutExtract(with_lf).size(), 950u);
  EXPECT_EQ(CutExtract(std::string(1000, 'x')).size(), 800u);
  // A line feed at byte 400 itself is not "after" it.
  std::string at_400(1000, 'x');
  at_400[400] = '\n';
  EXPECT_EQ(CutExtract(at_400).size(), 800u);
  std::string accent = std::string(799, 'x') + "\u00e9" + std::string(300, 'y');
  const std::string cut = CutExtract(accent);
  EXPECT_EQ(cut.size(), 799u);
  EXPECT_TRUE(IsValidUtf8(cut));
  EXPECT_EQ(CutExtract("short"), "short");
}

TEST(MetadataTextTest, YearGenreRegion) {
  struct YearCase {
    const char* text;
    const char* want;
  } years[] = {
      {"Released in 1998", "1998"},  // capital R: through the year pattern
      {"O jogo foi lançado em 1994 no Japão", "1994"},
      {"Em 2001, publicado em 1995", "1995"},  // the release word wins over an earlier year
      {"released\nin 1999 and 1996", "1999"},  // past a line feed only the year pattern finds one
      {"Código 12345 e 1979", ""},
      {"Nada", ""},
  };
  for (const auto& c : years) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractYear(c.text), c.want);
  }

  struct FieldCase {
    const char* text;
    const char* language;
    const char* want;
  } fields[] = {
      {"Um jogo eletrônico de platformer", "pt", "Plataforma"},
      {"absolutamente", "pt", "Luta"},
      {"Jogo de AÇÃO e aventura com RPG", "pt", "Ação, Aventura, RPG"},
      {"An action platformer", "en", "Plataforma, Ação"},
      {"plataforma", "en", ""},  // English text searches only the English words
      {"nothing here", "pt", ""},
  };
  for (const auto& c : fields) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractField(c.text, c.language), c.want);
  }

  struct RegionCase {
    const char* title;
    const char* want;
  } regions[] = {
      {"Game (USA)", "USA"},
      {"Game (us)", "USA"},
      {"Game (Europe)", "Europa"},
      {"Game (EU)", "Europa"},
      {"Game (Japan)", "Japão"},
      {"Game (JP)", "Japão"},
      {"Game (World)", "Mundial"},
      {"Game (Brazil)", "Brasil"},
      {"Game (BR)", "Brasil"},
      {"Game (Europe) (USA)", "USA"},  // table order, not title order
      {"Game", ""},
  };
  for (const auto& c : regions) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ExtractRegion(c.title), c.want);
  }
}

}  // namespace
}  // namespace moxel::assets
