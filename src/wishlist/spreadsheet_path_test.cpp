/*
 * Checks the path confinement on a real folder tree with files, links and a directory in it.
 * Accepted requests must come back as canonical paths, and refused ones must give both the right
 * error kind and the exact text. The tree is built anew for each test that uses the fixture, while
 * the folder derivation needs no files at all.
 */
#include "wishlist/spreadsheet_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/temp_dir.h"
#include "wishlist/import.h"

namespace moxel::wishlist {
namespace {

namespace fs = std::filesystem;

// Two different empty results matter here: blank input gives an empty text, while a bare file name
// gives ".", the working folder.
TEST(SpreadsheetDirTest, FolderOfTheConfiguredPath) {
  struct Case {
    std::string configured, dir;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"lista.xlsx", "."},
      {" /a/b/l.xlsx ", "/a/b"},
      {"/l.xlsx", "/"},
      {"a//b/./l.xlsx", "a/b"},
      {"rel/l.xlsx", "rel"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpreadsheetDir(c.configured), c.dir) << c.configured;
}

class ResolveSpreadsheetTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    base_ = tmp_.path() / "planilhas";
    fs::create_directories(base_ / "sub");
    testing::WriteBytes(base_ / "lista.xlsx", "x");
    testing::WriteBytes(base_ / "UPPER.XLSX", "x");
    testing::WriteBytes(base_ / "sub" / "b.xlsx", "x");
    testing::WriteBytes(base_ / "notas.txt", "x");
    testing::WriteBytes(tmp_.path() / "outra.xlsx", "x");
    // A directory whose name passes the extension check, so only the test for a regular file can
    // refuse it.
    fs::create_directories(base_ / "pasta.xlsx");
    // The three links separate the checks made after resolving: fora leaves the folder, disfarce
    // stays inside but ends at a .txt file, and atalho stays inside and ends at an .xlsx file, so
    // only the last is accepted.
    fs::create_symlink(tmp_.path() / "outra.xlsx", base_ / "fora.xlsx");
    fs::create_symlink(base_ / "notas.txt", base_ / "disfarce.xlsx");
    fs::create_symlink(base_ / "sub" / "b.xlsx", base_ / "atalho.xlsx");
  }
  fs::path base_;
};

TEST_F(ResolveSpreadsheetTest, AcceptedPathsComeBackReal) {
  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // canonical form.
  const std::string real_base = fs::canonical(base_).string();
  struct Case {
    std::string requested, result;
  };
  const std::vector<Case> cases = {
      {"lista.xlsx", real_base + "/lista.xlsx"},
      {"  UPPER.XLSX ", real_base + "/UPPER.XLSX"},
      {(base_ / "sub" / "b.xlsx").string(), real_base + "/sub/b.xlsx"},
      {"sub/../lista.xlsx", real_base + "/lista.xlsx"},
      {"atalho.xlsx", real_base + "/sub/b.xlsx"},
  };
  for (const Case& c : cases) {
    auto got = ResolveSpreadsheet(base_.string(), c.requested);
    ASSERT_TRUE(got) << c.requested << ": " << got.error().Text();
    EXPECT_EQ(*got, c.result) << c.requested;
  }
}

TEST_F(ResolveSpreadsheetTest, RefusedPaths) {
  struct Case {
    std::string allowed, requested;
    const ErrorKind* kind;
    std::string text;
  };
  const std::string b = base_.string();
  // The second case has a bad extension and leads upwards, yet reports the disabled import, so the
  // blank folder is checked first. Not-found texts name the path relative to the folder, not its
  // full location.
  const std::vector<Case> cases = {
      {"  ", "lista.xlsx", &kImportDisabled, std::string(kImportDisabledText)},
      {"", "../x.txt", &kImportDisabled, std::string(kImportDisabledText)},
      {b, "notas.txt", &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, "lista", &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, "../outra.xlsx", &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, (tmp_.path() / "outra.xlsx").string(), &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, ".xlsx/..", &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, b + "/.", &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, "fora.xlsx", &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, "disfarce.xlsx", &kOutsideFolder, std::string(kOutsideFolderText)},
      {b, "falta.xlsx", &kSpreadsheetNotFound,
       std::string(kSpreadsheetNotFoundText) + ": falta.xlsx"},
      {b, "pasta.xlsx", &kSpreadsheetNotFound,
       std::string(kSpreadsheetNotFoundText) + ": pasta.xlsx"},
  };
  for (const Case& c : cases) {
    auto got = ResolveSpreadsheet(c.allowed, c.requested);
    ASSERT_FALSE(got) << c.requested << " gave " << *got;
    EXPECT_TRUE(IsKind(got.error(), *c.kind)) << c.requested << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text(), c.text) << c.requested;
  }
}

TEST_F(ResolveSpreadsheetTest, RelativeFolderIsTakenFromTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  auto got = ResolveSpreadsheet("planilhas", "lista.xlsx");
  // The working folder is shared by the whole process, so it is restored before the assertion can
  // leave the test.
  fs::current_path(before);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, fs::canonical(base_ / "lista.xlsx").string());
}

}  // namespace
}  // namespace moxel::wishlist
