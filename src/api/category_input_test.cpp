/*
 * Runs CheckCategoryInput over a table of accepted and refused keys and pins the refusal's text.
 */
#include "api/category_input.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel::api {
namespace {

TEST(CheckCategoryInput, Table) {
  struct Case {
    // A std::string keeps the NUL of the row built with length 3; as a C string that row would end
    // at "a" and pass.
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"ROMs/SNES", true},
      {"Redes Sociais/YouTube", true},
      {"Outros", true},
      {"Jogos/PS1/Coleção", true},
      {"a..b", true},
      {".hidden", true},
      {"../x", false},
      {"/etc", false},
      {"a\\b", false},
      {"\\\\server\\share", false},
      {"ROMs/../..", false},
      {"ROMs/..", false},
      {"a//b", false},
      {"a/", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so a failing row stays readable.
    SCOPED_TRACE(testing::PrintToString(c.input));
    const Status checked = CheckCategoryInput(c.input);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().Text(), "categoria inválida");
    }
  }
}

}  // namespace
}  // namespace moxel::api
