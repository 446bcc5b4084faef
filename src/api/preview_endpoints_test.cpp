/*
 * Tests the grouping of names by category directly, and the preview routes through a running API
 * harness. The fixture keeps a fake folder source and hands the same object to the harness, so a
 * test can set up Drive listings and errors after the server has started. Replies are compared as
 * whole JSON documents, so an extra or missing field fails as well.
 */
#include "api/preview_endpoints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/grouping.h"
#include "config/service_keys.h"
#include "testing/api_harness.h"
#include "testing/fake_folder_source.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::FakeFolderSource;

TEST(GroupByCategoryTest, NamedSystemsInOrderThenTheRestWithThreeExamples) {
  // Parallel lists: the category at an index belongs to the name at the same index, so each insert
  // below must add as many entries to one as to the other.
  std::vector<std::string> names, categories;
  for (int i = 0; i < 10; ++i) {
    names.push_back(fmt::format("snes{}.sfc", i));
    categories.push_back("ROMs/SNES");
  }
  // Put in front, so the uncategorised loose.bin is first in the input and must still come out as
  // the last group.
  names.insert(names.begin(), {"loose.bin", "ff7.bin"});
  categories.insert(categories.begin(), {"", "ROMs/PSX"});
  const auto groups = GroupByCategory(names, categories);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].category, "ROMs/PSX");
  EXPECT_EQ(groups[1].category, "ROMs/SNES");
  // The count covers all ten names although only three are kept as examples.
  EXPECT_EQ(groups[1].count, 10);
  EXPECT_EQ(groups[1].examples, (std::vector<std::string>{"snes0.sfc", "snes1.sfc", "snes2.sfc"}));
  EXPECT_EQ(groups[2].category, "");
  EXPECT_EQ(groups[2].examples, (std::vector<std::string>{"loose.bin"}));
  EXPECT_TRUE(GroupByCategory({}, {}).empty());
}

class PreviewApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiHarnessOptions options;
    options.folders = folders_;
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }
  // Service keys live outside the fixture, so a key set by one test would otherwise show up in the
  // next.
  void TearDown() override { config::detail::ResetServiceKeysForTest(); }
  testing::HttpReply Post(const std::string& target, const std::string& body) {
    return testing::ReplyOf(h_->Fetch({.method = "POST", .target = target, .body = body}));
  }

  // Created with the fixture, before SetUp passes it to the harness.
  std::shared_ptr<FakeFolderSource> folders_ = std::make_shared<FakeFolderSource>();
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(PreviewApiTest, RoutePreviewAndCategoryCounts) {
  // The blanks around the link must not matter, and a link that fits no category falls back to
  // "Outros".
  auto reply = Post("/api/route/preview", R"({"url":"  https://example.test/file.xyz  "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.JsonBody(), (Json{{"category", "Outros"}, {"source_kind", "http"}}));
  EXPECT_EQ(Post("/api/route/preview", R"({"url":"  "})").JsonBody(),
            (Json{{"error", "url is required"}}));
  EXPECT_EQ(Post("/api/route/preview", "x").JsonBody(), (Json{{"error", "invalid JSON"}}));

  auto empty = h_->Get("/api/categories");
  ASSERT_TRUE(empty.has_value());
  // Pins the empty reply as an object; a null would be just as easy to produce.
  EXPECT_EQ(empty->body, "{}\n");
  ASSERT_TRUE(h_->Db().CreateDownload("https://a.test/1", "http", "ROMs/SNES"));
  // Sets the column directly, so the count below does not depend on what CreateDownload stores
  // there.
  ASSERT_TRUE(h_->Db().Exec("UPDATE downloads SET category = 'ROMs/SNES'"));
  auto counted = h_->Get("/api/categories");
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->JsonBody(), (Json{{"ROMs/SNES", 1}}));
}

TEST_F(PreviewApiTest, DrivePreviewGroupsTheListing) {
  // The PS1 folder must come out as ROMs/PSX, and readme.txt, directly under the root, as the
  // group without a category.
  folders_->SetDrive("FOLDER1",
                     {{.url = "a", .name = "Chrono.sfc", .path = {"Jogos", "SNES"}},
                      {.url = "b", .name = "FF7.bin", .path = {"Jogos", "PS1"}},
                      {.url = "c", .name = "readme.txt", .path = {"Jogos"}}},
                     "Jogos");
  // These values must reach "skipped", "truncated" and "torrents" unchanged; the 2 torrents are
  // not added to the total of 3.
  folders_->SetDriveGaps("FOLDER1", {"Jogos/Privada"}, true, 2);
  folders_->SetDriveError("BROKEN", Error("google drive: HTTP 500"));
  config::SetServiceKey(config::kGoogleDriveApiKey, "key");
  auto reply = Post("/api/gdrive/preview", R"({"url":"FOLDER1"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // ROMs/PSX comes before ROMs/SNES although the SNES file is listed first, so the groups do not
  // follow the listing's order.
  EXPECT_EQ(reply.JsonBody(),
            (Json{{"name", "Jogos"},
                  {"total", 3},
                  {"groups",
                   {{{"category", "ROMs/PSX"}, {"count", 1}, {"examples", {"FF7.bin"}}},
                    {{"category", "ROMs/SNES"}, {"count", 1}, {"examples", {"Chrono.sfc"}}},
                    {{"category", ""}, {"count", 1}, {"examples", {"readme.txt"}}}}},
                  {"skipped", {"Jogos/Privada"}},
                  {"truncated", true},
                  {"torrents", 2},
                  {"api_key", true}}));
  // A link to a single file has no folder id, so it is refused with 400 before any listing; a
  // listing that fails gives 502 with the source's own text.
  auto file = Post("/api/gdrive/preview",
                   R"({"url":"https://drive.google.com/file/d/1AbCdEfGhIjKlMnOp/view"})");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.JsonBody(), (Json{{"error", "não é link de pasta do Google Drive"}}));
  auto broken = Post("/api/gdrive/preview", R"({"url":"BROKEN"})");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.JsonBody(), (Json{{"error", "google drive: HTTP 500"}}));
}

}  // namespace
}  // namespace moxel::api
