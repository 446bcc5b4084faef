/*
 * Exercises ImportFromXLSX against a temporary database, once with fake shell-script interpreters
 * and once with the system Python. The first fixture puts scripts in a folder that becomes the
 * whole PATH, so a test decides what the import finds, what it prints and how it exits. Each test
 * then checks the returned outcome against the rows really stored, and several also check that the
 * scratch folder is empty again. The derived fixture keeps that set-up but builds real workbooks,
 * which covers the spreadsheet reading that the fakes bypass.
 */
#include "wishlist/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/db_test_fixture.h"
#include "testing/file_helpers.h"
#include "testing/make_xlsx.h"
#include "testing/scoped_env.h"
#include "testing/script_extractor.h"
#include "wishlist/title_key.h"

namespace moxel::wishlist {
namespace {

namespace fs = std::filesystem;

// Each test starts with an empty wishlist, an empty bin_ and an existing sheet_. A test that needs
// an interpreter writes it into bin_ before importing; without one the import can get no further
// than the search for Python.
class ImportTest : public db::DbTest {
 protected:
  void SetUp() override {
    db::DbTest::SetUp();
    bin_ = tmp_.path() / "bin";
    scratch_ = tmp_.path() / "scratch";
    fs::create_directories(bin_);
    fs::create_directories(scratch_);
    sheet_ = tmp_.path() / "lista.xlsx";
    // The content is no workbook, but the file has to exist: a missing one ends the import before
    // any interpreter is started.
    testing::WriteBytes(sheet_, "not read by the fakes");
  }

  // Only the fake interpreters of bin_ can be found; temporary files go to scratch_.
  ImportOutcome ImportWithFakes(ImportOptions options = {}) {
    // Both overrides last until the return, so the import runs entirely under them and the rest of
    // the test sees the usual environment.
    testing::ScopedEnv path("PATH", bin_.string());
    testing::ScopedEnv tmpdir("TMPDIR", scratch_.string());
    return ImportFromXLSX(Context::Background(), *db_, sheet_, options);
  }

  std::vector<db::WishlistItem> Rows() {
    auto rows = db_->ListWishlistItems("", 1000, 0);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<db::WishlistItem> out = rows ? *rows : std::vector<db::WishlistItem>{};
    // Sorting by ID lets tests index the rows in the order they were inserted, whatever order the
    // listing uses.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
    return out;
  }

  fs::path bin_, scratch_, sheet_;
};

TEST_F(ImportTest, NonEmptyWishlistIsLeftAloneWithoutLookingAtAnything) {
  ASSERT_TRUE(db_->InsertWishlistItem("Zelda", "", "", "zelda"));
  // No interpreter and no file: neither is looked at.
  sheet_ = tmp_.path() / "nao-existe.xlsx";
  // With neither a file nor an interpreter present, success here proves that the check for
  // existing rows comes first. Any other order would give a not-found error.
  const ImportOutcome got = ImportWithFakes();
  EXPECT_TRUE(got.status) << got.status.error().Text();
  EXPECT_EQ(got.inserted, 0);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(ImportTest, MissingSpreadsheetOrFolder) {
  // The second path exists but is a folder, which counts as not found too. bin_ is empty here, so
  // getting this error rather than kPythonNotFound shows that the file is checked before Python is
  // looked for.
  for (const fs::path& p : {tmp_.path() / "nao-existe.xlsx", tmp_.path() / "bin"}) {
    sheet_ = p;
    const ImportOutcome got = ImportWithFakes();
    ASSERT_FALSE(got.status);
    EXPECT_TRUE(IsKind(got.status.error(), kSpreadsheetNotFound));
    EXPECT_EQ(got.status.error().Text(), std::string(kSpreadsheetNotFoundText) + ": " + p.string());
  }
}

TEST_F(ImportTest, InterpretersThatAreNotPython3AreSkipped) {
  testing::FakePython(bin_, "python3", "2", "exit 0");
  // Neither the answer 2 nor an empty answer is accepted, though both scripts exit with status 0.
  // The exit status alone does not qualify a candidate.
  testing::FakePython(bin_, "python", "", "exit 0");
  ImportOutcome got = ImportWithFakes();
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(IsKind(got.status.error(), kPythonNotFound));
  EXPECT_EQ(got.status.error().Text(), kPythonNotFoundText);

  // A probe that never answers is cut by its own limit, and the next candidate is tried.
  testing::WriteShellScript(bin_ / "python3", "exec sleep 600\n");
  testing::FakePython(bin_, "python", "3", "echo '[{\"title\": \"Metroid\"}]'");
  // Only the probe limit is shortened. The hung python3 costs 200 ms, then python answers and its
  // single title gives one inserted row.
  got = ImportWithFakes({.probe_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(got.status) << got.status.error().Text();
  EXPECT_EQ(got.inserted, 1);
}

TEST_F(ImportTest, ReaderRunsWithItsArgumentsAndAPrivateScriptThatIsRemoved) {
  const fs::path seen = tmp_.path() / "seen";
  // The fake records what it was given, one fact per line: the script's permissions, its file
  // name, the second argument, the output encoding and the number of script lines that mention
  // read_excel. It has to do so while running, because the script is gone once the import returns.
  // Its standard output carries only the JSON.
  testing::FakePython(bin_, "python3", "3",
                      "{ stat -c %a \"$1\"; basename \"$1\"; echo \"$2\"; "
                      "echo \"$PYTHONIOENCODING\"; grep -c read_excel \"$1\"; } > " +
                          seen.string() +
                          "\necho '[{\"title\": \"Super Mario Bros. 3 (USA)\", \"console\": "
                          "\"NES\", \"cronologia\": \"\"}, {\"TITLE\": \"Zelda\"}]'");
  const ImportOutcome got = ImportWithFakes();
  ASSERT_TRUE(got.status) << got.status.error().Text();
  EXPECT_EQ(got.inserted, 2);
  const std::string lines = testing::ReadBytes(seen);
  // Mode 600 keeps the script readable and writable by its owner alone. The rest of the name
  // varies, so only its start is compared here and its ending below.
  EXPECT_TRUE(lines.starts_with("600\nwishlist-import-")) << lines;
  EXPECT_NE(lines.find(".py\n" + sheet_.string() + "\nutf-8\n1\n"), std::string::npos) << lines;
  EXPECT_TRUE(fs::is_empty(scratch_));

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Title, "Super Mario Bros. 3 (USA)");
  EXPECT_EQ(rows[0].Console, "NES");
  // The empty text in the JSON is stored as null, the same as the console key that the second
  // object leaves out.
  EXPECT_EQ(rows[0].Cronologia, std::nullopt);
  EXPECT_EQ(rows[0].NormalizedTitle, NormalizeTitle("Super Mario Bros. 3 (USA)"));
  EXPECT_EQ(rows[0].Status, "pending");
  // This title came under the key TITLE, so the case of the keys does not matter.
  EXPECT_EQ(rows[1].Title, "Zelda");
  EXPECT_EQ(rows[1].Console, std::nullopt);
}

TEST_F(ImportTest, ReaderFailures) {
  // A null kind means that the kind is not checked, and an empty text means that only the parse
  // prefix is, because the rest of that message is the JSON parser's own wording.
  struct Case {
    std::string body;
    const ErrorKind* kind;
    std::string text;
  };
  // The expected texts quote only the last line of standard error, so Traceback and linha 1 do not
  // appear, and the blanks after "zip file" are cut. The last two bodies exit with status 0 and
  // fail only when their output is parsed: one is no JSON, the other is an object where an array
  // is needed.
  const std::vector<Case> cases = {
      {"echo 'Traceback' >&2; echo \"ImportError: Missing optional dependency 'openpyxl'.\" >&2; "
       "exit 1",
       &kPythonPackagesMissing,
       std::string(kPythonPackagesMissingText) +
           " (ImportError: Missing optional dependency 'openpyxl'.)"},
      {"echo 'ModuleNotFoundError: No module named pandas' >&2; exit 1", &kPythonPackagesMissing,
       std::string(kPythonPackagesMissingText) + " (ModuleNotFoundError: No module named pandas)"},
      {"echo 'linha 1' >&2; echo 'zipfile.BadZipFile: File is not a zip file  ' >&2; exit 1",
       nullptr, "python xlsx read: exit status 1: zipfile.BadZipFile: File is not a zip file"},
      {"echo 'não é json'", nullptr, ""},
      {"echo '{\"title\": \"x\"}'", nullptr, "parse python output: not a JSON array"},
  };
  // The cases share one database, which works only because none of them stores a row. A single
  // stored row would make the next import succeed at once with nothing inserted.
  for (const Case& c : cases) {
    testing::FakePython(bin_, "python3", "3", c.body);
    const ImportOutcome got = ImportWithFakes();
    ASSERT_FALSE(got.status) << c.body;
    if (c.kind != nullptr) {
      EXPECT_TRUE(IsKind(got.status.error(), *c.kind)) << c.body;
    }
    if (!c.text.empty()) {
      EXPECT_EQ(got.status.error().Text(), c.text);
    } else {
      EXPECT_TRUE(got.status.error().Text().starts_with("parse python output: "))
          << got.status.error().Text();
    }
    EXPECT_EQ(got.inserted, 0);
    EXPECT_TRUE(fs::is_empty(scratch_)) << c.body;
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ImportTest, HungInterpreterIsStoppedAtTheLimit) {
  // The probe is still answered, so the limit strikes during the read itself, as the prefix of the
  // error shows. With exec the sleep takes the place of the shell, and stopping the one process
  // leaves no child behind.
  testing::FakePython(bin_, "python3", "3", "exec sleep 600");
  const ImportOutcome got = ImportWithFakes({.timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(IsKind(got.status.error(), kDeadlineExceeded)) << got.status.error().Text();
  EXPECT_TRUE(got.status.error().Text().starts_with("python xlsx read: "))
      << got.status.error().Text();
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(ImportTest, FailedInsertKeepsTheRowsBefore) {
  // The trigger makes the database refuse one title, which fails the third of four inserts without
  // touching the import code.
  MustExec(
      "CREATE TRIGGER recusa BEFORE INSERT ON wishlist WHEN NEW.title = 'Ruim' "
      "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
  testing::FakePython(bin_, "python3", "3",
                      "echo '[{\"title\": \"A\"}, {\"title\": \"B\"}, {\"title\": \"Ruim\"}, "
                      "{\"title\": \"C\"}]'");
  const ImportOutcome got = ImportWithFakes();
  ASSERT_FALSE(got.status);
  // A and B stay stored and counted. C would have passed the trigger, so its absence shows that
  // the import stops at the first failed insert and does not roll back the earlier ones.
  EXPECT_EQ(got.inserted, 2);
  EXPECT_TRUE(got.status.error().Text().starts_with("insert wishlist item \"Ruim\": "))
      << got.status.error().Text();
  EXPECT_EQ(Rows().size(), 2u);
}

// The real interpreter and packages on a real workbook. The python3 first on PATH may lack
// pandas, so Debian's comes first.
class RealImportTest : public ImportTest {
 protected:
  ImportOutcome ImportWithSystemPython() {
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    testing::ScopedEnv tmpdir("TMPDIR", scratch_.string());
    return ImportFromXLSX(Context::Background(), *db_, sheet_);
  }
};

TEST_F(RealImportTest, ReadsTheFirstSheetBelowItsHeader) {
  using testing::XlsxCell;
  // The five rows cover the header, a complete row, a row without a title, a title with blanks
  // around it and a row shorter than the header. Five less the header and the untitled row leaves
  // the three expected inserts.
  const std::vector<std::vector<XlsxCell>> rows = {
      {std::string("Super Mario World"), std::string("Super Nintendo"), std::string("Série 1")},
      {std::string("Pokémon Edição Ouro"), std::string("Game Boy Color"), int64_t{12}},
      {std::monostate{}, std::string("NES"), int64_t{7}},
      {std::string("  Chrono Trigger  "), std::monostate{}, std::monostate{}},
      {std::string("Final Fantasy VII")},
  };
  ASSERT_TRUE(testing::MakeXlsx(sheet_, rows));
  const ImportOutcome got = ImportWithSystemPython();
  ASSERT_TRUE(got.status) << got.status.error().Text();
  EXPECT_EQ(got.inserted, 3);
  const auto stored = Rows();
  ASSERT_EQ(stored.size(), 3u);
  // The first row is the header; a row without title is skipped; empty cells are empty texts;
  // a number in a column that also holds empty cells reads as a decimal.
  EXPECT_EQ(stored[0].Title, "Pokémon Edição Ouro");
  EXPECT_EQ(stored[0].Console, "Game Boy Color");
  EXPECT_EQ(stored[0].Cronologia, "12.0");
  EXPECT_EQ(stored[0].NormalizedTitle, "pokemon edicao ouro");
  // The blanks around this title in the sheet are trimmed before it is stored.
  EXPECT_EQ(stored[1].Title, "Chrono Trigger");
  EXPECT_EQ(stored[1].Console, std::nullopt);
  EXPECT_EQ(stored[1].Cronologia, std::nullopt);
  EXPECT_EQ(stored[2].Title, "Final Fantasy VII");
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(RealImportTest, TwoImportsAtOnceFillTheWishlistOnce) {
  using testing::XlsxCell;
  // One header and the titles Jogo A to Jogo E, so a single full import inserts five rows.
  std::vector<std::vector<XlsxCell>> rows = {{std::string("Título")}};
  for (int i = 0; i < 5; ++i) rows.push_back({"Jogo " + std::string(1, char('A' + i))});
  ASSERT_TRUE(testing::MakeXlsx(sheet_, rows));
  // The environment belongs to the whole process, so it is set once before the threads start. An
  // override inside each thread would race with the other.
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  ImportOutcome first, second;
  {
    // Each jthread joins at the end of this block, in reverse order of creation. Both outcomes are
    // therefore complete before they are read below, and the block must not be merged with the
    // checks.
    std::jthread a([&] { first = ImportFromXLSX(Context::Background(), *db_, sheet_); });
    std::jthread b([&] { second = ImportFromXLSX(Context::Background(), *db_, sheet_); });
  }
  ASSERT_TRUE(first.status) << first.status.error().Text();
  ASSERT_TRUE(second.status) << second.status.error().Text();
  // Both imports succeed, but together they insert five rows. If both could find the wishlist
  // empty before either filled it, the sum would be ten.
  EXPECT_EQ(first.inserted + second.inserted, 5);
  EXPECT_EQ(Rows().size(), 5u);
}

}  // namespace
}  // namespace moxel::wishlist
