/*
 * Checks the text-only path helpers with tables and the moves against a real temporary folder. The
 * fixture provides an empty library folder and one source file; tests then replace single FileOps
 * members with lambdas that return a chosen errno, which forces the moves into a fallback or a
 * failure at a known step. Recording wraps the real calls so that a test can compare the exact
 * order of steps. After a failure the tests look at both ends, the source's content and the names
 * left in the target folder.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::ReadBytes;
using testing::WriteBytes;

TEST(IsInsideTest, StrictAndLexical) {
  struct Case {
    const char* base;
    const char* path;
    bool want;
  };
  // The rows cover dots that cancel out within the base, names that share only leading text with
  // it ("/lib2"), paths that climb out, mixed relative and absolute paths, and empty input.
  // "/lib/a/../../etc/passwd" normalizes to "/etc/passwd", which seen from "/lib" starts with ".."
  // and so is outside.
  const Case cases[] = {
      {"/lib", "/lib/a", true},
      {"/lib", "/lib/a/b.sfc", true},
      {"/lib/", "/lib/a", true},
      {"/lib", "/lib/./a/../b", true},
      {"/lib", "/lib/..x", true},  // a name that merely starts with two dots
      {"/lib", "/lib", false},     // the base itself
      {"/lib", "/lib/", false},
      {"/lib", "/lib/a/..", false},
      {"/lib", "/lib/../lib2/a", false},
      {"/lib", "/lib2", false},
      {"/lib", "/", false},
      {"/lib", "/lib/a/../../etc/passwd", false},
      {"/", "/etc", true},
      {"lib", "lib/a", true},
      {"lib", "/lib/a", false},  // relative base, absolute path
      {"/lib", "lib/a", false},
      {".", "a", true},
      {".", "../a", false},
      {"", "a", false},
      {"/lib", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " | " + c.path);
    EXPECT_EQ(IsInside(c.base, c.path), c.want);
  }
}

TEST(NumberedNameTest, NumberGoesBeforeTheLastExtension) {
  struct Case {
    const char* name;
    int n;
    const char* want;
  };
  // The rows cover attempt 1, which keeps the name, a name with two dots, one without a dot, one
  // whose only dot comes first, and the highest number a move tries.
  const Case cases[] = {
      {"Game.sfc", 1, "Game.sfc"},           {"Game.sfc", 2, "Game (2).sfc"},
      {"Game.tar.gz", 3, "Game.tar (3).gz"}, {"README", 2, "README (2)"},
      {".hidden", 2, ".hidden (2)"},         {"Game.sfc", 999, "Game (999).sfc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NumberedName(c.name, c.n), c.want);
  }
}

class PathsTest : public testing::TempDirTest {
 protected:
  // Both paths lie under `tmp_`, so real renames and links between them work; the EXDEV case has
  // to be injected.
  void SetUp() override {
    lib_ = tmp_ / "lib";
    fs::create_directory(lib_);
    src_ = tmp_ / "download.part";
    WriteBytes(src_, "new bytes");
  }

  // Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a
  // leftover ".moxel-copy-" file shows up in these comparisons.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }

  // Real calls, each logged by name and target file name before it runs.
  FileOps Recording(std::vector<std::string>& log) {
    // The lambdas below copy what they need from `real`, which ends with this function, but hold
    // `log` by reference, so the caller's vector must outlive the returned ops. make_dir and
    // remove_tree stay real and are not logged.
    FileOps real;
    FileOps ops;
    auto two = [&log](const char* what, auto fn) {
      return [&log, what, fn](const fs::path& a, const fs::path& b) {
        // Logs the second path, the target. The one-path calls below log their own path, so a
        // removed source appears as "remove download.part".
        log.push_back(std::string(what) + " " + b.filename().string());
        return fn(a, b);
      };
    };
    ops.rename_no_replace = two("rename_no_replace", real.rename_no_replace);
    ops.link = two("link", real.link);
    ops.rename = two("rename", real.rename);
    ops.copy = two("copy", real.copy);
    ops.remove = [&log, real](const fs::path& p) {
      log.push_back("remove " + p.filename().string());
      return real.remove(p);
    };
    ops.sync = [&log, real](const fs::path& p) {
      log.push_back("sync " + p.filename().string());
      return real.sync(p);
    };
    ops.exists = [&log, real](const fs::path& p) {
      log.push_back("exists " + p.filename().string());
      return real.exists(p);
    };
    ops.reserve = [&log, real](const fs::path& p, bool folder) {
      log.push_back("reserve " + p.filename().string());
      return real.reserve(p, folder);
    };
    return ops;
  }

  // Builds the error with an ErrnoCode payload as the real calls do, so the moves classify it in
  // the same way.
  static Status Errno(int code) { return Fail(ErrnoError("injected", code)); }

  fs::path lib_;
  fs::path src_;
};

TEST_F(PathsTest, RealPathResolvesLinksAndNamesWhatFailed) {
  fs::create_directory_symlink(lib_, tmp_ / "via");
  // The kernel's view of ".." applies: "via" leads to lib, ".." from there to the temporary
  // folder, and the second "via" to lib again.
  auto real = RealPath(tmp_ / "via" / ".." / "via");
  ASSERT_TRUE(real.has_value()) << real.error().Text();
  // canonical is applied to the expected side as well, because the temporary folder may itself lie
  // behind a link.
  EXPECT_EQ(*real, fs::canonical(lib_));

  auto missing = RealPath(tmp_ / "nowhere", "open nowhere");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().Text().rfind("open nowhere: ", 0), 0u) << missing.error().Text();
  ASSERT_NE(As<ErrnoCode>(missing.error()), nullptr);
  EXPECT_EQ(As<ErrnoCode>(missing.error())->value, ENOENT);
}

TEST_F(PathsTest, MoveTakesTheFirstFreeNameAndKeepsExistingFiles) {
  WriteBytes(lib_ / "Game.sfc", "first");
  WriteBytes(lib_ / "Game (2).sfc", "second");

  // Attempts 1 and 2 meet existing files, so the third name is the first free one.
  auto moved = MoveNoReplace(src_, lib_, "Game.sfc");
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(*moved, lib_ / "Game (3).sfc");
  EXPECT_EQ(ReadBytes(*moved), "new bytes");
  EXPECT_EQ(ReadBytes(lib_ / "Game.sfc"), "first");
  EXPECT_EQ(ReadBytes(lib_ / "Game (2).sfc"), "second");
  EXPECT_FALSE(fs::exists(src_));

  // The first move consumed the source, so it is written again; a free name is then used without a
  // number.
  WriteBytes(src_, "other");
  moved = MoveNoReplace(src_, lib_, "Fresh.nes");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, lib_ / "Fresh.nes");
}

TEST_F(PathsTest, MoveWithEveryNameTakenFailsAndKeepsTheSource) {
  WriteBytes(lib_ / "Game.sfc", "x");
  // Numbers 2 to 999 add 998 files to the plain name, 999 in total, which uses up each attempt.
  for (int n = 2; n <= 999; ++n) WriteBytes(lib_ / NumberedName("Game.sfc", n), "x");

  auto moved = MoveNoReplace(src_, lib_, "Game.sfc");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text(), "move failed: no free name");
  EXPECT_TRUE(IsKind(moved.error(), kNoFreeName));
  EXPECT_EQ(ReadBytes(src_), "new bytes");
  // Still 999, so the failed move added no entry of its own.
  EXPECT_EQ(Names(lib_).size(), 999u);
}

// Where RENAME_NOREPLACE is not supported the move falls back to link + unlink, and where links
// are not either, to an exclusive reservation renamed over; none replaces a taken name.
TEST_F(PathsTest, FallbacksNeverReplaceATakenName) {
  struct Case {
    const char* name;
    int noreplace_errno;
    int link_errno;  // 0: the real link
    std::vector<std::string> want_calls;
  };
  // Each list is the full expected order of calls. rename_no_replace appears once per case, and
  // link once where it is unsupported, because a mechanism found unsupported is skipped for later
  // names. A taken reservation leads to the next number without a rename.
  const Case cases[] = {
      {"link fallback",
       EINVAL,
       0,
       {"rename_no_replace Game.sfc", "link Game.sfc", "link Game (2).sfc",
        "remove download.part"}},
      {"reserve then rename",
       EINVAL,
       EPERM,
       {"rename_no_replace Game.sfc", "link Game.sfc", "reserve Game.sfc", "reserve Game (2).sfc",
        "rename Game (2).sfc"}},
      {"no renameat2 in the kernel",
       ENOSYS,
       EOPNOTSUPP,
       {"rename_no_replace Game.sfc", "link Game.sfc", "reserve Game.sfc", "reserve Game (2).sfc",
        "rename Game (2).sfc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings each case back to the same start, since the one before left "Game (2).sfc" in place
    // and moved the source away.
    WriteBytes(lib_ / "Game.sfc", "old");
    fs::remove(lib_ / "Game (2).sfc");
    WriteBytes(src_, "new bytes");

    std::vector<std::string> log;
    FileOps ops = Recording(log);
    // This replaces the recording wrapper, so it logs the call itself to keep it in the compared
    // list.
    ops.rename_no_replace = [&log, code = c.noreplace_errno](const fs::path&, const fs::path& to) {
      log.push_back("rename_no_replace " + to.filename().string());
      return Errno(code);
    };
    // With 0 the recording wrapper around the real link stays in place.
    if (c.link_errno != 0) {
      ops.link = [&log, code = c.link_errno](const fs::path&, const fs::path& to) {
        log.push_back("link " + to.filename().string());
        return Errno(code);
      };
    }
    auto moved = MoveNoReplace(src_, lib_, "Game.sfc", ops);
    ASSERT_TRUE(moved.has_value()) << moved.error().Text();
    EXPECT_EQ(*moved, lib_ / "Game (2).sfc");
    EXPECT_EQ(ReadBytes(*moved), "new bytes");
    EXPECT_EQ(ReadBytes(lib_ / "Game.sfc"), "old");
    EXPECT_FALSE(fs::exists(src_));
    EXPECT_EQ(log, c.want_calls);
  }
}

// Each mechanism of RenameNoReplace, with the target free and taken: the taken target is never
// touched, and the reservation of the last fallback is gone after a failed rename.
TEST_F(PathsTest, RenameNoReplaceKeepsOneNameAndNeverReplaces) {
  struct Case {
    const char* name;
    int noreplace_errno;  // 0: the real call
    int link_errno;       // 0: the real call
    int rename_errno;     // 0: the real call
    bool folder;
  };
  // The folder case leaves link_errno at 0 because a folder does not get as far as link. The last
  // case lets the reservation succeed and fails only the rename over it.
  const Case cases[] = {
      {"renameat2", 0, 0, 0, false},
      {"link", EINVAL, 0, 0, false},
      {"reservation", EINVAL, EPERM, 0, false},
      {"folder reservation", ENOSYS, 0, 0, true},
      {"failed rename over the reservation", EINVAL, EPERM, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases end with either "from" or "to" left over, as a file or a folder, so the whole folder
    // is rebuilt.
    fs::remove_all(lib_);
    fs::create_directory(lib_);
    const fs::path from = lib_ / "from";
    if (c.folder) {
      fs::create_directory(from);
      WriteBytes(from / "inside", "in");
    } else {
      WriteBytes(from, "moving");
    }
    FileOps ops;
    if (c.noreplace_errno)
      ops.rename_no_replace = [&](auto&, auto&) { return Errno(c.noreplace_errno); };
    if (c.link_errno) ops.link = [&](auto&, auto&) { return Errno(c.link_errno); };
    if (c.rename_errno) ops.rename = [&](auto&, auto&) { return Errno(c.rename_errno); };

    // Taken: fails with EEXIST and the exact text; both names keep their content.
    WriteBytes(lib_ / "to", "kept");
    // This holds for the case with a failing rename as well: the reservation meets the existing
    // file first, so rename is not reached.
    Status taken = RenameNoReplace(from, lib_ / "to", ops);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Text(), "destination already exists: " + (lib_ / "to").string());
    ASSERT_NE(As<ErrnoCode>(taken.error()), nullptr);
    EXPECT_EQ(As<ErrnoCode>(taken.error())->value, EEXIST);
    EXPECT_EQ(ReadBytes(lib_ / "to"), "kept");
    EXPECT_TRUE(fs::exists(from));

    // Free: moved to exactly that name, unless the final rename itself fails.
    fs::remove(lib_ / "to");
    Status moved = RenameNoReplace(from, lib_ / "to", ops);
    if (c.rename_errno) {
      ASSERT_FALSE(moved);
      // The errno is that of the failed rename, not one from clearing the reservation afterwards.
      EXPECT_EQ(As<ErrnoCode>(moved.error())->value, c.rename_errno);
      EXPECT_EQ(Names(lib_), std::vector<std::string>{"from"});
      continue;
    }
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(ReadBytes(c.folder ? lib_ / "to" / "inside" : lib_ / "to"),
              c.folder ? "in" : "moving");
    EXPECT_EQ(Names(lib_), std::vector<std::string>{"to"});
  }
}

TEST_F(PathsTest, MoveErrorsLeaveTheSourceAndCarryTheErrno) {
  FileOps ops;
  // Only this call is replaced. A real link would succeed within the temporary folder, so the
  // empty library below shows that EXDEV ends the move instead of starting a fallback.
  ops.rename_no_replace = [](const fs::path&, const fs::path&) { return Errno(EXDEV); };
  auto moved = MoveNoReplace(src_, lib_, "Game.sfc", ops);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text().rfind("move failed: injected: ", 0), 0u) << moved.error().Text();
  ASSERT_NE(As<ErrnoCode>(moved.error()), nullptr);
  EXPECT_EQ(As<ErrnoCode>(moved.error())->value, EXDEV);
  EXPECT_EQ(ReadBytes(src_), "new bytes");
  EXPECT_TRUE(Names(lib_).empty());

  // A real failure: the target folder lies under a regular file.
  auto under_file = MoveNoReplace(src_, src_ / "sub", "Game.sfc");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(As<ErrnoCode>(under_file.error())->value, ENOTDIR);
  EXPECT_EQ(ReadBytes(src_), "new bytes");

  // These names are turned down before any file call. "../Game.sfc" would otherwise land beside
  // the library folder, not in it.
  for (const char* bad : {"", ".", "..", "a/b", "../Game.sfc"}) {
    SCOPED_TRACE(bad);
    auto r = MoveNoReplace(src_, lib_, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("move failed: invalid file name", 0), 0u);
    EXPECT_TRUE(fs::exists(src_));
  }
}

TEST_F(PathsTest, MoveOntoItselfIsANoOp) {
  WriteBytes(lib_ / "Game.sfc", "same");
  auto moved = MoveNoReplace(lib_ / "Game.sfc", lib_, "Game.sfc");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, lib_ / "Game.sfc");
  // An attempted move onto itself would find the name taken and leave "Game (2).sfc" here.
  EXPECT_EQ(Names(lib_), std::vector<std::string>{"Game.sfc"});
}

TEST_F(PathsTest, MoveByCopySyncsBeforeDeletingTheSource) {
  // Mode 0600 sets the old file apart, so the 0644 checked below belongs to the new copy.
  WriteBytes(lib_ / "Game.sfc", "old", 0600);
  std::vector<std::string> log;
  auto moved = MoveByCopy(src_, lib_, "Game.sfc", Recording(log));
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(*moved, lib_ / "Game (2).sfc");
  EXPECT_EQ(ReadBytes(*moved), "new bytes");
  EXPECT_EQ(FileMode(*moved), 0644);
  EXPECT_EQ(ReadBytes(lib_ / "Game.sfc"), "old");
  EXPECT_FALSE(fs::exists(src_));
  EXPECT_EQ(Names(lib_), (std::vector<std::string>{"Game (2).sfc", "Game.sfc"}));

  // copy → fsync of the copy → no-replace placing → fsync of the folder → delete the source.
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  // The temporary name ends in random characters, so it is read from the first log entry and
  // reused in the expected list.
  const std::string temp = log[0].substr(std::string("copy ").size());
  EXPECT_EQ(temp.rfind(".moxel-copy-", 0), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "copy " + temp, "sync " + temp, "rename_no_replace Game.sfc",
                     "rename_no_replace Game (2).sfc", "sync lib", "remove download.part"}));
}

TEST_F(PathsTest, RenameNoReplaceByCopyPlacesTheExactNameOrNothing) {
  std::vector<std::string> log;
  ASSERT_TRUE(RenameNoReplaceByCopy(src_, lib_ / "Game.sfc", Recording(log)));
  EXPECT_EQ(ReadBytes(lib_ / "Game.sfc"), "new bytes");
  EXPECT_FALSE(fs::exists(src_));
  // One call fewer than in the MoveByCopy test, because the name is free at the first attempt.
  ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(log);
  const std::string temp = log[0].substr(std::string("copy ").size());
  EXPECT_EQ(log,
            (std::vector<std::string>{"copy " + temp, "sync " + temp, "rename_no_replace Game.sfc",
                                      "sync lib", "remove download.part"}));

  // A taken name: EEXIST, both files as they were, no copy left behind.
  WriteBytes(src_, "other bytes");
  // The copy itself succeeds and only the placing fails, so the single name listed below shows
  // that the temporary file was removed.
  Status taken = RenameNoReplaceByCopy(src_, lib_ / "Game.sfc");
  ASSERT_FALSE(taken);
  EXPECT_EQ(As<ErrnoCode>(taken.error())->value, EEXIST);
  EXPECT_EQ(ReadBytes(src_), "other bytes");
  EXPECT_EQ(ReadBytes(lib_ / "Game.sfc"), "new bytes");
  EXPECT_EQ(Names(lib_), std::vector<std::string>{"Game.sfc"});
}

TEST_F(PathsTest, MoveByCopyFailureKeepsTheSourceAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* fail_at;  // which call fails
  };
  // "sync file" and "sync dir" are two failures of the same `sync` member, told apart by the path
  // it receives. They hit before and after the copy gets its final name.
  const Case cases[] = {{"copy", "copy"},
                        {"fsync of the copy", "sync file"},
                        {"placing", "rename"},
                        {"fsync of the folder", "sync dir"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fail_at = c.fail_at;
    FileOps ops;
    // A copy that writes part of the file before it fails, as a full disk would.
    ops.copy = [&](const fs::path& from, const fs::path& to) -> Status {
      if (fail_at != "copy") return FileOps::RealCopy(from, to);
      // RealCopy would remove its partial file; this one leaves "new" behind, so the cleanup has
      // to come from MoveByCopy.
      WriteBytes(to, "new");
      return Errno(ENOSPC);
    };
    ops.sync = [&](const fs::path& p) -> Status {
      const bool dir = fs::is_directory(p);
      if ((fail_at == "sync dir" && dir) || (fail_at == "sync file" && !dir)) return Errno(EIO);
      return FileOps::RealSync(p);
    };
    ops.rename_no_replace = [&](const fs::path& from, const fs::path& to) -> Status {
      // EIO is not among the codes that mean unsupported, so no fallback places the file after
      // all.
      if (fail_at == "rename") return Errno(EIO);
      return FileOps::RealRenameNoReplace(from, to);
    };

    auto moved = MoveByCopy(src_, lib_, "Game.sfc", ops);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().Text().rfind("move failed: ", 0), 0u) << moved.error().Text();
    EXPECT_EQ(ReadBytes(src_), "new bytes");
    // For "sync dir" the copy had already become "Game.sfc", so an empty folder means the placed
    // file was taken back too.
    EXPECT_TRUE(Names(lib_).empty()) << ::testing::PrintToString(Names(lib_));
  }
}

TEST_F(PathsTest, RealCopyFailureRemovesItsPartialTarget) {
  // Reading a folder fails after both files are open.
  auto moved = MoveByCopy(tmp_ / "lib", tmp_.path(), "Game.sfc");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(As<ErrnoCode>(moved.error())->value, EISDIR);
  // The source folder is still there and no temporary file lies beside it.
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"download.part", "lib"}));

  // The copy never opens an existing target.
  WriteBytes(lib_ / "taken", "mine");
  // Called directly because MoveByCopy picks a random temporary name, which would not meet
  // "taken".
  auto st = FileOps::RealCopy(src_, lib_ / "taken");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(As<ErrnoCode>(st.error())->value, EEXIST);
  EXPECT_EQ(ReadBytes(lib_ / "taken"), "mine");
}

}  // namespace
}  // namespace moxel
