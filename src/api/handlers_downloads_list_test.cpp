#include "api/handlers_downloads_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "testing/api_harness.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;

class ListDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = ApiHarness::Start();
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
    // More rows than one default page, all older than the named ones below.
    for (int i = 0; i < 55; ++i) {
      Add("paused", fmt::format("2023-06-01 10:{:02}:00", i), std::nullopt);
    }
    old_completed_ = Add("completed", "2024-01-01 10:00:00", "2024-01-05 08:00:00");
    active_ = Add("active", "2024-01-02 10:00:00", std::nullopt);
    new_completed_ = Add("completed", "2024-01-03 10:00:00", "2024-01-04 08:00:00");
    queued_ = Add("queued", "2024-01-04 10:00:00", std::nullopt);
    // Internal rows are the newest in every order, so a leak would show first.
    Add("completed", "2024-02-01 10:00:00", "2024-02-01 11:00:00", /*internal=*/true);
    Add("queued", "2024-02-02 10:00:00", std::nullopt, /*internal=*/true);
  }

  int64_t Add(const std::string& status, const std::string& created,
              const std::optional<std::string>& completed, bool internal = false) {
    auto row =
        h_->Db().CreateDownload(fmt::format("https://files.example/{}.zip", ++n_), "http", "");
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    if (!row) return 0;
    auto changed = h_->Db().Exec(
        "UPDATE downloads SET status = ?, created_at = ?, completed_at = ?, internal = ? "
        "WHERE id = ?",
        {status, created, completed, internal, row->ID});
    EXPECT_TRUE(changed.has_value()) << changed.error().Text();
    return row->ID;
  }

  std::unique_ptr<ApiHarness> h_;
  int n_ = 0;
  int64_t old_completed_ = 0;
  int64_t active_ = 0;
  int64_t new_completed_ = 0;
  int64_t queued_ = 0;
};

TEST_F(ListDownloadsTest, QueryTable) {
  // The newest paused filler row: created last among the 55.
  const int64_t newest_filler = 55;
  struct Case {
    std::string query;
    size_t count;
    std::vector<int64_t> first_ids;  // the leading rows, in reply order
  };
  const Case cases[] = {
      {"", 50, {queued_, new_completed_, active_, old_completed_, newest_filler}},
      {"?limit=x", 50, {queued_}},
      {"?limit=0", 50, {queued_}},
      {"?limit=-3", 50, {queued_}},
      {"?limit=2", 2, {queued_, new_completed_}},
      {"?limit=%2B2", 2, {queued_, new_completed_}},
      {"?limit=2&offset=-1", 2, {queued_, new_completed_}},
      {"?limit=2&offset=x", 2, {queued_, new_completed_}},
      {"?limit=2&offset=1", 2, {new_completed_, active_}},
      {"?limit=2&limit=3", 2, {queued_, new_completed_}},
      {"?offset=58", 1, {newest_filler - 54}},
      {"?status=all&limit=100", 59, {queued_}},
      {"?status=&limit=100", 59, {queued_}},
      // Only the exact lower-case word lists everything.
      {"?status=ALL", 0, {}},
      {"?status=completed", 2, {new_completed_, old_completed_}},
      {"?status=completed&sort=completed_at", 2, {old_completed_, new_completed_}},
      // Rows never completed come after, newest id first.
      {"?sort=completed_at&limit=4", 4, {old_completed_, new_completed_, queued_, active_}},
      {"?sort=created_at&limit=3", 3, {queued_, new_completed_, active_}},
      {"?sort=whatever&limit=3", 3, {queued_, new_completed_, active_}},
      {"?status=no-such-status", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("GET /api/downloads" + c.query);
    auto reply = h_->Get("/api/downloads" + c.query);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers.Get("Content-Type"), "application/json");
    const Json rows = reply->JsonBody();
    ASSERT_TRUE(rows.is_array()) << reply->body;
    EXPECT_EQ(rows.size(), c.count);
    std::vector<int64_t> ids;
    for (const Json& row : rows) {
      EXPECT_EQ(row.value("Internal", true), false) << row.dump();
      if (ids.size() < c.first_ids.size()) ids.push_back(row.value("ID", int64_t{0}));
    }
    EXPECT_EQ(ids, c.first_ids);
    if (c.count == 0) {
      EXPECT_EQ(reply->body, "[]\n");
    }
  }
}

TEST_F(ListDownloadsTest, RowsCarryTheRecordForm) {
  auto reply = h_->Get("/api/downloads?status=completed&sort=completed_at&limit=1");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  const Json rows = reply->JsonBody();
  ASSERT_EQ(rows.size(), 1u);
  const Json& row = rows[0];
  EXPECT_EQ(row["ID"], old_completed_);
  EXPECT_EQ(row["Status"], "completed");
  EXPECT_EQ(row["URL"], fmt::format("https://files.example/{}.zip", 56));
  EXPECT_EQ(row["GID"], (Json{{"String", ""}, {"Valid", false}}));
  EXPECT_EQ(row["CompletedAt"]["Valid"], true);
}

// A long page goes out in pieces; the body is still the one document, byte for byte, whether
// it is sent with a length (one short page) or chunked (a page past the chunk threshold).
TEST_F(ListDownloadsTest, LongPagesAreTheWholeDocument) {
  for (int i = 0; i < 150; ++i) {
    const int64_t id =
        Add("completed", fmt::format("2022-01-01 00:{:02}:00", i % 60), std::nullopt);
    ASSERT_TRUE(
        h_->Db()
            .Exec("UPDATE downloads SET dest_path = ? WHERE id = ?",
                  {"/library/" + std::string(900, static_cast<char>('a' + i % 26)) + "ç", id})
            .has_value());
  }
  for (const int64_t limit : {40, 200}) {
    SCOPED_TRACE(limit);
    auto rows = h_->Db().ListDownloads("all", limit, 0);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    std::string want = "[";
    for (const db::Download& row : *rows) {
      if (want.size() > 1) want += ',';
      db::AppendDownloadJson(want, row);
    }
    want += "]\n";
    auto reply = h_->Get(fmt::format("/api/downloads?status=all&limit={}", limit));
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reply->body.size(), want.size());
    EXPECT_TRUE(reply->body == want);
  }
}

// A row that cannot be read fails the page whole: the reply is the error alone, never part of a
// list, whether the row comes first or after rows already read; the recent list too.
TEST_F(ListDownloadsTest, AnUnreadableRowIs500WithNoPartOfTheList) {
  const Json want = {{"error", "read column completed_at: parse time \"soon\""}};
  for (const int64_t id : {queued_, old_completed_}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(
        h_->Db().Exec("UPDATE downloads SET completed_at = 'soon' WHERE id = ?", {id}).has_value());
    for (const char* path : {"/api/downloads?limit=200", "/api/downloads/recent"}) {
      SCOPED_TRACE(path);
      auto reply = h_->Get(path);
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
      if (id == queued_ && std::string_view(path) == "/api/downloads/recent") {
        // Not completed: the recent list does not reach it.
        EXPECT_EQ(reply->status, 200);
        continue;
      }
      EXPECT_EQ(reply->status, 500);
      EXPECT_EQ(reply->body, DumpJson(want) + "\n");
    }
    ASSERT_TRUE(
        h_->Db().Exec("UPDATE downloads SET completed_at = NULL WHERE id = ?", {id}).has_value());
  }
}

TEST_F(ListDownloadsTest, DatabaseFailureIs500WithItsText) {
  ASSERT_TRUE(h_->Db().Close().has_value());
  auto reply = h_->Get("/api/downloads");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->JsonBody(), (Json{{"error", "database is closed"}}));
}

}  // namespace
}  // namespace moxel::api
