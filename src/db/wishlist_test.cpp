/*
 * Runs the wishlist operations against a test database: inserts, single reads, filtered and paged
 * lists, status changes, completion, deletion, totals and the JSON form. AddItem and AddDownload
 * put rows in and return their ids. Tests then overwrite columns such as added_at with plain SQL,
 * so that expected orders do not depend on the clock. The helpers check with EXPECT and not
 * ASSERT, so a failed setup step is recorded and the test still runs on, with id 0 or an empty
 * list.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "db/db_test_fixture.h"
#include "testing/scoped_env.h"

namespace moxel::db {
namespace {

class WishlistTest : public DbTest {
 protected:
  // Gives a test a real downloads row for download_id to point at. On failure the returned 0
  // stands in for the id.
  int64_t AddDownload(std::string_view url) {
    auto id = db_->Insert("INSERT INTO downloads (url) VALUES (?)", {url});
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  // Inserts through the operation and returns the new item's id.
  int64_t AddItem(std::string_view title, std::string_view status = "pending") {
    auto ok = db_->InsertWishlistItem(title, "snes", "", "");
    EXPECT_TRUE(ok) << ok.error().Text();
    // The insert is checked only for success, so the id is read back as the highest one. This
    // holds as long as nothing else inserts into the table in between.
    auto id = db_->QueryRow("SELECT MAX(id) FROM wishlist");
    EXPECT_TRUE(id);
    int64_t new_id = id ? id->Int(0) : 0;
    // InsertWishlistItem takes no status and starts a row as "pending", so any other status has to
    // be written afterwards.
    MustExec("UPDATE wishlist SET status = ? WHERE id = ?", {status, new_id});
    return new_id;
  }

  // Reduces a list to its ids in result order, so one comparison checks both content and order. A
  // failed read also gives an empty vector, but the EXPECT has already marked the test as failed,
  // so a case that wants no rows cannot pass on an error.
  std::vector<int64_t> Ids(const Result<std::vector<WishlistItem>>& items) {
    EXPECT_TRUE(items) << items.error().Text();
    std::vector<int64_t> ids;
    if (items) {
      for (const auto& w : *items) ids.push_back(w.ID);
    }
    return ids;
  }
};

TEST_F(WishlistTest, InsertStoresEmptyOptionalTextsAsNull) {
  ASSERT_TRUE(db_->InsertWishlistItem("Chrono Trigger", "", "", ""));
  ASSERT_TRUE(db_->InsertWishlistItem("Zelda", "snes", "1991", "zelda"));

  // Reads the raw row because only SQL can tell NULL from an empty string here. IS NULL yields 1
  // or 0, which lets the loop check columns 0 to 4 alike.
  auto nulls = db_->QueryRow(
      "SELECT console IS NULL, cronologia IS NULL, normalized_title IS NULL, download_id IS NULL, "
      "completed_at IS NULL, status FROM wishlist WHERE title = 'Chrono Trigger'");
  ASSERT_TRUE(nulls);
  for (int col = 0; col < 5; ++col) EXPECT_EQ(nulls->Int(col), 1) << "column " << col;
  EXPECT_EQ(nulls->Text(5), "pending");

  auto items = db_->ListWishlistItems("", 10, 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // Picks the row by title, so this test does not depend on how the list orders two rows added
  // moments apart.
  const WishlistItem& zelda = (*items)[0].Title == "Zelda" ? (*items)[0] : (*items)[1];
  EXPECT_EQ(zelda.Console, "snes");
  EXPECT_EQ(zelda.Cronologia, "1991");
  EXPECT_EQ(zelda.NormalizedTitle, "zelda");
  EXPECT_EQ(zelda.Status, "pending");
  EXPECT_FALSE(zelda.DownloadID);
  EXPECT_FALSE(zelda.CompletedAt);
  // The absolute difference tolerates a stored time slightly before or after Now(), for example
  // through rounding to whole seconds.
  EXPECT_LE(std::chrono::abs(zelda.AddedAt - Now()), std::chrono::seconds(60));
}

TEST_F(WishlistTest, SingleRowReadsReportNoRows) {
  int64_t id = AddItem("Doom");
  int64_t dl = AddDownload("https://e/doom");

  // Only one item exists, so id + 1 is certain to be unused. The download below does exist, which
  // makes its kNoRows mean "no item linked" and not "no such download".
  auto missing = db_->GetWishlistItem(id + 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsKind(missing.error(), kNoRows));
  auto unlinked = db_->GetWishlistByDownloadID(dl);
  ASSERT_FALSE(unlinked);
  EXPECT_TRUE(IsKind(unlinked.error(), kNoRows));

  auto got = db_->GetWishlistItem(id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Title, "Doom");
}

TEST_F(WishlistTest, ByDownloadIdGivesTheFirstLinkedItem) {
  int64_t dl = AddDownload("https://e/pack");
  int64_t first = AddItem("One");
  int64_t second = AddItem("Two");
  AddItem("Three");
  // Link the later item first, so storage order and update order differ.
  ASSERT_TRUE(db_->UpdateWishlistStatus(second, "downloading", dl));
  ASSERT_TRUE(db_->UpdateWishlistStatus(first, "downloading", dl));

  // Both items carry dl, and the one with the lower id is wanted even though it was linked last.
  auto got = db_->GetWishlistByDownloadID(dl);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, first);
}

TEST_F(WishlistTest, ListFiltersByExactStatusNewestFirst) {
  int64_t a = AddItem("A", "pending");
  int64_t b = AddItem("B", "completed");
  int64_t c = AddItem("C", "pending");
  int64_t d = AddItem("D", "skipped");
  // Makes c the oldest and leaves a, b and d with the same time, so the order among those three
  // rests on the id alone.
  MustExec("UPDATE wishlist SET added_at = '2025-01-01 00:00:00' WHERE id = ?", {c});
  MustExec("UPDATE wishlist SET added_at = '2025-02-01 00:00:00' WHERE id IN (?, ?, ?)", {a, b, d});

  struct Case {
    std::string status;
    int64_t limit, offset;
    std::vector<int64_t> want;
  };
  // The full order is d, b, a, c. Limit 2 with offset 1 skips d and gives b, a; limit -1 with
  // offset 3 skips three rows and leaves c.
  const Case cases[] = {
      {"", 10, 0, {d, b, a, c}},  // equal times: the newer id first
      {"pending", 10, 0, {a, c}}, {"completed", 10, 0, {b}},
      {"all", 10, 0, {}},  // no catch-all value
      {"PENDING", 10, 0, {}},     {"", 2, 1, {b, a}},
      {"", -1, 3, {c}},  // the database's LIMIT: negative means none
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "status=" << tc.status << " limit=" << tc.limit << " offset=" << tc.offset);
    EXPECT_EQ(Ids(db_->ListWishlistItems(tc.status, tc.limit, tc.offset)), tc.want);
  }
}

TEST_F(WishlistTest, PagesOfEqualTimesGiveEveryItemOnce) {
  std::set<int64_t> all;
  for (int i = 0; i < 7; ++i) all.insert(AddItem(fmt::format("T{}", i)));
  // With no WHERE clause every row gets the same time. Paging then needs a fixed order among
  // equals, or a row could show up on two pages and another on none.
  MustExec("UPDATE wishlist SET added_at = '2025-03-01 12:00:00'");

  std::vector<int64_t> seen;
  // Offsets 0, 3 and 6 give pages of 3, 3 and 1 items.
  for (int64_t offset = 0; offset < 9; offset += 3) {
    auto page = Ids(db_->ListWishlistItems("", 3, offset));
    seen.insert(seen.end(), page.begin(), page.end());
  }
  // The count catches an item returned twice, and the set comparison catches one that was left
  // out.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()), all);
}

TEST_F(WishlistTest, PendingItemsAreOldestFirstWithoutLimit) {
  int64_t a = AddItem("A", "downloading");
  int64_t b = AddItem("B", "pending");
  AddItem("C", "completed");
  AddItem("D", "skipped");
  int64_t e = AddItem("E", "pending");
  // The oldest id gets the newest time, so sorting by id alone would fail. b and e tie in April
  // and come lower id first, then a from May. An item in "downloading" still counts as pending
  // work.
  MustExec("UPDATE wishlist SET added_at = '2025-05-01 00:00:00' WHERE id = ?", {a});
  MustExec("UPDATE wishlist SET added_at = '2025-04-01 00:00:00' WHERE id IN (?, ?)", {b, e});

  EXPECT_EQ(Ids(db_->GetPendingWishlistItems()), (std::vector<int64_t>{b, e, a}));
}

TEST_F(WishlistTest, CountsAndStats) {
  // An SQL SUM over no rows is NULL, so the empty table is checked on its own: both totals must
  // read 0.
  auto empty = db_->GetWishlistStats();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Total, 0);
  EXPECT_EQ(empty->Completed, 0);

  AddItem("A", "completed");
  AddItem("B", "pending");
  AddItem("C", "completed");
  AddItem("D", "skipped");
  auto stats = db_->GetWishlistStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Total, 4);
  EXPECT_EQ(stats->Completed, 2);
  EXPECT_EQ(db_->WishlistCount().value_or(-1), 4);
}

TEST_F(WishlistTest, StatusUpdateKeepsLinkAndCompletionTime) {
  int64_t dl = AddDownload("https://e/game");
  int64_t id = AddItem("Game");
  ASSERT_TRUE(db_->UpdateWishlistStatus(id, "downloading", dl));
  // std::nullopt means "leave the link as it is", not "clear it": the item must still hold dl
  // afterwards. Setting the status to "completed" this way records no completion time;
  // MarkWishlistCompleted does that.
  ASSERT_TRUE(db_->UpdateWishlistStatus(id, "completed", std::nullopt));

  auto after_status = db_->GetWishlistItem(id);
  ASSERT_TRUE(after_status);
  EXPECT_EQ(after_status->Status, "completed");
  EXPECT_EQ(after_status->DownloadID, dl);
  EXPECT_FALSE(after_status->CompletedAt);

  ASSERT_TRUE(db_->MarkWishlistCompleted(id, dl));
  auto marked = db_->GetWishlistItem(id);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->Status, "completed");
  EXPECT_EQ(marked->DownloadID, dl);
  ASSERT_TRUE(marked->CompletedAt);
  EXPECT_LE(std::chrono::abs(*marked->CompletedAt - Now()), std::chrono::seconds(60));
}

TEST_F(WishlistTest, MarkCompletedWithMissingDownloadChangesNothing) {
  int64_t id = AddItem("Game");
  int64_t dl = AddDownload("https://e/game");

  // No download has this id, so the link breaks a constraint. Status, link and completion time
  // must then all keep their old values, which rules out a partly applied update.
  auto r = db_->MarkWishlistCompleted(id, dl + 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), kConstraint)) << r.error().Text();
  auto item = db_->GetWishlistItem(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Status, "pending");
  EXPECT_FALSE(item->DownloadID);
  EXPECT_FALSE(item->CompletedAt);
}

TEST_F(WishlistTest, DeleteTakesTheCatalogueRowAlong) {
  int64_t keep = AddItem("Keep");
  int64_t gone = AddItem("Gone");
  ASSERT_EQ(db_->SeedStoreFromWishlist().value_or(-1), 2);

  ASSERT_TRUE(db_->DeleteWishlistItem(gone));
  auto rows = db_->Query("SELECT wishlist_id FROM store_catalog");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Int(0), keep);
  // Zero orphans left to clean shows that the deletion itself removed the catalogue row.
  EXPECT_EQ(db_->CleanOrphanedStoreItems().value_or(-1), 0);
  EXPECT_FALSE(db_->GetWishlistItem(gone));
}

TEST_F(WishlistTest, UnreadableTimeFailsTheRowAndTheList) {
  int64_t id = AddItem("Broken");
  AddItem("Fine");
  MustExec("UPDATE wishlist SET added_at = 'yesterday' WHERE id = ?", {id});

  auto one = db_->GetWishlistItem(id);
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().Text().find("added_at"), std::string::npos) << one.error().Text();
  // One unreadable row fails the whole list, although "Fine" could be read; it is not skipped
  // silently.
  auto list = db_->ListWishlistItems("", 10, 0);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Text().find("added_at"), std::string::npos);
}

TEST_F(WishlistTest, GoldenJson) {
  int64_t id = AddItem("Chrono Trigger");
  MustExec(
      "UPDATE wishlist SET cronologia = NULL, normalized_title = 'chrono trigger', "
      "added_at = '2025-03-01 12:34:56' WHERE id = ?",
      {id});
  // Doubled braces are literal ones for fmt, and the single pair takes the id. Both sides are
  // compared as parsed JSON, so spacing does not matter.
  const auto want = ParseJson(fmt::format(R"({{
    "ID": {},
    "Title": "Chrono Trigger",
    "Console": {{"String": "snes", "Valid": true}},
    "Cronologia": {{"String": "", "Valid": false}},
    "DownloadID": {{"Int64": 0, "Valid": false}},
    "Status": "pending",
    "NormalizedTitle": {{"String": "chrono trigger", "Valid": true}},
    "AddedAt": "2025-03-01T12:34:56Z",
    "CompletedAt": {{"Time": "0001-01-01T00:00:00Z", "Valid": false}}
  }})",
                                          id));
  ASSERT_TRUE(want) << want.error().Text();

  // "<-03>3" is a POSIX zone three hours behind UTC. The stored 12:34:56 must come out unchanged
  // with a Z; reading it as local time would give 15:34:56Z.
  for (const char* tz : {"UTC", "<-03>3"}) {
    SCOPED_TRACE(tz);
    moxel::testing::ScopedEnv env("TZ", tz);
    auto item = db_->GetWishlistItem(id);
    ASSERT_TRUE(item) << item.error().Text();
    auto got = ParseJson(DumpJson(Json(*item)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want) << DumpJson(*got, 2);
  }
}

}  // namespace
}  // namespace moxel::db
