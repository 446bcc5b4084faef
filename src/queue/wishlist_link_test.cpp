// The wishlist kept in step with downloads, through the manager on a real database file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "queue/followups_test_util.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

class WishlistLinkTest : public FollowupsTest {
 protected:
  // The base set-up runs first, and both overrides are in place before a test body calls
  // MakeReal().
  void SetUp() override {
    FollowupsTest::SetUp();
    config_.FetchBoxart = false;
    Set("romm_enabled", "");
  }
  // Keeps the taken events of one type, in their order, and drops the rest. The loops below expect
  // exactly one event per case, which holds because TakeEvents() hands each event over only once.
  // Call this once per case and keep the result: a second call for another type would miss what
  // the first one discarded.
  std::vector<Event> Of(const std::string& type) {
    std::vector<Event> out;
    for (Event& e : TakeEvents()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }
};

// The return value tells whether an item is linked to the download, not whether it was changed: a
// skipped or already completed item still gives true, but keeps its status and raises no event.
TEST_F(WishlistLinkTest, CompletingTheLinkedItem) {
  struct Case {
    std::optional<std::string> status;  // nullopt: no item linked
    bool linked;
    std::string after;
    bool event;
  };
  const std::vector<Case> cases = {
      {"downloading", true, "completed", true}, {"pending", true, "completed", true},
      {"skipped", true, "skipped", false},      {"completed", true, "completed", false},
      {std::nullopt, false, "", false},
  };
  MakeReal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.value_or("none"));
    const int64_t id = AddRow("active", "");
    // Without a status the item is pending but linked to no download, so the case also shows that
    // a failed lookup leaves unrelated pending items alone.
    const int64_t item = c.status ? Item("Some Game", *c.status, id) : Item("Other", "pending");

    EXPECT_EQ(mgr_->CompleteLinkedWishlist(id), c.linked);

    const auto events = Of("wishlist_match");
    if (!c.status) {
      EXPECT_EQ(ItemRow(item).Status, "pending");
      EXPECT_TRUE(events.empty());
      continue;
    }
    const db::WishlistItem row = ItemRow(item);
    EXPECT_EQ(row.Status, c.after);
    // A missing link reads as 0 here instead of dereferencing an empty optional.
    EXPECT_EQ(row.DownloadID.value_or(0), id);
    if (c.event) {
      EXPECT_TRUE(row.CompletedAt.has_value());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].download_id, id);
      // The score of a linked item is the fixed 1.0, since no titles are compared on this path.
      EXPECT_EQ(*events[0].data,
                (Json{{"wishlist_id", item}, {"title", "Some Game"}, {"score", 1.0}}));
      EXPECT_TRUE(Logged(fmt::format(
          "wishlist link: download {} completed wishlist item {} \"Some Game\"", id, item)));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// Only "downloading" passes the guard in ReleaseLinkedWishlist(); the other states return before
// the update and the event.
TEST_F(WishlistLinkTest, ReleasingPutsOnlyADownloadingItemBackAndKeepsTheLink) {
  struct Case {
    std::string status;
    std::string after;
    bool event;
  };
  const std::vector<Case> cases = {
      {"downloading", "pending", true},
      {"pending", "pending", false},
      {"completed", "completed", false},
      {"skipped", "skipped", false},
  };
  MakeReal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const int64_t id = AddRow("active", "");
    const int64_t item = Item("Some Game", c.status, id);

    mgr_->ReleaseLinkedWishlist(id);

    const db::WishlistItem row = ItemRow(item);
    EXPECT_EQ(row.Status, c.after);
    // The link has to outlive the release, because CompleteLinkedWishlist() finds the item by
    // download id. A released item is then the "pending" and linked case of the test above.
    EXPECT_EQ(row.DownloadID.value_or(0), id);
    const auto events = Of("wishlist_update");
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(*events[0].data,
                (Json{{"wishlist_id", item}, {"title", "Some Game"}, {"status", "pending"}}));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // Nothing linked: nothing happens.
  const int64_t loose = Item("Loose", "downloading");
  // The loose item has the right status but no link, and the new download has no item, so the
  // lookup finds nothing to release.
  mgr_->ReleaseLinkedWishlist(AddRow("active", ""));
  EXPECT_EQ(ItemRow(loose).Status, "downloading");
  EXPECT_TRUE(Of("wishlist_update").empty());
}

// Calls the title search directly, without a completion, so each case controls exactly which items
// compete and which title they are compared with.
TEST_F(WishlistLinkTest, AMatchCompletesTheBestPendingItem) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;  // title, status, oldest first
    std::string title;                                       // the download's
    int completed;                                           // index into items, -1: none
    double score;
  };
  // In the close spelling two letters are swapped, which costs 2 edits over the 14 characters of
  // "metroid fusion" once the region tag is gone: 1 - 2/14, about 0.857. That item is
  // "downloading", so the search covers such items as well as pending ones.
  const std::vector<Case> cases = {
      {"equal scores: the older item",
       {{"Metroid Fusion", "pending"}, {"Metroid Fusion (USA)", "pending"}},
       "Metroid Fusion",
       0,
       1.0},
      {"a close spelling",
       {{"Metroid Fusion", "downloading"}},
       "Metroid Fusoin (USA)",
       0,
       1.0 - 2.0 / 14.0},
      {"the better of two", {{"Zelda", "pending"}, {"Zelda II", "pending"}}, "Zelda II", 1, 1.0},
      {"too far apart", {{"Zelda II", "pending"}}, "Zelda", -1, 0},
      {"completed and skipped items are not candidates",
       {{"Chrono Trigger", "completed"}, {"Chrono Trigger", "skipped"}},
       "Chrono Trigger",
       -1,
       0},
      // An empty key would equal every item whose own key is empty.
      {"an empty key", {{"!!!", "pending"}}, "(USA) [!]", -1, 0},
      {"an empty title", {{"!!!", "pending"}}, "", -1, 0},
  };
  MakeReal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items left from an earlier case would compete in the next. The first case leaves "Metroid
    // Fusion (USA)" pending; being older, it would win the tie in the second case.
    MustExec("DELETE FROM wishlist");
    std::vector<int64_t> ids;
    // Inserting in list order makes the first item the oldest, which the tie case relies on, and
    // keeps ids[i] in step with c.items[i].
    for (const auto& [title, status] : c.items) ids.push_back(Item(title, status));
    const int64_t id = AddRow("active", "");

    mgr_->CheckWishlistMatch(id, c.title);

    const auto events = Of("wishlist_match");
    // Every item is checked, not just the winner: the others must keep their status and gain no
    // link.
    for (size_t i = 0; i < ids.size(); ++i) {
      const db::WishlistItem row = ItemRow(ids[i]);
      if (static_cast<int>(i) == c.completed) {
        EXPECT_EQ(row.Status, "completed");
        EXPECT_EQ(row.DownloadID.value_or(0), id);
      } else {
        EXPECT_EQ(row.Status, c.items[i].second) << i;
        EXPECT_FALSE(row.DownloadID.has_value()) << i;
      }
    }
    // Cases without a match end here, before -1 could be cast to an unsigned index.
    if (c.completed < 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // The event and the log carry the wishlist item's own title, so the misspelt download is
    // reported as "Metroid Fusion", with its score logged as 0.86.
    const std::string& title = c.items[static_cast<size_t>(c.completed)].first;
    const int64_t item = ids[static_cast<size_t>(c.completed)];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].download_id, id);
    EXPECT_EQ((*events[0].data)["wishlist_id"], item);
    EXPECT_EQ((*events[0].data)["title"], title);
    EXPECT_DOUBLE_EQ((*events[0].data)["score"].get<double>(), c.score);
    EXPECT_TRUE(
        Logged(fmt::format("wishlist match: download {} matched wishlist item {} {} "
                           "(score={:.2f})",
                           id, item, QuoteText(title), c.score)));
  }
}

// Completion asks for a match only when no item is linked, and the search runs on the follow-up
// pool.
TEST_F(WishlistLinkTest, CompletionSearchesOnlyForDownloadsWithoutALinkedItem) {
  MakeReal();
  // One pending item serves all the cases, so their order matters: the case without a linked item
  // completes it and has to come last.
  const int64_t pending = Item("Super Game", "pending");
  struct Case {
    std::string gid;
    std::optional<std::string> linked;  // the state of an item linked to the download
    std::string want;                   // the pending item's state afterwards
  };
  const std::vector<Case> cases = {
      {testing::FakeEngine::Gid(1), "skipped", "pending"},
      {testing::FakeEngine::Gid(2), "completed", "pending"},
      {testing::FakeEngine::Gid(3), std::nullopt, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked.value_or("none"));
    // The same name each time: the library keeps each as "(2)", "(3)", which no title carries.
    const fs::path source = TempDir() / "Super Game (USA).sfc";
    // The text is 9 bytes long, the same figure that is passed twice to Job() below.
    moxel::testing::WriteBytes(source, "rom bytes");
    const int64_t id = AddRow("active", c.gid, "https://files.example/" + c.gid, "ROMs/SNES");
    // The linked item has the same title as the pending one. A title search would therefore
    // complete the pending item, and its staying pending shows that no search ran.
    if (c.linked) Item("Super Game", *c.linked, id);

    ASSERT_TRUE(mgr_->Completer().HandleComplete(Row(id),
                                                 Job(c.gid, "complete", 9, 9, 0, source.string())));
    // The search runs on another thread, so the item is read only after the pool is done.
    // Otherwise "pending" could just mean that the search had not run yet.
    mgr_->WaitFollowups();

    EXPECT_EQ(Row(id).Status, "completed");
    EXPECT_EQ(ItemRow(pending).Status, c.want);
  }
  // Ties the completed item to the third download, the one that had no linked item.
  EXPECT_EQ(ItemRow(pending).DownloadID.value_or(0),
            db_->GetDownloadByGID(testing::FakeEngine::Gid(3))->ID);
}

}  // namespace
}  // namespace moxel::queue
