#include "api/download_handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "base/log.h"
#include "queue/folder_enqueue.h"
#include "resolver/filehosts.h"
#include "resolver/folder_source.h"
#include "resolver/spec.h"
#include "smbfs/smbfs.h"
#include "testing/api_harness.h"
#include "testing/fake_file_hosts.h"
#include "testing/fake_folder_source.h"
#include "testing/fake_smb.h"
#include "testing/file_helpers.h"
#include "testing/loopback_guard.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::FakeEngine;
using testing::FakeFolderSource;
using testing::FakeSmbLayer;
using testing::HttpReply;

constexpr char kDriveFolderID[] = "1AbCdEfGhIjKlMnOp";
constexpr char kBadDriveFolderID[] = "1ZyXwVuTsRqPoNmLk";

std::string DriveFolderLink(const std::string& id) {
  return "https://drive.google.com/drive/folders/" + id;
}

Json ErrorBody(const std::string& text) { return Json{{"error", text}}; }

aria2::DownloadStatus Job(const std::string& gid, const std::string& state) {
  aria2::DownloadStatus job;
  job.GID = gid;
  job.Status = state;
  return job;
}

class DownloadApiTest : public ::testing::Test {
 protected:
  void Start(ApiHarnessOptions options = {}) {
    options.folders = folders_;
    options.smb = smb_;
    options.resolve_links_as_files = true;
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  HttpReply Post(const std::string& target, const std::string& body) {
    return testing::ReplyOf(h_->Fetch({.method = "POST", .target = target, .body = body}));
  }
  HttpReply Send(const std::string& method, const std::string& target) {
    return testing::ReplyOf(h_->Fetch({.method = method, .target = target}));
  }

  int64_t Rows() {
    auto row = h_->Db().QueryRow("SELECT count(*) FROM downloads");
    EXPECT_TRUE(row.has_value());
    return row ? row->Int(0) : -1;
  }

  // Inserts into the downloads table fail ("disk full") once it holds `n` rows.
  void FailInsertsFrom(int n) {
    auto made = h_->Db().Exec(fmt::format(
        "CREATE TRIGGER full_disk BEFORE INSERT ON downloads WHEN (SELECT count(*) FROM "
        "downloads) >= {} BEGIN SELECT RAISE(ABORT, 'disk full'); END",
        n));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }

  // A row in the given state, made straight in the database.
  int64_t AddRow(const std::string& status, std::optional<std::string> gid = std::nullopt,
                 std::optional<std::string> dest = std::nullopt,
                 std::optional<std::string> temp = std::nullopt,
                 std::optional<std::string> category = std::nullopt) {
    auto row =
        h_->Db().CreateDownload(fmt::format("https://files.test/{}.bin", ++made_), "http", "");
    EXPECT_TRUE(row.has_value());
    if (!row) return 0;
    auto changed = h_->Db().Exec(
        "UPDATE downloads SET status = ?, gid = ?, dest_path = ?, temp_path = ?, category = ? "
        "WHERE id = ?",
        {status, gid, dest, temp, category, row->ID});
    EXPECT_TRUE(changed.has_value()) << changed.error().Text();
    return row->ID;
  }

  db::Download Row(int64_t id) {
    auto row = h_->Db().GetDownload(id);
    EXPECT_TRUE(row.has_value()) << id;
    return row.value_or(db::Download{});
  }

  // The "out" option of every AddURI call, once the workers are idle.
  std::multiset<std::string> OutNames() {
    h_->Manager().WaitIdle();
    std::multiset<std::string> outs;
    for (const FakeEngine::Added& job : h_->Engine().AddedJobs()) {
      if (job.torrent) continue;
      auto it = job.options.find("out");
      outs.insert(it == job.options.end() ? "<none>" : it->second);
    }
    return outs;
  }

  std::shared_ptr<FakeFolderSource> folders_ = std::make_shared<FakeFolderSource>();
  std::shared_ptr<FakeSmbLayer> smb_ = std::make_shared<FakeSmbLayer>();
  std::unique_ptr<ApiHarness> h_;
  int made_ = 0;
};

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(log::Init(dir_.path()).has_value()); }
  ~LogCapture() { log::Reset(); }
  int Count(const std::string& text) const {
    std::ifstream in(dir_.path() / "logs" / "moxel-downloader.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  testing::TempDir dir_;
};

TEST_F(DownloadApiTest, CreateSingleLink) {
  // The worker waits inside the resolver, so the row is certain to be "queued" or "resolving"
  // when it is read back; the reply itself promises only the new row's id and link.
  testing::ResolveGate gate;
  ApiHarnessOptions options;
  options.manager.resolve = gate.Resolver();
  Start(std::move(options));
  HttpReply reply = Post("/api/downloads", R"({"url": " https://a.test/x.bin "})");
  EXPECT_EQ(reply.status, 201);
  const Json row = reply.JsonBody();
  EXPECT_EQ(row["URL"], "https://a.test/x.bin");
  const int64_t id = row.value("ID", int64_t{0});
  ASSERT_GT(id, 0) << row.dump();
  const db::Download stored = Row(id);
  EXPECT_EQ(stored.URL, "https://a.test/x.bin");
  EXPECT_TRUE(stored.Status == "queued" || stored.Status == "resolving") << stored.Status;
  gate.Open();
  EXPECT_EQ(OutNames().size(), 1u);

  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  };
  const Case bad[] = {
      {"not json", 400, "invalid JSON: "},
      {"[1]", 400, "invalid JSON: "},
      {R"({"url": 5})", 400, "invalid JSON: "},
      {R"({"url": "x", "categories": "SNES"})", 400, "invalid JSON: "},
      {R"({"url": "   "})", 400, "url is required"},
      {"{}", 400, "url is required"},
      {R"({"url": "https://a.test/y.bin", "categories": []})", 400, "nenhum console escolhido"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.body);
    HttpReply r = Post("/api/downloads", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.JsonBody().value("error", "").starts_with(c.error_prefix)) << r.body;
  }
  EXPECT_EQ(Rows(), 1);

  FailInsertsFrom(1);
  HttpReply refused = Post("/api/downloads", R"({"url": "https://a.test/z.bin"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.JsonBody().value("error", "").find("disk full"), std::string::npos)
      << refused.body;
  EXPECT_EQ(Rows(), 1);
}

// A download started for a wishlist entry links it before any worker sees the job; folders and
// entries that are not pending are left alone.
TEST_F(DownloadApiTest, WishlistEntryIsLinkedBeforeTheWorker) {
  testing::ResolveGate gate;
  ApiHarnessOptions options;
  options.manager.resolve = gate.Resolver();
  Start(std::move(options));
  folders_->SetDrive(kDriveFolderID, {{"id-a", "a.sfc", {"Pasta", "SNES"}}});
  auto entry = [&](const std::string& title, const std::string& status) {
    auto id =
        h_->Db().Insert("INSERT INTO wishlist (title, status) VALUES (?, ?)", {title, status});
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  };
  struct Case {
    std::string name;
    std::string status;  // of the entry; "" for an id that names none
    std::string url;
    int reply;
    bool linked;
  };
  const Case cases[] = {
      {"pending", "pending", "https://a.test/p.bin", 201, true},
      {"skipped", "skipped", "https://a.test/s.bin", 201, false},
      {"completed", "completed", "https://a.test/c.bin", 201, false},
      {"no entry", "", "https://a.test/n.bin", 201, false},
      {"folder", "pending", DriveFolderLink(kDriveFolderID), 201, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = c.status.empty() ? 999 : entry(c.name, c.status);
    HttpReply reply = Post("/api/downloads", Json{{"url", c.url}, {"wishlist_id", id}}.dump());
    EXPECT_EQ(reply.status, c.reply) << reply.body;
    if (c.status.empty()) {
      EXPECT_FALSE(h_->Db().GetWishlistItem(id).has_value());
      continue;
    }
    auto after = h_->Db().GetWishlistItem(id);
    ASSERT_TRUE(after.has_value());
    if (c.linked) {
      // The worker is still held in the resolver.
      const int64_t row = reply.JsonBody().value("ID", int64_t{0});
      const std::string status = Row(row).Status;
      EXPECT_TRUE(status == "queued" || status == "resolving") << status;
      EXPECT_EQ(after->Status, "downloading");
      EXPECT_EQ(after->DownloadID, row);
    } else {
      EXPECT_EQ(after->Status, c.status);
      EXPECT_FALSE(after->DownloadID.has_value());
    }
  }
  for (const std::string body : {R"({"url": "https://a.test/x.bin", "wishlist_id": "3"})",
                                 R"({"url": "https://a.test/x.bin", "wishlist_id": 1.5})"}) {
    SCOPED_TRACE(body);
    HttpReply bad = Post("/api/downloads", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.JsonBody().value("error", "").starts_with("invalid JSON: ")) << bad.body;
  }
  gate.Open();
}

TEST_F(DownloadApiTest, CategoryInputIsCheckedBeforeAnyRow) {
  Start();
  const std::string key = queue::CategoryFromPath({"Pasta", "SNES"});
  ASSERT_FALSE(key.empty());
  folders_->SetDrive(kDriveFolderID, {{"id-a", "a.sfc", {"Pasta", "SNES"}}});
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"../x", false},     {"/etc", false},
      {"a\\b", false},     {"ROMs/../..", false},
      {"a//b", false},     {std::string("a\0b", 3), false},
      {"ROMs/SNES", true}, {"Redes Sociais/YouTube", true},
  };
  int64_t expected_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    const std::string value = Json(c.value).dump();
    struct Send {
      const char* what;
      std::function<HttpReply()> send;
    };
    const Send sends[] = {
        {"create override",
         [&] {
           return Post("/api/downloads",
                       R"({"url": "https://a.test/c.bin", "category_override": )" + value + "}");
         }},
        {"create unknown_as",
         [&] {
           return Post("/api/downloads", R"({"url": ")" + DriveFolderLink(kDriveFolderID) +
                                             R"(", "unknown_as": )" + value + "}");
         }},
        {"bulk override",
         [&] {
           return Post("/api/downloads/bulk",
                       R"({"urls": ["https://a.test/b.bin"], "category_override": )" + value + "}");
         }},
        {"upload form field",
         [&] {
           return testing::ReplyOf(
               h_->Upload("/api/downloads/upload-torrent",
                          {{.name = "category_override", .value = c.value},
                           {.name = "torrent", .value = "x", .filename = "a.torrent"}}));
         }},
    };
    for (const Send& s : sends) {
      SCOPED_TRACE(s.what);
      HttpReply reply = s.send();
      if (c.ok) {
        EXPECT_EQ(reply.status, std::string_view(s.what) == "bulk override" ? 200 : 201)
            << reply.body;
        ++expected_rows;
      } else {
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.JsonBody(), ErrorBody("categoria inválida"));
      }
      EXPECT_EQ(Rows(), expected_rows);
    }
  }
  // The query parameter of the upload is checked too.
  auto query = h_->Upload("/api/downloads/upload-torrent?category_override=..%2Fx",
                          {{.name = "torrent", .value = "x", .filename = "a.torrent"}});
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->status, 400);
  EXPECT_EQ(query->JsonBody(), ErrorBody("categoria inválida"));
  EXPECT_EQ(Rows(), expected_rows);
}

TEST_F(DownloadApiTest, DriveFolder) {
  Start();
  const std::string snes = queue::CategoryFromPath({"Pasta", "SNES"});
  ASSERT_FALSE(snes.empty());
  ASSERT_EQ(queue::CategoryFromPath({"Pasta", "Misc"}), "");
  folders_->SetDrive(kDriveFolderID,
                     {{"id-a", "a.sfc", {"Pasta", "SNES"}}, {"id-b", "b.bin", {"Pasta", "Misc"}}});
  folders_->SetDrive(kBadDriveFolderID, {});
  const std::string link = DriveFolderLink(kDriveFolderID);

  HttpReply filtered = Post("/api/downloads", Json{{"url", link}, {"categories", {snes}}}.dump());
  EXPECT_EQ(filtered.status, 201);
  Json reply = filtered.JsonBody();
  EXPECT_EQ(reply["folder"], true);
  EXPECT_EQ(reply["count"], 1);
  ASSERT_EQ(reply["downloads"].size(), 1u);
  EXPECT_EQ(reply["downloads"][0]["URL"], folders_->GDriveFileURL("id-a"));
  EXPECT_EQ(reply["downloads"][0]["CategoryOverride"], (Json{{"String", snes}, {"Valid", true}}));
  EXPECT_EQ(OutNames(), (std::multiset<std::string>{"a.sfc"}));

  HttpReply all = Post("/api/downloads",
                       Json{{"url", link}, {"categories", nullptr}, {"unknown_as", "PS1"}}.dump());
  EXPECT_EQ(all.status, 201);
  reply = all.JsonBody();
  EXPECT_EQ(reply["count"], 2);
  ASSERT_EQ(reply["downloads"].size(), 2u);
  EXPECT_EQ(reply["downloads"][1]["URL"], folders_->GDriveFileURL("id-b"));
  EXPECT_EQ(reply["downloads"][1]["CategoryOverride"], (Json{{"String", "PS1"}, {"Valid", true}}));
  EXPECT_EQ(OutNames(), (std::multiset<std::string>{"a.sfc", "a.sfc", "b.bin"}));

  // With no category for unrecognised files no override is stored, and the queue guesses one.
  // The guess itself is checked by the queue's own tests: here a worker may already have started
  // the row (which clears its category) by the time the reply is written.
  HttpReply guessed = Post("/api/downloads", Json{{"url", link}}.dump());
  EXPECT_EQ(guessed.status, 201);
  reply = guessed.JsonBody();
  ASSERT_EQ(reply["downloads"].size(), 2u);
  EXPECT_EQ(reply["downloads"][1]["CategoryOverride"]["Valid"], false);
  const int64_t rows = Rows();
  EXPECT_EQ(rows, 5);

  struct Case {
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"url", link}, {"categories", Json::array()}}, 400, "nenhum console escolhido"},
      {Json{{"url", link}, {"categories", {"no-such-system"}}}, 502,
       std::string(queue::kNothingChosen)},
      {Json{{"url", DriveFolderLink(kBadDriveFolderID)}}, 502,
       std::string(queue::kEmptyDriveFolder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    HttpReply r = Post("/api/downloads", c.body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.JsonBody(), ErrorBody(c.error));
  }
  EXPECT_EQ(Rows(), rows);
}

TEST_F(DownloadApiTest, ListedNamesReachTheEngineAsPlainBaseNames) {
  Start();
  folders_->SetDrive(kDriveFolderID, {{"id-evil", "../../evil.bin", {"Pasta"}}});
  HttpReply r = Post("/api/downloads", Json{{"url", DriveFolderLink(kDriveFolderID)}}.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(OutNames(), (std::multiset<std::string>{"evil.bin"}));
}

TEST_F(DownloadApiTest, WebDirectoryAndHostFolderBranches) {
  Start();
  const std::string web = "https://files.test/roms/";
  const std::string host = "https://host.test/folder/abc";
  folders_->AddWebDirLink(web);
  folders_->AddHostFolder(host);
  struct Case {
    const char* name;
    std::string link;
    std::optional<moxel::Error> err;  // the listing's failure; none: two files listed
    int status;
    bool single;
    int log_lines;
  };
  const Case cases[] = {
      {"not a web directory", web, FakeFolderSource::NotWebDir(), 201, true, 0},
      {"empty web folder", web, moxel::Error(std::string(queue::kEmptyWebFolder)), 201, true, 0},
      {"other web failure", web, moxel::Error("tempo esgotado"), 201, true, 1},
      {"web directory listed", web, std::nullopt, 201, false, 0},
      {"host folder failing", host, moxel::Error("pasta do host indisponível"), 502, false, 0},
      {"host folder listed", host, std::nullopt, 201, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.err) {
      folders_->SetFolderError(c.link, *c.err);
    } else {
      folders_->SetFolder(
          c.link, {{c.link + "1.bin", "1.bin", {"roms"}}, {c.link + "2.bin", "2.bin", {"roms"}}});
    }
    const int64_t before = Rows();
    LogCapture log;
    HttpReply r = Post("/api/downloads", Json{{"url", c.link}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    const Json body = r.JsonBody();
    if (c.status == 502) {
      EXPECT_EQ(body, ErrorBody(c.err->Text()));
      EXPECT_EQ(Rows(), before);
    } else if (c.single) {
      EXPECT_EQ(body["URL"], c.link);
      EXPECT_FALSE(body.contains("folder"));
      EXPECT_EQ(Rows(), before + 1);
    } else {
      EXPECT_EQ(body["count"], 2);
      EXPECT_EQ(Rows(), before + 2);
    }
    EXPECT_EQ(log.Count("(tentando como arquivo)"), c.log_lines);
    if (c.log_lines == 1) {
      EXPECT_EQ(log.Count(fmt::format("pasta de servidor {}: {} (tentando como arquivo)", c.link,
                                      c.err->Text())),
                1);
    }
  }
}

TEST_F(DownloadApiTest, FolderErrorAfterSomeRowsKeepsThem) {
  Start();
  const std::string web = "https://files.test/many/";
  folders_->AddWebDirLink(web);
  folders_->SetFolder(
      web,
      {{web + "1.bin", "1.bin", {}}, {web + "2.bin", "2.bin", {}}, {web + "3.bin", "3.bin", {}}});
  FailInsertsFrom(2);
  HttpReply r = Post("/api/downloads", Json{{"url", web}}.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.JsonBody()["count"], 2);
  EXPECT_EQ(r.JsonBody()["folder"], true);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(DownloadApiTest, APartialFolderSaysWhatIsMissing) {
  Start();
  const std::string web = "https://files.test/partial/";
  const std::string whole = "https://files.test/whole/";
  folders_->AddWebDirLink(web);
  folders_->AddWebDirLink(whole);
  folders_->SetFolder(web, {{web + "1.bin", "1.bin", {}}});
  folders_->SetFolderGaps(web, {{"Pasta/Bad", "HTTP 500"}, {"Pasta/Deep", "mais de 8 níveis"}},
                          true);
  folders_->SetFolder(whole, {{whole + "1.bin", "1.bin", {}}});

  HttpReply partial = Post("/api/downloads", Json{{"url", web}}.dump());
  EXPECT_EQ(partial.status, 201) << partial.body;
  EXPECT_EQ(partial.JsonBody()["count"], 1);
  EXPECT_EQ(partial.JsonBody()["skipped"], (Json{"Pasta/Bad", "Pasta/Deep"}));
  EXPECT_EQ(partial.JsonBody()["truncated"], true);

  HttpReply complete = Post("/api/downloads", Json{{"url", whole}}.dump());
  EXPECT_EQ(complete.status, 201) << complete.body;
  EXPECT_FALSE(complete.JsonBody().contains("skipped"));
  EXPECT_FALSE(complete.JsonBody().contains("truncated"));
}

TEST_F(DownloadApiTest, SmbAddresses) {
  Start();
  // Normalize is the real rule: the password and the default port go.
  const std::string file_link = "smb://ana:segredo@10.0.0.5/jogos/snes/a.sfc";
  const std::string file_url = "smb://ana@10.0.0.5/jogos/snes/a.sfc";
  auto normalized = smb_->Normalize(file_link);
  ASSERT_TRUE(normalized.has_value());
  ASSERT_EQ(*normalized, file_url);
  smbfs::Item item{.URL = file_url, .Name = "a.sfc", .Path = {"jogos", "snes"}, .Size = 3};
  smb_->SetDir(file_url,
               smbfs::Dir{.Name = "a.sfc", .Items = {}, .Truncated = false, .File = item});
  const std::string folder = "smb://10.0.0.5/jogos";
  smb_->SetDir(
      folder,
      smbfs::Dir{
          .Name = "jogos",
          .Items = {item,
                    {.URL = folder + "/b.bin", .Name = "b.bin", .Path = {"jogos"}, .Size = 1}},
          .Truncated = false,
          .File = std::nullopt});
  const std::string locked = "smb://10.0.0.5/privado";
  smb_->SetError(locked, FakeSmbLayer::AuthRequired());

  HttpReply single = Post("/api/downloads", Json{{"url", file_link}}.dump());
  EXPECT_EQ(single.status, 201);
  EXPECT_EQ(single.JsonBody()["URL"], file_url);
  EXPECT_FALSE(single.JsonBody().contains("folder"));

  HttpReply listed = Post("/api/downloads", Json{{"url", folder}}.dump());
  EXPECT_EQ(listed.status, 201);
  EXPECT_EQ(listed.JsonBody()["count"], 2);

  HttpReply refused = Post("/api/downloads", Json{{"url", locked}}.dump());
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.JsonBody(), ErrorBody("Essa pasta compartilhada pede usuário e senha."));

  HttpReply bad = Post("/api/downloads", Json{{"url", "smb://"}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JsonBody(), ErrorBody(std::string(smbfs::kBadAddressText)));
  EXPECT_EQ(Rows(), 3);
}

TEST_F(DownloadApiTest, Bulk) {
  Start();
  folders_->SetDrive(kDriveFolderID,
                     {{"id-a", "a.sfc", {"Pasta", "SNES"}}, {"id-b", "b.bin", {"Pasta", "Misc"}}});
  folders_->SetDriveError(kBadDriveFolderID, moxel::Error("google drive: pasta não encontrada"));
  const std::string good = DriveFolderLink(kDriveFolderID);
  const std::string failing = DriveFolderLink(kBadDriveFolderID);
  HttpReply r = Post(
      "/api/downloads/bulk",
      Json{{"urls", {"https://a.test/x.bin", "  ", good, "https://a.test/w.bin", failing}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The JSON library's own compact text, each line's keys in their order.
  EXPECT_EQ(r.body, nlohmann::ordered_json::parse(r.body).dump() + "\n");
  EXPECT_TRUE(r.body.starts_with(R"({"accepted":[{"url":"https://a.test/x.bin","download_id":)"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(R"("rejected":[{"url":")" + failing +
                               R"(","reason":"google drive: pasta não encontrada"}]})"
                               "\n"))
      << r.body;
  const Json body = r.JsonBody();
  ASSERT_EQ(body["accepted"].size(), 4u) << r.body;
  std::vector<int64_t> ids;
  for (const Json& line : body["accepted"]) ids.push_back(line.value("download_id", int64_t{0}));
  EXPECT_EQ(body["accepted"][0]["url"], "https://a.test/x.bin");
  EXPECT_EQ(body["accepted"][1]["url"], folders_->GDriveFileURL("id-a"));
  EXPECT_EQ(body["accepted"][2]["url"], folders_->GDriveFileURL("id-b"));
  EXPECT_EQ(body["accepted"][3]["url"], "https://a.test/w.bin");
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Row(ids[i]).URL, body["accepted"][i]["url"]);
    EXPECT_FALSE(body["accepted"][i].contains("reason"));
  }
  EXPECT_EQ(body["rejected"],
            (Json{{{"reason", "google drive: pasta não encontrada"}, {"url", failing}}}));
  EXPECT_EQ(Rows(), 4);
  const auto outs = OutNames();
  EXPECT_EQ(outs.size(), 4u);
  EXPECT_EQ(outs.count("a.sfc"), 1u);
  EXPECT_EQ(outs.count("b.bin"), 1u);

  HttpReply clean = Post("/api/downloads/bulk", R"({"urls": ["https://a.test/y.bin"]})");
  EXPECT_EQ(clean.status, 200);
  EXPECT_TRUE(clean.JsonBody()["rejected"].is_null()) << clean.body;
  EXPECT_NE(clean.body.find("\"rejected\":null"), std::string::npos);

  // A row that cannot be made part-way: the links before it keep their rows, each failing link
  // is rejected with its reason.
  FailInsertsFrom(6);
  HttpReply part = Post(
      "/api/downloads/bulk",
      Json{{"urls", {"https://a.test/p1.bin", "https://a.test/p2.bin", "https://a.test/p3.bin"}}}
          .dump());
  ASSERT_EQ(part.status, 200) << part.body;
  ASSERT_EQ(part.JsonBody()["accepted"].size(), 1u) << part.body;
  EXPECT_EQ(part.JsonBody()["accepted"][0]["url"], "https://a.test/p1.bin");
  EXPECT_EQ(part.JsonBody()["rejected"],
            (Json{{{"reason", "create download: disk full"}, {"url", "https://a.test/p2.bin"}},
                  {{"reason", "create download: disk full"}, {"url", "https://a.test/p3.bin"}}}));
  EXPECT_EQ(Rows(), 6);

  HttpReply none = Post("/api/downloads/bulk", R"({"urls": ["https://a.test/z.bin"]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.JsonBody()["accepted"].is_null()) << none.body;
  EXPECT_EQ(none.JsonBody()["rejected"].size(), 1u);

  for (const char* bad : {R"({"urls": []})", "not json", "{}", R"({"urls": "x"})"}) {
    SCOPED_TRACE(bad);
    HttpReply b = Post("/api/downloads/bulk", bad);
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(b.JsonBody(), ErrorBody("urls array required"));
  }

  // A link that needs escapes comes back escaped as the library writes it.
  const std::string odd = "https://a.test/\"q\\\u0001\u00e9\u20ac.bin";
  HttpReply escaped = Post("/api/downloads/bulk", Json{{"urls", {odd}}}.dump());
  EXPECT_EQ(escaped.status, 200);
  const nlohmann::ordered_json want = {
      {"accepted", nullptr},
      {"rejected", {{{"url", odd}, {"reason", "create download: disk full"}}}}};
  EXPECT_EQ(escaped.body, want.dump() + "\n");
}

TEST_F(DownloadApiTest, ReadRows) {
  Start();
  std::vector<int64_t> completed;
  for (int i = 0; i < 17; ++i) {
    const int64_t id = AddRow("completed");
    auto stamped =
        h_->Db().Exec("UPDATE downloads SET completed_at = ? WHERE id = ?",
                      {fmt::format("2024-01-{:02} 10:00:00", 20 - i), id});  // older as i grows
    ASSERT_TRUE(stamped.has_value());
    completed.push_back(id);
  }
  AddRow("active");
  HttpReply recent = Send("GET", "/api/downloads/recent");
  EXPECT_EQ(recent.status, 200);
  const Json list = recent.JsonBody();
  ASSERT_EQ(list.size(), 15u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(list[i]["ID"], completed[i]);

  HttpReply one = Send("GET", fmt::format("/api/downloads/{}", completed[3]));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.JsonBody()["ID"], completed[3]);

  struct Case {
    std::string target;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"/api/downloads/abc", 400, ErrorBody("invalid id")},
      {"/api/downloads/999999", 404, ErrorBody("download not found")},
      {"/api/downloads/abc/files", 400, ErrorBody("invalid id")},
      {fmt::format("/api/downloads/{}/files", completed[0]), 200, Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = Send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.JsonBody(), c.body) << r.body;
  }

  ASSERT_TRUE(h_->Db().Exec("DELETE FROM downloads").has_value());
  EXPECT_EQ(Send("GET", "/api/downloads/recent").body, "[]\n");
  ASSERT_TRUE(h_->Db().Close().has_value());
  HttpReply closed = Send("GET", "/api/downloads/1");
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.JsonBody(), ErrorBody("database is closed"));
}

TEST_F(DownloadApiTest, PauseResumeCancel) {
  Start();
  const int64_t queued = AddRow("queued");
  const std::string gid = FakeEngine::Gid(7);
  const int64_t active = AddRow("active", gid);
  h_->Engine().SetStatus(gid, Job(gid, "active"));
  struct Case {
    const char* action;
    FakeEngine::Op op;
  };
  const Case cases[] = {
      {"pause", FakeEngine::Op::kPause},
      {"resume", FakeEngine::Op::kUnpause},
      {"cancel", FakeEngine::Op::kRemove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    HttpReply no_gid = Post(fmt::format("/api/downloads/{}/{}", queued, c.action), "");
    EXPECT_EQ(no_gid.status, 400);
    EXPECT_EQ(no_gid.JsonBody(), ErrorBody("download has no active GID"));
    HttpReply missing = Post(fmt::format("/api/downloads/999999/{}", c.action), "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.JsonBody(), ErrorBody("download not found"));
    HttpReply bad_id = Post(fmt::format("/api/downloads/x/{}", c.action), "");
    EXPECT_EQ(bad_id.status, 400);
    EXPECT_EQ(bad_id.JsonBody(), ErrorBody("invalid id"));

    const size_t calls_before = h_->Engine().Calls().size();
    HttpReply ok = Post(fmt::format("/api/downloads/{}/{}", active, c.action), "");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.JsonBody(), (Json{{"ok", true}}));
    const auto calls = h_->Engine().Calls();
    bool seen = false;
    for (size_t i = calls_before; i < calls.size(); ++i) {
      seen = seen || (calls[i].op == c.op && calls[i].gid == gid);
    }
    EXPECT_TRUE(seen);
  }
  // Pause and resume pass the engine's failure on.
  h_->Engine().FailNext(FakeEngine::Op::kPause, moxel::Error("engine says no"));
  HttpReply failed = Post(fmt::format("/api/downloads/{}/pause", active), "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JsonBody(), ErrorBody("engine says no"));
}

TEST_F(DownloadApiTest, DeleteRemovesFilesLikeUnlink) {
  Start();
  const fs::path lib = h_->Dir() / "lib" / "SNES";
  const fs::path temp = h_->Config().TempDir;
  fs::create_directories(lib);
  struct Case {
    const char* name;
    std::string keep_file;
    bool library_kept;
  };
  const Case cases[] = {
      {"keep_file=1", "?keep_file=1", true},
      {"keep_file=true", "?keep_file=true", false},
      {"no keep_file", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const fs::path dest = lib / fmt::format("Jogo {}.v1.sfc", n);
    const fs::path sidecar = lib / fmt::format("Jogo {}.v1.json", n);
    const fs::path part = temp / fmt::format("job{}.part", n);
    testing::WriteBytes(dest, "rom");
    testing::WriteBytes(sidecar, "{}");
    testing::WriteBytes(part, "partial");
    const std::string gid = FakeEngine::Gid(100 + n);
    h_->Engine().SetStatus(gid, Job(gid, "complete"));
    const int64_t id = AddRow("completed", gid, dest.string(), part.string());
    HttpReply r = Send("DELETE", fmt::format("/api/downloads/{}{}", id, c.keep_file));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JsonBody(), (Json{{"ok", true}}));
    EXPECT_EQ(fs::exists(dest), c.library_kept);
    EXPECT_EQ(fs::exists(sidecar), c.library_kept);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(h_->Db().GetDownload(id).has_value());
    const auto calls = h_->Engine().Calls();
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), FakeEngine::Call{FakeEngine::Op::kForceRemove, gid}),
        calls.end());
  }

  // An uploaded torrent's row names the shared temporary folder itself: the folder and another
  // job's file in it stay. A symbolic link as temporary path goes, its target stays.
  const fs::path other = temp / "other-job.bin";
  testing::WriteBytes(other, "someone else's");
  const int64_t upload = AddRow("error", std::nullopt, std::nullopt, temp.string());
  EXPECT_EQ(Send("DELETE", fmt::format("/api/downloads/{}", upload)).status, 200);
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_EQ(testing::ReadBytes(other), "someone else's");
  // Nor is an empty folder removed.
  const fs::path empty = temp / "empty-job";
  fs::create_directories(empty);
  const int64_t folder_row = AddRow("error", std::nullopt, std::nullopt, empty.string());
  EXPECT_EQ(Send("DELETE", fmt::format("/api/downloads/{}", folder_row)).status, 200);
  EXPECT_TRUE(fs::is_directory(empty));
  const fs::path link = temp / "link.bin";
  fs::create_symlink(other, link);
  const int64_t linked = AddRow("error", std::nullopt, std::nullopt, link.string());
  EXPECT_EQ(Send("DELETE", fmt::format("/api/downloads/{}", linked)).status, 200);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::ReadBytes(other), "someone else's");

  HttpReply missing = Send("DELETE", "/api/downloads/999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JsonBody(), ErrorBody("download not found"));

  // The files go first; a failing row delete is reported, not undone.
  const fs::path doomed = lib / "doomed.sfc";
  testing::WriteBytes(doomed, "rom");
  const int64_t stuck = AddRow("completed", std::nullopt, doomed.string());
  ASSERT_TRUE(h_->Db()
                  .Exec("CREATE TRIGGER keep BEFORE DELETE ON downloads BEGIN SELECT RAISE(ABORT, "
                        "'read-only'); END")
                  .has_value());
  HttpReply refused = Send("DELETE", fmt::format("/api/downloads/{}", stuck));
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.JsonBody().value("error", "").starts_with("delete failed: ")) << refused.body;
  EXPECT_FALSE(fs::exists(doomed));
}

TEST_F(DownloadApiTest, Retry) {
  Start();
  const int64_t done = AddRow("completed");
  HttpReply refused = Post(fmt::format("/api/downloads/{}/retry", done), "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.JsonBody(), ErrorBody("only error/cancelled downloads can be retried"));
  EXPECT_EQ(Send("POST", "/api/downloads/999999/retry").status, 404);

  const int64_t cancelled = AddRow("cancelled", std::nullopt, std::nullopt, std::nullopt, "SNES");
  HttpReply ok = Post(fmt::format("/api/downloads/{}/retry", cancelled), "");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const int64_t fresh = ok.JsonBody().value("new_download_id", int64_t{0});
  EXPECT_EQ(ok.JsonBody(), (Json{{"new_download_id", fresh}, {"ok", true}}));
  EXPECT_EQ(Row(cancelled).Status, "replaced");
  const db::Download row = Row(fresh);
  EXPECT_EQ(row.URL, Row(cancelled).URL);
  EXPECT_EQ(row.CategoryOverride, "SNES");

  // A failed enqueue leaves the old row retryable.
  const int64_t failed = AddRow("error");
  FailInsertsFrom(static_cast<int>(Rows()));
  HttpReply broken = Post(fmt::format("/api/downloads/{}/retry", failed), "");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.JsonBody().value("error", "").starts_with("enqueue failed: ")) << broken.body;
  EXPECT_EQ(Row(failed).Status, "error");
}

TEST_F(DownloadApiTest, ConcurrentRetriesMakeOneRow) {
  // Each enqueue waits a moment for another one to join it, so two retries that are not kept
  // apart meet here and both make a row.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int most_inside = 0;
  ApiHarnessOptions options;
  options.manager.detect = [&](std::string_view) {
    std::unique_lock lock(mu);
    most_inside = std::max(most_inside, ++inside);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return inside >= 2; });
    --inside;
    return std::string("http");
  };
  Start(std::move(options));
  const int64_t id = AddRow("error");
  const int64_t before = Rows();
  std::vector<HttpReply> replies(4);
  {
    std::vector<std::jthread> clients;
    for (HttpReply& reply : replies) {
      clients.emplace_back([&] { reply = Post(fmt::format("/api/downloads/{}/retry", id), ""); });
    }
  }
  int ok = 0;
  for (const HttpReply& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.JsonBody(), ErrorBody("only error/cancelled downloads can be retried"));
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Rows(), before + 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(most_inside, 1);
}

TEST(RouteBodyLimit, OnlyTheUploadRouteHasTheSmallerCap) {
  struct Case {
    std::string method;
    std::string path;
    size_t limit;
  };
  const Case cases[] = {
      {"POST", "/api/downloads/upload-torrent", kUploadTorrentBodyBytes},
      // The router decodes segments before matching, so this reaches the same handler.
      {"POST", "/api/downloads/upload%2Dtorrent", kUploadTorrentBodyBytes},
      {"POST", "/api/downloads/upload-torrent/", kMaxBodyBytes},
      {"POST", "/api/downloads/upload-torrent/x", kMaxBodyBytes},
      {"POST", "/api/downloads", kMaxBodyBytes},
      {"POST", "/api/downloads/bulk", kMaxBodyBytes},
      {"PUT", "/api/downloads/upload-torrent", kMaxBodyBytes},
      {"POST", "api/downloads/upload-torrent", kMaxBodyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request head;
    head.method = c.method;
    head.path = c.path;
    EXPECT_EQ(RouteBodyLimit(head), c.limit);
  }
}

TEST_F(DownloadApiTest, OpenFolder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  ApiHarnessOptions options;
  options.open_folder = [&](const Context&, const std::string& dir) -> Status {
    std::lock_guard lock(mu);
    opened.push_back(dir);
    cv.notify_all();
    return {};
  };
  Start(std::move(options));
  const int64_t both = AddRow("completed", std::nullopt, "/lib/SNES/a.sfc", "/tmp/t/a.sfc");
  const int64_t temp_only = AddRow("active", std::nullopt, std::nullopt, "/tmp/t/b.part");
  const int64_t neither = AddRow("queued");
  struct Case {
    int64_t id;
    int status;
    Json body;
  };
  const Case cases[] = {
      {both, 200, Json{{"dir", "/lib/SNES"}, {"ok", true}}},
      {temp_only, 200, Json{{"dir", "/tmp/t"}, {"ok", true}}},
      {neither, 400, ErrorBody("no path available")},
      {999999, 404, ErrorBody("not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    HttpReply r = Post(fmt::format("/api/downloads/{}/open-folder", c.id), "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.JsonBody(), c.body);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return opened.size() >= 2; }));
  EXPECT_EQ(std::multiset<std::string>(opened.begin(), opened.end()),
            (std::multiset<std::string>{"/lib/SNES", "/tmp/t"}));
}

}  // namespace
// The real folder source over the real MediaFire lister, reaching a loopback fake.
TEST(FolderEnqueueApiTest, AFolderWithAFailingSubfolderSaysWhatIsMissing) {
  testing::FakeMediafire fake;
  fake.SetFolder("root0001", {.name = "Raiz",
                              .files = {{"file0001", "a.sfc"}, {"file0002", "b.sfc"}},
                              .folders = {{"bad00001", "Bad"}}});
  fake.SetFolder(
      "bad00001",
      {.name = "Bad", .files = {{"file0003", "c.sfc"}}, .folders = {}, .failing_chunks = {1}});
  fake.SetFolder("dead0001", {.name = "Morta", .files = {}, .folders = {}, .failing_chunks = {1}});
  auto hosts = std::make_shared<resolver::FileHosts>(
      resolver::FileHostOptions{.guard = testing::LoopbackGuard(),
                                .ep = fake.Endpoints(),
                                .limits = {},
                                .now = {},
                                .mega = {},
                                .webdir = {}});
  ApiHarnessOptions options;
  options.folders = resolver::NewFolderSource({.hosts = hosts, .gdrive = nullptr});
  options.resolve_links_as_files = true;
  auto h = ApiHarness::Start(std::move(options));
  ASSERT_TRUE(h.has_value()) << h.error().Text();

  LogCapture log;
  auto partial =
      (*h)->Fetch({.method = "POST",
                   .target = "/api/downloads",
                   .body = Json{{"url", "https://www.mediafire.com/folder/root0001/Raiz"},
                                {"category_override", "Outros"}}
                               .dump()});
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  EXPECT_EQ(partial->status, 201) << partial->body;
  const Json body = partial->JsonBody();
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["skipped"], (Json{"Raiz/Bad"}));
  EXPECT_FALSE(body.contains("truncated"));
  EXPECT_EQ(log.Count("lista parcial (1 pasta(s) não abriram: mediafire: falha simulada)"), 1);

  auto dead =
      (*h)->Fetch({.method = "POST",
                   .target = "/api/downloads",
                   .body = Json{{"url", "https://www.mediafire.com/folder/dead0001/x"}}.dump()});
  ASSERT_TRUE(dead.has_value()) << dead.error().Text();
  EXPECT_EQ(dead->status, 502) << dead->body;
  EXPECT_NE(dead->body.find("mediafire: falha simulada"), std::string::npos) << dead->body;
}

}  // namespace moxel::api
