/*
 * Runs the copy code on real files in a temporary folder and checks contents, modes, error texts
 * and leftover staging folders. Where a test needs something to happen midway, it replaces one
 * FileOps member: the hook changes the disk, records the call or fails, and mostly forwards to the
 * real operation. This fixes the moment of a race without threads or timing.
 */
#include "importer/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::importer {
namespace {

namespace fs = std::filesystem;
using moxel::testing::FileMode;
using moxel::testing::ReadBytes;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

// Tree builds a small game folder with files at two depths, and Staging lists leftovers of a copy
// in one folder.
class CopyTest : public TempDirTest {
 protected:
  fs::path Tree() {
    const fs::path g = tmp_ / "src" / "BLUS1";
    fs::create_directories(g / "PS3_GAME" / "USRDIR");
    // The modes 0600 and 0755 both differ from 0644, so a copy that kept the source's file mode
    // would be noticed.
    WriteBytes(g / "PS3_GAME" / "PARAM.SFO", "sfo", 0600);
    WriteBytes(g / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", std::string(3000, 'e'), 0755);
    return g;
  }
  // Names in the folder that start like a staging folder.
  std::vector<std::string> Staging(const fs::path& dir) {
    std::vector<std::string> out;
    // This iterator throws when the folder is missing, so call it for folders known to exist.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(".import-") != std::string::npos) {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }
};

TEST_F(CopyTest, RefusesAnyExistingDestinationBeforeReading) {
  WriteBytes(tmp_ / "src.sfc", "x");
  WriteBytes(tmp_ / "file", "mine");
  fs::create_directory(tmp_ / "folder");
  // A check that follows links would see nothing here, yet the name is taken.
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "dangling");
  for (const char* dest : {"file", "folder", "dangling"}) {
    // The missing source proves the order: had the source been looked at first, the error would
    // name it instead of the destination.
    for (const char* src : {"src.sfc", "missing.sfc"}) {
      auto m = CopyAtomic(tmp_ / src, tmp_ / dest);
      ASSERT_FALSE(m) << dest;
      EXPECT_EQ(m.error().Text(), "destination already exists: " + (tmp_ / dest).string());
    }
  }
  EXPECT_EQ(ReadBytes(tmp_ / "file"), "mine");
  EXPECT_TRUE(Staging(tmp_.path()).empty());
}

TEST_F(CopyTest, FileAndTreeArriveVerifiedWithTheirModes) {
  // Under 077 a plain create would give files 0600 and folders 0700, so the 0644 and 0755 expected
  // below show that the umask is overridden.
  const mode_t old = ::umask(077);
  WriteBytes(tmp_ / "game.sfc", "rom", 0600);
  auto file = CopyAtomic(tmp_ / "game.sfc", tmp_ / "lib" / "snes" / "game.sfc");
  const fs::path g = Tree();
  ::chmod((g / "PS3_GAME").c_str(), 0555);
  ::chmod(g.c_str(), 0555);
  auto tree = CopyAtomic(g, tmp_ / "lib" / "ps3" / "BLUS1");
  ::umask(old);

  // Assertions wait until the umask is restored, because a failing ASSERT returns at once and
  // would leave 077 set for later tests.
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(ReadBytes(tmp_ / "lib" / "snes" / "game.sfc"), "rom");
  EXPECT_EQ(FileMode(tmp_ / "lib" / "snes" / "game.sfc"), 0644);
  EXPECT_EQ(FileMode(tmp_ / "lib" / "snes"), 0755);
  EXPECT_EQ(file->Kind, kRegularFile);

  ASSERT_TRUE(tree) << tree.error().Text();
  const fs::path d = tmp_ / "lib" / "ps3" / "BLUS1";
  EXPECT_EQ(FileMode(d), 0555);
  EXPECT_EQ(FileMode(d / "PS3_GAME"), 0555);
  // USRDIR was created under the changed umask, so its mode is compared with the source's rather
  // than with a fixed number.
  EXPECT_EQ(FileMode(d / "PS3_GAME" / "USRDIR"), FileMode(g / "PS3_GAME" / "USRDIR"));
  EXPECT_EQ(FileMode(d / "PS3_GAME" / "PARAM.SFO"), 0644);
  EXPECT_EQ(FileMode(d / "PS3_GAME" / "USRDIR" / "EBOOT.BIN"), 0644);
  EXPECT_EQ(ReadBytes(d / "PS3_GAME" / "USRDIR" / "EBOOT.BIN"), std::string(3000, 'e'));
  auto src = BuildManifest(g);
  ASSERT_TRUE(src);
  EXPECT_EQ(tree->SHA256, src->SHA256);
  // Two files; the folders have no entries of their own.
  EXPECT_EQ(tree->Entries.size(), 2u);
  EXPECT_TRUE(Staging(tmp_ / "lib" / "snes").empty());
  EXPECT_TRUE(Staging(tmp_ / "lib" / "ps3").empty());
  ::chmod(g.c_str(), 0755);
  ::chmod((g / "PS3_GAME").c_str(), 0755);
}

TEST_F(CopyTest, SourceChangedMidCopyFailsVerification) {
  const fs::path g = Tree();
  FileOps ops;
  bool changed = false;
  // copyFile syncs a file right after writing it, which makes this hook a signal that PARAM.SFO is
  // done.
  ops.sync = [&](const fs::path& p) -> Status {
    if (!changed && p.filename() == "PARAM.SFO") {
      // PARAM.SFO is copied before USRDIR: change a file the copy has not reached yet.
      changed = true;
      WriteBytes(g / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", "changed");
    }
    return FileOps::RealSync(p);
  };
  // The first manifest counts 3 + 3000 = 3003 bytes, the copy 3 + 7 = 10, so byte count and digest
  // both differ while the file count stays 2.
  auto m = CopyAtomic(g, tmp_ / "lib" / "BLUS1", ops);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "copy verification failed");
  EXPECT_FALSE(fs::exists(tmp_ / "lib" / "BLUS1"));
  EXPECT_TRUE(Staging(tmp_ / "lib").empty());
}

TEST_F(CopyTest, LinkInTreeRefusesTheCopy) {
  const fs::path g = Tree();
  fs::create_symlink("/etc/passwd", g / "PS3_GAME" / "USRDIR" / "x");
  // The source's manifest refuses the link before any folder is made, so the message carries the
  // source path and not a staging path.
  auto m = CopyAtomic(g, tmp_ / "lib" / "BLUS1");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            "symlinks are not allowed: " + (g / "PS3_GAME" / "USRDIR" / "x").string());
  EXPECT_FALSE(fs::exists(tmp_ / "lib" / "BLUS1"));
}

TEST_F(CopyTest, NameTakenBetweenCheckAndRenameStaysUntouched) {
  // The rename is the only place; a file created there in between is never replaced, also where
  // the file system has no no-replace rename.
  for (bool no_renameat2 : {false, true}) {
    SCOPED_TRACE(no_renameat2);
    // Clears the file left by the first round, which would otherwise trip the early existence
    // check instead of the rename.
    fs::remove_all(tmp_ / "lib");
    WriteBytes(tmp_ / "game.sfc", "new");
    const fs::path dest = tmp_ / "lib" / "game.sfc";
    FileOps ops;
    ops.rename_no_replace = [&](const fs::path& from, const fs::path& to) -> Status {
      // Runs after the existence check and the verification, just before the rename, so the name
      // is taken at the last possible moment.
      WriteBytes(dest, "theirs");
      // EINVAL stands for a file system that lacks the flag. The outcome must be the same as with
      // the real call: same message, file untouched.
      if (no_renameat2) return Fail(Error::WithPayload(ErrnoCode{EINVAL}, "renameat2: EINVAL"));
      return FileOps::RealRenameNoReplace(from, to);
    };
    auto m = CopyAtomic(tmp_ / "game.sfc", dest, ops);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "destination already exists: " + dest.string());
    EXPECT_EQ(ReadBytes(dest), "theirs");
    EXPECT_TRUE(Staging(tmp_ / "lib").empty());
  }
}

TEST_F(CopyTest, MoveSyncsEverythingBeforeRemovingTheSource) {
  const fs::path g = Tree();
  const fs::path dest = tmp_ / "lib" / "BLUS1";
  std::vector<std::string> calls;
  FileOps ops;
  ops.sync = [&](const fs::path& p) {
    // Syncs are logged by last path element, as the staging folder's full path is not known
    // beforehand; removals are logged with the full path.
    calls.push_back("sync " + p.filename().string());
    return FileOps::RealSync(p);
  };
  ops.remove_tree = [&](const fs::path& p) {
    calls.push_back("remove " + p.string());
    return FileOps::RealRemoveTree(p);
  };
  auto m = MoveAfterCopy(g, dest, ops);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(fs::exists(g));
  ASSERT_FALSE(calls.empty());
  // With the removal as the last call, each recorded sync came before it.
  EXPECT_EQ(calls.back(), "remove " + g.string());
  auto synced = [&](const std::string& name) {
    // The search leaves out the last call, so reaching end() - 1 means not found.
    return std::find(calls.begin(), calls.end() - 1, "sync " + name) != calls.end() - 1;
  };
  // "BLUS1" is the copy's top folder while still in staging; "lib" is the destination's parent,
  // synced after the rename.
  for (const char* name : {"PARAM.SFO", "EBOOT.BIN", "USRDIR", "PS3_GAME", "BLUS1", "lib"}) {
    EXPECT_TRUE(synced(name)) << name;
  }
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("sync .BLUS1.import-");
  }));
}

TEST_F(CopyTest, FailedSourceRemovalKeepsTheVerifiedCopy) {
  WriteBytes(tmp_ / "game.sfc", "rom");
  FileOps ops;
  // Fails without touching the disk, so both the source and the copy must still be there
  // afterwards.
  ops.remove_tree = [](const fs::path&) -> Status {
    return Fail(Error::WithPayload(ErrnoCode{EBUSY}, "remove: busy"));
  };
  auto m = MoveAfterCopy(tmp_ / "game.sfc", tmp_ / "lib" / "game.sfc", ops);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "destination verified but source removal failed: remove: busy");
  // The error code has to survive the added text, so callers can still tell the cause.
  ASSERT_NE(As<ErrnoCode>(m.error()), nullptr);
  EXPECT_EQ(ReadBytes(tmp_ / "lib" / "game.sfc"), "rom");
  EXPECT_EQ(ReadBytes(tmp_ / "game.sfc"), "rom");
}

}  // namespace
}  // namespace moxel::importer
