/*
 * Checks the console lookup and the catalogue switch through tables of inputs and expected
 * results. The environment cases set the variable through a scoped helper, one value per loop
 * turn.
 */
#include "sources/consoles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace moxel::sources {
namespace {

TEST(ConsolesTest, WishlistNamesBecomeCategoryKeys) {
  struct Case {
    std::string name, key;
  };
  // Covers both passes of the lookup, names first and then keys given as names, along with near
  // misses: a different letter case or one trailing blank is enough to give "".
  const std::vector<Case> cases = {
      {"Super Nintendo", "ROMs/SNES"},
      {"ROMs/SNES", "ROMs/SNES"},
      {"super nintendo", ""},
      {"Super Nintendo ", ""},
      {"Gameboy advanced(GBA)", "ROMs/GBA"},
      {"Xbox Clássico", "ROMs/XBOX"},
      {"PSP / PS Vita", "ROMs/PSP"},
      {"Windows", "Jogos/PC"},
      {"Jogos/PC", "Jogos/PC"},
      {"ROMs/PSVITA", "ROMs/PSVITA"},
      {"N64", "ROMs/N64"},
      // Keys the table never gives are not keys.
      {"ROMs/Atari2600", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeWishlistConsole(c.name), c.key) << c.name;
}

TEST(ConsolesTest, CatalogSwitchReadsTheEnvironmentEachTime) {
  struct Case {
    const char* value;
    bool off;
  };
  // Only the three off words count, after trimming and lowercasing. The empty string is set but is
  // not one of them.
  const Case cases[] = {{" OFF ", true}, {"0", true}, {"False", true},
                        {"no", false},   {"", false}, {"on", false}};
  for (const Case& c : cases) {
    testing::ScopedEnv env("QUORLIN_CATALOG_SOURCES", c.value);
    EXPECT_EQ(CatalogSourcesOff(), c.off) << c.value;
  }
  // nullopt stands for a variable that is not set at all, a separate path from the empty value
  // above.
  testing::ScopedEnv unset("QUORLIN_CATALOG_SOURCES", std::nullopt);
  EXPECT_FALSE(CatalogSourcesOff());
  EXPECT_FALSE(CatalogBuilt());
}

}  // namespace
}  // namespace moxel::sources
