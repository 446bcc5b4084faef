#include "api/list_replies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/guards.h"
#include "testing/api_harness.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;

ListReplies::Body BodyOf(size_t bytes, char fill) {
  return std::make_shared<const std::string>(bytes, fill);
}

// The bounds and the generation rule, step by step: each step keeps or finds a body, then the
// bodies still found are exactly the ones listed.
TEST(ListRepliesTest, KeepsTheBodiesOfOneGenerationWithinItsBounds) {
  const db::Generation g1{.own_changes = 1};
  const db::Generation g2{.own_changes = 2};
  struct Step {
    std::string what;
    std::function<void(ListReplies&)> act;
    std::vector<std::string> found;  // at g1, unless `at` says otherwise
    db::Generation at;
  };
  // Three bodies at most, 100 bytes at most. Each step's check finds the bodies in key order, so
  // after it the body of the first key found is the one used least recently.
  ListReplies replies(3, 100);
  const std::vector<Step> steps = {
      {"first", [&](ListReplies& r) { r.Keep("/a", g1, BodyOf(10, 'a')); }, {"/a"}, g1},
      {"three",
       [&](ListReplies& r) {
         r.Keep("/b", g1, BodyOf(10, 'b'));
         r.Keep("/c", g1, BodyOf(10, 'c'));
       },
       {"/a", "/b", "/c"},
       g1},
      {"a fourth drops the one used least recently",
       [&](ListReplies& r) { r.Keep("/d", g1, BodyOf(10, 'd')); },
       {"/b", "/c", "/d"},
       g1},
      {"a body found is used again",
       [&](ListReplies& r) {
         EXPECT_NE(r.Find("/b", g1), nullptr);
         r.Keep("/a", g1, BodyOf(10, 'a'));
       },
       {"/a", "/b", "/d"},
       g1},
      {"past the bytes, the oldest go",
       [&](ListReplies& r) { r.Keep("/e", g1, BodyOf(85, 'e')); },
       {"/d", "/e"},
       g1},
      {"a body past the bytes is not kept",
       [&](ListReplies& r) { r.Keep("/f", g1, BodyOf(101, 'f')); },
       {"/d", "/e"},
       g1},
      {"the same key replaced",
       [&](ListReplies& r) { r.Keep("/e", g1, BodyOf(5, 'e')); },
       {"/d", "/e"},
       g1},
      {"another generation finds nothing", [](ListReplies&) {}, {}, g2},
      {"and the old one is gone", [](ListReplies&) {}, {}, g1},
      {"kept at another generation, alone",
       [&](ListReplies& r) {
         r.Keep("/a", g1, BodyOf(10, 'a'));
         r.Keep("/b", g2, BodyOf(10, 'b'));
       },
       {"/b"},
       g2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(replies);
    std::vector<std::string> found;
    size_t bytes = 0;
    for (const char* key : {"/a", "/b", "/c", "/d", "/e", "/f"}) {
      if (auto body = replies.Find(key, step.at)) {
        found.emplace_back(key);
        bytes += body->size();
        EXPECT_EQ(body->front(), key[1]) << key;
      }
    }
    EXPECT_EQ(found, step.found);
    EXPECT_EQ(replies.Count(), step.found.size());
    EXPECT_EQ(replies.Bytes(), bytes);
  }
}

// The list endpoints over a real server and SQLite file, with the replies they keep.
class ListRepliesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests ask more than the shipped per-peer limit allows in a second.
    auto h = ApiHarness::Start(
        {.api = {.limiter = std::make_shared<RateLimiter>(1000000)},
         .handlers = [this](api::Handlers& handlers) { handlers.list_replies = replies_; }});
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
    for (int i = 0; i < 30; ++i) {
      auto row =
          h_->Db().CreateDownload(fmt::format("https://files.example/{}.zip", i), "http", "");
      ASSERT_TRUE(row.has_value()) << row.error().Text();
      if (i % 3 == 0) {
        ASSERT_TRUE(h_->Db().CompleteDownload(row->ID, "/library/x"));
      }
      ASSERT_TRUE(h_->Db().InsertWishlistItem(fmt::format("Jogo {}", i), "snes", "", ""));
    }
    ASSERT_TRUE(h_->Db().SeedStoreFromWishlist());
  }

  // The body, after checking that a HEAD request gets the same length.
  std::string Body(const std::string& target) {
    auto got = testing::ReplyOf(h_->Get(target));
    EXPECT_EQ(got.status, 200) << target << ": " << got.body;
    auto head = testing::ReplyOf(h_->Fetch({.method = "HEAD", .target = target}));
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(got.body.size())) << target;
    EXPECT_TRUE(head.body.empty()) << target;
    return got.body;
  }

  // The same request under a target nothing was kept for: the list as written now.
  std::string Fresh(const std::string& target) {
    const std::string fresh = fmt::format(
        "{}{}fresh={}", target, target.find('?') == std::string::npos ? '?' : '&', ++fresh_);
    auto got = testing::ReplyOf(h_->Get(fresh));
    EXPECT_EQ(got.status, 200) << fresh << ": " << got.body;
    return got.body;
  }

  // Room for every target the tests ask, so that no body is pushed out between two requests.
  std::shared_ptr<ListReplies> replies_ = std::make_shared<ListReplies>(64, 64u << 20);
  std::unique_ptr<ApiHarness> h_;
  int fresh_ = 0;
};

const std::vector<std::string> kLists = {
    "/api/downloads",           "/api/downloads?status=all&limit=200",
    "/api/downloads/recent",    "/api/wishlist?limit=5",
    "/api/wishlist?limit=5000", "/api/store",
};

// Every kind of write that changes a list makes the next reply of every list the one written now;
// a write that changes nothing leaves the kept replies served.
TEST_F(ListRepliesApiTest, EveryWriteMakesTheNextReplyFresh) {
  db::DB& db = h_->Db();
  const std::string file = (h_->Dir() / "data" / "quorlin.db").string();
  struct Write {
    std::string what;
    std::function<void()> run;
    std::string changes;  // a list whose reply this write changes; "" for none
  };
  const std::vector<Write> writes = {
      {"insert", [&] { ASSERT_TRUE(db.CreateDownload("https://files.example/new", "http", "")); },
       "/api/downloads"},
      {"update", [&] { ASSERT_TRUE(db.CompleteDownload(2, "/library/y")); },
       "/api/downloads/recent"},
      {"delete", [&] { ASSERT_TRUE(db.DeleteDownload(5)); }, "/api/downloads?status=all&limit=200"},
      {"wishlist update", [&] { ASSERT_TRUE(db.UpdateWishlistStatus(3, "skipped", std::nullopt)); },
       "/api/wishlist?limit=5000"},
      {"store update",
       [&] { ASSERT_TRUE(db.Exec("UPDATE store_catalog SET scan_status = 'found'")); },
       "/api/store"},
      {"rolled back",
       [&] {
         auto tx = db.Begin();
         ASSERT_TRUE(tx.has_value()) << tx.error().Text();
         ASSERT_TRUE(tx->Exec("UPDATE wishlist SET title = 'Desfeito'"));
         ASSERT_TRUE(tx->Rollback());
       },
       ""},
      {"another connection",
       [&] {
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
                   SQLITE_OK);
         char* error = nullptr;
         const int rc = sqlite3_exec(other, "UPDATE wishlist SET title = 'Outro' WHERE id = 7",
                                     nullptr, nullptr, &error);
         EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
         sqlite3_free(error);
         sqlite3_close_v2(other);
       },
       "/api/wishlist?limit=5000"},
      {"delete of every row", [&] { ASSERT_TRUE(db.Exec("DELETE FROM store_catalog")); },
       "/api/store"},
      {"insert into an emptied list",
       [&] {
         ASSERT_TRUE(db.Exec("INSERT INTO store_catalog (wishlist_id, title) VALUES (1, 'x')"));
       },
       "/api/store"},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.what);
    std::vector<std::string> before;
    for (const std::string& target : kLists) {
      before.push_back(Body(target));
      // Asked again with nothing changed, the kept body comes back.
      EXPECT_EQ(Body(target), before.back()) << target;
    }
    // Each list's body is the one kept.
    auto generation = db.ContentGeneration();
    ASSERT_TRUE(generation.has_value()) << generation.error().Text();
    for (size_t i = 0; i < kLists.size(); ++i) {
      auto kept = replies_->Find(kLists[i], *generation);
      ASSERT_NE(kept, nullptr) << kLists[i];
      EXPECT_TRUE(*kept == before[i]) << kLists[i];
    }
    write.run();
    std::vector<std::string> after;
    for (const std::string& target : kLists) after.push_back(Body(target));
    for (size_t i = 0; i < kLists.size(); ++i) {
      const std::string& target = kLists[i];
      const std::string fresh = Fresh(target);
      EXPECT_EQ(after[i], fresh) << target;
      if (target == write.changes) {
        EXPECT_NE(fresh, before[i]) << target;
      } else if (write.changes.empty()) {
        EXPECT_EQ(fresh, before[i]) << target;
      }
    }
  }
}

// Different queries never share a body, in either order of asking.
TEST_F(ListRepliesApiTest, DifferentQueriesHaveTheirOwnReplies) {
  const std::vector<std::string> targets = {
      "/api/wishlist?limit=3",
      "/api/wishlist?limit=4",
      "/api/wishlist?limit=3&offset=1",
      "/api/wishlist?q=jogo%201",
      "/api/wishlist?status=pending&limit=2",
      "/api/downloads?status=completed",
      "/api/downloads?limit=2",
      "/api/store?limit=2",
  };
  std::vector<std::string> first;
  for (const std::string& target : targets) first.push_back(Body(target));
  for (size_t i = 0; i < targets.size(); ++i) {
    for (size_t j = i + 1; j < targets.size(); ++j) {
      EXPECT_NE(first[i], first[j]) << targets[i] << " and " << targets[j];
    }
  }
  for (size_t i = targets.size(); i-- > 0;) {
    EXPECT_EQ(Body(targets[i]), first[i]) << targets[i];
    EXPECT_EQ(Fresh(targets[i]), first[i]) << targets[i];
  }
}

}  // namespace
}  // namespace moxel::api
