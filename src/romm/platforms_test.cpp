/*
 * Checks the slug SlugFor gives for a table of library categories, then checks that texts close to
 * a key, or categories without a slug, give an empty result.
 */
#include "romm/platforms.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel::romm {
namespace {

TEST(SlugForTest, EveryRowAndNear_misses) {
  const std::pair<const char*, const char*> rows[] = {
      {"ROMs/NES", "nes"},
      {"ROMs/SNES", "snes"},
      {"ROMs/N64", "n64"},
      {"ROMs/GameBoy", "gb"},
      {"ROMs/GBC", "gbc"},
      {"ROMs/GBA", "gba"},
      {"ROMs/NDS", "nds"},
      {"ROMs/3DS", "3ds"},
      {"ROMs/GameCube", "ngc"},
      {"ROMs/Wii", "nintendo-wii"},
      {"ROMs/WiiU", "nintendo-wii-u"},
      {"ROMs/Switch", "nintendo-switch"},
      {"ROMs/PSX", "psx"},
      {"ROMs/PS2", "ps2"},
      {"ROMs/PS3", "playstation-3"},
      {"ROMs/PSP", "psp"},
      {"ROMs/PSVITA", "psvita"},
      {"ROMs/Genesis", "genesis"},
      {"ROMs/Dreamcast", "dc"},
      {"ROMs/Atari", "atari2600"},
      {"ROMs/XBOX", "xbox"},
      {"ROMs/X360", "xbox360"},
      {"Jogos/PC", "win"},
      {"Jogos/Android", "android"},
      {"Jogos/Linux", "linux"},
      {"Jogos/Mac", "mac"},
  };
  for (const auto& [category, slug] : rows) {
    // The ASSERT stops the test before an empty result would be dereferenced on the next line.
    auto got = SlugFor(category);
    ASSERT_TRUE(got) << category;
    EXPECT_EQ(*got, slug);
  }
  // The lookup wants the exact key: other letter case, a trailing slash, the empty text and a bare
  // slug such as "snes" must miss.
  for (const char* miss : {"ROMs/snes", "Emuladores", "ROMs/SNES/", "", "Outros", "snes"}) {
    EXPECT_FALSE(SlugFor(miss)) << miss;
  }
}

}  // namespace
}  // namespace moxel::romm
