/*
 * Tests the mount check and the delivery of games on real files in a temp folder. The mount cases
 * cover plain folders and a tmpfs mounted in a private namespace. The delivery cases call
 * DeliverWithManifest and compare the returned destination and manifest, or the error text, with
 * what is on disk.
 */
#include "romm/library.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "importer/manifest_json.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::romm {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadBytes;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

class LibraryTest : public TempDirTest {};

TEST_F(LibraryTest, MountedLooksForAMountRootOrContent) {
  WriteBytes(tmp_ / "file", "x");
  fs::create_directories(tmp_ / "empty");
  fs::create_directories(tmp_ / "full" / "snes");
  fs::create_directory_symlink(tmp_ / "full", tmp_ / "link-to-full");
  EXPECT_FALSE(LibRootLooksMounted(""));
  EXPECT_FALSE(LibRootLooksMounted(tmp_ / "missing"));
  EXPECT_FALSE(LibRootLooksMounted(tmp_ / "file"));
  EXPECT_FALSE(LibRootLooksMounted(tmp_ / "empty"));
  EXPECT_TRUE(LibRootLooksMounted(tmp_ / "full"));
  EXPECT_TRUE(LibRootLooksMounted(tmp_ / "link-to-full"));
}

// Each test case runs as its own process under ctest, so the private mount namespace made here
// ends with it.
TEST_F(LibraryTest, EmptyMountedFileSystemCounts) {
  // A new mount namespace needs privileges that a normal user or container often lacks, so the
  // case is skipped there, not failed.
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
  }
  // The new namespace can inherit shared propagation from its parent; without this step the tmpfs
  // below could appear on the host too.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make / private: " << std::strerror(errno);
  }
  fs::create_directories(tmp_ / "mnt");
  // The same empty folder is refused before the mount and accepted after it, so only the mount
  // root test can explain the change.
  ASSERT_FALSE(LibRootLooksMounted(tmp_ / "mnt"));
  ASSERT_EQ(::mount("tmpfs", (tmp_ / "mnt").c_str(), "tmpfs", 0, "size=1m"), 0)
      << std::strerror(errno);
  EXPECT_TRUE(LibRootLooksMounted(tmp_ / "mnt"));
  ::umount2((tmp_ / "mnt").c_str(), MNT_DETACH);
}

// Each case passes the checks before the one it aims at: the last has a root and a platform, so it
// gets as far as the stat of the source.
TEST_F(LibraryTest, DeliverErrors) {
  WriteBytes(tmp_ / "g.sfc", "rom");
  struct Case {
    fs::path root;
    const char* platform;
    fs::path source;
    std::string error;
  } cases[] = {
      {"", "snes", tmp_ / "g.sfc", "romm: empty library root"},
      {tmp_ / "lib", "", tmp_ / "g.sfc", "romm: empty slug"},
      {tmp_ / "lib", "snes", tmp_ / "nope.sfc",
       "romm: source not found: stat " + (tmp_ / "nope.sfc").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto d = DeliverWithManifest(c.root, c.platform, c.source);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

TEST_F(LibraryTest, IdenticalCopyIsLeftAloneAndADifferentOneNeverReplaced) {
  fs::create_directories(tmp_ / "src");
  fs::create_directories(tmp_ / "other");
  WriteBytes(tmp_ / "src" / "Game.sfc", "rom bytes");
  auto first = DeliverWithManifest(tmp_ / "lib", "snes", tmp_ / "src" / "Game.sfc");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->dest, tmp_ / "lib" / "snes" / "Game.sfc");
  // With the common umask 022 a plain mkdir would leave 0755; this pins the group's write
  // permission.
  EXPECT_EQ(moxel::testing::FileMode(tmp_ / "lib" / "snes"), 0775);
  struct stat before {};
  ASSERT_EQ(::stat(first->dest.c_str(), &before), 0);

  auto again = DeliverWithManifest(tmp_ / "lib", "snes", tmp_ / "src" / "Game.sfc");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->dest, first->dest);
  EXPECT_EQ(importer::ManifestJSON(again->manifest), importer::ManifestJSON(first->manifest));
  struct stat after {};
  ASSERT_EQ(::stat(first->dest.c_str(), &after), 0);
  // A replacement by rename would change the inode and a rewrite in place would change the time,
  // so the two checks together show the file was left alone.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Same file name from another folder, so it maps to the same destination with other content.
  WriteBytes(tmp_ / "other" / "Game.sfc", "another dump");
  auto clash = DeliverWithManifest(tmp_ / "lib", "snes", tmp_ / "other" / "Game.sfc");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Text(),
            "romm: destination exists with different content: " + first->dest.string());
  EXPECT_EQ(ReadBytes(first->dest), "rom bytes");
}

TEST_F(LibraryTest, PS3FolderGoesAsATree) {
  const fs::path g = tmp_ / "src" / "BLUS30001";
  fs::create_directories(g / "PS3_GAME" / "USRDIR");
  WriteBytes(g / "PS3_GAME" / "PARAM.SFO", "sfo");
  WriteBytes(g / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", "boot");
  auto d = DeliverWithManifest(tmp_ / "lib", "playstation-3", g);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->dest, tmp_ / "lib" / "playstation-3" / "BLUS30001");
  EXPECT_EQ(d->manifest.Kind, "game_directory");
  // Only PARAM.SFO and EBOOT.BIN count; the folders that hold them do not.
  EXPECT_EQ(d->manifest.Files, 2);
  EXPECT_EQ(ReadBytes(d->dest / "PS3_GAME" / "USRDIR" / "EBOOT.BIN"), "boot");
  // Building the manifest again from disk ties the returned one to what was really written.
  auto copy = importer::BuildManifest(d->dest);
  ASSERT_TRUE(copy);
  EXPECT_EQ(importer::ManifestJSON(*copy), importer::ManifestJSON(d->manifest));
}

}  // namespace
}  // namespace moxel::romm
