/*
 * Checks containment with a table of path texts that need not exist, and the PS3 layout on real
 * folders in a temporary directory. Game() builds a valid tree; the broken cases start from it and
 * spoil one part, so a refusal has a single cause.
 */
#include "importer/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::importer {
namespace {

namespace fs = std::filesystem;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

// Dots are folded before comparing: "/home/u/a/../b" becomes "/home/u/b" and is inside, while
// "/home/u/a/../../x" becomes "/home/x" and is outside.
TEST(AllowedPathTest, Table) {
  struct Case {
    const char* base;
    const char* path;
    bool allowed;
  } cases[] = {
      {"/home/u", "/home/u", true},       {"/home/u/", "/home/u", true},
      {"/home/u", "/home/u/", true},      {"/home/u", "/home/u/ROMs/a.sfc", true},
      {"/home/u", "/home/u/..foo", true}, {"/home/u", "/home/u/a/../b", true},
      {"/home/u", "/home/u/../x", false}, {"/home/u", "/home/u/a/../../x", false},
      {"/home/u", "/home/u2", false},     {"/home/u", "/home/u2/x", false},
      {"/home/u", "/etc/passwd", false},  {"/home/u", "/home", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedPath(c.base, c.path), c.allowed) << c.base << " " << c.path;
  }
  // Relative paths are taken from the working folder.
  EXPECT_TRUE(AllowedPath(fs::current_path(), "x/y"));
  EXPECT_FALSE(AllowedPath(fs::current_path(), "../y"));
}

class PS3Test : public TempDirTest {
 protected:
  fs::path Game() {
    const fs::path g = tmp_ / "BLUS12345";
    // Creates the parents too, so PS3_GAME exists before PARAM.SFO is written into it.
    fs::create_directories(g / "PS3_GAME" / "USRDIR");
    WriteBytes(g / "PS3_GAME" / "PARAM.SFO", "sfo");
    return g;
  }
};

TEST_F(PS3Test, MinimalStructure) {
  const fs::path g = Game();
  EXPECT_TRUE(IsPS3GameDirectory(g));
  // The link leads to a valid game folder, so it is refused for being a link.
  fs::create_symlink(g, tmp_ / "link");
  EXPECT_FALSE(IsPS3GameDirectory(tmp_ / "link"));
  EXPECT_FALSE(IsPS3GameDirectory(tmp_ / "missing"));
  EXPECT_FALSE(IsPS3GameDirectory(g / "PS3_GAME" / "PARAM.SFO"));
}

TEST_F(PS3Test, BrokenStructures) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& g);
  } cases[] = {
      {"PARAM.SFO a folder",
       [](const fs::path& g) {
         fs::remove(g / "PS3_GAME" / "PARAM.SFO");
         fs::create_directory(g / "PS3_GAME" / "PARAM.SFO");
       }},
      {"PARAM.SFO a link",
       [](const fs::path& g) {
         // The real file is kept and linked to, so the link resolves and its type is the cause of
         // the refusal.
         fs::rename(g / "PS3_GAME" / "PARAM.SFO", g / "real.sfo");
         fs::create_symlink(g / "real.sfo", g / "PS3_GAME" / "PARAM.SFO");
       }},
      {"USRDIR missing", [](const fs::path& g) { fs::remove(g / "PS3_GAME" / "USRDIR"); }},
      {"USRDIR a link",
       [](const fs::path& g) {
         fs::rename(g / "PS3_GAME" / "USRDIR", g / "usr");
         fs::create_symlink(g / "usr", g / "PS3_GAME" / "USRDIR");
       }},
      {"PS3_GAME a link",
       [](const fs::path& g) {
         fs::rename(g / "PS3_GAME", g / "pg");
         fs::create_symlink(g / "pg", g / "PS3_GAME");
       }},
  };
  for (const Case& c : cases) {
    // Clears what the previous case spoiled, since Game() would build on top of it. On the first
    // pass there is nothing to remove, which is no error.
    fs::remove_all(tmp_ / "BLUS12345");
    const fs::path g = Game();
    c.spoil(g);
    EXPECT_FALSE(IsPS3GameDirectory(g)) << c.what;
  }
}

}  // namespace
}  // namespace moxel::importer
