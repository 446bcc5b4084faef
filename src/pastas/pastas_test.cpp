/*
 * Pins down the language and folder-name rules with tables of inputs and expected results. Each
 * row runs under a trace of its input, so a failure names the row, and the remaining rows still
 * run.
 */
#include "pastas/pastas.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel::pastas {
namespace {

TEST(IdiomaTest, NormalisesToPtOrEn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "pt"},        {"PT", "pt"},  {" pt-BR ", "pt"}, {"ptx", "pt"},
      {"\tpt\n", "pt"},  {"   ", "pt"}, {"en", "en"},      {"es", "en"},
      {"english", "en"}, {"EN", "en"},  {"x pt", "en"},    {"\u00a0pt\u2003", "pt"},
      {"PT-PT", "pt"},   {"ÉN", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Idioma(c.in), c.want);
  }
}

// "Jogos/Jogos" becomes "Games/Jogos", since only the first element is looked up. "/Jogos" stays
// as it is because its first element is empty.
TEST(NomeTest, TranslatesOnlyTheFirstElementForEnglish) {
  struct Case {
    std::string folder, language, want;
  } cases[] = {
      {"Comprimidos", "en", "Archives"},
      {"Comprimidos", "pt", "Comprimidos"},
      // The language must already be normalised.
      {"Comprimidos", "EN", "Comprimidos"},
      {"Comprimidos", "english", "Comprimidos"},
      {"Redes Sociais/YouTube", "en", "Social Media/YouTube"},
      {"Jogos/PC", "en", "Games/PC"},
      {"Jogos/Jogos", "en", "Games/Jogos"},
      {"Séries", "en", "TV Shows"},
      {"Músicas/Rock", "en", "Music/Rock"},
      {"Documentários", "en", "Documentaries"},
      {"Outros/", "en", "Other/"},
      {"ROMs/SNES", "en", "ROMs/SNES"},
      {"Minhas Coisas", "en", "Minhas Coisas"},
      {"jogos", "en", "jogos"},
      {"/Jogos", "en", "/Jogos"},
      {"", "en", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " / " + c.language);
    EXPECT_EQ(Nome(c.folder, c.language), c.want);
  }
}

}  // namespace
}  // namespace moxel::pastas
