// A pasted Drive folder link over HTTP, end to end: the real folder source and resolver on the
// Drive component, which talks to FakeDrive on loopback; only the engine is a fake.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "resolver/folder_source.h"
#include "resolver/gdrive.h"
#include "resolver/link_resolver.h"
#include "testing/api_harness.h"
#include "testing/fake_drive.h"
#include "testing/loopback_guard.h"
#include "testing/scoped_env.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::DownloadMode;
using testing::DriveTree;
using testing::FakeDrive;
using testing::HttpReply;
using testing::Id;

// Drive's host names answer with a public documentation address, so the link check makes no
// lookup off the machine; every request still goes to the fake.
resolver::NameLookup DriveLookup() {
  return [](const std::string& host) -> Result<std::vector<http::IpAddress>> {
    if (host == "drive.google.com" || host == "drive.usercontent.google.com") {
      return std::vector{*http::IpAddress::Parse("203.0.113.10")};
    }
    // Any other host fails the lookup, so a link that strays to an unexpected name gives an error
    // instead of a real DNS query.
    return Fail("no such host: " + host);
  };
}

// Builds one Drive tree and its fake for each test: Jogos holds SNES (a.sfc, b.sfc), PS1 (c.bin)
// and Misc (d.bin plus two entries that must not become downloads). Start() is separate from
// SetUp() so that a test can first set faults, limits or a key.
class DriveFolderApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.AddFolder("", "Jogos");
    Id snes = tree_.AddFolder(root_, "SNES");
    a_ = tree_.AddFile(snes, {.name = "a.sfc", .content = "AAAA"});
    b_ = tree_.AddFile(snes, {.name = "b.sfc", .content = "BBBB"});
    c_ = tree_.AddFile(tree_.AddFolder(root_, "PS1"), {.name = "c.bin", .content = "CCCC"});
    misc_ = tree_.AddFolder(root_, "Misc");
    d_ = tree_.AddFile(misc_, {.name = "d.bin", .content = "DDDD"});
    // The torrent and the Google document are left out silently: the first test expects 4 rows out
    // of 6 entries and no "skipped" field.
    tree_.AddFile(misc_, {.name = "x.torrent"});
    tree_.AddFile(misc_, {.name = "Leia", .mime = "application/vnd.google-apps.document"});
    fake_ = std::make_unique<FakeDrive>(tree_);
  }

  // Joins the real Drive component, resolver and folder source to the harness. Limits are fixed
  // here, while faults live in the fake and can also be set later.
  void Start(resolver::GDriveListLimits limits = {}) {
    resolver::GDriveOptions o;
    o.endpoints = fake_->Endpoints();
    o.limits = limits;
    o.connect_check = testing::LoopbackOnlyCheck();
    // Returns at once, so waits inside the Drive component cost no test time, yet a cancelled
    // context still reports false.
    o.sleep = [](const Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    o.service_key = [this](std::string_view) {
      std::lock_guard lock(mu_);
      return key_;
    };
    drive_ = std::make_shared<resolver::GDrive>(o);
    resolver::LinkResolverOptions ro;
    ro.guard = testing::LoopbackGuard(DriveLookup());
    // The resolver and the folder source share this one drive_, so listing and link resolution use
    // the same endpoints, limits and key.
    ro.gdrive = resolver::DriveLinksOf(drive_);
    auto resolver = std::make_shared<const resolver::LinkResolver>(std::move(ro));
    ApiHarnessOptions options;
    resolver::FolderSourceParts parts;
    parts.gdrive = drive_;
    options.folders = resolver::NewFolderSource(std::move(parts));
    // The callback holds its own shared_ptr to the resolver, which is otherwise local to Start()
    // and would be gone when a download is resolved.
    options.manager.resolve = [resolver](const Context& ctx, const std::string& link,
                                         const std::string& category) {
      return resolver->ResolveForCategory(ctx, link, category);
    };
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  // Files whose folder matches no known category are filed under the unknown_as value: d.bin in
  // Misc ends up in "Diversos", while PS1 maps to "ROMs/PSX".
  HttpReply PostFolder(const Id& id) {
    Json body = {{"url", "https://drive.google.com/drive/folders/" + id},
                 {"unknown_as", "Diversos"}};
    return testing::ReplyOf(
        h_->Fetch({.method = "POST", .target = "/api/downloads", .body = body.dump()}));
  }

  // The "out" name of each AddURI call by its address, once the workers are idle.
  std::map<std::string, std::string> Added() {
    // Links are resolved by workers after the POST, so reading the engine's jobs before they are
    // idle could miss some.
    h_->Manager().WaitIdle();
    std::map<std::string, std::string> out;
    for (const auto& job : h_->Engine().AddedJobs()) {
      auto it = job.options.find("out");
      // A job without "out" is kept with an empty name, so it shows up as a mismatch in the
      // comparison.
      out[job.uri] = it == job.options.end() ? "" : it->second;
    }
    return out;
  }

  // The address the engine must receive for a file: the fake's download endpoint, not the Drive
  // page URL stored in the row.
  std::string Direct(const Id& id) {
    return fake_->Endpoints().download + "/download?id=" + id + "&export=download&confirm=t";
  }

  // Proxy variables are cleared before the other members exist, so that requests to loopback are
  // not sent through a proxy set on the machine.
  testing::ScopedEnv no_proxy1_{"http_proxy", std::nullopt};
  testing::ScopedEnv no_proxy2_{"https_proxy", std::nullopt};
  testing::ScopedEnv no_proxy3_{"HTTPS_PROXY", std::nullopt};
  testing::ScopedEnv no_proxy4_{"ALL_PROXY", std::nullopt};
  std::mutex mu_;
  std::string key_;  // guarded by mu_
  DriveTree tree_;
  Id root_, a_, b_, c_, d_, misc_;
  std::unique_ptr<FakeDrive> fake_;
  std::shared_ptr<resolver::GDrive> drive_;
  // Declared last so it is destroyed first: the harness goes before the Drive component, whose key
  // callback reads mu_ and key_ through this fixture.
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(DriveFolderApiTest, FolderBecomesOneRowPerFileFiledByItsFolder) {
  Start();
  HttpReply reply = PostFolder(root_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  Json body = reply.JsonBody();
  EXPECT_EQ(body["folder"], true);
  EXPECT_EQ(body["count"], 4);
  EXPECT_FALSE(body.contains("skipped"));
  EXPECT_FALSE(body.contains("truncated"));
  std::map<std::string, std::string> want_category = {
      {a_, "ROMs/SNES"}, {b_, "ROMs/SNES"}, {c_, "ROMs/PSX"}, {d_, "Diversos"}};
  std::set<std::string> seen;
  for (const Json& row : body["downloads"]) {
    const std::string url = row.value("URL", "");
    // "/file/d/" is 8 characters long and the fake's ids are 33, so this cuts out the bare id.
    // Rebuilding the URL from it on the next line catches a wrong cut.
    const Id id = url.substr(url.find("/file/d/") + 8, 33);
    EXPECT_EQ(url, resolver::GDriveFileURL(id));
    auto stored = h_->Db().GetDownload(row.value("ID", int64_t{0}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->SourceKind.value_or(""), "gdrive");
    EXPECT_EQ(stored->CategoryOverride.value_or(""), want_category[id]) << url;
    seen.insert(id);
  }
  // Also catches an unknown id, for which want_category[id] above would just yield an empty
  // category.
  EXPECT_EQ(seen, (std::set<std::string>{a_, b_, c_, d_}));
  EXPECT_EQ(Added(), (std::map<std::string, std::string>{{Direct(a_), "a.sfc"},
                                                         {Direct(b_), "b.sfc"},
                                                         {Direct(c_), "c.bin"},
                                                         {Direct(d_), "d.bin"}}));

  // Within 15 minutes the same folder is not listed again.
  const int listings = fake_->Count("embed");
  // The repeated post still succeeds and counts four files, so the listing is reused without
  // refusing the request.
  HttpReply again = PostFolder(root_);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.JsonBody()["count"], 4);
  EXPECT_EQ(fake_->Count("embed"), listings);
}

TEST_F(DriveFolderApiTest, RefusedFilesEndInErrorAndTheOthersGoOn) {
  fake_->SetDownload(a_, DownloadMode::kStatus, 0, 403);
  fake_->SetDownload(c_, DownloadMode::kQuota);
  Start();
  HttpReply reply = PostFolder(root_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  // Added() must come before the loop below: it waits for the workers, and only then do the stored
  // rows hold their final status and error. The POST itself answers 201 even though two files will
  // fail.
  std::map<std::string, std::string> added = Added();
  EXPECT_EQ(added,
            (std::map<std::string, std::string>{{Direct(b_), "b.sfc"}, {Direct(d_), "d.bin"}}));
  const Json body = reply.JsonBody();
  for (const Json& row : body["downloads"]) {
    auto stored = h_->Db().GetDownload(row.value("ID", int64_t{0}));
    ASSERT_TRUE(stored);
    const std::string url = stored->URL;
    if (url == resolver::GDriveFileURL(a_)) {
      EXPECT_EQ(stored->Status, "error");
      EXPECT_NE(stored->ErrorMessage.value_or("").find("sem permissão"), std::string::npos)
          << stored->ErrorMessage.value_or("");
    } else if (url == resolver::GDriveFileURL(c_)) {
      EXPECT_EQ(stored->Status, "error");
      EXPECT_NE(stored->ErrorMessage.value_or("").find("o Google não liberou o arquivo"),
                std::string::npos)
          << stored->ErrorMessage.value_or("");
    } else {
      EXPECT_NE(stored->Status, "error") << url;
    }
  }
}

TEST_F(DriveFolderApiTest, WithAKeyTheApiListsTheSameRows) {
  {
    // Takes the same mutex as the key callback and releases it before Start().
    std::lock_guard lock(mu_);
    key_ = "fake-key";
  }
  Start();
  HttpReply reply = PostFolder(root_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.JsonBody()["count"], 4);
  // With a key the listing goes through "list" requests alone; the folder page counted as "embed"
  // is never fetched.
  EXPECT_EQ(fake_->Count("embed"), 0);
  EXPECT_GT(fake_->Count("list"), 0);
  EXPECT_EQ(Added().size(), 4u);
}

TEST_F(DriveFolderApiTest, PartialListingsSaySoAndPrivateRootsFail) {
  fake_->FailFolder(misc_, {.status = 500});
  resolver::GDriveListLimits limits;
  // Three files remain outside the failing Misc folder, so a limit of 2 cuts the listing as well:
  // one reply has to report both the skipped folder and the truncation.
  limits.files = 2;
  Start(limits);
  HttpReply reply = PostFolder(root_);
  ASSERT_EQ(reply.status, 201) << reply.body;
  Json body = reply.JsonBody();
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["skipped"], Json::array({"Jogos/Misc"}));
  EXPECT_EQ(body["truncated"], true);

  Id hidden = tree_.IdOf("Jogos/PS1");
  // A folder that fails below the root is only skipped, as Misc was above, but here PS1 is itself
  // the root, so nothing can be listed and the whole request ends in 502.
  fake_->SetPrivate(hidden, 404);
  HttpReply denied = PostFolder(hidden);
  EXPECT_EQ(denied.status, 502);
  EXPECT_NE(denied.body.find("pasta não encontrada ou privada"), std::string::npos) << denied.body;
}

}  // namespace
}  // namespace moxel::api
