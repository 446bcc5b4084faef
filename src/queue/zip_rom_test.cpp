/*
 * Checks how a zip is peeked into, routed and unpacked, using small archives written to a
 * temporary folder. Most extraction tests compare the result or error text and then the full set
 * of files left on disk, so a stray or partial file fails them as surely as a wrong name. The last
 * two tests replace steps in FileOps, one to record the order of syncs and the rename, the other
 * to make a sync fail.
 */
#include "queue/zip_rom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "queue/zip_test_helpers.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ReadBytes;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;
using ziptest::WriteZip;
using ziptest::ZipEntry;

// Every regular file below `dir`, as paths relative to it.
std::set<std::string> FilesUnder(const fs::path& dir) {
  std::set<std::string> out;
  // Names starting with a dot are listed too, so a leftover ".moxel-unzip-" file would break the
  // set comparisons below.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).string());
  }
  return out;
}

class ZipROMTest : public TempDirTest {
 protected:
  // The zip lies two folders down, so a "../.." entry would still land inside the test folder
  // where the check below can see it.
  fs::path Dir() const { return tmp_ / "a" / "b"; }
  // The cases of a loop all write their archive to this one path.
  fs::path Zip() const { return Dir() / "game.zip"; }
  // Neither folder exists yet, and create_directories makes both levels in one call.
  void SetUp() override { fs::create_directories(Dir()); }
};

TEST_F(ZipROMTest, PeekFindsTheFirstGameFileInDirectoryOrder) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string want;
  };
  // "x.sfc/" ends in a slash and is skipped as a folder, and for "x.sfc/notes.txt" only the last
  // element counts, giving ".txt". "Game.ISO" is lowered before the lookup, and "dir\Game.GBA" is
  // cut at the backslash.
  const std::vector<Case> cases = {
      {"text before image", {{"readme.txt", "r"}, {"Game.ISO", "iso"}}, ".iso"},
      {"first of two kinds", {{"a.bin", "b"}, {"b.sfc", "s"}}, ".bin"},
      {"folder named like a game file", {{"x.sfc/", "", true}, {"x.sfc/notes.txt", "n"}}, ""},
      {"Windows separators", {{"dir\\Game.GBA", "g"}}, ".gba"},
      {"nothing recognised", {{"readme.txt", "r"}, {"cover.jpg", "j"}}, ""},
      {"empty zip", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), c.entries));
    EXPECT_EQ(PeekZipExtension(Zip()), c.want);
  }
}

// A broken zip and a missing one both fail to open, and the caller gets the same "" as for a zip
// without a game file.
TEST_F(ZipROMTest, PeekOnSomethingThatIsNoZipGivesNothing) {
  WriteBytes(Dir() / "fake.zip", "PK but not really a zip");
  EXPECT_EQ(PeekZipExtension(Dir() / "fake.zip"), "");
  EXPECT_EQ(PeekZipExtension(Dir() / "missing.zip"), "");
}

// The ".zip" test ignores case, so "Disc.ZIP" is opened and becomes "Disc.iso". When peeking gives
// "", as for the missing zip, the base name is kept, so routing has a name even then.
TEST_F(ZipROMTest, AZipHoldingAGameFileIsRoutedAsThatKindOfFile) {
  ASSERT_NO_FATAL_FAILURE(WriteZip(Dir() / "Disc.ZIP", {{"readme.txt", "r"}, {"Disc.iso", "i"}}));
  ASSERT_NO_FATAL_FAILURE(WriteZip(Dir() / "docs.zip", {{"readme.txt", "r"}}));
  WriteBytes(Dir() / "plain.sfc", "s");
  EXPECT_EQ(ZipRoutingName(Dir() / "Disc.ZIP"), "Disc.iso");
  EXPECT_EQ(ZipRoutingName(Dir() / "docs.zip"), "docs.zip");
  EXPECT_EQ(ZipRoutingName(Dir() / "plain.sfc"), "plain.sfc");
  EXPECT_EQ(ZipRoutingName(Dir() / "missing.zip"), "missing.zip");
}

// Categories are compared as whole strings with case, so "ROMs/ps2" and the subfolder "ROMs/PS2/x"
// do not count.
TEST(ZipROMCategoriesTest, OnlyTheDiscSystemsWithoutZipSupportAreUnpacked) {
  for (const char* category :
       {"ROMs/PS2", "ROMs/PSX", "ROMs/Wii", "ROMs/GameCube", "ROMs/Dreamcast"}) {
    EXPECT_TRUE(UnzipsInLibrary(category)) << category;
  }
  for (const char* category : {"ROMs/SNES", "ROMs/PS3", "ROMs/ps2", "", "ROMs/PS2/x", "Jogos/PC"}) {
    EXPECT_FALSE(UnzipsInLibrary(category)) << category;
  }
}

TEST_F(ZipROMTest, ExtractsTheLargestEntryNextToTheZip) {
  ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), {{"docs/", "", true},
                                           {"docs/readme.txt", "small"},
                                           {"disc/Track 1.bin", std::string(5000, 'A')},
                                           {"disc/Track 2.bin", std::string(5000, 'B')}}));
  auto out = ExtractZipROM(Zip());
  ASSERT_TRUE(out) << out.error().Text();
  // Equal sizes: the earlier entry wins; its folder inside the zip is not recreated.
  EXPECT_EQ(*out, Dir() / "Track 1.bin");
  // Both tracks are 5000 bytes long, so only the letter they are filled with tells which one was
  // unpacked.
  EXPECT_EQ(ReadBytes(*out), std::string(5000, 'A'));
  EXPECT_EQ(FilesUnder(tmp_.path()), (std::set<std::string>{"a/b/game.zip", "a/b/Track 1.bin"}));
}

TEST_F(ZipROMTest, EntryNamesNeverWriteOutsideTheZipFolder) {
  struct Case {
    std::string entry;
    std::string lands_as;
  };
  // Only the last element survives, split on either kind of slash, and the leading dot of
  // ".hidden.bin" is dropped as well.
  const std::vector<Case> cases = {
      {"../../evil.bin", "evil.bin"},
      {"/etc/x.bin", "x.bin"},
      {"a\\..\\b.bin", "b.bin"},
      {"../../.hidden.bin", "hidden.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), {{c.entry, "payload"}}));
    auto out = ExtractZipROM(Zip());
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, Dir() / c.lands_as);
    EXPECT_EQ(FilesUnder(tmp_.path()),
              (std::set<std::string>{"a/b/game.zip", "a/b/" + c.lands_as}));
    // The next case expects exactly the zip and its own file, so this one's output has to go
    // first.
    fs::remove(*out);
  }
  // Joining a folder with an absolute path yields the absolute path alone, so the full entry name
  // would have pointed here.
  EXPECT_FALSE(fs::exists("/etc/x.bin"));
}

// There are two separate refusals: no entry counts as a file, or the largest one has no usable
// last element. Both come before the temporary file is created.
TEST_F(ZipROMTest, RefusesEntriesWithoutAUsableNameOrWithoutFiles) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // "a/.." does not end in a slash, so it is listed as a file and is refused only when its last
  // element turns out to be "..".
  const std::vector<Case> cases = {
      {"dot-dot", {{"..", "payload"}}, "no usable file name"},
      {"only a separator tail", {{"a/..", "payload"}}, "no usable file name"},
      {"no entries", {}, "no files in zip"},
      {"only folders", {{"x/", "", true}, {"y/", "", true}}, "no files in zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), c.entries));
    auto out = ExtractZipROM(Zip());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Text().find(c.error), std::string::npos) << out.error().Text();
    EXPECT_EQ(FilesUnder(tmp_.path()), (std::set<std::string>{"a/b/game.zip"}));
  }
}

// With "game.bin" and "game (2).bin" taken, the next free name is "game (3).bin". The contents are
// read back to show that neither existing file was overwritten.
TEST_F(ZipROMTest, AnExistingFileIsKeptAndTheEntryTakesAFreeName) {
  WriteBytes(Dir() / "game.bin", "the user's own file");
  WriteBytes(Dir() / "game (2).bin", "another one");
  ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), {{"game.bin", "from the zip"}}));
  auto out = ExtractZipROM(Zip());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, Dir() / "game (3).bin");
  EXPECT_EQ(ReadBytes(*out), "from the zip");
  EXPECT_EQ(ReadBytes(Dir() / "game.bin"), "the user's own file");
  EXPECT_EQ(ReadBytes(Dir() / "game (2).bin"), "another one");
}

TEST_F(ZipROMTest, AnEntryHoldingMoreThanItDeclaresIsNotWritten) {
  ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), {{"game.bin", std::string(100000, 'x')}}));
  // The directory now declares 10 bytes for an entry of 100000. The free-space check sees only the
  // 10, so the copy loop has to count what it really reads and stop past that.
  ASSERT_NO_FATAL_FAILURE(ziptest::PatchDeclaredSize(Zip(), 10));
  auto out = ExtractZipROM(Zip());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("more than its declared 10 bytes"), std::string::npos)
      << out.error().Text();
  // The temporary file already exists when the copy fails, so this set shows that it was removed.
  EXPECT_EQ(FilesUnder(tmp_.path()), (std::set<std::string>{"a/b/game.zip"}));
}

TEST_F(ZipROMTest, AnUnreadableZipFails) {
  WriteBytes(Dir() / "fake.zip", "not a zip at all");
  auto out = ExtractZipROM(Dir() / "fake.zip");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("open zip"), std::string::npos) << out.error().Text();
}

// The bytes must be on disk before the final name points at them, and the folder sync then makes
// the name itself durable.
TEST_F(ZipROMTest, TheFileIsSyncedBeforeItTakesItsNameAndTheFolderAfter) {
  ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), {{"game.bin", "bytes"}}));
  std::vector<std::string> calls;
  FileOps ops;
  // Each replacement records the call and then does the real work, so the extraction still
  // succeeds.
  ops.sync = [&](const fs::path& p) {
    calls.push_back("sync " + p.filename().string());
    return FileOps::RealSync(p);
  };
  ops.rename_no_replace = [&](const fs::path& from, const fs::path& to) {
    calls.push_back("place " + to.filename().string());
    return FileOps::RealRenameNoReplace(from, to);
  };
  auto out = ExtractZipROM(Zip(), ops);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(calls.size(), 3u);
  // The end of the temporary name is random, so only its prefix can be compared.
  EXPECT_TRUE(calls[0].starts_with("sync .moxel-unzip-")) << calls[0];
  EXPECT_EQ(calls[1], "place game.bin");
  // "b" is the zip's own folder, the last element of Dir().
  EXPECT_EQ(calls[2], "sync b");
}

TEST_F(ZipROMTest, AFailedSyncLeavesNoFileBehind) {
  ASSERT_NO_FATAL_FAILURE(WriteZip(Zip(), {{"game.bin", "bytes"}}));
  FileOps ops;
  // The first sync is the one on the temporary file, so the failure comes before the rename and
  // the final name never appears.
  ops.sync = [](const fs::path&) -> Status { return Fail("fsync: injected"); };
  auto out = ExtractZipROM(Zip(), ops);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "fsync: injected");
  EXPECT_EQ(FilesUnder(tmp_.path()), (std::set<std::string>{"a/b/game.zip"}));
}

}  // namespace
}  // namespace moxel::queue
