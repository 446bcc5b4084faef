// The own-source list, the catalogue sources and the first-run setup over the real server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/fontes.h"
#include "config/config.h"
#include "testing/api_harness.h"
#include "testing/fake_smb.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::HttpReply;

class FontesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiHarnessOptions options;
    options.smb = smb_;
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  HttpReply Send(const std::string& method, const std::string& target, std::string body = "") {
    return testing::ReplyOf(
        h_->Fetch({.method = method, .target = target, .body = std::move(body)}));
  }
  HttpReply PutFontes(const Json& list) {
    return Send("PUT", "/api/fontes", Json{{"fontes", list}}.dump());
  }
  fs::path File() const { return FontesPath(h_->Config()); }

  std::shared_ptr<testing::FakeSmbLayer> smb_ = std::make_shared<testing::FakeSmbLayer>();
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(FontesApiTest, AListIsCheckedStoredAndReadBack) {
  HttpReply none = Send("GET", "/api/fontes");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"fontes\":[]}\n");

  HttpReply put = PutFontes(Json::array({{{"nome", ""}, {"url", "http://nas:8080/x"}},
                                         {{"nome", "vazio"}, {"url", " "}},
                                         {{"nome", " Rede "}, {"url", "\\\\srv\\share"}}}));
  ASSERT_EQ(put.status, 200) << put.body;
  const Json want = {{"fontes",
                      {{{"nome", "nas"}, {"url", "http://nas:8080/x"}},
                       {{"nome", "Rede"}, {"url", "smb://srv/share"}}}}};
  EXPECT_EQ(put.JsonBody(), want);
  // Two spaces per level, no line break after the last brace.
  EXPECT_EQ(testing::ReadBytes(File()), want.dump(2));
  EXPECT_EQ(Send("GET", "/api/fontes").JsonBody(), want);
  // The searcher's provider reads the same file at its next search.
  auto provided = ReadFontes(File());
  ASSERT_TRUE(provided.has_value());
  EXPECT_EQ(provided->size(), 2u);

  // Refusals leave the file as it was.
  const std::string before = testing::ReadBytes(File());
  Json many = Json::array();
  for (int i = 0; i < 101; ++i)
    many.push_back({{"nome", ""}, {"url", fmt::format("http://h{}/", i)}});
  HttpReply too_many = PutFontes(many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.JsonBody()["error"], "máximo de 100 fontes");
  HttpReply bad_link = PutFontes(Json::array({{{"nome", "x"}, {"url", "ftp://x"}}}));
  EXPECT_EQ(bad_link.status, 400);
  EXPECT_EQ(bad_link.JsonBody()["error"], "link inválido: ftp://x");
  HttpReply bad_body = Send("PUT", "/api/fontes", "[1,2");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(bad_body.JsonBody()["error"], "corpo inválido");
  EXPECT_EQ(testing::ReadBytes(File()), before);

  // A body without "fontes" clears the list.
  HttpReply cleared = Send("PUT", "/api/fontes", "{}");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(Send("GET", "/api/fontes").body, "{\"fontes\":[]}\n");

  // A file that does not parse is a 500 with the reason.
  testing::WriteBytes(File(), "{broken");
  HttpReply broken = Send("GET", "/api/fontes");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.JsonBody()["error"].get<std::string>().starts_with(
      "não foi possível ler as fontes: "));
}

// Writers at the same moment: the file is always one whole submitted list, never a mix.
TEST_F(FontesApiTest, ConcurrentWritesLeaveOneWholeList) {
  constexpr int kWriters = 8;
  std::vector<std::string> bodies;
  for (int w = 0; w < kWriters; ++w) {
    Json list = Json::array();
    for (int i = 0; i < 30; ++i) {
      list.push_back({{"nome", fmt::format("w{}-{}", w, i)},
                      {"url", fmt::format("http://host{}.test/{}", w, i)}});
    }
    bodies.push_back(Json{{"fontes", list}}.dump());
  }
  std::vector<std::thread> writers;
  std::vector<long> statuses(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto reply = h_->Fetch({.method = "PUT", .target = "/api/fontes", .body = bodies[w]});
      statuses[w] = reply ? reply->status : 0;
    });
  }
  for (std::thread& t : writers) t.join();
  for (long status : statuses) EXPECT_EQ(status, 200);
  auto stored = ReadFontes(File());
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  ASSERT_EQ(stored->size(), 30u);
  const std::string writer = (*stored)[0].Nome.substr(0, (*stored)[0].Nome.find('-'));
  for (size_t i = 0; i < stored->size(); ++i) {
    EXPECT_EQ((*stored)[i].Nome, fmt::format("{}-{}", writer, i));
  }
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(File().parent_path())) {
    if (entry.path().filename().string().find("fontes") != std::string::npos) ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FontesApiTest, SetupIsDoneBySettingOrByAnyDownload) {
  HttpReply fresh = Send("GET", "/api/setup");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, fmt::format(R"({{"done":false,"root":"{}","root_writable":true,"fontes":0,)"
                                    R"("platform":"linux","catalog":false}})"
                                    "\n",
                                    h_->Config().Root()));

  ASSERT_TRUE(PutFontes(Json::array({{{"nome", "a"}, {"url", "http://a.test/"}}})).status == 200);
  auto row = h_->Db().CreateDownload("https://files.test/a", "http", "");
  ASSERT_TRUE(row.has_value());
  Json with_row = Send("GET", "/api/setup").JsonBody();
  EXPECT_EQ(with_row["done"], true);
  EXPECT_EQ(with_row["fontes"], 1);
  EXPECT_EQ(h_->Db().GetSetting("setup_done")->found, false);

  HttpReply done = Send("POST", "/api/setup/concluir");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.JsonBody(), (Json{{"done", true}}));
  EXPECT_EQ(h_->Db().GetSetting("setup_done")->value, "1");
}

TEST_F(FontesApiTest, SourcesListAndPartialUpdates) {
  ASSERT_TRUE(h_->Db().UpsertSourceConfig(
      {.Name = "b", .DisplayName = "B", .Enabled = true, .Priority = 20, .Notes = "nota"}));
  ASSERT_TRUE(h_->Db().UpsertSourceConfig(
      {.Name = "a", .DisplayName = "A", .Enabled = true, .Priority = 10, .Notes = ""}));
  Json listed = Send("GET", "/api/sources").JsonBody();
  ASSERT_TRUE(listed.is_array());
  ASSERT_GE(listed.size(), 2u);

  HttpReply only_enabled = Send("PUT", "/api/sources/b", R"({"enabled":false})");
  ASSERT_EQ(only_enabled.status, 200) << only_enabled.body;
  EXPECT_EQ(only_enabled.JsonBody(), (Json{{"ok", true},
                                           {"source",
                                            {{"Name", "b"},
                                             {"DisplayName", "B"},
                                             {"Enabled", false},
                                             {"Priority", 20},
                                             {"Notes", "nota"}}}}));
  HttpReply priority = Send("PUT", "/api/sources/b", R"({"PRIORITY":5,"notes":""})");
  EXPECT_EQ(priority.JsonBody()["source"]["Priority"], 5);
  EXPECT_EQ(priority.JsonBody()["source"]["Notes"], "nota");
  auto stored = h_->Db().GetSourceConfig("b");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->Enabled);
  EXPECT_EQ(stored->Priority, 5);

  // The name is the decoded path segment.
  HttpReply missing = Send("PUT", "/api/sources/a%20b", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JsonBody()["error"], "source not found: a b");
  HttpReply bad = Send("PUT", "/api/sources/b", "{x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.JsonBody()["error"].get<std::string>().starts_with("invalid JSON: "));
}

// Set before the server starts: no thread reads the environment while it changes.
TEST(SourcesSwitchedOffTest, ListedOffWithTheNoteAndStoredAsSent) {
  testing::ScopedEnv off("QUORLIN_CATALOG_SOURCES", "off");
  auto h = ApiHarness::Start();
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  ASSERT_TRUE((*h)->Db().UpsertSourceConfig(
      {.Name = "a", .DisplayName = "A", .Enabled = true, .Priority = 1, .Notes = "minha"}));
  auto listed = (*h)->Get("/api/sources");
  ASSERT_TRUE(listed.has_value());
  for (const Json& row : listed->JsonBody()) {
    EXPECT_EQ(row["Enabled"], false);
    EXPECT_EQ(row["Notes"], "Desligada nesta instalação: use Minhas fontes.");
  }
  auto stored = (*h)->Db().GetSourceConfig("a");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->Notes, "minha");
  auto update =
      (*h)->Fetch({.method = "PUT", .target = "/api/sources/a", .body = R"({"enabled":true})"});
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->JsonBody()["source"]["Enabled"], true);
}

}  // namespace
}  // namespace moxel::api
