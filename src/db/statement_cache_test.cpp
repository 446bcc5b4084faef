/*
 * Checks the statement cache against an in-memory database, asking SQLite itself which statements
 * are open or part-way through a run. Each test gets a fresh connection, a table of two rows and a
 * cache of capacity two. Open and Busy walk the connection's statement list, and Values runs a
 * lease and gathers its first column. Leases must end before TearDown, which empties the cache and
 * then closes the connection.
 */
#include "db/statement_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace moxel::db {
namespace {

// An in-memory connection and what SQLite itself says about the statements open on it.
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &conn_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn_, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    cache_.Clear();
    // sqlite3_close refuses with SQLITE_BUSY while a statement is open, so with the cache emptied
    // first a failure here means one leaked.
    EXPECT_EQ(sqlite3_close(conn_), SQLITE_OK) << "a statement was left unfinalised";
  }

  // The SQL of every statement open on the connection.
  std::multiset<std::string> Open() const {
    std::multiset<std::string> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn_, nullptr); s; s = sqlite3_next_stmt(conn_, s)) {
      out.insert(sqlite3_sql(s));
    }
    return out;
  }
  // Statements open on the connection that are part-way through a run.
  int Busy() const {
    int busy = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn_, nullptr); s; s = sqlite3_next_stmt(conn_, s)) {
      busy += sqlite3_stmt_busy(s) ? 1 : 0;
    }
    return busy;
  }
  std::vector<std::string> Values(StatementCache::Lease& lease) {
    std::vector<std::string> out;
    auto done = lease->Each([&](const Columns& row) -> Status {
      out.push_back(row.Text(0));
      return {};
    });
    EXPECT_TRUE(done) << done.error().Text();
    return out;
  }

  sqlite3* conn_ = nullptr;
  StatementCache cache_{2};
};

const char kAll[] = "SELECT v FROM t ORDER BY v";
const char kOne[] = "SELECT v FROM t WHERE v = ?";
const char kCount[] = "SELECT count(*) FROM t";

TEST_F(StatementCacheTest, ASecondTakeReusesTheStatementWithNewBinds) {
  for (const char* value : {"a", "b", "c"}) {
    // The lease ends with each pass, so the next Take finds the entry free. One open statement
    // after three passes shows that it was reused; "c" matches no row and shows that the earlier
    // binds are gone.
    auto lease = cache_.Take(conn_, kOne);
    ASSERT_TRUE(lease) << lease.error().Text();
    ASSERT_TRUE((*lease)->Bind({value}));
    EXPECT_EQ(Values(*lease), value == std::string("c") ? std::vector<std::string>{}
                                                        : std::vector<std::string>{value});
  }
  EXPECT_EQ(Open(), (std::multiset<std::string>{kOne}));
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(StatementCacheTest, AGivenBackStatementHoldsNoRunNorBoundValue) {
  {
    auto lease = cache_.Take(conn_, kOne);
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Bind({"a"}));
    // Stopped on its first row: the statement is part-way through its run.
    auto stopped = (*lease)->Each([](const Columns&) -> Status { return Fail("enough"); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(Busy(), 1);
  }
  EXPECT_EQ(Busy(), 0);
  sqlite3_stmt* kept = sqlite3_next_stmt(conn_, nullptr);
  ASSERT_NE(kept, nullptr);
  char* expanded = sqlite3_expanded_sql(kept);
  ASSERT_NE(expanded, nullptr);
  // The expanded text has the bound values written in. NULL shows that "a" was cleared;
  // sqlite3_reset alone would leave it bound.
  EXPECT_EQ(std::string(expanded), "SELECT v FROM t WHERE v = NULL");
  sqlite3_free(expanded);
}

TEST_F(StatementCacheTest, AStatementLentOutIsNotLentTwice) {
  auto outer = cache_.Take(conn_, kAll);
  ASSERT_TRUE(outer);
  std::vector<std::string> outer_rows;
  auto done = (*outer)->Each([&](const Columns& row) -> Status {
    outer_rows.push_back(row.Text(0));
    // The same text while the first run stands on a row: a statement of its own.
    auto inner = cache_.Take(conn_, kAll);
    if (!inner) return std::unexpected(inner.error());
    EXPECT_EQ(Values(*inner), (std::vector<std::string>{"a", "b"}));
    // The cached statement still stands on its row, and the inner lease holds the second, which is
    // finalised when this callback returns.
    EXPECT_EQ(Open().count(kAll), 2u);
    return {};
  });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(outer_rows, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Open(), (std::multiset<std::string>{kAll}));
}

TEST_F(StatementCacheTest, TheLeastRecentlyUsedGoesPastCapacityButNeverOneLentOut) {
  // The lease is a temporary that ends within this line, so the entry is kept but free for the
  // takes below.
  ASSERT_TRUE(cache_.Take(conn_, kAll));
  ASSERT_TRUE(cache_.Take(conn_, kOne));
  ASSERT_TRUE(cache_.Take(conn_, kAll));  // kOne is now the least recently used
  // The list stands at kAll, kOne, so the search from the back evicts kOne.
  ASSERT_TRUE(cache_.Take(conn_, kCount));
  EXPECT_EQ(Open(), (std::multiset<std::string>{kAll, kCount}));

  auto held_all = cache_.Take(conn_, kAll);
  auto held_count = cache_.Take(conn_, kCount);
  ASSERT_TRUE(held_all && held_count);
  {
    // Both kept statements are lent out: the new one is the caller's own.
    auto extra = cache_.Take(conn_, kOne);
    ASSERT_TRUE(extra);
    EXPECT_EQ(Open(), (std::multiset<std::string>{kAll, kCount, kOne}));
  }
  // The extra statement went with its lease; the two kept ones were not displaced by it.
  EXPECT_EQ(Open(), (std::multiset<std::string>{kAll, kCount}));
  EXPECT_EQ(cache_.size(), 2u);
}

TEST_F(StatementCacheTest, AFailedCompileKeepsNothing) {
  auto bad = cache_.Take(conn_, "SELECT nope FROM t");
  ASSERT_FALSE(bad);
  // Take compiles before it evicts or inserts, so a failure leaves the cache as it was.
  EXPECT_EQ(bad.error().Text(), "no such column: nope");
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_TRUE(Open().empty());
}

TEST_F(StatementCacheTest, AKeptStatementFollowsASchemaChange) {
  {
    auto lease = cache_.Take(conn_, "SELECT * FROM t");
    ASSERT_TRUE(lease);
    EXPECT_EQ(Values(*lease), (std::vector<std::string>{"a", "b"}));
  }
  ASSERT_EQ(sqlite3_exec(conn_,
                         "DROP TABLE t; CREATE TABLE t (w TEXT, v TEXT); "
                         "INSERT INTO t VALUES ('new', 'x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto lease = cache_.Take(conn_, "SELECT * FROM t");
  ASSERT_TRUE(lease);
  // Column 0 is now w, so "new" rather than "x" shows that the star was expanded again for the new
  // table.
  EXPECT_EQ(Values(*lease), (std::vector<std::string>{"new"}));
}

}  // namespace
}  // namespace moxel::db
