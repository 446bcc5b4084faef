// The import dialog's two routes over the real server: a real manager over a SQLite file, the
// harness's home folder and library.
#include "api/import_endpoints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/guards.h"
#include "api/handlers_health.h"
#include "api/pairing.h"
#include "api/routes.h"
#include "api/test_client.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ApiHarness;
using moxel::testing::ReadBytes;

// Writes the file, making its folder first.
void Put(const fs::path& path, const std::string& bytes) {
  // Does nothing when the folder is already there, so several files can be put in one folder.
  fs::create_directories(path.parent_path());
  moxel::testing::WriteBytes(path, bytes);
}

class ImportApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ApiHarness::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use h_ without
    // checking it.
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    h_ = std::move(*started);
  }
  fs::path Home() const { return h_->Dir() / "home"; }
  testing::HttpReply Post(const Json& body) {
    auto reply =
        h_->Fetch({.method = "POST", .target = "/api/downloads/import-local", .body = body.dump()});
    EXPECT_TRUE(reply.has_value()) << reply.error().Text();
    // The empty reply lets the caller's own checks fail instead of reading a reply that never
    // came.
    return reply ? *reply : testing::HttpReply{};
  }

  std::unique_ptr<ApiHarness> h_;
};

TEST_F(ImportApiTest, AScanWithoutAFolderListsTheHomeDownloads) {
  Put(Home() / "Downloads" / "Game.sfc", "rom");
  // Put there to be left out: the scan must list one entry, not two.
  Put(Home() / "Downloads" / "notes.txt", "text");
  auto reply = h_->Get("/api/downloads/scan-dir");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  const Json listed = reply->JsonBody();
  ASSERT_TRUE(listed.is_array()) << reply->body;
  ASSERT_EQ(listed.size(), 1u) << reply->body;
  EXPECT_EQ(listed[0]["name"], "Game.sfc");
  EXPECT_EQ(listed[0]["path"], (Home() / "Downloads" / "Game.sfc").string());
  EXPECT_EQ(listed[0]["category"], "ROMs/SNES");
  EXPECT_EQ(listed[0]["pending_validations"], Json::array());
  // The record's keys keep their declared order.
  EXPECT_TRUE(reply->body.starts_with("[{\"name\":\"Game.sfc\",\"path\":")) << reply->body;

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The folder has to exist, so that [] means a folder that was read and held nothing.
  fs::create_directories(Home() / "empty");
  // The first target shows that "~/" is resolved to the harness's home, the second that a folder
  // outside it is refused. Bodies are compared as bytes, closing newline included.
  const Case cases[] = {
      {"/api/downloads/scan-dir?dir=~/empty", 200, "[]\n"},
      {"/api/downloads/scan-dir?dir=/etc", 500,
       Json{{"error",
             fmt::format("directory not allowed: /etc (must be inside {})", Home().string())}}
               .dump() +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = h_->Get(c.target);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(ImportApiTest, AnImportAnswersTheNewRowOrWhyNot) {
  // The file exists, so the category and operation cases below are refused for their own reason
  // and not for a missing file.
  Put(Home() / "Game.sfc", "rom bytes");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Follows the handler's order of checks: the first four stop at the body or path, the fifth at
  // the category, and the last two are refused by the import itself. "Move" fails because the
  // operation's value is matched by case, unlike the keys.
  const Case refused[] = {
      {"not json", 400, "path required"},
      {"[]", 400, "path required"},
      {R"({"path":""})", 400, "path required"},
      {R"({"path":7})", 400, "path required"},
      {R"({"path":"~/Game.sfc","category_override":"../x"})", 400, "categoria inválida"},
      {R"({"path":"/etc/hostname"})", 400,
       fmt::format("path not allowed: /etc/hostname (must be inside {})", Home().string())},
      {R"({"path":"~/Game.sfc","operation":"Move"})", 400,
       "invalid import operation \"Move\": use copy or move"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    auto reply =
        h_->Fetch({.method = "POST", .target = "/api/downloads/import-local", .body = c.body});
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->JsonBody(), (Json{{"error", c.error}})) << reply->body;
  }

  // Keys are matched without regard to case.
  const testing::HttpReply made = Post(Json{{"Path", "~/Game.sfc"}, {"OPERATION", "move"}});
  // Success here also shows that the refused requests left the source file where it was.
  EXPECT_EQ(made.status, 201) << made.body;
  const Json row = made.JsonBody();
  EXPECT_EQ(row["Status"], "completed");
  // The row keeps the full path, not the "~/" form that was sent.
  EXPECT_EQ(row["URL"], "local://" + (Home() / "Game.sfc").string());
  const std::string dest = row["DestPath"]["String"];
  EXPECT_EQ(ReadBytes(dest), "rom bytes");
  // With "move" the bytes must be at the destination and the source must be gone; a copy would
  // leave both.
  EXPECT_FALSE(fs::exists(Home() / "Game.sfc"));
  // Reads the row back from the database, since the reply alone would not prove that it was
  // stored.
  auto stored = h_->Db().GetDownload(row["ID"].get<int64_t>());
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->SourceKind, "local");
  EXPECT_TRUE(stored->ImportManifest.has_value());
}

// The two routes reach this machine's files: from another machine only with the pairing cookie.
TEST_F(ImportApiTest, AnotherMachineNeedsThePairingCookie) {
  Put(Home() / "Downloads" / "Game.sfc", "rom");
  const Pairing pairing = Pairing::ForTest(std::string(64, 'p'));
  // A second set of handlers over the harness's own services, so the guards can be built here with
  // a known pairing token and a test peer, while the results still land in the harness's database.
  Handlers handlers{
      .cfg = h_->Config(), .db = h_->Db(), .mgr = h_->Manager(), .engine = h_->Engine()};
  BackgroundTasks tasks(h_->AppContext());
  // The router gets pointers to handlers and tasks, so both are declared before it and must
  // outlive the server.
  auto router = BuildRouter(RouteDeps{.cfg = h_->Config(),
                                      .pairing = pairing,
                                      .port = [] { return 0; },
                                      .handlers = &handlers,
                                      .app_ctx = h_->AppContext(),
                                      .tasks = &tasks});
  ASSERT_TRUE(router.has_value()) << router.error().Text();
  {
    // The inner block ends the server before tasks.Close() runs, so no request is being served
    // when the tasks are closed. The limiter's high allowance keeps it from answering in place of
    // the pairing check.
    apitest::TestServer server(apitest::WithTestPeer(
        GuardChain(std::move(*router).IntoHandler(),
                   {.pairing = pairing, .limiter = std::make_shared<RateLimiter>(1000000)})));
    const apitest::Req requests[] = {
        {.target = "/api/downloads/scan-dir"},
        {.method = "POST",
         .target = "/api/downloads/import-local",
         .body = Json{{"path", "~/Downloads/Game.sfc"}}.dump()},
    };
    // Matched to requests by index: the scan answers 200 and the import 201.
    const int served_status[] = {200, 201};
    for (size_t i = 0; i < std::size(requests); ++i) {
      SCOPED_TRACE(requests[i].target);
      // The stranger goes first with the same request, so the paired import can only succeed if
      // the refused one left the file alone.
      apitest::Req stranger = requests[i];
      stranger.headers = {{"X-Test-Peer", "192.168.1.20"}};
      auto refused = apitest::Fetch(server.port(), stranger);
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 401);
      apitest::Req paired = requests[i];
      paired.headers = {{"X-Test-Peer", "192.168.1.20"},
                        {"Cookie", std::string(kPairingCookie) + "=" + pairing.Token()}};
      auto served = apitest::Fetch(server.port(), paired);
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(served->status, served_status[i]) << served->body;
    }
  }
  tasks.Close();
  auto rows = h_->Db().QueryRow("SELECT COUNT(*) FROM downloads");
  ASSERT_TRUE(rows) << rows.error().Text();
  // Two imports were posted but only the paired one may leave a row, so the refused one never
  // reached the manager.
  EXPECT_EQ(rows->Int(0), 1);
}

}  // namespace
}  // namespace moxel::api
