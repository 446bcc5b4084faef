// Every list page the interface asks for reads an index in the page's own order: no statement
// sorts the whole table into a temporary B-tree, which would make a page cost grow with history.
#include "db/list_statements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "db/db_test_fixture.h"

namespace moxel::db {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

struct PlanCase {
  std::string label;
  ListQuery statement;
  std::string index;  // the index the plan must name
};

StoreListQuery StoreQuery(std::string sort_key, std::string console = "") {
  StoreListQuery q;
  q.SortKey = std::move(sort_key);
  q.Console = std::move(console);
  return q;
}

class ListStatementsTest : public DbTest {
 protected:
  std::string PlanOf(const ListQuery& st) {
    auto rows = db_->Query("EXPLAIN QUERY PLAN " + st.sql, st.params);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::string plan;
    if (rows) {
      for (const Row& row : *rows) plan += row.Text(3) + "\n";
    }
    return plan;
  }
};

TEST_F(ListStatementsTest, EveryListPageIsAnIndexSearchWithoutSorting) {
  const PlanCase cases[] = {
      {"all downloads", DownloadListStatement("", 50, 0, ""), "idx_downloads_list"},
      {"all downloads, spelled out", DownloadListStatement("all", 200, 0, ""),
       "idx_downloads_list"},
      {"one status", DownloadListStatement("queued", 200, 400, ""), "idx_downloads_list_status"},
      {"one status by completion", DownloadListStatement("completed", 20, 0, "completed_at"),
       "idx_downloads_list_status_completed"},
      {"all by completion", DownloadListStatement("all", 20, 0, "completed_at"),
       "idx_downloads_list_completed"},
      {"wishlist", WishlistListStatement("", 100, 0), "idx_wishlist_list"},
      {"wishlist of one status", WishlistListStatement("pending", 100, 0),
       "idx_wishlist_list_status"},
      {"store by title", StoreListStatement(StoreQuery("")), "idx_store_list_title"},
      {"store by size", StoreListStatement(StoreQuery("size")), "idx_store_list_size"},
      {"store by score", StoreListStatement(StoreQuery("score")), "idx_store_list_score"},
      {"store by console", StoreListStatement(StoreQuery("console")), "idx_store_list_console"},
      {"store of one console by title", StoreListStatement(StoreQuery("", "ROMs/SNES")),
       "idx_store_list_console"},
      {"wishlist entry of a download", WishlistByDownloadStatement(42), "idx_wishlist_download"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string plan = PlanOf(c.statement);
    EXPECT_THAT(plan, ContainsRegex("USING INDEX " + c.index + "([^_a-z]|$)")) << plan;
    EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE"))) << plan;
  }
}

// A page makes room for its rows before reading them, but never more than a screen's worth: a
// limit without an upper bound must not reserve memory for it.
TEST(ListPageRowsTest, RoomFollowsTheLimitUpToAThousand) {
  EXPECT_EQ(DownloadListStatement("", 50, 0, "").page_rows, 50u);
  EXPECT_EQ(DownloadListStatement("all", -1, 0, "").page_rows, 0u);
  EXPECT_EQ(DownloadListStatement("queued", int64_t{1} << 40, 0, "").page_rows, 1000u);
  EXPECT_EQ(WishlistListStatement("", 5000, 0).page_rows, 1000u);
  EXPECT_EQ(WishlistListStatement("pending", 0, 0).page_rows, 0u);
  EXPECT_EQ(StoreListStatement(StoreQuery("")).page_rows, 1000u);  // no limit asked: 1000 rows
  StoreListQuery few = StoreQuery("size");
  few.Limit = 7;
  EXPECT_EQ(StoreListStatement(few).page_rows, 7u);
}

// The pages keep their order and their tie-break on the id: rows of the same second come newest
// id first, and consecutive pages neither skip nor repeat a row.
TEST_F(ListStatementsTest, PagesFollowTheIndexOrder) {
  for (int i = 0; i < 7; ++i) {
    MustExec(
        "INSERT INTO downloads (url, status, internal, created_at, completed_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {"https://example.invalid/" + std::to_string(i), i % 2 == 0 ? "completed" : "queued",
         i == 3 ? 1 : 0, i < 4 ? "2026-01-01 10:00:00" : "2026-01-02 10:00:00",
         i == 1 ? Param(nullptr) : Param("2026-01-0" + std::to_string(9 - i) + " 00:00:00")});
  }
  auto ids = [&](const ListQuery& st) {
    std::vector<int64_t> out;
    auto rows = db_->Query(st.sql, st.params);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (const Row& row : *rows) out.push_back(row.Int(0));
    }
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(ids(DownloadListStatement("", 3, 0, "")), ElementsAre(7, 6, 5));
  EXPECT_THAT(ids(DownloadListStatement("", 3, 3, "")), ElementsAre(3, 2, 1));  // 4 is internal
  EXPECT_THAT(ids(DownloadListStatement("queued", 10, 0, "")), ElementsAre(6, 2));
  // Completion time descending, the row without one last.
  EXPECT_THAT(ids(DownloadListStatement("all", 10, 0, "completed_at")),
              ElementsAre(1, 3, 5, 6, 7, 2));
  EXPECT_THAT(ids(DownloadListStatement("completed", 2, 1, "completed_at")), ElementsAre(3, 5));
}

}  // namespace
}  // namespace moxel::db
