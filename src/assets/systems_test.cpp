/*
 * Checks the lookup tables by sample keys and exact row counts, then the rule that places a
 * box-art image in a .media/Boxart folder beside its game file.
 */
#include "assets/systems.h"

#include <gtest/gtest.h>

#include "assets/boxart_path.h"

namespace moxel::assets {
namespace {

TEST(SystemsTest, RepoNameAndTableSizes) {
  struct Case {
    const char* system;
    std::optional<std::string> want;
  } cases[] = {
      {"Windows", "PC"},
      {"Super Nintendo (SNES)", "Nintendo_-_Super_Nintendo_Entertainment_System"},
      {"ROMs/Arcade", "MAME"},
      {"Xbox Clássico", "Microsoft_-_Xbox"},
      {"roms/snes", std::nullopt},  // keys match exactly
      {"ROMs/PS3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    EXPECT_EQ(RepoName(c.system), c.want);
    // Both functions must agree on every key, known or unknown.
    EXPECT_EQ(HasCoverSystem(c.system), c.want.has_value());
  }
  // The exact counts catch a row lost by accident, and also a key listed twice, which the map
  // would fold into one row. Adding a row means raising its count here.
  EXPECT_EQ(SystemMap().size(), 33u);
  EXPECT_EQ(TgdbPlatforms().size(), 21u);
  EXPECT_EQ(PlatformNames().size(), 17u);
  EXPECT_EQ(PlatformNames().at("ROMs/Genesis"), "Mega Drive / Genesis");
  EXPECT_EQ(TgdbPlatforms().at("ROMs/SNES"), 6);
  ASSERT_EQ(ProbeSuffixes().size(), 9u);
  EXPECT_EQ(ProbeSuffixes().front(), "(USA)");
  EXPECT_EQ(ProbeSuffixes().back(), "");
  // Every category with a platform name also has a repository.
  for (const auto& [category, name] : PlatformNames()) EXPECT_TRUE(HasCoverSystem(category));
}

// Only the last extension gives way to .png, so "Game.sfc.zip" becomes "Game.sfc.png".
// StripKnownExtensions would cut both; the two rules must not be swapped.
TEST(BoxartPathTest, BesideTheFileWithoutItsLastExtension) {
  struct Case {
    const char* game;
    const char* want;
  } cases[] = {
      {"/lib/SNES/Some Game (USA).sfc", "/lib/SNES/.media/Boxart/Some Game (USA).png"},
      {"/lib/SNES/Game.sfc.zip", "/lib/SNES/.media/Boxart/Game.sfc.png"},
      {"/lib/PC/setup", "/lib/PC/.media/Boxart/setup.png"},
      {"rel/Jogo.iso", "rel/.media/Boxart/Jogo.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    EXPECT_EQ(BoxartFileFor(c.game), std::filesystem::path(c.want));
  }
}

}  // namespace
}  // namespace moxel::assets
