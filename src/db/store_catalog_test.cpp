/*
 * Runs the store catalogue calls of the database class against a real SQLite database, from
 * seeding and scanning through selection to statistics and JSON. Tests put rows in with AddRow,
 * which uses plain SQL so that any status or flag value can be stored, then call a `db_` method
 * and read the effect back through another method or a raw query. Titles and Ids cut a result down
 * to a plain ordered list, so one comparison covers both which rows came back and their order.
 * Counts are unwrapped with -1 as the fallback, a value no successful call is expected to give.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "db/db_test_fixture.h"
#include "testing/scoped_env.h"

namespace moxel::db {
namespace {

// Filled by position throughout the tests, so the field order is part of how they read. `selected`
// is an int rather than a bool because one test stores 2 in the column.
struct Seed {
  std::string title;
  std::optional<std::string> console;
  std::optional<std::string> cronologia;
  std::string scan_status;
  int selected;
  int64_t size;
  double score;
};

// The helpers return values, so they can't use the ASSERT macros, which need a void function. They
// record a failure with EXPECT and return a fallback, and the test goes on.
class StoreTest : public DbTest {
 protected:
  int64_t AddDownload() {
    auto id = db_->Insert("INSERT INTO downloads (url) VALUES ('https://e/x')");
    // The streamed text is evaluated only when the check fails, so error() isn't touched on a
    // successful result.
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // A wishlist item with its catalogue row; returns the catalogue row's id.
  int64_t AddRow(const Seed& s) {
    // The wishlist row has to come first: the catalogue row refers to it, and with foreign keys
    // enforced an unknown wishlist_id is refused.
    auto wid = db_->Insert("INSERT INTO wishlist (title, console, cronologia) VALUES (?, ?, ?)",
                           {s.title, s.console, s.cronologia});
    EXPECT_TRUE(wid) << wid.error().Text();
    // Console and cronologia are bound as optionals, so a test can store NULL and an empty string
    // as two different things.
    auto id = db_->Insert(
        "INSERT INTO store_catalog (wishlist_id, title, console, cronologia, scan_status, "
        "selected, file_size_bytes, match_score) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {wid.value_or(0), s.title, s.console, s.cronologia, s.scan_status, s.selected, s.size,
         s.score});
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // Keeps the order of the result. A failed call is recorded as a failure before the empty list is
  // returned, so a case that wants no rows can't pass because of an error.
  std::vector<std::string> Titles(const Result<std::vector<StoreItem>>& items) {
    EXPECT_TRUE(items) << items.error().Text();
    std::vector<std::string> out;
    if (items) {
      for (const auto& s : *items) out.push_back(s.Title);
    }
    return out;
  }

  // The id counterpart of Titles, for tests where titles repeat or where the exact row matters.
  std::vector<int64_t> Ids(const Result<std::vector<StoreItem>>& items) {
    EXPECT_TRUE(items) << items.error().Text();
    std::vector<int64_t> out;
    if (items) {
      for (const auto& s : *items) out.push_back(s.ID);
    }
    return out;
  }

  std::string StatusOf(int64_t id) {
    auto row = db_->QueryRow("SELECT scan_status FROM store_catalog WHERE id = ?", {id});
    EXPECT_TRUE(row);
    return row ? row->Text(0) : "";
  }
};

using Strings = std::vector<std::string>;

// Each case is one query run against the same seven rows, six of them listable. None of the cases
// changes data, so their order is free.
TEST_F(StoreTest, ListFiltersSortsAndPages) {
  // The titles mix capitals, a lower-case initial, an accented initial, and a pair that differs
  // only in space against hyphen. The sizes and scores are all different, so those two sorts have
  // exactly one right answer.
  const Seed seeds[] = {
      {"Alpha", "snes", "A", "found", 1, 300, 0.5},
      {"beta", "n64", "B", "not_found", 0, 100, 0.9},
      {"Gamma", "snes", "B", "found", 0, 200, 0.1},
      {"ÉPICO", "ps1", "A", "pending", 1, 50, 0.7},
      {"Mega Man", "gb", std::nullopt, "error", 0, 400, 0.3},
      {"Mega-Man", "gb", "", "error", 0, 10, 0.2},
  };
  for (const Seed& s : seeds) AddRow(s);
  // A catalogue row whose wishlist item is gone.
  MustExec("PRAGMA foreign_keys=OFF");
  // This row would match the snes, "found" and selected filters as well as the search for "a%a".
  // It is missing from every expected list, which shows that listing needs a living wishlist item.
  // The insert works only while foreign keys are off.
  MustExec(
      "INSERT INTO store_catalog (wishlist_id, title, console, cronologia, scan_status, selected) "
      "VALUES (9999, 'Alpha Orphan', 'snes', 'A', 'found', 1)");
  // Enforcement goes back on so that the rest of the test runs under the usual rules.
  MustExec("PRAGMA foreign_keys=ON");

  // Byte order, not alphabetical order: capitals come before lower case, so "beta" follows
  // "Mega-Man", and the first UTF-8 byte of "É" (0xC3) is above all ASCII. A space (0x20) sorts
  // before a hyphen (0x2D), which settles the Mega pair.
  const Strings by_title = {"Alpha", "Gamma", "Mega Man", "Mega-Man", "beta", "ÉPICO"};
  struct Case {
    const char* name;
    // An empty string means no filter, and a limit of 0 means the default. Size and score sort
    // downwards (400, 300, 200, 100, 50, 10), while console sorts upwards with ties by title. A
    // selected value other than "0" or "1", or an unknown sort key such as "SIZE", is ignored
    // rather than refused. The search treats % and _ as wildcards: "a%a" needs two a's, so "beta"
    // is left out. The case with all five filters gives each a different value, so swapped
    // parameters would no longer find Gamma.
    StoreListQuery query;
    Strings want;
  };
  // Query fields: console, scan status, selected, search, label, sort key, limit, offset.
  const Case cases[] = {
      {"no filter", {}, by_title},
      {"console", {"snes", "", "", "", "", "", 0, 0}, {"Alpha", "Gamma"}},
      {"status", {"", "error", "", "", "", "", 0, 0}, {"Mega Man", "Mega-Man"}},
      {"selected 1", {"", "", "1", "", "", "", 0, 0}, {"Alpha", "ÉPICO"}},
      {"selected 0", {"", "", "0", "", "", "", 0, 0}, {"Gamma", "Mega Man", "Mega-Man", "beta"}},
      {"selected true", {"", "", "true", "", "", "", 0, 0}, by_title},
      {"search ascii", {"", "", "", "gam", "", "", 0, 0}, {"Gamma"}},
      {"search capitals", {"", "", "", "BETA", "", "", 0, 0}, {"beta"}},
      {"search lower accent", {"", "", "", "épico", "", "", 0, 0}, {"ÉPICO"}},
      {"search upper accent", {"", "", "", "ÉPICO", "", "", 0, 0}, {"ÉPICO"}},
      {"underscore wildcard", {"", "", "", "mega_man", "", "", 0, 0}, {"Mega Man", "Mega-Man"}},
      {"percent wildcard",
       {"", "", "", "a%a", "", "", 0, 0},
       {"Alpha", "Gamma", "Mega Man", "Mega-Man"}},
      {"cronologia", {"", "", "", "", "B", "", 0, 0}, {"Gamma", "beta"}},
      {"injection as console", {"x' OR 1=1 --", "", "", "", "", "", 0, 0}, {}},
      {"injection as search", {"", "", "", "' OR 1=1 --", "", "", 0, 0}, {}},
      {"all filters bound in order", {"snes", "found", "0", "m", "B", "", 0, 0}, {"Gamma"}},
      {"sort size",
       {"", "", "", "", "", "size", 0, 0},
       {"Mega Man", "Alpha", "Gamma", "beta", "ÉPICO", "Mega-Man"}},
      {"sort score",
       {"", "", "", "", "", "score", 0, 0},
       {"beta", "ÉPICO", "Alpha", "Mega Man", "Mega-Man", "Gamma"}},
      {"sort console",
       {"", "", "", "", "", "console", 0, 0},
       {"Mega Man", "Mega-Man", "beta", "ÉPICO", "Alpha", "Gamma"}},
      {"sort SIZE is by title", {"", "", "", "", "", "SIZE", 0, 0}, by_title},
      {"limit and offset", {"", "", "", "", "", "", 2, 1}, {"Gamma", "Mega Man"}},
      {"negative offset skips none", {"", "", "", "", "", "", 1, -5}, {"Alpha"}},
  };
  for (const Case& tc : cases) {
    // Names the case in any failure below, since all of them share one check.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Titles(db_->ListStoreItems(tc.query)), tc.want);
  }
}

// A limit of zero or less falls back to 1000 rows, so it takes 1001 rows to see the cut.
TEST_F(StoreTest, ListLimitDefaultsToOneThousand) {
  // The recursion adds x + 1 while x is below 1001, so it yields 1 to 1001. Padding to four digits
  // makes title order equal number order: T0001 comes first and T1001 last.
  MustExec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1001) "
      "INSERT INTO wishlist (title) SELECT printf('T%04d', x) FROM n");
  ASSERT_EQ(db_->SeedStoreFromWishlist().value_or(-1), 1001);

  for (int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    auto items = db_->ListStoreItems({"", "", "", "", "", "", limit, 0});
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 1000u);
  }
  // 1000 is the default and not a ceiling: an explicit 5000 returns all 1001 rows.
  auto all = db_->ListStoreItems({"", "", "", "", "", "", 5000, 0});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1001u);
  // The default limit still combines with an offset: skipping T0001 to T1000 leaves just T1001.
  auto tail = db_->ListStoreItems({"", "", "", "", "", "", 0, 1000});
  EXPECT_EQ(Titles(tail), Strings{"T1001"});
}

// Paging by offset is only sound if the order is total. These rows tie on every sort key, so the
// id alone has to decide.
TEST_F(StoreTest, PagesOfEqualTitlesGiveEveryRowOnce) {
  std::set<int64_t> all;
  // The set holds the ids in ascending order, which is also the order the pages are expected in.
  for (int i = 0; i < 7; ++i) all.insert(AddRow({"Same", "snes", "", "found", 0, 100, 0.5}));
  for (const char* sort : {"", "size", "score", "console"}) {
    SCOPED_TRACE(sort);
    std::vector<int64_t> seen;
    // Offsets 0, 3 and 6 give pages of 3, 3 and 1 rows.
    for (int64_t offset = 0; offset < 9; offset += 3) {
      auto page = Ids(db_->ListStoreItems({"", "", "", "", "", sort, 3, offset}));
      seen.insert(seen.end(), page.begin(), page.end());
    }
    // A row that is repeated, skipped or out of id order makes the two lists differ.
    EXPECT_EQ(seen, std::vector<int64_t>(all.begin(), all.end()));
  }
}

// Seeding returns the number of rows it added, and running it again must not duplicate the items
// that already have a catalogue row.
TEST_F(StoreTest, SeedAddsMissingRowsOnce) {
  ASSERT_TRUE(db_->InsertWishlistItem("Alpha", "snes", "A", "alpha"));
  ASSERT_TRUE(db_->InsertWishlistItem("Beta", "", "", ""));
  ASSERT_TRUE(db_->InsertWishlistItem("Gamma", "n64", "", ""));

  // Three items give three new rows, the repeat adds none, and after Delta only that one is added.
  EXPECT_EQ(db_->SeedStoreFromWishlist().value_or(-1), 3);
  EXPECT_EQ(db_->SeedStoreFromWishlist().value_or(-1), 0);
  ASSERT_TRUE(db_->InsertWishlistItem("Delta", "gb", "", ""));
  EXPECT_EQ(db_->SeedStoreFromWishlist().value_or(-1), 1);

  // A default query sorts by title, giving Alpha, Beta, Delta, Gamma. The indexes used below rest
  // on that order.
  auto items = db_->ListStoreItems({});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  const StoreItem& alpha = (*items)[0];
  EXPECT_EQ(alpha.Title, "Alpha");
  EXPECT_EQ(alpha.Console, "snes");
  EXPECT_EQ(alpha.Cronologia, "A");
  EXPECT_EQ(alpha.ScanStatus, "pending");
  // Columns that a scan or a box art lookup fills later start out as NULL, which reads as an empty
  // optional.
  EXPECT_FALSE(alpha.ConsoleDisplay);
  EXPECT_FALSE(alpha.SourceName);
  EXPECT_FALSE(alpha.BoxartURL);
  EXPECT_FALSE(alpha.Selected);
  EXPECT_EQ(alpha.FileSizeBytes, 0);
  // Index 1 is Beta, whose console was passed as "". The wishlist insert turns that into NULL, and
  // seeding carries the NULL over.
  EXPECT_FALSE((*items)[1].Console);
  // InsertWishlistItem reports only success or failure, so the id has to be looked up.
  auto wid = db_->QueryRow("SELECT id FROM wishlist WHERE title = 'Alpha'");
  ASSERT_TRUE(wid);
  EXPECT_EQ(alpha.WishlistID, wid->Int(0));
}

TEST_F(StoreTest, CleanOrphansRemovesRowsWithoutItem) {
  AddRow({"Kept", "snes", "", "found", 0, 0, 0});
  // Rows pointing at wishlist ids that don't exist can only be inserted while enforcement is off.
  MustExec("PRAGMA foreign_keys=OFF");
  MustExec(
      "INSERT INTO store_catalog (wishlist_id, title) VALUES (9998, 'Lost 1'), (9999, 'Lost 2')");
  MustExec("PRAGMA foreign_keys=ON");

  // The call returns how many rows it deleted: both lost rows the first time, none the second.
  EXPECT_EQ(db_->CleanOrphanedStoreItems().value_or(-1), 2);
  EXPECT_EQ(db_->CleanOrphanedStoreItems().value_or(-1), 0);
  // With a single row left, MIN(title) is that row's title, so one query checks both the count and
  // the survivor.
  auto left = db_->QueryRow("SELECT COUNT(*), MIN(title) FROM store_catalog");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int(0), 1);
  EXPECT_EQ(left->Text(1), "Kept");
}

// An empty console or status leaves that side unfiltered, and when both are given a row must match
// both.
TEST_F(StoreTest, ResetScanNarrowsByConsoleAndStatus) {
  struct Case {
    std::string console, status;
    int64_t want_changed;
    std::vector<std::string> want_status;  // per row, in insertion order
  };
  // Status "not_found" alone hits B and C, so 2. Console "snes" alone hits A, B and D, so 3, the
  // downloaded row included. Both together leave just B. With neither, all five change, E with its
  // NULL console among them.
  const Case cases[] = {
      {"", "not_found", 2, {"found", "pending", "pending", "downloaded", "error"}},
      {"snes", "", 3, {"pending", "pending", "not_found", "pending", "error"}},
      {"snes", "not_found", 1, {"found", "pending", "not_found", "downloaded", "error"}},
      {"", "", 5, {"pending", "pending", "pending", "pending", "pending"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("console={} status={}", tc.console, tc.status));
    // The previous case changed statuses, so each one starts from a fresh set of catalogue rows.
    // The wishlist rows left behind don't affect any count here.
    MustExec("DELETE FROM store_catalog");
    // Elements of a braced list are evaluated from left to right, so ids[i] belongs to
    // want_status[i].
    std::vector<int64_t> ids = {
        AddRow({"A", "snes", "", "found", 0, 0, 0}),
        AddRow({"B", "snes", "", "not_found", 0, 0, 0}),
        AddRow({"C", "n64", "", "not_found", 0, 0, 0}),
        AddRow({"D", "snes", "", "downloaded", 0, 0, 0}),
        AddRow({"E", std::nullopt, "", "error", 0, 0, 0}),
    };
    // Gives every row an error and a scan time, so that clearing them can be observed.
    MustExec("UPDATE store_catalog SET scan_error = 'why', scanned_at = '2025-01-01 00:00:00'");

    EXPECT_EQ(db_->ResetStoreScan(tc.console, tc.status).value_or(-1), tc.want_changed);
    for (size_t i = 0; i < ids.size(); ++i) {
      auto item = db_->GetStoreItem(ids[i]);
      ASSERT_TRUE(item);
      EXPECT_EQ(item->ScanStatus, tc.want_status[i]) << item->Title;
      // No row is inserted as "pending", so that status can only come from the reset.
      bool reset = tc.want_status[i] == "pending";
      // A reset row loses its old error and scan time, while a row outside the filter keeps both.
      EXPECT_EQ(item->ScanError.has_value(), !reset) << item->Title;
      EXPECT_EQ(item->ScannedAt.has_value(), !reset) << item->Title;
    }
  }
}

// Rows in "error" are due for another scan along with "pending" ones; "found" and "not_found" rows
// are not.
TEST_F(StoreTest, PendingScanItemsAreByIdWithinLimit) {
  // Titles run backwards from Z to V, so sorting by title would return the ids in reverse and fail
  // the check.
  int64_t a = AddRow({"Z", "snes", "", "error", 0, 0, 0});
  AddRow({"Y", "snes", "", "found", 0, 0, 0});
  int64_t c = AddRow({"X", "snes", "", "pending", 0, 0, 0});
  AddRow({"W", "snes", "", "not_found", 0, 0, 0});
  int64_t e = AddRow({"V", "snes", "", "pending", 0, 0, 0});

  EXPECT_EQ(Ids(db_->GetPendingScanItems(10)), (std::vector<int64_t>{a, c, e}));
  // The limit takes the lowest ids, so the oldest waiting rows are scanned first.
  EXPECT_EQ(Ids(db_->GetPendingScanItems(2)), (std::vector<int64_t>{a, c}));
}

// The same row is filled and then emptied, which shows that each call overwrites its columns
// instead of merging with what was there.
TEST_F(StoreTest, ScanResultAndBoxartSetAndClearColumns) {
  int64_t id = AddRow({"Alpha", "snes", "", "pending", 0, 0, 0});
  // The last argument is the error text; passed empty, it is stored as NULL, as the check on
  // ScanError shows.
  ASSERT_TRUE(db_->UpdateStoreScanResult(id, "myrient", "https://m/a.zip", "Alpha (USA)", 1234,
                                         0.875, "a.zip", "found", ""));
  ASSERT_TRUE(db_->UpdateStoreBoxart(id, "https://b/a.png", "/cache/a.png"));
  auto found = db_->GetStoreItem(id);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->SourceName, "myrient");
  EXPECT_EQ(found->SourceURL, "https://m/a.zip");
  EXPECT_EQ(found->SourceTitle, "Alpha (USA)");
  EXPECT_EQ(found->FileSizeBytes, 1234);
  // 0.875 is 7/8 and exact in binary, so storing it loses nothing.
  EXPECT_DOUBLE_EQ(found->MatchScore, 0.875);
  EXPECT_EQ(found->FilenameHint, "a.zip");
  EXPECT_EQ(found->ScanStatus, "found");
  EXPECT_FALSE(found->ScanError);
  ASSERT_TRUE(found->ScannedAt);
  // The call stamps the time itself, so the test can only ask for a value within a minute of now.
  EXPECT_LE(std::chrono::abs(*found->ScannedAt - Now()), std::chrono::seconds(60));
  EXPECT_EQ(found->BoxartURL, "https://b/a.png");
  EXPECT_EQ(found->BoxartLocal, "/cache/a.png");

  // Empty strings don't mean "leave as is": they set the text columns back to NULL, so a failed
  // rescan leaves no trace of the earlier source.
  ASSERT_TRUE(db_->UpdateStoreScanResult(id, "", "", "", 0, 0, "", "not_found", "no match"));
  ASSERT_TRUE(db_->UpdateStoreBoxart(id, "", ""));
  auto cleared = db_->GetStoreItem(id);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->SourceName);
  EXPECT_FALSE(cleared->SourceURL);
  EXPECT_FALSE(cleared->SourceTitle);
  EXPECT_FALSE(cleared->FilenameHint);
  EXPECT_EQ(cleared->ScanStatus, "not_found");
  EXPECT_EQ(cleared->ScanError, "no match");
  EXPECT_FALSE(cleared->BoxartURL);
  EXPECT_FALSE(cleared->BoxartLocal);

  // Only one row was inserted, so id + 100 can't exist. A missing row is an error of kind kNoRows
  // and not an empty item.
  auto missing = db_->GetStoreItem(id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsKind(missing.error(), kNoRows));
}

// The struct holds plain numbers and a bool, so NULL in these columns has to read as 0 or false
// and must not fail the whole row.
TEST_F(StoreTest, NullNumbersAndFlagsReadAsZero) {
  int64_t id = AddRow({"Alpha", "snes", "", "found", 0, 0, 0});
  MustExec(
      "UPDATE store_catalog SET match_score = NULL, file_size_bytes = NULL, selected = NULL "
      "WHERE id = ?",
      {id});
  int64_t two = AddRow({"Beta", "snes", "", "found", 2, 0, 0});
  auto item = db_->GetStoreItem(id);
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->MatchScore, 0);
  EXPECT_EQ(item->FileSizeBytes, 0);
  EXPECT_FALSE(item->Selected);
  auto flag_two = db_->GetStoreItem(two);
  ASSERT_TRUE(flag_two);
  EXPECT_FALSE(flag_two->Selected);  // only 1 means true
}

// The calls build on one another, so each expected list depends on all the steps before it.
TEST_F(StoreTest, SelectionByRowConsoleAndLabel) {
  // In title order the rows run b, d, c, a, which differs from id order and so shows that selected
  // items are sorted by title.
  int64_t a = AddRow({"Delta", "snes", "A", "found", 0, 10, 0});
  int64_t b = AddRow({"Alpha", "snes", "B", "found", 0, 20, 0});
  int64_t c = AddRow({"Carl", "n64", "A", "found", 0, 30, 0});
  int64_t d = AddRow({"Bravo", "snes", "A", "not_found", 0, 40, 0});

  // Only a is snes, labelled A and "found". Row d matches console and label but is "not_found", so
  // it isn't touched.
  EXPECT_EQ(db_->BulkUpdateStoreSelected("snes", "A", true).value_or(-1), 1);
  EXPECT_EQ(Ids(db_->GetSelectedStoreItems("")), (std::vector<int64_t>{a}));
  // Counts matching rows, not changed ones: a was already selected and is counted again along with
  // b.
  EXPECT_EQ(db_->BulkUpdateStoreSelected("snes", "", true).value_or(-1), 2);
  EXPECT_EQ(Ids(db_->GetSelectedStoreItems("")), (std::vector<int64_t>{b, a}));
  EXPECT_EQ(db_->BulkUpdateStoreSelected("", "", true).value_or(-1), 3);
  EXPECT_EQ(Ids(db_->GetSelectedStoreItems("")), (std::vector<int64_t>{b, c, a}));
  EXPECT_EQ(Ids(db_->GetSelectedStoreItems("n64")), (std::vector<int64_t>{c}));

  // A selected row that is not "found" is not offered for download.
  ASSERT_TRUE(db_->UpdateStoreSelected(d, true));
  // The flag of d is now set, yet the list still leaves it out because of its status.
  EXPECT_EQ(Ids(db_->GetSelectedStoreItems("snes")), (std::vector<int64_t>{b, a}));
  ASSERT_TRUE(db_->UpdateStoreSelected(a, false));
  EXPECT_EQ(Ids(db_->GetSelectedStoreItems("snes")), (std::vector<int64_t>{b}));
  // Reads the column directly, because the list can't tell an unselected row from a selected one
  // that isn't "found".
  auto raw = db_->QueryRow("SELECT selected FROM store_catalog WHERE id = ?", {d});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Int(0), 1);

  // Label A covers a, c and d. The "found" rows a and c count, although a was already off, and b
  // with label B stays selected.
  EXPECT_EQ(db_->BulkUpdateStoreSelected("", "A", false).value_or(-1), 2);
  EXPECT_EQ(Ids(db_->GetSelectedStoreItems("")), (std::vector<int64_t>{b}));
}

// BulkUpdateStoreSelectedIn works on a given list of ids, but console and the "found" status still
// narrow it.
TEST_F(StoreTest, SelectionOfListedRowsKeepsToFoundRowsOfTheConsole) {
  int64_t a = AddRow({"Alpha", "snes", "", "found", 0, 0, 0});
  int64_t b = AddRow({"Bravo", "snes", "", "found", 0, 0, 0});
  int64_t c = AddRow({"Carl", "n64", "", "found", 0, 0, 0});
  int64_t d = AddRow({"Delta", "snes", "", "not_found", 0, 0, 0});
  // d is the newest row, so an id 100 above it belongs to nothing.
  const int64_t absent = d + 100;
  struct Case {
    std::vector<int64_t> ids;
    std::string console;
    bool selected;
    int64_t affected;
    std::vector<int64_t> selected_after;  // every selected "found" row, by title
  };
  // The cases run in order on the same rows. An empty list selects nothing, not everything. The
  // second case skips d and the absent id, leaving a and c. The third adds only b, since c isn't
  // snes. The fourth switches off only c, the one n64 row. The last counts 3 although c was
  // already off.
  const Case cases[] = {
      {{}, "", true, 0, {}},
      {{a, c, d, absent}, "", true, 2, {a, c}},
      {{b, c}, "snes", true, 1, {a, b, c}},
      {{a, c}, "n64", false, 1, {a, b}},
      {{a, b, c, d}, "", false, 3, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("ids {} console {}", fmt::join(tc.ids, ","), tc.console));
    EXPECT_EQ(db_->BulkUpdateStoreSelectedIn(tc.ids, tc.console, tc.selected).value_or(-1),
              tc.affected);
    EXPECT_EQ(Ids(db_->GetSelectedStoreItems("")), tc.selected_after);
  }
  // The selected list would hide d in any case, so only the raw column shows that its flag was
  // left alone.
  auto raw = db_->QueryRow("SELECT selected FROM store_catalog WHERE id = ?", {d});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Int(0), 0);  // never "found", never changed

  // A long list is one bound value, not one per id.
  std::vector<int64_t> many(40000, absent);
  // The other 39999 entries match nothing. A result of 1 shows that the list is read to its last
  // element.
  many.back() = b;
  EXPECT_EQ(db_->BulkUpdateStoreSelectedIn(many, "", true).value_or(-1), 1);
}

// The link to a download is a foreign key, so marking a row with an unknown download must fail as
// a constraint error.
TEST_F(StoreTest, MarkDownloadedNeedsAnExistingDownload) {
  int64_t id = AddRow({"Alpha", "snes", "", "found", 1, 0, 0});
  int64_t dl = AddDownload();

  auto bad = db_->MarkStoreDownloaded(id, dl + 100);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsKind(bad.error(), kConstraint)) << bad.error().Text();
  // After the failure both the status and the link are as before: the two change together or not
  // at all.
  auto unchanged = db_->GetStoreItem(id);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->ScanStatus, "found");
  EXPECT_FALSE(unchanged->DownloadID);

  ASSERT_TRUE(db_->MarkStoreDownloaded(id, dl));
  auto marked = db_->GetStoreItem(id);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->ScanStatus, "downloaded");
  EXPECT_EQ(marked->DownloadID, dl);
}

// GetStoreStats returns a plain struct with no error channel, so an empty table must give zeros,
// for the size sum too.
TEST_F(StoreTest, StatsCountEveryCounter) {
  StoreStats empty = db_->GetStoreStats();
  // Comparing as JSON pins the key names along with the values.
  EXPECT_EQ(Json(empty), Json::parse(R"({"total":0,"scanned":0,"found":0,"not_found":0,
      "errors":0,"downloaded":0,"selected":0,"selected_size":0,"pending":0})"));

  AddRow({"A", "snes", "", "found", 1, 100, 0});
  AddRow({"B", "snes", "", "found", 0, 1000, 0});
  AddRow({"C", "n64", "", "not_found", 0, 0, 0});
  AddRow({"D", "n64", "", "error", 0, 0, 0});
  // Five billion bytes don't fit in 32 bits, so the size total has to be summed in 64 bits.
  AddRow({"E", "n64", "", "downloaded", 1, 5'000'000'000, 0});
  AddRow({"F", "gb", "", "pending", 0, 0, 0});
  AddRow({"G", "gb", "", "pending", 0, 0, 0});

  StoreStats s = db_->GetStoreStats();
  EXPECT_EQ(s.Total, 7);
  // Scanned is every row that isn't "pending": 7 - 2 = 5.
  EXPECT_EQ(s.Scanned, 5);
  EXPECT_EQ(s.Found, 2);
  EXPECT_EQ(s.NotFound, 1);
  EXPECT_EQ(s.Errors, 1);
  EXPECT_EQ(s.Downloaded, 1);
  // Counts A and E. Unlike the list of selected items, this counter also takes a row that is
  // already downloaded.
  EXPECT_EQ(s.Selected, 2);
  // 100 from A plus 5,000,000,000 from E. The 1000 bytes of B are left out because it isn't
  // selected.
  EXPECT_EQ(s.SelectedSize, 5'000'000'100);
  EXPECT_EQ(s.Pending, 2);
}

// A failing count is logged and leaves its field at zero; the caller sees no error.
TEST_F(StoreTest, FailingStatsCountsAreLoggedAndLeftZero) {
  AddRow({"A", "snes", "", "found", 1, 100, 0});
  // With the table gone every counter query fails, so each field has to report on its own.
  MustExec("DROP TABLE store_catalog");
  ASSERT_TRUE(log::Init(tmp_.path()));
  StoreStats s = db_->GetStoreStats();
  log::Reset();

  EXPECT_EQ(Json(s), Json(StoreStats{}));
  auto text = ReadFile(tmp_.path() / "logs" / "moxel-downloader.log");
  ASSERT_TRUE(text);
  // All nine names must appear, which shows that one failed count doesn't stop those after it.
  for (const char* field : {"total", "scanned", "found", "not_found", "errors", "downloaded",
                            "selected", "selected_size", "pending"}) {
    EXPECT_NE(text->find(fmt::format("store stats {}: no such table", field)), std::string::npos)
        << field << "\n"
        << *text;
  }
}

// Rows are grouped by the stored console and the label is put on afterwards. NULL becomes "Outros"
// in the output but isn't merged with rows that really hold "Outros", so that name appears twice.
TEST_F(StoreTest, StatsByConsoleGroupNullAsOutros) {
  AddRow({"A", "snes", "", "found", 1, 100, 0});
  AddRow({"B", "snes", "", "found", 0, 900, 0});
  AddRow({"C", "snes", "", "downloaded", 1, 50, 0});
  AddRow({"D", std::nullopt, "", "found", 1, 7, 0});
  AddRow({"E", std::nullopt, "", "pending", 0, 0, 0});
  AddRow({"F", "Outros", "", "not_found", 0, 0, 0});
  // One row with a display name is enough: the whole snes group takes it, though A and C have
  // none.
  MustExec("UPDATE store_catalog SET console_display = 'Super Nintendo' WHERE title = 'B'");

  auto stats = db_->GetStoreStatsByConsole();
  ASSERT_TRUE(stats) << stats.error().Text();
  Json got = Json(*stats);
  // Size sums selected rows only: for snes 100 + 50 = 150, without the 900 of B. The comparison
  // covers array order too, and here the groups come with totals 3, 2 and 1.
  Json want = Json::parse(R"([
    {"console":"snes","console_display":"Super Nintendo","total":3,"found":2,"selected":2,
     "downloaded":1,"size":150},
    {"console":"Outros","console_display":"Outros","total":2,"found":1,"selected":1,
     "downloaded":0,"size":7},
    {"console":"Outros","console_display":"Outros","total":1,"found":0,"selected":0,
     "downloaded":0,"size":0}
  ])");
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST_F(StoreTest, CronologiasAreDistinctNonEmptyAndByteOrdered) {
  AddRow({"A", "snes", "b", "found", 0, 0, 0});
  AddRow({"B", "snes", "B", "found", 0, 0, 0});
  AddRow({"C", "snes", "b", "found", 0, 0, 0});
  AddRow({"D", "snes", "", "found", 0, 0, 0});
  AddRow({"E", "snes", std::nullopt, "found", 0, 0, 0});
  AddRow({"F", "snes", "Ápice", "found", 0, 0, 0});

  auto labels = db_->GetStoreCronologias();
  ASSERT_TRUE(labels);
  // The repeated "b" appears once, and the empty and NULL labels are dropped. The order is by
  // bytes: 0x42, 0x62, then 0xC3 for "Á".
  EXPECT_EQ(*labels, (Strings{"B", "b", "Ápice"}));
}

// Fixes the JSON form of a store item and of the statistics, down to key names and the way
// optional values are wrapped.
TEST_F(StoreTest, GoldenJson) {
  int64_t dl = AddDownload();
  int64_t id = AddRow({"Chrono Trigger", "snes", "1995", "downloaded", 1, 4194304, 0.5});
  // Sets both times to known values, because the expected text spells them out. Columns not named
  // here stay NULL and show the form with "Valid": false.
  MustExec(
      "UPDATE store_catalog SET console_display = 'Super Nintendo', source_name = 'myrient', "
      "source_url = 'https://m/ct.zip', filename_hint = 'ct.zip', download_id = ?, "
      "scanned_at = '2025-03-02 08:00:01', created_at = '2025-03-01 12:34:56' WHERE id = ?",
      {dl, id});
  auto wid = db_->QueryRow("SELECT wishlist_id FROM store_catalog WHERE id = ?", {id});
  ASSERT_TRUE(wid);
  // Doubled braces are fmt's escape for literal ones; the single pairs take the ids, which are
  // known only at run time. A NULL text is written as an object with an empty String and Valid
  // false, not as null.
  const auto want = ParseJson(fmt::format(R"({{
    "id": {},
    "wishlist_id": {},
    "title": "Chrono Trigger",
    "console": {{"String": "snes", "Valid": true}},
    "console_display": {{"String": "Super Nintendo", "Valid": true}},
    "cronologia": {{"String": "1995", "Valid": true}},
    "source_name": {{"String": "myrient", "Valid": true}},
    "source_url": {{"String": "https://m/ct.zip", "Valid": true}},
    "source_title": {{"String": "", "Valid": false}},
    "match_score": 0.5,
    "file_size_bytes": 4194304,
    "filename_hint": {{"String": "ct.zip", "Valid": true}},
    "boxart_url": {{"String": "", "Valid": false}},
    "boxart_local": {{"String": "", "Valid": false}},
    "scan_status": "downloaded",
    "scan_error": {{"String": "", "Valid": false}},
    "selected": true,
    "download_id": {{"Int64": {}, "Valid": true}},
    "scanned_at": {{"Time": "2025-03-02T08:00:01Z", "Valid": true}},
    "created_at": "2025-03-01T12:34:56Z"
  }})",
                                          id, wid->Int(0), dl));
  ASSERT_TRUE(want) << want.error().Text();
  // Guards the expected document itself: a key typed twice would collapse into one and lower the
  // count.
  ASSERT_EQ(want->size(), 20u);

  // A second, pending row makes total (2) differ from scanned (1) in the expected statistics.
  AddRow({"Other", "n64", "", "pending", 0, 0, 0});
  const auto want_stats = ParseJson(R"({"total":2,"scanned":1,"found":0,"not_found":0,
      "errors":0,"downloaded":1,"selected":1,"selected_size":4194304,"pending":1})");
  ASSERT_TRUE(want_stats);

  // The second value is a POSIX zone three hours behind UTC. Stored times are UTC, so 08:00:01
  // must come out as 08:00:01Z under both.
  for (const char* tz : {"UTC", "<-03>3"}) {
    SCOPED_TRACE(tz);
    moxel::testing::ScopedEnv env("TZ", tz);
    auto item = db_->GetStoreItem(id);
    ASSERT_TRUE(item) << item.error().Text();
    // Goes through text and back, so the comparison is made on what is really written out.
    auto got = ParseJson(DumpJson(Json(*item)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want) << DumpJson(*got, 2);
    auto stats = ParseJson(DumpJson(Json(db_->GetStoreStats())));
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, *want_stats);
  }
}

}  // namespace
}  // namespace moxel::db
