/*
 * Checks how WebDir cleans the folder and file names a remote listing supplies. Each case feeds
 * raw names through the constructor, Add or Skip, then compares the stored Items or Skipped
 * entries, whose paths begin with the cleaned listing name.
 */
#include "resolver/webdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace moxel::resolver {
namespace {

using ::testing::ElementsAre;

TEST(WebDirTest, PathStartsWithTheListingName) {
  WebDir dir("Jogos");
  dir.Add("http://h/Jogos/a.iso", "a.iso", {});
  dir.Add("http://h/Jogos/PS2/RPG/b.iso", "b.iso", {"PS2", "RPG"});
  ASSERT_EQ(dir.Items.size(), 2u);
  EXPECT_EQ(dir.Items[0].URL, "http://h/Jogos/a.iso");
  EXPECT_EQ(dir.Items[0].Name, "a.iso");
  EXPECT_THAT(dir.Items[0].Path, ElementsAre("Jogos"));
  EXPECT_EQ(dir.Items[1].Name, "b.iso");
  EXPECT_THAT(dir.Items[1].Path, ElementsAre("Jogos", "PS2", "RPG"));
  EXPECT_FALSE(dir.Truncated);
}

TEST(WebDirTest, RemoteNamesCannotLeaveTheFolder) {
  // The climbing prefix and the trailing control byte both go, which leaves "Lista".
  WebDir dir("..\\..\\Lista\x01");
  EXPECT_EQ(dir.Name, "Lista");
  // Of the seven folders three survive: "sub", "b" as the last part of "a/b", and "hidden" without
  // its dot.
  dir.Add("u1", "..\\..\\x.iso", {"..", "sub", ".", "", "a/b", ".hidden", "/"});
  dir.Add("u2", "..", {});
  ASSERT_EQ(dir.Items.size(), 2u);
  EXPECT_EQ(dir.Items[0].Name, "x.iso");
  EXPECT_THAT(dir.Items[0].Path, ElementsAre("Lista", "sub", "b", "hidden"));
  // A file whose remote name gives nothing is kept, nameless, rather than silently lost.
  EXPECT_EQ(dir.Items[1].Name, "");
  EXPECT_THAT(dir.Items[1].Path, ElementsAre("Lista"));
}

// Name is a public field, so it can be set past the constructor; Add then rewrites the field
// itself, not just the item's path.
TEST(WebDirTest, ANameSetDirectlyIsSanitizedOnAdd) {
  WebDir dir;
  dir.Name = "../.config";
  dir.Add("u", "f.bin", {"d"});
  EXPECT_EQ(dir.Name, "config");
  ASSERT_EQ(dir.Items.size(), 1u);
  EXPECT_THAT(dir.Items[0].Path, ElementsAre("config", "d"));
}

TEST(WebDirTest, SkippedFoldersGetSanitizedPaths) {
  WebDir dir("Jogos");
  dir.Skip({}, "root broke");
  dir.Skip({"PS2", "..", "a/b"}, "HTTP 404");
  ASSERT_EQ(dir.Skipped.size(), 2u);
  EXPECT_EQ(dir.Skipped[0].Path, "Jogos");
  EXPECT_EQ(dir.Skipped[0].Error, "root broke");
  EXPECT_EQ(dir.Skipped[1].Path, "Jogos/PS2/b");
  EXPECT_EQ(dir.Skipped[1].Error, "HTTP 404");
  EXPECT_TRUE(dir.Items.empty());
}

}  // namespace
}  // namespace moxel::resolver
