// The Drive browser endpoints over HTTP: a real browser on the Drive component, which talks to
// FakeDrive on loopback, behind the whole API with a real manager and database.
#include "api/handlers_drive.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "api/cache_dir.h"
#include "assets/cover_cache.h"
#include "assets/fetcher.h"
#include "base/url.h"
#include "db/db.h"
#include "resolver/drive_browser.h"
#include "resolver/folder_source.h"
#include "resolver/gdrive.h"
#include "resolver/gdrive_types.h"
#include "testing/api_harness.h"
#include "testing/eventually.h"
#include "testing/fake_artwork.h"
#include "testing/fake_drive.h"
#include "testing/loopback_guard.h"
#include "testing/no_proxy_env.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::DriveTree;
using testing::FakeDrive;
using testing::HttpReply;
using testing::Id;

// The cases sit on both sides of each limit: 9 characters fail and 10 pass, 120 pass and 121 fail.
// A dot, a space, an accented letter and the empty string are refused whatever the length.
TEST(DriveIdTest, ValidDriveIDTable) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abcdefghij", true},   {"abcdefghi", false},          {"abc.defghij", false},
      {"abcdéfghijk", false}, {std::string(120, 'a'), true}, {std::string(121, 'a'), false},
      {"ABC-def_123", true},  {"abc defghij", false},        {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validDriveID(c.id), c.valid) << c.id;
}

// Each test starts from the same tree: Jogos holds SNES with three files, the empty Vazia and
// leia.txt, while Grande holds 5000 files. The counts expected below follow from it, for example 3
// folders and 4 files for an index of Jogos. A harness is a local of its test, so it is gone
// before the fake Drive and the key that its callbacks reach through the fixture.
class DriveApiTest : public ::testing::Test {
 protected:
  testing::NoProxyEnv no_proxy;
  testing::ScopedEnv no_key{"GOOGLE_DRIVE_API_KEY", std::nullopt};

  void SetUp() override {
    root_ = tree_.AddFolder("", "Jogos");
    snes_ = tree_.AddFolder(root_, "SNES");
    // The names carry cases used later: an accent and an underscore for the search, and a path
    // that climbs out of its folder for the output name of a download.
    for (const char* name : {"Chrono Trigger.sfc", "São_Paulo (Disc 1).iso", "../../evil.bin"}) {
      snes_files_.push_back(tree_.AddFile(snes_, {.name = name, .content = "x"}));
    }
    empty_ = tree_.AddFolder(root_, "Vazia");
    top_file_ = tree_.AddFile(root_, {.name = "leia.txt", .content = "hello"});
    big_ = tree_.AddFolder("", "Grande");
    // Each file gets its own creation time, 17 seconds after the one before, so the 5000 files
    // spread over nearly a day and have a definite oldest and newest.
    for (int i = 0; i < 5000; ++i) {
      tree_.AddFile(big_, {.name = fmt::format("g{}", i),
                           .size = 1,
                           .created_ms = 1704067200000 + int64_t{i} * 17'000});
    }
    fake_ = std::make_unique<FakeDrive>(tree_);
  }

  // The key is read again on each call of the service_key callback, under the same mutex, so it
  // can be set before or after Gdrive() builds the client.
  void SetKey(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }

  std::shared_ptr<resolver::GDrive> Gdrive() {
    resolver::GDriveOptions o;
    o.endpoints = fake_->Endpoints();
    o.connect_check = testing::LoopbackOnlyCheck();
    // Returns at once instead of waiting, so pauses cost the tests no time; a finished context
    // still reports false, as an interrupted sleep.
    o.sleep = [](const Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    o.service_key = [this](std::string_view) {
      std::lock_guard lock(mu_);
      return key_;
    };
    return std::make_shared<resolver::GDrive>(o);
  }

  // `cache`: the browser's cache folder; empty: the API's own.
  std::unique_ptr<ApiHarness> Start(std::filesystem::path cache = {}, DriveApiTiming timing = {},
                                    std::function<void(Handlers&)> more = nullptr) {
    auto gdrive = Gdrive();
    ApiHarnessOptions options;
    options.resolve_links_as_files = true;
    // The lambda holds references to locals and parameters of Start, so it may run only while
    // ApiHarness::Start below is on the stack.
    options.handlers = [&](Handlers& h) {
      const auto folder = cache.empty() ? CacheDir(h.cfg) : cache;
      h.drive = resolver::NewDriveBrowser(folder, {.gdrive = gdrive});
      h.drive_timing = timing;
      // Runs last, so a test's own hook sees the browser and timing already set and can replace or
      // keep them.
      if (more) more(h);
    };
    auto h = ApiHarness::Start(std::move(options));
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    // A failed start is recorded above and gives null, which is why each test asserts the pointer
    // before using it.
    return h ? std::move(*h) : nullptr;
  }

  // ASSERT macros need a void function, so a failed request is recorded with EXPECT and answered
  // with a null Json; the test itself goes on. A wrong status is recorded too, but the body is
  // still returned.
  static Json Get(ApiHarness& h, const std::string& target, long want = 200) {
    auto reply = h.Get(target);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return Json();
    EXPECT_EQ(reply->status, want) << target << ": " << reply->body;
    return reply->JsonBody();
  }
  static Json Post(ApiHarness& h, const std::string& target, const std::string& body, long want) {
    auto reply = h.Fetch({.method = "POST",
                          .target = target,
                          .body = body,
                          .headers = {{"Content-Type", "application/json"}}});
    EXPECT_TRUE(reply.has_value());
    if (!reply) return Json();
    EXPECT_EQ(reply->status, want) << target << " " << body << ": " << reply->body;
    return reply->JsonBody();
  }

  // The finished page, long-polling as the interface does.
  static Json Finished(ApiHarness& h, const std::string& query) {
    // Version 0 asks for whatever exists first; each later poll passes the version just received,
    // so the server can hold the request until something newer is there. A page that is done but
    // still "refreshing" does not count as finished.
    int64_t version = 0;
    for (int i = 0; i < 400; ++i) {
      Json page = Get(h, fmt::format("/api/drive/pasta?{}&versao={}&esperar=1", query, version));
      if (page["done"] == true && !page.contains("refreshing")) return page;
      version = page["version"].get<int64_t>();
    }
    ADD_FAILURE() << "the page never finished";
    return Json();
  }

  int64_t Rows(ApiHarness& h) {
    auto row = h.Db().QueryRow("SELECT count(*) FROM downloads");
    // A failed query gives -1, which no expected count can match by chance.
    return row ? row->Int(0) : -1;
  }
  // Goes through the same URL form as a real Drive download, since the file is recognised by its
  // row. A failed ASSERT here leaves only this helper, not the calling test.
  void AddRow(ApiHarness& h, const Id& file, const std::string& status) {
    auto row = h.Db().CreateDownload(resolver::GDriveFileURL(file), "gdrive", "");
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    ASSERT_TRUE(h.Db().UpdateDownloadStatus(row->ID, status).has_value());
  }

  // One element of "itens" as JSON text; "trilha" lists the names of the folders above the item,
  // outermost first.
  static std::string Item(const Id& id, const std::string& name, bool folder,
                          std::vector<std::string> trail) {
    return Json{{"id", id}, {"name", name}, {"folder", folder}, {"trilha", trail}}.dump();
  }

  DriveTree tree_;
  Id root_, snes_, empty_, top_file_, big_;
  std::vector<Id> snes_files_;
  std::unique_ptr<FakeDrive> fake_;
  std::mutex mu_;
  std::string key_;  // guarded by mu_
};

TEST_F(DriveApiTest, FolderIdsFromIdOrLink) {
  auto h = Start();
  ASSERT_TRUE(h);
  // In order: 9 characters, a dot, an accented letter, 121 characters, a link to a file instead of
  // a folder, a folder link whose id is malformed, and no parameter at all. All get the same 400.
  for (const std::string& bad :
       {std::string("id=abcdefghi"), std::string("id=abc.defghijk"),
        std::string("id=") + QueryEscape("abcdéfghijk"), std::string("id=") + std::string(121, 'a'),
        std::string("url=") +
            QueryEscape("https://drive.google.com/file/d/" + snes_files_[0] + "/view"),
        std::string("url=") + QueryEscape("https://drive.google.com/embeddedfolderview?id=../x"),
        std::string("")}) {
    Json reply = Get(*h, "/api/drive/pasta?" + bad, 400);
    EXPECT_EQ(reply["error"], "não é link de pasta do Google Drive") << bad;
  }
  Json padded = Finished(*h, "id=" + QueryEscape("  " + root_ + " "));
  EXPECT_EQ(padded["id"], root_);
  EXPECT_EQ(padded["name"], "Jogos");
  // The id is known from the link alone, so one reply is enough and the listing need not be
  // finished.
  Json linked = Get(
      *h, "/api/drive/pasta?url=" + QueryEscape("https://drive.google.com/drive/folders/" + snes_));
  EXPECT_EQ(linked["id"], snes_);
}

TEST_F(DriveApiTest, FolderPageLongPollsToTheWholeBigFolder) {
  SetKey("fake-key");
  // The hold must be in place before the first request, or the listing could run to its end before
  // the test looks at a partial page.
  fake_->Hold(big_);
  // A long poll that runs out without a change answers what it would have answered at once, so
  // a wait much longer than any batch takes (within the harness's 20 s per request) keeps every
  // reply below tied to a batch.
  auto h = Start({}, DriveApiTiming{.wait = std::chrono::seconds(10)});
  ASSERT_TRUE(h);
  // The metadata and the listing's first two pages (oldest and newest) go through; every later
  // page stays held.
  fake_->Pass(big_, 3);
  // The two "n" values are the names of the folders above, and they decide the category: Grande
  // itself says nothing about SNES.
  Json first = Get(*h, "/api/drive/pasta?id=" + big_ + "&versao=0&esperar=1&n=Jogos&n=SNES");
  EXPECT_EQ(first["done"], false);
  EXPECT_GE(first["version"].get<int64_t>(), 2);
  EXPECT_FALSE(first["items"].empty());
  // 5000 entries over about 170 pages make about 30 per page, so the two pages let through give at
  // most 60.
  EXPECT_LE(first["items"].size(), 60u);
  EXPECT_EQ(first["name"], "Grande");
  EXPECT_EQ(first["categoria"], "ROMs/SNES");
  EXPECT_EQ(first["capas"], true);
  EXPECT_EQ(first["chave"], true);
  // Once a later page is waiting at the fake, the listing is surely unfinished, which the next
  // reply has to show.
  ASSERT_TRUE(fake_->WaitForHeld(1, std::chrono::seconds(30)));

  // A version that is no number counts as 0: the entries already there come back at once.
  const Json unnumbered = Get(*h, "/api/drive/pasta?id=" + big_ + "&versao=abc&esperar=1");
  EXPECT_EQ(unnumbered["done"], false);
  EXPECT_GE(unnumbered["version"], first["version"]);
  EXPECT_GE(unnumbered["items"].size(), first["items"].size());

  // A few of the listing's ~170 pages at a time, each poll asking for what came after the
  // version it was given.
  int64_t version = first["version"].get<int64_t>();
  // Counted to prove that entries arrive bit by bit; a server that answered only at the start and
  // the end would leave this at 0.
  int growing = 0;  // replies that were neither the first nor the last
  size_t shown = first["items"].size();
  Json page;
  for (int i = 0; i < 1000; ++i) {
    // Eight pages are about 240 entries, so some twenty rounds finish the folder; the limit of
    // 1000 only stops a listing that never ends.
    fake_->Pass(big_, 8);
    page = Get(*h, fmt::format("/api/drive/pasta?id={}&versao={}&esperar=1", big_, version));
    const int64_t now = page["version"].get<int64_t>();
    EXPECT_GE(now, version);
    version = now;
    // Leaves before the growth check, so the last reply is not counted as a growing one.
    if (page["done"] == true && !page.contains("refreshing")) break;
    if (page["items"].size() > shown) ++growing;
    shown = page["items"].size();
  }
  ASSERT_EQ(page["done"], true);
  EXPECT_GT(growing, 1);
  // The set drops repeated ids. With both the set and the array at 5000, no entry is missing and
  // none came twice, although pages arrive from both the oldest and the newest end.
  std::set<std::string> ids;
  for (const Json& item : page["items"]) ids.insert(item["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 5000u);
  EXPECT_EQ(page["items"].size(), 5000u);
  EXPECT_FALSE(page.contains("baixados"));
  EXPECT_FALSE(page.contains("partial"));
  fake_->Release();
}

TEST_F(DriveApiTest, FolderPageMarksKnownDownloadsAndComesBackAfterARestart) {
  // A folder that outlives the first harness, as the API's own cache folder outlives a run.
  testing::TempDir kept;
  const std::filesystem::path cache = kept.path();
  {
    // The inner scope destroys this harness, and with it the browser, before a second one opens
    // the same cache folder.
    auto h = Start(cache);
    ASSERT_TRUE(h);
    Json page = Finished(*h, "id=" + snes_ + "&n=Jogos&n=SNES");
    EXPECT_EQ(page["chave"], false);
    EXPECT_EQ(page["items"].size(), 3u);
    EXPECT_FALSE(page.contains("baixados"));
    AddRow(*h, snes_files_[0], "completed");
    // The row was added after the page had finished, so the mark is worked out for each reply and
    // not stored with the listing.
    Json again = Get(*h, "/api/drive/pasta?id=" + snes_);
    EXPECT_EQ(again["baixados"], (Json{{snes_files_[0], "completed"}}));
  }
  // Taken after the first harness is gone, so none of its requests can be counted later. The same
  // number at the end shows that the stored page was served without asking Drive.
  const int requests = static_cast<int>(fake_->Requests().size());
  auto h = Start(cache);
  ASSERT_TRUE(h);
  Json stored = Get(*h, "/api/drive/pasta?id=" + snes_);
  EXPECT_EQ(stored["done"], true);
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["items"].size(), 3u);
  EXPECT_EQ(static_cast<int>(fake_->Requests().size()), requests);
}

TEST_F(DriveApiTest, IndexStartsReportsAndStops) {
  auto h = Start();
  ASSERT_TRUE(h);
  // A folder that was never indexed gives a record full of zeros with status 200, not an error.
  Json never = Get(*h, "/api/drive/indice?id=" + root_);
  EXPECT_EQ(never, (Json{{"root", root_},
                         {"running", false},
                         {"folders", 0},
                         {"queued", 0},
                         {"files", 0},
                         {"bytes", 0},
                         {"failed", 0},
                         {"partial", 0},
                         {"capped", false},
                         {"finished", 0}}));
  // Broken JSON, an id that is too short and an id with a dot get one and the same message.
  for (const std::string& body : {std::string("{"), std::string(R"({"id":"short"})"),
                                  std::string(R"({"id":"abc.defghijk"})")}) {
    EXPECT_EQ(Post(*h, "/api/drive/indice", body, 400)["error"], "pasta inválida") << body;
  }
  EXPECT_EQ(Get(*h, "/api/drive/indice?id=bad", 400)["error"], "pasta inválida");

  // Keeps the crawl inside SNES, so it cannot end by itself before the second POST and the DELETE.
  fake_->Hold(snes_);
  Json started = Post(*h, "/api/drive/indice", Json{{"id", root_}}.dump(), 200);
  EXPECT_EQ(started["running"], true);
  // Only the root is queued at the start; its subfolders are not known until it has been listed.
  EXPECT_EQ(started["queued"], 1);
  ASSERT_TRUE(fake_->WaitForHeld(1, std::chrono::seconds(30)));
  // While a crawl is running, even a request to start over answers with a running crawl of the
  // same root.
  Json same = Post(*h, "/api/drive/indice", Json{{"id", root_}, {"recomecar", true}}.dump(), 200);
  EXPECT_EQ(same["running"], true);
  EXPECT_EQ(same["root"], root_);
  auto del = h->Fetch({.method = "DELETE", .target = "/api/drive/indice?id=" + root_});
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->status, 200);
  // The DELETE answers with the final record: no longer running and with its finish time set.
  const Json stopped = del->JsonBody();
  EXPECT_EQ(stopped["root"], root_);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_GT(stopped["finished"].get<int64_t>(), 0);
  fake_->Release(snes_);
  // The held listing has been let go by now, and the record must still equal the one the DELETE
  // returned.
  EXPECT_EQ(Get(*h, "/api/drive/indice?id=" + root_), stopped);
}

TEST_F(DriveApiTest, SearchAfterTheIndex) {
  auto h = Start();
  ASSERT_TRUE(h);
  // Searching before any index is valid: zero folders searched, an empty array rather than null,
  // and the index record for the root.
  Json uncached = Get(*h, "/api/drive/busca?raiz=" + root_ + "&q=sao");
  EXPECT_EQ(uncached["pastas"], 0);
  EXPECT_EQ(uncached["resultados"], Json::array());
  EXPECT_EQ(uncached["indice"]["root"], root_);
  EXPECT_EQ(Get(*h, "/api/drive/busca?raiz=x.y&q=sao", 400)["error"], "pasta inválida");

  Post(*h, "/api/drive/indice", Json{{"id", root_}}.dump(), 200);
  // The POST returns while the crawl is still working, so the search has to wait for it; otherwise
  // the folder count could be anything from 0 to 3.
  ASSERT_TRUE(testing::Eventually(
      [&] { return Get(*h, "/api/drive/indice?id=" + root_)["running"] == false; }));
  AddRow(*h, snes_files_[1], "completed");
  // "SAO paulo" must find "São_Paulo (Disc 1).iso": case and accents are ignored, and a space
  // matches the underscore.
  Json found =
      Get(*h, "/api/drive/busca?raiz=" + root_ + "&q=" + QueryEscape("SAO paulo") + "&n=Jogos");
  EXPECT_EQ(found["pastas"], 3);
  ASSERT_EQ(found["resultados"].size(), 1u);
  const Json& hit = found["resultados"][0];
  EXPECT_EQ(hit["item"]["id"], snes_files_[1]);
  // The path runs from the root to the folder that holds the file, without the file itself.
  EXPECT_EQ(hit["path"], (Json::array({Json{{"id", root_}, {"name", "Jogos"}, {"folder", true}},
                                       Json{{"id", snes_}, {"name", "SNES"}, {"folder", true}}})));
  EXPECT_EQ(hit["categoria"], "ROMs/SNES");
  EXPECT_EQ(hit["capas"], true);
  EXPECT_EQ(hit["baixado"], "completed");
  EXPECT_EQ(found["indice"]["files"], 4);
}

TEST_F(DriveApiTest, BatchQueuesEachFileOnceAndCountsWhatIsThere) {
  auto h = Start();
  ASSERT_TRUE(h);
  EXPECT_EQ(Post(*h, "/api/drive/baixar", "{", 400)["error"], "invalid JSON");
  EXPECT_EQ(Post(*h, "/api/drive/baixar", R"({"itens":[]})", 400)["error"], "nada escolhido");
  const std::string file = Item(top_file_, "leia.txt", false, {"Jogos"});
  // One bad id refuses the whole request, the two valid entries included; the row count of 0
  // further down confirms that nothing was queued on the way.
  EXPECT_EQ(Post(*h, "/api/drive/baixar",
                 "{\"itens\":[" + file + "," + file + ",{\"id\":\"bad.id\",\"name\":\"x\"}]}",
                 400)["error"],
            "item inválido");
  EXPECT_EQ(Post(*h, "/api/drive/baixar", "{\"categoria\":\"../../x\",\"itens\":[" + file + "]}",
                 400)["error"],
            "categoria inválida");
  // A folder without files is an error of its own, unlike one whose files are all present already,
  // which gets 201 with a count of 0.
  EXPECT_EQ(Post(*h, "/api/drive/baixar",
                 "{\"itens\":[" + Item(empty_, "Vazia", true, {"Jogos"}) + "]}", 400)["error"],
            "a pasta escolhida está vazia");
  EXPECT_EQ(Rows(*h), 0);

  // The SNES folder and one of its files again: three rows, the category from the trail.
  AddRow(*h, snes_files_[0], "error");
  Json made = Post(*h, "/api/drive/baixar",
                   "{\"itens\":[" + Item(snes_, "SNES", true, {"Jogos"}) + "," +
                       Item(snes_files_[1], "x", false, {"Jogos", "SNES"}) + "]}",
                   201);
  // The folder gives three files and the separately chosen one is among them, so 3 and not 4. With
  // the failed row added before, the table then holds 1 + 3 = 4 rows.
  EXPECT_EQ(made["count"], 3);
  EXPECT_EQ(made["ja_tinha"], 0);
  EXPECT_EQ(made["folder"], true);
  ASSERT_EQ(made["downloads"].size(), 3u);
  EXPECT_FALSE(made.contains("error"));
  EXPECT_EQ(Rows(*h), 4);
  // Jobs reach the engine after the reply, so the test waits for all three before it reads their
  // options.
  ASSERT_TRUE(h->Engine().WaitForAdded(3));
  std::set<std::string> outs;
  for (const auto& job : h->Engine().AddedJobs()) {
    auto it = job.options.find("out");
    if (it != job.options.end()) outs.insert(it->second);
  }
  // "../../evil.bin" keeps only its last part. No output name may hold a slash, or a name chosen
  // on Drive could place a file outside the download folder.
  EXPECT_TRUE(outs.contains("evil.bin"));
  for (const std::string& out : outs) EXPECT_EQ(out.find('/'), std::string::npos) << out;

  // Now every file has a live or finished row: nothing is queued.
  for (const char* status : {"completed", "queued", "active"}) {
    (void)h->Db().Exec(fmt::format("UPDATE downloads SET status = '{}'", status));
    Json none = Post(*h, "/api/drive/baixar",
                     "{\"itens\":[" + Item(snes_, "SNES", true, {"Jogos"}) + "]}", 201);
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(none["ja_tinha"], 3);
    EXPECT_TRUE(none["downloads"].is_null());
  }
  // Cancelled rows are queued again.
  (void)h->Db().Exec("UPDATE downloads SET status = 'cancelled'");
  Json again = Post(*h, "/api/drive/baixar",
                    "{\"itens\":[" + Item(snes_, "SNES", true, {"Jogos"}) + "]}", 201);
  EXPECT_EQ(again["count"], 3);
}

TEST_F(DriveApiTest, BatchFailuresAreNotPlainSuccess) {
  // The short limit for "baixar" makes the held listing below time out after 300 ms.
  auto h = Start({}, DriveApiTiming{.baixar = std::chrono::milliseconds(300)});
  ASSERT_TRUE(h);
  fake_->SetPrivate(empty_, 404);
  // A listing that fails gives 502 with the resolver's own text, so it can be told from the 400 of
  // an empty folder.
  Json unlistable = Post(*h, "/api/drive/baixar",
                         "{\"itens\":[" + Item(empty_, "Vazia", true, {"Jogos"}) + "]}", 502);
  EXPECT_EQ(unlistable["error"], resolver::GDriveNotFoundError().Text());

  // The listing runs out of time inside the tree: no part of it is queued.
  fake_->Hold(snes_);
  Json late =
      Post(*h, "/api/drive/baixar", "{\"itens\":[" + Item(root_, "Jogos", true, {}) + "]}", 502);
  EXPECT_EQ(late["error"], "context deadline exceeded");
  // leia.txt lies directly in Jogos, outside the held folder, and still must not be queued: a tree
  // is taken whole or not at all.
  EXPECT_EQ(Rows(*h), 0);
  fake_->Release(snes_);

  // The third insert fails: the two made are answered, and so is the failure.
  auto made = h->Db().Exec(
      "CREATE TRIGGER full_disk BEFORE INSERT ON downloads WHEN (SELECT count(*) FROM "
      "downloads) >= 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_TRUE(made.has_value());
  Json cut = Post(*h, "/api/drive/baixar",
                  "{\"itens\":[" + Item(snes_, "SNES", true, {"Jogos"}) + "]}", 201);
  // Rows already made are not undone, so the status stays 201 and "count" tells how many exist;
  // the reason for the stop comes beside it in "error".
  EXPECT_EQ(cut["count"], 2);
  ASSERT_TRUE(cut.contains("error"));
  EXPECT_NE(cut["error"].get<std::string>().find("disk full"), std::string::npos);
}

TEST_F(DriveApiTest, CoversComeFromTheCacheWithLongLifetimes) {
  testing::ArtworkFakes fakes;
  const std::string png = testing::TinyPng(4, 5, 6);
  fakes.thumbnails.SetImage("Chrono Trigger.png", png);
  // The listing holds neither name asked for below. "Chrono Trigger" is served from its image,
  // while "Missing" has no match anywhere.
  fakes.thumbnails.SetListing("Nintendo_-_Super_Nintendo_Entertainment_System", {{"Other.png"}});
  auto h = Start({}, {}, [&](Handlers& handlers) {
    assets::FetcherOptions options;
    options.cache_dir = CacheDir(handlers.cfg);
    options.guard = testing::LoopbackGuard();
    options.endpoints = fakes.Endpoints();
    options.covers = std::make_shared<assets::CoverShared>();
    handlers.covers = std::make_shared<assets::Fetcher>(std::move(options));
  });
  ASSERT_TRUE(h);
  // A category without covers and an empty name are answered without a lookup. They carry no
  // Cache-Control, unlike a real miss.
  for (const char* target : {"/api/capa?cat=Outros&nome=x", "/api/capa?cat=ROMs%2FSNES&nome="}) {
    auto none = h->Get(target);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->status, 404);
    EXPECT_EQ(none->body, "404 page not found\n");
    EXPECT_EQ(none->headers.Get("Cache-Control"), "");
  }
  EXPECT_TRUE(fakes.thumbnails.Requests().empty());

  auto miss = h->Get("/api/capa?cat=ROMs%2FSNES&nome=Missing");
  ASSERT_TRUE(miss.has_value());
  EXPECT_EQ(miss->status, 404);
  // A miss may be kept for a day (86400 seconds), a found cover for seven days (604800 seconds).
  EXPECT_EQ(miss->headers.Get("Cache-Control"), "max-age=86400");

  for (int round = 0; round < 2; ++round) {
    const size_t before = fakes.thumbnails.Requests().size();
    auto hit = h->Get("/api/capa?cat=ROMs%2FSNES&nome=" + QueryEscape("Chrono Trigger.sfc"));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(hit->headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(hit->headers.Get("Cache-Control"), "max-age=604800");
    EXPECT_EQ(hit->body, png);
    // The first round has to fetch the image; only the second must be served without a new request
    // to the fake.
    if (round == 1) {
      EXPECT_EQ(fakes.thumbnails.Requests().size(), before);
    }
  }
}

TEST_F(DriveApiTest, ShutdownEndsACrawlAndALongPoll) {
  std::shared_ptr<resolver::DriveBrowser> drive;
  // Keeps a share of the browser, so its crawl record can still be read after the API has shut
  // down.
  auto h = Start({}, {}, [&](Handlers& handlers) { drive = handlers.drive; });
  ASSERT_TRUE(h);
  fake_->Hold(snes_);
  fake_->Hold(big_);
  Post(*h, "/api/drive/indice", Json{{"id", root_}}.dump(), 200);
  std::thread poll([&] { (void)h->Get("/api/drive/pasta?id=" + big_ + "&esperar=1"); });
  // One held request belongs to the crawl inside SNES, the other to the poll on Grande, so both
  // are truly in progress when shutdown begins.
  ASSERT_TRUE(fake_->WaitForHeld(2, std::chrono::seconds(30)));
  ASSERT_TRUE(drive->CrawlStatus(root_).first.Running);
  ASSERT_TRUE(h->Api().Shutdown(std::chrono::seconds(5)).has_value());
  // Returns only once the long poll has been answered or cut off, so a poll that outlived the
  // shutdown would hang here.
  poll.join();
  // The crawl's thread has ended: its record says so, and the closed browser starts no other.
  const resolver::DriveCrawl ended = drive->CrawlStatus(root_).first;
  EXPECT_FALSE(ended.Running);
  EXPECT_GT(ended.Finished, 0);
  EXPECT_FALSE(drive->Crawl(root_, true).Running);
  fake_->Release();
}

}  // namespace
}  // namespace moxel::api
