/*
 * Tests the program search and the vetting of executable paths on real files in a temporary
 * folder. Table cases describe a file layout, the search inputs and the wanted path, where an
 * empty wanted path means that the call must fail with its own error kind. "{T}" is expanded at
 * run time because the folder's path is not known when the tables are written. Many cases also
 * switch into that folder, so that a relative lookup would really find a program there and has to
 * be refused by rule.
 */
#include "extbin/extbin.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::extbin {
namespace {

namespace fs = std::filesystem;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

// Expected paths are resolved too, because the temporary folder or the test program may itself be
// reached through a symlink. Empty on failure.
std::string RealPathOf(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// Runs the body with the working folder switched to `dir`, restoring it after.
class ScopedChdir {
 public:
  // The initializer saves the current folder before the body changes it.
  explicit ScopedChdir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }
  // A copy would switch the folder back a second time, at a moment of its own.
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  fs::path old_;
};

enum class Entry { kExecutable, kPlain, kFolder };

// An item to create below the temporary folder; rel is relative to it.
struct PlacedFile {
  std::string rel;
  Entry kind;
};

class FindInTest : public TempDirTest {
 protected:
  void Create(const std::vector<PlacedFile>& entries) {
    for (const auto& e : entries) {
      fs::path p = tmp_ / e.rel;
      // Parents come first, so a case can name "d/bin/aria2c" without listing its folders.
      fs::create_directories(p.parent_path());
      if (e.kind == Entry::kFolder) {
        fs::create_directories(p);
      } else {
        // Both kinds of file have the same content; only the mode, 0755 or 0644, makes one count
        // as a program.
        WriteBytes(p, "#!/bin/sh\n", e.kind == Entry::kExecutable ? 0755 : 0644);
      }
    }
  }
  // "{T}" in a text stands for the temporary folder.
  std::string Expand(std::string text) const {
    // Each round replaces the first "{T}" left, so "{T}/p1:{T}/p2" takes two rounds. It ends
    // because the inserted path does not contain the mark itself.
    for (size_t at; (at = text.find("{T}")) != std::string::npos;) {
      text.replace(at, 3, tmp_.path().string());
    }
    return text;
  }
};

TEST_F(FindInTest, PicksTheFirstExecutableInOrder) {
  struct Case {
    const char* what;
    std::vector<PlacedFile> files;
    std::vector<std::string> dirs;
    std::vector<std::string> names;
    std::string path_env;
    std::string want;  // empty: not found
  } cases[] = {
      {"bundled beats PATH",
       {{"d/bin/aria2c", Entry::kExecutable}, {"p/aria2c", Entry::kExecutable}},
       {"{T}/d/bin", "{T}/d"},
       {"aria2c"},
       "{T}/p",
       "{T}/d/bin/aria2c"},
      {"bundled 0644 file and bundled folder are skipped",
       {{"d/bin/aria2c", Entry::kPlain},
        {"d/aria2c", Entry::kFolder},
        {"p/aria2c", Entry::kExecutable}},
       {"{T}/d/bin", "{T}/d"},
       {"aria2c"},
       "{T}/p",
       "{T}/p/aria2c"},
      {"every name in the first folder before the second folder",
       {{"d/bin/aria2", Entry::kExecutable}, {"d/aria2c", Entry::kExecutable}},
       {"{T}/d/bin", "{T}/d"},
       {"aria2c", "aria2"},
       "",
       "{T}/d/bin/aria2"},
      {"PATH is searched name by name",
       {{"p1/aria2", Entry::kExecutable}, {"p2/aria2c", Entry::kExecutable}},
       {},
       {"aria2c", "aria2"},
       "{T}/p1:{T}/p2",
       "{T}/p2/aria2c"},
      {"PATH entries in order, a 0644 copy skipped",
       {{"p1/yt-dlp", Entry::kPlain},
        {"p2/yt-dlp", Entry::kExecutable},
        {"p3/yt-dlp", Entry::kExecutable}},
       {},
       {"yt-dlp"},
       "{T}/p1:{T}/p2:{T}/p3",
       "{T}/p2/yt-dlp"},
      {"empty, '.' and relative entries holding the program are skipped",
       {{"yt-dlp", Entry::kExecutable}, {"rel/yt-dlp", Entry::kExecutable}},
       {},
       {"yt-dlp"},
       ":.:rel::",
       ""},
      {"search goes on after a skipped relative entry",
       {{"yt-dlp", Entry::kExecutable}, {"p/yt-dlp", Entry::kExecutable}},
       {},
       {"yt-dlp"},
       ":rel:{T}/p",
       "{T}/p/yt-dlp"},
      {"a relative name with a slash is not taken from the current folder",
       {{"rel/yt-dlp", Entry::kExecutable}},
       {},
       {"rel/yt-dlp"},
       "{T}",
       ""},
      {"PATH folder is not a hit", {{"p/aria2c", Entry::kFolder}}, {}, {"aria2c"}, "{T}/p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases reuse names with different kinds, such as "p/aria2c" as a program and later as a
    // folder, so each one starts from an empty folder.
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    Create(c.files);
    // Makes entries such as "." and "rel" point at programs that exist; otherwise the cases that
    // skip them would pass without testing the rule. It is destroyed at the end of each round, so
    // the working folder is restored before the next remove_all.
    ScopedChdir cd(tmp_.path());
    std::vector<std::string> dirs;
    for (const auto& d : c.dirs) dirs.push_back(Expand(d));
    auto got = FindIn(dirs, c.names, Expand(c.path_env));
    if (c.want.empty()) {
      // A wrong hit is printed, which shows where the search went.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(IsKind(got.error(), kProgramaNaoEncontrado));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, Expand(c.want));
    }
  }
}

TEST(FindInErrorTest, NamesTheProgramsAndThePlacesSearched) {
  // The folders do not exist, so the search must fail and the whole message can be compared. With
  // folders given, the text lists them and PATH; without any, it mentions PATH alone.
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"/nonexistent-moxel/bin", "/nonexistent-moxel"},
       {"aria2c", "aria2"},
       "programa não encontrado: aria2c ou aria2 (procurado em /nonexistent-moxel/bin, "
       "/nonexistent-moxel nem no PATH)"},
      {{}, {"yt-dlp"}, "programa não encontrado: yt-dlp (procurado no PATH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = FindIn(c.dirs, c.names, "/nonexistent-moxel/path");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(IsKind(got.error(), kProgramaNaoEncontrado));
  }
}

TEST(FindTest, FindsShOnTheRealPath) {
  // The first name exists nowhere, so success also shows that the search moves on to the next
  // name. The exact folder of sh differs between systems, hence the checks on its parts only.
  auto got = Find({"moxel-no-such-program", "sh"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->front(), '/');
  EXPECT_EQ(fs::path(*got).filename(), "sh");
  EXPECT_EQ(::access(got->c_str(), X_OK), 0);
}

TEST_F(FindInTest, FindOnPathSearchesOnlyAbsolutePathEntries) {
  // One layout serves all cases, since they vary only the name and PATH. "tool" and "rel/tool" are
  // runnable decoys that a search of the working folder would pick up.
  Create({{"a/tool", Entry::kPlain},
          {"b/tool", Entry::kExecutable},
          {"c/tool", Entry::kExecutable},
          {"rel/tool", Entry::kExecutable},
          {"tool", Entry::kExecutable}});
  struct Case {
    const char* what;
    std::string name;
    std::string path_env;
    std::string want;  // "" means not found
  } cases[] = {
      {"first executable entry wins", "tool", "{T}/a:{T}/b:{T}/c", "{T}/b/tool"},
      {"relative and empty entries are skipped", "tool", "rel::.:{T}/c", "{T}/c/tool"},
      {"only relative entries", "tool", "rel:.:", ""},
      {"empty PATH", "tool", "", ""},
      {"a name with a slash is never searched", "{T}/b/tool", "{T}/b", ""},
      {"a relative path is never searched", "b/tool", "{T}", ""},
  };
  ScopedChdir in_tmp(tmp_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // FindOnPath takes no search path as an argument, so the case's value has to be put into the
    // environment.
    moxel::testing::ScopedEnv path("PATH", Expand(c.path_env));
    auto got = FindOnPath(Expand(c.name));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(IsKind(got.error(), kProgramaNaoEncontrado));
      // The message repeats the name as given, also for names with a slash that were refused
      // without a search.
      EXPECT_EQ(got.error().Text(),
                "programa não encontrado: " + Expand(c.name) + " (procurado no PATH)");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, Expand(c.want));
    }
  }
}

TEST(BundledDirsTest, AreBinBesideTheExecutableThenItsFolder) {
  // program_invocation_name holds argv[0], while BundledDirs asks /proc/self/exe: two separate
  // routes that must lead to the same folder. An argv[0] without a slash would be looked up in the
  // working folder, which the next check reports.
  std::string exe = RealPathOf(program_invocation_name);
  ASSERT_FALSE(exe.empty()) << "cannot resolve " << program_invocation_name;
  std::string dir = fs::path(exe).parent_path().string();
  EXPECT_EQ(BundledDirs(), (std::vector<std::string>{dir + "/bin", dir}));
}

class CheckLaunchableTest : public TempDirTest {};

TEST_F(CheckLaunchableTest, AcceptsOnlySafeExecutables) {
  // CheckLaunchable returns a resolved path, so the expected ones must start from a resolved
  // folder.
  fs::path real_dir = RealPathOf(tmp_.path());
  // Creates the file and returns its path, which lets the table below create its files in place.
  auto file = [&](const char* name, mode_t mode) {
    WriteBytes(real_dir / name, "#!/bin/sh\n", mode);
    return (real_dir / name).string();
  };
  std::string good = file("good", 0755);
  fs::create_symlink(good, real_dir / "link");
  // This link's target is relative and is read from the link's own folder, unlike the absolute one
  // above.
  fs::create_symlink("good", real_dir / "rel-link");
  fs::create_directories(real_dir / "folder");
  fs::create_symlink(real_dir / "missing", real_dir / "dangling");

  // Modes 0775 and 0757 differ from the accepted 0755 by a single write bit, for group and for
  // others. "good" and "./good" name a file that exists in the working folder, so they can only
  // fail for not being absolute.
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  } cases[] = {
      {good, good},
      {(real_dir / "link").string(), good},
      {(real_dir / "rel-link").string(), good},
      {(real_dir / "folder" / ".." / "good").string(), good},
      {"", ""},
      {"good", ""},
      {"./good", ""},
      {(real_dir / "folder").string(), ""},
      {(real_dir / "dangling").string(), ""},
      {(real_dir / "missing").string(), ""},
      {file("plain", 0644), ""},
      {file("group-writable", 0775), ""},
      {file("other-writable", 0757), ""},
      {file("setuid-other-writable", 04757), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedChdir cd(real_dir);
    auto got = CheckLaunchable(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(IsKind(got.error(), kExecutavelRecusado)) << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(CheckLaunchableTest, RefusesAFileOwnedByAnotherUser) {
  // Only root may give a file away, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  fs::path p = fs::path(RealPathOf(tmp_.path())) / "foreign";
  WriteBytes(p, "#!/bin/sh\n", 0755);
  // The test runs as root here, so an owner other than 0 is neither the current user nor root. The
  // mode stays 0755 and gives no one else write access.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  auto got = CheckLaunchable(p.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsKind(got.error(), kExecutavelRecusado));
  // The same file back under root's ownership is accepted, so the owner was the reason.
  ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
  // Sets the mode again, so the second check differs from the first in ownership alone.
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  EXPECT_TRUE(CheckLaunchable(p.string()).has_value());
}

}  // namespace
}  // namespace moxel::extbin
