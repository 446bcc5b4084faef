/*
 * Drives the Google Drive component against local fake servers: file probe, API requests,
 * recursive and fast listings, folder page, and the binding to the link resolver. Most tests build
 * a DriveTree, serve it through FakeDrive, and compare both the result and the requests the fake
 * recorded. The fixture replaces sleep, clock and key lookup, so retries cost no time and tests
 * move the cache's clock by hand. An empty key sends recursive listings through the embedded view,
 * another key through the API. Tests of concurrency and cancellation hold requests at the fake, so
 * the moment of a release or a cancel is controlled.
 */
#include "resolver/gdrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "config/service_keys.h"
#include "testing/fake_drive.h"
#include "testing/fake_http_server.h"
#include "testing/loopback_guard.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::DownloadMode;
using testing::DriveFile;
using testing::DriveTree;
using testing::FakeDrive;
using testing::FolderFault;
using testing::Id;

constexpr int64_t kT0 = 1704067200000;  // 2024-01-01T00:00:00Z

// Returns the decoded value of the first query parameter with exactly this name. A missing
// parameter gives "", the same as an empty one, and a value that cannot be decoded gives "?",
// which matches nothing the tests expect.
std::string Param(const testing::RecordedRequest& r, std::string_view name) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query = std::string_view(r.target).substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    return PercentDecodeFormValue(pair.substr(eq + 1)).value_or("?");
  }
  return "";
}

// The bar keeps folders apart from the file name: {"Jogos", "SNES"} with c.sfc gives
// "Jogos/SNES|c.sfc", so a file placed one folder too high or too low shows up in a comparison.
std::string Joined(const GDriveItem& item) {
  std::string out;
  for (const auto& p : item.Path) out += (out.empty() ? "" : "/") + p;
  return out + "|" + item.Name;
}

// Reads the whole log at once. A log that cannot be opened gives an empty string, not a failure.
std::string ReadLog(const std::filesystem::path& dir) {
  std::ifstream in(dir / "logs" / "moxel-downloader.log");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The Drive component on the fake's bases, with nothing reaching past loopback.
class GDriveTest : public ::testing::Test {
 protected:
  // A proxy taken from the environment would carry requests away from the local fake, so these
  // variables are overridden for as long as the fixture lives.
  testing::ScopedEnv no_proxy1{"http_proxy", std::nullopt};
  testing::ScopedEnv no_proxy2{"https_proxy", std::nullopt};
  testing::ScopedEnv no_proxy3{"HTTPS_PROXY", std::nullopt};
  testing::ScopedEnv no_proxy4{"ALL_PROXY", std::nullopt};
  testing::ScopedEnv no_proxy5{"all_proxy", std::nullopt};

  std::mutex mu_;
  std::string key_;                  // guarded by mu_
  std::vector<milliseconds> waits_;  // guarded by mu_
  // Read and advanced under mu_ as well, because the component asks for the time through a
  // callback that takes that lock.
  system_clock::time_point now_ = system_clock::time_point(seconds(1'700'000'000));

  void SetKey(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  std::vector<milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // The hooks capture this fixture, so a component built from these options must not outlive the
  // test. They lock mu_ themselves; calling into the component while holding mu_ would deadlock.
  GDriveOptions Options(const resolver::GDriveEndpoints& endpoints) {
    GDriveOptions o;
    o.endpoints = endpoints;
    o.connect_check = testing::LoopbackOnlyCheck();
    // Records the wait and returns at once. The result is false once the context is cancelled,
    // which lets a retry loop tell an elapsed wait from an interrupted one.
    o.sleep = [this](const Context& ctx, milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return !ctx.Done();
    };
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    // The key is asked for by name through this hook, so SetKey takes effect on a component that
    // already exists.
    o.service_key = [this](std::string_view name) {
      EXPECT_EQ(name, "GOOGLE_DRIVE_API_KEY");
      std::lock_guard lock(mu_);
      return key_;
    };
    return o;
  }

  // Each call builds a new component, which starts with an empty listing cache.
  std::unique_ptr<GDrive> On(FakeDrive& fake) {
    return std::make_unique<GDrive>(Options(fake.Endpoints()));
  }
};

// ---------- file probe ----------

TEST_F(GDriveTest, ProbeAsksForOneByteOfTheConfirmedAddress) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  Id file = tree.AddFile(root, {.name = "game.iso", .content = "ABCDEFGH"});
  FakeDrive fake(tree);
  auto drive = On(fake);
  // The spaces around the link are deliberate: OriginalURL must return it byte for byte, while the
  // request is built from the id passed separately.
  const std::string link = "  https://drive.google.com/file/d/" + file + "/view?usp=sharing ";
  auto spec = drive->ResolveGDriveFile(Context::Background(), link, file);
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(spec->Kind, "gdrive");
  EXPECT_EQ(spec->DirectURL,
            fake.Endpoints().download + "/download?id=" + file + "&export=download&confirm=t");
  EXPECT_EQ(spec->OriginalURL, link);
  EXPECT_EQ(spec->FilenameHint, "game.iso");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/download");
  EXPECT_EQ(reqs[0].headers.find("Range")->second, "bytes=0-0");
  EXPECT_EQ(fake.BytesServed(), 1);

  // An id with "&" and a space stays one query value.
  auto odd = drive->ResolveGDriveFile(Context::Background(), link, "a&b c");
  // The fake has no such file, so the probe fails, but the request was still recorded. In the
  // query "&" becomes %26 and the space becomes "+"; an unescaped "&" would cut the id down to
  // "a".
  ASSERT_FALSE(odd);
  auto last = fake.Requests().back();
  EXPECT_EQ(last.target, "/download?id=a%26b+c&export=download&confirm=t");
  EXPECT_EQ(Param(last, "id"), "a&b c");
}

TEST_F(GDriveTest, ProbeRefusesPagesAndMapsStatuses) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  std::vector<Id> ids;
  // One file for each case, so that a mode set for one cannot leak into the next and the request
  // counts stay separate. There must be at least as many files as cases.
  for (int i = 0; i < 10; ++i)
    ids.push_back(tree.AddFile(root, {.name = "f.bin", .content = "xyz"}));
  FakeDrive fake(tree);
  const std::string quota =
      "google drive: o Google não liberou o arquivo (privado ou limite de downloads do dia "
      "atingido). Tente mais tarde ou faça uma cópia no seu Drive";
  struct Case {
    std::string name;
    DownloadMode mode;
    int status;
    std::string page_type;
    std::string want;  // "" for success
  } cases[] = {
      {"virus-scan page unless confirmed", DownloadMode::kWarning, 0, "", ""},
      {"quota utf-8", DownloadMode::kQuota, 0, "text/html; charset=utf-8", quota},
      {"quota mixed case", DownloadMode::kQuota, 0, "Text/HTML", quota},
      {"quota by redirect", DownloadMode::kQuota, 0, "redirect", quota},
      {"404", DownloadMode::kStatus, 404, "",
       "google drive: arquivo não encontrado. Confira se o link está compartilhado como "
       "\"qualquer pessoa com o link\""},
      {"401", DownloadMode::kStatus, 401, "",
       "google drive: sem permissão. Compartilhe o arquivo como \"qualquer pessoa com o link\""},
      {"403", DownloadMode::kStatus, 403, "",
       "google drive: sem permissão. Compartilhe o arquivo como \"qualquer pessoa com o link\""},
      {"429", DownloadMode::kStatus, 429, "", "google drive: HTTP 429"},
      {"500", DownloadMode::kStatus, 500, "", "google drive: HTTP 500"},
  };
  auto drive = On(fake);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The mode is set before the probe runs. The warning case succeeds because the probe's address
    // carries confirm=t, so the file itself is served.
    fake.SetDownload(ids[i], c.mode, 0, c.status);
    if (!c.page_type.empty()) fake.SetPageType(ids[i], c.page_type);
    const int before = fake.Count("download", ids[i]);
    auto spec = drive->ResolveGDriveFile(Context::Background(), "link", ids[i]);
    EXPECT_EQ(fake.Count("download", ids[i]) - before, 1);  // never retried
    if (c.want.empty()) {
      ASSERT_TRUE(spec) << spec.error().Text();
      EXPECT_EQ(spec->FilenameHint, "f.bin");
    } else {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error().Text(), c.want);
    }
  }
}

// A server that answers a one-byte range with an endless body must still give a usable result
// without the client reading it all. The limit checked below, 16 MiB, is 256 times the 64 KiB cap,
// which leaves room for data already buffered by the sockets.
TEST_F(GDriveTest, ProbeStopsAServerThatIgnoresRange) {
  DriveTree tree;
  Id file = tree.AddFile(tree.AddFolder("", "R"), {.name = "big.bin", .content = "x"});
  FakeDrive fake(tree);
  fake.SetDownload(file, DownloadMode::kIgnoreRange);
  auto spec = On(fake)->ResolveGDriveFile(Context::Background(), "link", file);
  ASSERT_TRUE(spec) << spec.error().Text();
  // The client stops at the 64 KiB cap; what was in flight by then is all the server sent.
  EXPECT_LT(fake.BytesServed(), int64_t{16} << 20);
}

// ---------- API requests and the key ----------

TEST_F(GDriveTest, APIGetMapsStatusesAndDecodesLeniently) {
  testing::FakeHttpServer api;
  struct Case {
    std::string name;
    int status;
    std::string body;
    const ErrorKind* kind;
    std::string text;  // "" for success
  } cases[] = {
      {"404", 404, "{}", &kGDriveNotFound, ""},
      {"bad key", 400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})",
       &kGDriveBadKey, "google drive: a chave de API não é válida. Confira em Configurações"},
      {"disabled", 403, R"({"error":{"message":"Drive API has not been used in project 12"}})",
       &kGDriveAPIDisabled, ""},
      {"other 400", 400, R"({"error":"bad"})", nullptr, "google drive: HTTP 400 na API"},
      {"other 403", 403, R"({"error":"rate"})", nullptr, "google drive: HTTP 403 na API"},
      {"500", 500, "oops", nullptr, "google drive: HTTP 500 na API"},
      {"broken json", 200, R"({"id": )", nullptr,
       "google drive: a resposta da API não é JSON válido"},
  };
  auto drive = std::make_unique<GDrive>(Options({api.Origin(), api.Origin(), api.Origin()}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.ServeText("/files/x", c.body, c.status);
    auto got = drive->gdriveAPIGet(Context::Background(), api.Url("/files/x"));
    ASSERT_FALSE(got);
    // Every row in this table is a failure. A null kind or an empty text means that side is not
    // compared, so a row pins the kind, the text, or both.
    if (c.kind) {
      EXPECT_TRUE(IsKind(got.error(), *c.kind));
    }
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
  auto disabled = GDriveAPIDisabledError().Text();
  EXPECT_TRUE(disabled.ends_with("console.cloud.google.com")) << disabled;

  // The field names differ in case from the ones Drive uses and one field is unknown; both must be
  // tolerated. The folder type has to be present, since metadata of another type is refused as not
  // being a folder.
  api.ServeText("/files/x", R"({"ID":"abc","NAME":"Jogos","mimetype":")" +
                                std::string(kGDriveFolderMime) + R"(","unknown":[1,2]})");
  auto meta = drive->fetchGDriveFolderMeta(Context::Background(), "x", "k");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->id, "abc");
  EXPECT_EQ(meta->name, "Jogos");
}

TEST_F(GDriveTest, KeyChoosesThePathAndTravelsOnEveryAPIRequest) {
  DriveTree tree;
  Id root = tree.AddFolder("", "Jogos");
  tree.AddFile(tree.AddFolder(root, "SNES"), {.name = "a.sfc"});
  FakeDrive fake(tree, "k");
  auto drive = On(fake);
  EXPECT_EQ(drive->GDriveAPIKey(), "");
  ASSERT_TRUE(drive->ListGDriveFolder(Context::Background(), root));
  // One view for the root and one for SNES. The API counts stay at zero, because without a key
  // nothing may go to the API.
  EXPECT_EQ(fake.Count("embed"), 2);
  EXPECT_EQ(fake.Count("meta") + fake.Count("list"), 0);

  // The same component now takes the other path, so the key is read at each use and trimmed. The
  // earlier listing of this root does not answer the second call: the API requests counted below
  // would not happen if it did.
  SetKey(" k ");
  EXPECT_EQ(drive->GDriveAPIKey(), "k");
  ASSERT_TRUE(drive->ListGDriveFolder(Context::Background(), root));
  EXPECT_EQ(fake.Count("embed"), 2);
  int api = 0;
  for (const auto& r : fake.Requests()) {
    if (!r.path.starts_with("/drive/v3")) continue;
    ++api;
    EXPECT_EQ(Param(r, "key"), "k") << r.target;
  }
  EXPECT_EQ(api, 6);  // meta and two first pages, for each of the two folders
}

// The key travels in the query of each API address, so an error that quotes its address would
// expose it. Five failures are provoked: a refused key, a disabled API, HTTP 500, a refused
// connection and a time-out. Their texts and the log are then searched for the key.
TEST_F(GDriveTest, KeyNeverReachesAnErrorOrTheLog) {
  testing::TempDir dir;
  ASSERT_TRUE(log::Init(dir.path()));
  const std::string secret = "SECRETKEY123";
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  FakeDrive fake(tree, "other");
  testing::FakeHttpServer stalled;
  stalled.ServeStalled("/drive/v3/files/" + root, "");
  GDriveEndpoints refused{"http://127.0.0.1:1", "http://127.0.0.1:1",
                          "http://127.0.0.1:1/drive/v3"};
  SetKey(secret);
  std::vector<std::string> texts;
  {
    auto drive = On(fake);
    // A fault of 0 leaves the folder working, so the failure comes from the key itself: the fake
    // expects "other". The last pair adds a forced HTTP 500.
    for (auto [key, fault] :
         {std::pair{secret, 0}, std::pair{std::string("disabled"), 0}, std::pair{secret, 500}}) {
      SetKey(key);
      if (fault) fake.FailFolder(root, {.status = fault});
      auto got = drive->ListGDriveFolder(Context::Background(), root);
      ASSERT_FALSE(got);
      texts.push_back(got.error().Text());
    }
  }
  SetKey(secret);
  {
    auto drive = std::make_unique<GDrive>(Options(refused));
    auto got = drive->ListGDriveFolder(Context::Background(), root);
    ASSERT_FALSE(got);
    texts.push_back(got.error().Text());
  }
  {
    GDriveOptions o = Options({stalled.Origin(), stalled.Origin(), stalled.Origin() + "/drive/v3"});
    // Short, because this server never completes its answer and the real clock, not the fixture's,
    // decides when the request gives up.
    o.timeout = 200ms;
    GDrive drive(o);
    auto got = drive.ListGDriveFolder(Context::Background(), root);
    ASSERT_FALSE(got);
    texts.push_back(got.error().Text());
    stalled.Release();
  }
  log::Reset();
  // Without this count, a path that produced no text would go unnoticed by the loop below.
  ASSERT_EQ(texts.size(), 5u);
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  EXPECT_EQ(ReadLog(dir.path()).find(secret), std::string::npos);
}

// ---------- recursive listing ----------

struct Mode {
  std::string name;
  std::string key;
};
// The key selects the route, so tests that loop over both modes demand the same listing from the
// embedded view and from the API.
const Mode kModes[] = {{"embedded view", ""}, {"api", "fake-key"}};

// Files are added out of order on purpose. The result is ordered by path first, so z.txt in the
// root precedes everything in SNES, and by name within a path. The torrent is counted, not listed,
// whatever the case of its extension; the Google document is left out without being reported as
// skipped.
TEST_F(GDriveTest, ThreeLevelTreeSortedByPathThenName) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    DriveTree tree;
    Id root = tree.AddFolder("", "Jogos");
    Id snes = tree.AddFolder(root, "SNES");
    Id rpg = tree.AddFolder(snes, "RPG");
    tree.AddFile(root, {.name = "z.txt"});
    tree.AddFile(rpg, {.name = "b.sfc"});
    tree.AddFile(rpg, {.name = "a.sfc"});
    tree.AddFile(snes, {.name = "c.sfc"});
    tree.AddFile(snes, {.name = "x.TORRENT"});
    tree.AddFile(root, {.name = "Doc", .mime = "application/vnd.google-apps.document"});
    FakeDrive fake(tree);
    SetKey(m.key);
    auto got = On(fake)->ListGDriveFolder(Context::Background(), root);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Name, "Jogos");
    std::vector<std::string> paths;
    for (const auto& it : got->Items) paths.push_back(Joined(it));
    EXPECT_EQ(paths, (std::vector<std::string>{"Jogos|z.txt", "Jogos/SNES|c.sfc",
                                               "Jogos/SNES/RPG|a.sfc", "Jogos/SNES/RPG|b.sfc"}));
    EXPECT_EQ(got->Items[0].Path.size(), 1u);
    EXPECT_EQ(got->Torrents, 1);
    EXPECT_TRUE(got->Skipped.empty());
    EXPECT_FALSE(got->Truncated);
  }
}

// With an empty title the id stands in for the name, both in Name and as the first element of each
// item's path, so no path starts with an empty folder.
TEST_F(GDriveTest, RootWithoutANameTakesItsId) {
  testing::FakeHttpServer web;
  const std::string id = "1abcdefghijk";
  web.ServeText("/embeddedfolderview",
                "<title></title><a href=\"https://drive.google.com/file/d/1fileidxxxxx/view\">"
                "<div class=\"flip-entry-title\">a.bin</div>");
  GDrive drive(Options({web.Origin(), web.Origin(), web.Origin()}));
  auto got = drive.ListGDriveFolder(Context::Background(), id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, id);
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].Path, std::vector<std::string>{id});
}

// Folder A holds a shortcut back to the root and another to B. Each folder may be fetched once, so
// the first shortcut cannot start an endless walk. The file b.bin must appear under R/B, which is
// found one level earlier than the shortcut inside A.
TEST_F(GDriveTest, LoopsAndSharedSubfoldersAreFetchedOnce) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    DriveTree tree;
    Id root = tree.AddFolder("", "R");
    Id a = tree.AddFolder(root, "A");
    Id b = tree.AddFolder(root, "B");
    tree.AddFile(b, {.name = "b.bin"});
    tree.AddFile(a, {.name = "a.bin"});
    const std::string shortcut = "application/vnd.google-apps.shortcut";
    tree.AddFile(a, {.name = "volta", .mime = shortcut, .shortcut_to = root});
    tree.AddFile(a, {.name = "B de novo", .mime = shortcut, .shortcut_to = b});
    FakeDrive fake(tree);
    SetKey(m.key);
    auto got = On(fake)->ListGDriveFolder(Context::Background(), root);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> items;
    for (const auto& it : got->Items) items.push_back(Joined(it));
    EXPECT_EQ(items, (std::vector<std::string>{"R/A|a.bin", "R/B|b.bin"}));
    // Counts the one request that is made once per folder fetch in each mode. API listings also
    // make page requests, which would not count folders one to one.
    const std::string endpoint = m.key.empty() ? "embed" : "meta";
    for (const Id& id : {root, a, b}) EXPECT_EQ(fake.Count(endpoint, id), 1);
  }
}

TEST_F(GDriveTest, FileCapTruncatesAndTorrentsAreStillCounted) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  tree.AddFile(root, {.name = "first.torrent"});
  // With the first torrent aside, this is one file more than the default cap of 20000. The second
  // torrent comes after the cap is reached and must still be counted, so reading goes on past the
  // cut and torrents use up none of the allowance.
  for (int i = 0; i < 20001; ++i) tree.AddFile(root, {.name = fmt::format("f{:05}.bin", i)});
  tree.AddFile(root, {.name = "LAST.TORRENT"});
  FakeDrive fake(tree);
  auto got = On(fake)->ListGDriveFolder(Context::Background(), root);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Items.size(), 20000u);
  EXPECT_TRUE(got->Truncated);
  EXPECT_EQ(got->Torrents, 2);
  for (const auto& it : got->Items) ASSERT_FALSE(LowerAscii(it.Name).ends_with(".torrent"));
}

TEST_F(GDriveTest, DepthLimitReportsTheFolderLeftOut) {
  testing::TempDir dir;
  ASSERT_TRUE(log::Init(dir.path()));
  DriveTree tree;
  Id root = tree.AddFolder("", "L0");
  std::vector<Id> chain = {root};
  // Each round puts a file into the deepest folder and then adds a folder below it: f0.bin lies in
  // L0, f7.bin in L7, and L8 is empty. With a depth limit of 6 the folders L0 to L6 are read,
  // giving f0.bin to f6.bin.
  for (int level = 1; level <= 8; ++level) {
    tree.AddFile(chain.back(), {.name = fmt::format("f{}.bin", level - 1)});
    chain.push_back(tree.AddFolder(chain.back(), fmt::format("L{}", level)));
  }
  FakeDrive fake(tree);
  auto got = On(fake)->ListGDriveFolder(Context::Background(), root);
  log::Reset();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 7u);  // levels 0 to 6
  EXPECT_EQ(got->Items.back().Name, "f6.bin");
  // L7 is reported because L6 names it. L8 is not, since L7 is never opened and nothing else
  // mentions it. A depth cut does not set Truncated, which is kept apart from skipped folders.
  EXPECT_EQ(got->Skipped, std::vector<std::string>{"L0/L1/L2/L3/L4/L5/L6/L7"});
  EXPECT_FALSE(got->Truncated);
  EXPECT_EQ(fake.Count("embed", chain[7]), 0);
  EXPECT_EQ(fake.Count("embed", chain[6]), 1);
  const std::string log_text = ReadLog(dir.path());
  EXPECT_NE(log_text.find("google drive: pasta " + root +
                          ": lista parcial (1 subpasta(s) de fora, cortada: não)"),
            std::string::npos)
      << log_text;
}

// A server error and a blank page are tried three times, a 404 only once. A subfolder that stays
// unreadable is reported in Skipped while the rest of the listing succeeds; a root that stays
// unreadable fails the whole call.
TEST_F(GDriveTest, RetriesOfSubfoldersAndRoot) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    DriveTree tree;
    Id root = tree.AddFolder("", "R");
    Id bad = tree.AddFolder(root, "Ruim");
    Id gone = tree.AddFolder(root, "Sumiu");
    Id blank = tree.AddFolder(root, "Branca");
    Id ok = tree.AddFolder(root, "Boa");
    tree.AddFile(ok, {.name = "ok.bin"});
    Id file = tree.AddFile(root, {.name = "solto.bin"});
    FakeDrive fake(tree);
    fake.FailFolder(bad, {.status = 500});
    fake.SetPrivate(gone, 404);
    // A blank page is a fault of the embedded view only. With a key this folder is simply empty,
    // so it is neither retried nor skipped.
    if (m.key.empty()) fake.FailFolder(blank, {.empty_page = true});
    SetKey(m.key);
    auto drive = On(fake);
    const std::string endpoint = m.key.empty() ? "embed" : "meta";
    {
      // The fixture is shared by both modes, so waits from the previous round must be dropped
      // before counting.
      std::lock_guard lock(mu_);
      waits_.clear();
    }
    auto got = drive->ListGDriveFolder(Context::Background(), root);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> skipped = {"R/Ruim", "R/Sumiu"};
    if (m.key.empty()) skipped.insert(skipped.begin(), "R/Branca");
    EXPECT_EQ(got->Skipped, skipped);
    EXPECT_EQ(fake.Count(endpoint, bad), 3);
    EXPECT_EQ(fake.Count(endpoint, gone), 1);
    if (m.key.empty()) {
      EXPECT_EQ(fake.Count(endpoint, blank), 3);
    }
    EXPECT_EQ(got->Items.size(), 2u);
    // Two folders may be retrying at the same time, so the order of waits is not fixed. Each
    // failing folder adds 2s and 4s: two such folders give 4 waits in the embedded view, one gives
    // 2 with the API.
    for (auto w : Waits()) EXPECT_TRUE(w == 2s || w == 4s) << w.count();
    EXPECT_EQ(Waits().size(), m.key.empty() ? 4u : 2u);

    // The root failing after its attempts fails the listing, and nothing is cached.
    {
      std::lock_guard lock(mu_);
      // Moves past the 15-minute cache life; otherwise the root would be answered from the cache
      // and the fault set below would never be met.
      now_ += 16min;
    }
    fake.FailFolder(root, {.status = 500});
    auto failed = drive->ListGDriveFolder(Context::Background(), root);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), m.key.empty() ? "google drive: HTTP 500 ao listar a pasta"
                                                   : "google drive: HTTP 500 na API");
    // One request from the first listing plus three failed attempts.
    EXPECT_EQ(fake.Count(endpoint, root), 4);
    EXPECT_EQ(drive->CacheKeysForTest().size(), 1u);  // only the earlier success

    if (!m.key.empty()) {
      auto not_folder = drive->ListGDriveFolder(Context::Background(), file);
      ASSERT_FALSE(not_folder);
      EXPECT_EQ(not_folder.error().Text(), "google drive: o link não é de uma pasta");
      EXPECT_EQ(fake.Count("meta", file), 3);  // not one of the permanent failures
    }
  }
}

// Twenty subfolders are held at the fake, so the listing fills its places and stops there. A
// maximum of exactly 6 shows both that the limit is reached and that it is not passed.
TEST_F(GDriveTest, AtMostSixSubfolderFetchesInFlight) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  std::vector<Id> subs;
  for (int i = 0; i < 20; ++i) {
    subs.push_back(tree.AddFolder(root, fmt::format("S{:02}", i)));
    tree.AddFile(subs.back(), {.name = "x.bin"});
  }
  FakeDrive fake(tree);
  for (const Id& s : subs) fake.Hold(s);
  auto drive = On(fake);
  Result<GDriveFolder> got = Fail("not run");
  std::thread lister([&] { got = drive->ListGDriveFolder(Context::Background(), root); });
  // This must not be an ASSERT: leaving the test here would destroy a thread that is still
  // joinable, which ends the program, and would leave the folders held.
  EXPECT_TRUE(fake.WaitForHeld(6, 30s));
  fake.Release();
  lister.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Items.size(), 20u);
  EXPECT_EQ(fake.MaxInFlight(), 6);
}

TEST_F(GDriveTest, StalledEmbeddedViewTimesOutOnceAndCancelKeepsItsKind) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  FakeDrive fake(tree);
  fake.Hold(root);
  GDriveOptions o = Options(fake.Endpoints());
  o.embed_timeout = 300ms;
  GDrive drive(o);
  auto got = drive.ListGDriveFolder(Context::Background(), root);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsKind(got.error(), kGDriveEmbedTimeout)) << got.error().Text();
  // Never asked again; on a loaded machine the time-out can even come before the request lands.
  EXPECT_LE(fake.Count("embed", root), 1);

  // A cancellation while the view is held stays a cancellation. The budget here is far longer
  // than the wait for the held request, so a slow machine cannot turn it into a time-out.
  o.embed_timeout = 60s;
  GDrive patient(o);
  // The timed-out request may or may not have reached the fake, so this is 0 or 1. The canceller
  // waits for one more than that and so acts on the second component's request, not on the first
  // one's.
  const int earlier = fake.Count("", root);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    fake.WaitForHeld(earlier + 1, 30s);
    ctx.Cancel();
  });
  auto cancelled = patient.ListGDriveFolder(ctx, root);
  canceller.join();
  fake.Release();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsKind(cancelled.error(), kCancelled)) << cancelled.error().Text();
  EXPECT_FALSE(IsKind(cancelled.error(), kGDriveEmbedTimeout));
}

TEST_F(GDriveTest, EmbeddedViewOverItsCapKeepsWhatCameFirst) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  const int files = 60000;  // far more than 16 MiB of view
  for (int i = 0; i < files; ++i) tree.AddFile(root, {.name = fmt::format("f{:05}.bin", i)});
  FakeDrive fake(tree);
  GDriveOptions o = Options(fake.Endpoints());
  // Raised to the number of files so that the file cap cannot cause the cut; only the size cap on
  // the view is left to set Truncated.
  o.limits.files = files;
  GDrive drive(o);
  auto got = drive.ListGDriveFolder(Context::Background(), root);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Truncated);
  ASSERT_GT(got->Items.size(), 1000u);
  ASSERT_LT(got->Items.size(), static_cast<size_t>(files));
  EXPECT_EQ(got->Items.front().Name, "f00000.bin");
  // Names carry their index, so the last name matching size - 1 shows an unbroken run from
  // f00000.bin. With 5000 items, for instance, the last would have to be f04999.bin.
  EXPECT_EQ(got->Items.back().Name, fmt::format("f{:05}.bin", got->Items.size() - 1));
}

TEST_F(GDriveTest, CacheServesFifteenMinutesAndIsPruned) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  Id other = tree.AddFolder("", "O");
  tree.AddFile(root, {.name = "a.bin"});
  FakeDrive fake(tree);
  auto drive = On(fake);
  ASSERT_TRUE(drive->ListGDriveFolder(Context::Background(), root));
  // Taken as the cost of one full listing; the later checks compare against multiples of it
  // instead of a fixed number.
  const int first = fake.Count("");
  auto again = drive->ListGDriveFolder(Context::Background(), root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Items.size(), 1u);
  EXPECT_EQ(fake.Count(""), first);
  {
    std::lock_guard lock(mu_);
    // Exactly 15 minutes is already too old, so the folder is fetched again. One second less, as
    // in the next step, is still answered from the cache.
    now_ += 15min;
  }
  ASSERT_TRUE(drive->ListGDriveFolder(Context::Background(), root));
  EXPECT_EQ(fake.Count(""), 2 * first);
  {
    std::lock_guard lock(mu_);
    now_ += 15min - 1s;
  }
  ASSERT_TRUE(drive->ListGDriveFolder(Context::Background(), root));
  EXPECT_EQ(fake.Count(""), 2 * first);
  // The two routes are cached apart, the API one under the id with "+api" added, so setting a key
  // does not return a listing made without it.
  SetKey("fake-key");
  ASSERT_TRUE(drive->ListGDriveFolder(Context::Background(), root));
  EXPECT_GT(fake.Count(""), 2 * first);
  EXPECT_EQ(drive->CacheKeysForTest(), (std::vector<std::string>{root, root + "+api"}));
  {
    std::lock_guard lock(mu_);
    // Both entries are now older than 15 minutes. Storing the listing of another folder removes
    // them, which keeps the cache from growing with folders nobody asks for again.
    now_ += 16min;
  }
  ASSERT_TRUE(drive->ListGDriveFolder(Context::Background(), other));
  EXPECT_EQ(drive->CacheKeysForTest(), (std::vector<std::string>{other + "+api"}));
}

TEST_F(GDriveTest, CancelWhileSubfoldersAreHeldReturnsNoListing) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    DriveTree tree;
    Id root = tree.AddFolder("", "R");
    for (int i = 0; i < 10; ++i) {
      Id sub = tree.AddFolder(root, fmt::format("S{}", i));
      tree.AddFile(sub, {.name = "x.bin"});
    }
    FakeDrive fake(tree);
    SetKey(m.key);
    // The root itself is not held, so the listing gets as far as its subfolders and then fills its
    // six places with waiting requests.
    for (const auto* n : tree.Children(root)) fake.Hold(n->id);
    auto drive = On(fake);
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      fake.WaitForHeld(6, 30s);
      ctx.Cancel();
    });
    auto got = drive->ListGDriveFolder(ctx, root);
    canceller.join();
    // Counted before the release. If a worker were still running after the call returned, letting
    // the requests go could start further ones and change the number.
    const int at_return = fake.Count("");
    fake.Release();
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsKind(got.error(), kCancelled)) << got.error().Text();
    EXPECT_EQ(fake.Count(""), at_return);
    EXPECT_TRUE(drive->CacheKeysForTest().empty());
    // The cancelled attempt must leave nothing behind: the same component, with a new context,
    // lists all ten subfolders.
    auto next = drive->ListGDriveFolder(Context::Background(), root);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->Items.size(), 10u);
  }
}

// ---------- fast listing ----------

// A folder whose children were created at the given milliseconds.
struct Flat {
  DriveTree tree;
  Id root;
  // What a complete listing has to return; tests compare against it to find lost entries.
  std::set<Id> ids;
  explicit Flat(const std::vector<int64_t>& created) {
    root = tree.AddFolder("", "F");
    for (size_t i = 0; i < created.size(); ++i) {
      ids.insert(tree.AddFile(root, {.name = fmt::format("f{}", i), .created_ms = created[i]}));
    }
  }
};

// Tells a time slice from an opening page by its filter. Looking in "q" alone matters, because the
// opening pages name createdTime too, in orderBy.
bool SliceQuery(const testing::RecordedRequest& r) {
  return r.path == "/drive/v3/files" && Param(r, "q").find("createdTime") != std::string::npos;
}

int SliceQueries(FakeDrive& fake) {
  int n = 0;
  for (const auto& r : fake.Requests()) n += SliceQuery(r) ? 1 : 0;
  return n;
}

TEST_F(GDriveTest, FastQueryShape) {
  testing::FakeHttpServer api;
  api.ServeText("/drive/v3/files", R"({"files":[]})");
  GDrive drive(Options({api.Origin(), api.Origin(), api.Origin() + "/drive/v3"}));
  // The quote and the backslash would end or distort the quoted id in the query, so each must
  // arrive with a backslash before it: a'b\c becomes a\'b\\c.
  auto got = drive.listGDriveAPIFast(Context::Background(), "a'b\\c", "k");
  ASSERT_TRUE(got) << got.error().Text();
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A set, because the two opening requests, oldest first and newest first, may arrive in either
  // order.
  std::set<std::string> orders;
  for (const auto& r : reqs) {
    EXPECT_EQ(Param(r, "q"), R"('a\'b\\c' in parents and trashed = false)");
    EXPECT_EQ(Param(r, "fields"),
              "nextPageToken,files(id,name,mimeType,size,createdTime,shortcutDetails)");
    EXPECT_EQ(Param(r, "pageSize"), "30");
    EXPECT_EQ(Param(r, "supportsAllDrives"), "true");
    EXPECT_EQ(Param(r, "includeItemsFromAllDrives"), "true");
    EXPECT_EQ(Param(r, "key"), "k");
    orders.insert(Param(r, "orderBy"));
    // Parameters sorted by name.
    std::string query = r.target.substr(r.target.find('?') + 1);
    std::vector<std::string> names;
    for (size_t pos = 0; pos < query.size();) {
      size_t amp = query.find('&', pos);
      std::string pair = query.substr(pos, amp - pos);
      names.push_back(pair.substr(0, pair.find('=')));
      pos = amp == std::string::npos ? query.size() : amp + 1;
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.target;
  }
  EXPECT_EQ(orders, (std::set<std::string>{"createdTime", "createdTime desc"}));
}

TEST_F(GDriveTest, FastSmallFolderIsOneBatch) {
  std::vector<int64_t> times;
  // Thirty children fill exactly one page, so there is nothing beyond it to slice. Both opening
  // pages hold the same entries, and they must come out once, in a single batch.
  for (int i = 0; i < 30; ++i) times.push_back(kT0 + i * 1000);
  Flat f(times);
  FakeDrive fake(f.tree);
  std::vector<std::vector<gdriveEntry>> batches;
  auto got = On(fake)->listGDriveAPIFast(Context::Background(), f.root, "fake-key",
                                         [&](const auto& b) { batches.push_back(b); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->entries.size(), 30u);
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_EQ(SliceQueries(fake), 0);
  EXPECT_FALSE(got->partial);
}

TEST_F(GDriveTest, FastListingOfThousandsInParallelSlices) {
  // A fixed seed gives the same times on each run. They are spread over one day, 86,400,000 ms.
  std::mt19937_64 rng(19);
  std::vector<int64_t> times;
  for (int i = 0; i < 3000; ++i) times.push_back(kT0 + static_cast<int64_t>(rng() % 86'400'000));
  Flat f(times);
  FakeDrive fake(f.tree);
  // The delay makes requests overlap, so that the limit of 12 at once is put to the test.
  fake.SetLatency(2ms);
  std::multiset<Id> batched;
  auto got =
      On(fake)->listGDriveAPIFast(Context::Background(), f.root, "fake-key", [&](const auto& b) {
        // This insert takes no lock, so it relies on batches being delivered one at a time.
        for (const auto& e : b) batched.insert(e.id);
      });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->partial);
  std::multiset<Id> listed;
  for (const auto& e : got->entries) listed.insert(e.id);
  EXPECT_EQ(listed, std::multiset<Id>(f.ids.begin(), f.ids.end()));
  // Multisets keep repeats, so an entry delivered or listed twice fails here as surely as a lost
  // one.
  EXPECT_EQ(batched, listed);
  EXPECT_GT(SliceQueries(fake), 24);
  EXPECT_LE(fake.MaxInFlight(), 12);
}

TEST_F(GDriveTest, FastListingLosesNothingThatSharesAMillisecond) {
  struct Case {
    std::string name;
    std::vector<int64_t> times;
    bool slices;
  };
  std::vector<Case> cases;
  // With a single creation time there is no range to divide, so all 100 must come from following
  // page tokens, without a slice.
  cases.push_back({"all in one millisecond", std::vector<int64_t>(100, kT0), false});
  {
    // The oldest-first page holds 30 of these 45. The other 15 have the same time as the last
    // entry read, so a slice starting just after that time would lose them.
    std::vector<int64_t> t(45, kT0);  // the oldest millisecond
    for (int i = 0; i < 455; ++i) t.push_back(kT0 + 1 + i * 50);
    cases.push_back({"45 share the oldest millisecond", t, true});
  }
  {
    // Range [kT0, kT0 + 24 s): 24 whole-second slices; 45 children at the start of slice 5.
    std::vector<int64_t> t = {kT0, kT0 + 23'999};
    for (int i = 0; i < 45; ++i) t.push_back(kT0 + 5000);
    for (int i = 0; i < 200; ++i) t.push_back(kT0 + 1 + i * 97);
    cases.push_back({"45 share an interior slice start", t, true});
  }
  {
    std::vector<int64_t> t;
    // The fake answers the first page of each slice with no files but with a token. A reader that
    // took an empty page for the end would lose what follows.
    for (int i = 0; i < 500; ++i) t.push_back(kT0 + i * 100);
    cases.push_back({"every slice's first page empty with a token", t, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f(c.times);
    FakeDrive fake(f.tree);
    // Chosen by the start of the case's name, so renaming that case would turn this behaviour off.
    if (c.name.starts_with("every slice")) fake.EmptyFirstSlicePages(f.root);
    auto got = On(fake)->listGDriveAPIFast(Context::Background(), f.root, "fake-key");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->partial);
    std::set<Id> listed;
    for (const auto& e : got->entries) listed.insert(e.id);
    EXPECT_EQ(listed, f.ids);
    // The set above hides repeats; equal sizes rule them out.
    EXPECT_EQ(got->entries.size(), f.ids.size());
    EXPECT_EQ(SliceQueries(fake) > 0, c.slices);
  }
}

TEST_F(GDriveTest, FastListingFailures) {
  std::vector<int64_t> times;
  for (int i = 0; i < 400; ++i) times.push_back(kT0 + i * 1000);
  {
    SCOPED_TRACE("bad key");
    Flat f(times);
    FakeDrive fake(f.tree, "right");
    auto got = On(fake)->listGDriveAPIFast(Context::Background(), f.root, "wrong");
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsKind(got.error(), kGDriveBadKey));
    // Just the two opening pages: a refused key is neither retried nor followed by slices.
    EXPECT_EQ(fake.Count("list"), 2);
  }
  {
    SCOPED_TRACE("slice always 500");
    Flat f(times);
    FakeDrive fake(f.tree);
    // The two opening pages succeed and give 30 oldest and 30 newest entries, hence the 60 below.
    // Each slice after them fails, and the listing returns what it has, with the cause in partial.
    fake.FailFolder(f.root, {.status = 500, .after_pages = 2});
    {
      std::lock_guard lock(mu_);
      waits_.clear();
    }
    auto got = On(fake)->listGDriveAPIFast(Context::Background(), f.root, "fake-key");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->entries.size(), 60u);
    ASSERT_TRUE(got->partial);
    EXPECT_TRUE(IsKind(*got->partial, kGDrivePartial));
    EXPECT_EQ(got->partial->Text(), "google drive: HTTP 500 na API");
    auto waits = Waits();
    ASSERT_FALSE(waits.empty());
    // A failing slice is asked three times, with waits of 1s and 2s between. The number of slices
    // is not fixed here, only the ratio: 24 slices would mean 72 queries and 48 waits, and 48 * 3
    // = 72 * 2.
    EXPECT_EQ(SliceQueries(fake) % 3, 0);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 1s),
              std::count(waits.begin(), waits.end(), 2s));
    EXPECT_EQ(waits.size() * 3, static_cast<size_t>(SliceQueries(fake)) * 2);
  }
  {
    SCOPED_TRACE("newest-first page fails: serial paging from the first token");
    Flat f(times);
    FakeDrive fake(f.tree);
    // Without the newest page the end of the time range is unknown, so the listing follows the
    // oldest-first tokens to the end. It is slower but complete, and partial stays unset.
    fake.FailListOrder(f.root, "createdTime desc");
    auto got = On(fake)->listGDriveAPIFast(Context::Background(), f.root, "fake-key");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->partial);
    std::set<Id> listed;
    for (const auto& e : got->entries) listed.insert(e.id);
    EXPECT_EQ(listed, f.ids);
    EXPECT_EQ(SliceQueries(fake), 0);
  }
  {
    SCOPED_TRACE("budget of 5");
    Flat f(times);
    FakeDrive fake(f.tree);
    GDriveOptions o = Options(fake.Endpoints());
    o.limits.budget = 5;
    GDrive drive(o);
    auto got = drive.listGDriveAPIFast(Context::Background(), f.root, "fake-key");
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->partial);
    EXPECT_EQ(got->partial->Text(),
              "google drive: a pasta tem arquivos demais para ler de uma vez");
    // The budget is spent on slice queries alone; the two opening pages come on top of the five.
    EXPECT_EQ(SliceQueries(fake), 5);
  }
}

TEST_F(GDriveTest, FastListingCancelReturnsNoEntries) {
  std::vector<int64_t> times;
  for (int i = 0; i < 400; ++i) times.push_back(kT0 + i * 1000);
  Flat f(times);
  FakeDrive fake(f.tree);
  auto drive = On(fake);
  auto ctx = Context::WithCancel(Context::Background());
  // The callback may run again for later batches. Assigning to canceller while it is joinable
  // would end the program, so the thread is started only once.
  bool held = false;
  std::thread canceller;
  auto got = drive->listGDriveAPIFast(ctx, f.root, "fake-key", [&](const auto&) {
    // The first batch arrives under the listing's lock: hold every later request, then cancel
    // once the slices wait on the fake.
    if (held) return;
    held = true;
    fake.Hold(f.root);
    canceller = std::thread([&] {
      fake.WaitForHeld(1, 30s);
      ctx.Cancel();
    });
  });
  canceller.join();
  // Taken before the release, to show that no request is started after the call has returned.
  const int at_return = fake.Count("");
  fake.Release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsKind(got.error(), kCancelled)) << got.error().Text();
  EXPECT_EQ(fake.Count(""), at_return);
}

// ---------- folder page ----------

TEST_F(GDriveTest, FolderPage) {
  DriveTree tree;
  Id root = tree.AddFolder("", "Jogos");
  for (int i = 0; i < 120; ++i)
    tree.AddFile(root, {.name = fmt::format("f{:03}.iso", i), .size = 1000 + i});
  Id priv = tree.AddFolder("", "P");
  Id gone = tree.AddFolder("", "G");
  Id wall = tree.AddFolder("", "W");
  Id broken = tree.AddFolder("", "B");
  FakeDrive fake(tree);
  // A folder can be closed off by 403, by 404 or by a redirect; the caller gets the same kind for
  // all three. An HTTP 500 keeps its own message, since it says nothing about sharing.
  fake.SetPrivate(priv, 403);
  fake.SetPrivate(gone, 404);
  fake.SetPrivate(wall, 302);
  fake.FailFolder(broken, {.status = 500});
  auto drive = On(fake);
  auto got = drive->fetchGDriveFolderPage(Context::Background(), root);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->name, "Jogos");
  // The page carries only the first 50 of the 120 children, so its entries are a beginning and not
  // a full listing.
  ASSERT_EQ(got->entries.size(), 50u);
  EXPECT_EQ(got->entries[0], (gdriveEntry{tree.IdOf("Jogos/f000.iso"), "f000.iso", false, 1000}));
  auto req = fake.Requests().back();
  EXPECT_EQ(req.headers.find("User-Agent")->second,
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/130.0 Safari/537.36");
  EXPECT_EQ(req.headers.find("Accept-Language")->second, "en-US,en;q=0.8");
  for (const Id& id : {priv, gone, wall}) {
    auto e = drive->fetchGDriveFolderPage(Context::Background(), id);
    ASSERT_FALSE(e);
    EXPECT_TRUE(IsKind(e.error(), kGDriveNotFound)) << e.error().Text();
  }
  auto e500 = drive->fetchGDriveFolderPage(Context::Background(), broken);
  ASSERT_FALSE(e500);
  EXPECT_EQ(e500.error().Text(), "google drive: HTTP 500 ao abrir a pasta");

  testing::FakeHttpServer web;
  // This page has a title but no data block. The error still carries the folder's name, so a
  // caller that turns to another way of listing need not ask for it again.
  web.ServeText("/drive/folders/a b/c", "<title>Pasta - Google Drive</title><p>nada</p>");
  GDrive plain(Options({web.Origin(), web.Origin(), web.Origin()}));
  auto nolist = plain.fetchGDriveFolderPage(Context::Background(), "a b/c");
  ASSERT_FALSE(nolist);
  EXPECT_TRUE(IsKind(nolist.error(), kGDrivePageNoList));
  const gdriveLevel* named = As<gdriveLevel>(nolist.error());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->name, "Pasta");
  // In a path the space becomes %20 and the slash %2F, which keeps the id one segment. The probe's
  // query form differs: there a space is sent as "+".
  EXPECT_EQ(web.Requests().back().target, "/drive/folders/a%20b%2Fc");
}

// ---------- through the link resolver, and the shipped wiring ----------

// Drive's host names answer with a public documentation address, so the link check makes no
// lookup off the machine; every request still goes to the fake.
NameLookup DriveLookup() {
  return [](const std::string& host) -> Result<std::vector<http::IpAddress>> {
    if (host == "drive.google.com" || host == "docs.google.com" ||
        host == "drive.usercontent.google.com") {
      return std::vector{*http::IpAddress::Parse("203.0.113.10")};
    }
    // Another host name fails here instead of reaching a real lookup, so an unexpected request
    // shows up as an error.
    return Fail("no such host: " + host);
  };
}

// The hint is the last part of the name the server sends, split at slashes and backslashes alike.
// Names that leave nothing usable, such as "/" and "..", give an empty hint, and the link still
// resolves.
TEST_F(GDriveTest, HintsThroughTheLinkResolver) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  struct Case {
    std::string name;  // the Drive file's name, sent as its disposition
    std::string want;
  } cases[] = {
      {"dir/game.iso", "game.iso"},
      {"/", ""},
      {"Jogo é.iso", "Jogo é.iso"},  // sent as filename*=UTF-8''Jogo%20%C3%A9.iso
      {"..", ""},
      {"..\\..\\x.iso", "x.iso"},
      {"", ""},  // no header at all
  };
  std::vector<Id> ids;
  for (const auto& c : cases) ids.push_back(tree.AddFile(root, {.name = c.name, .content = "x"}));
  FakeDrive fake(tree);
  std::shared_ptr<GDrive> drive = On(fake);
  LinkResolverOptions options;
  options.guard = testing::LoopbackGuard(DriveLookup());
  options.gdrive = DriveLinksOf(drive);
  LinkResolver resolver(std::move(options));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string link = "https://drive.google.com/file/d/" + ids[i] + "/view?usp=sharing";
    auto spec = resolver.ResolveForCategory(Context::Background(), link, "snes");
    ASSERT_TRUE(spec) << spec.error().Text();
    EXPECT_EQ(spec->FilenameHint, cases[i].want);
    EXPECT_EQ(spec->Kind, "gdrive");
    EXPECT_EQ(spec->OriginalURL, link);
  }
  // One request for each link: the resolver adds no second probe of its own.
  EXPECT_EQ(fake.Count("download"), static_cast<int>(std::size(cases)));
}

TEST(GDriveWiringTest, KeyComesFromTheSettingsStore) {
  testing::ScopedEnv env("GOOGLE_DRIVE_API_KEY", std::nullopt);
  // The key store is shared by the whole process. It is reset here and again at the end, so this
  // test neither sees nor leaves a key.
  config::detail::ResetServiceKeysForTest();
  GDrive drive(GDriveOptions{});
  EXPECT_EQ(drive.GDriveAPIKey(), "");
  config::SetServiceKey(config::kGoogleDriveApiKey, " k ");
  EXPECT_EQ(drive.GDriveAPIKey(), "k");
  config::SetServiceKey(config::kGoogleDriveApiKey, "");
  EXPECT_EQ(drive.GDriveAPIKey(), "");
  config::detail::ResetServiceKeysForTest();
}

TEST(GDriveWiringTest, ShippedComponentAndLinks) {
  std::shared_ptr<GDrive> shipped = ShippedGDrive();
  // Repeated calls return the same component, so its users share one cache.
  EXPECT_EQ(shipped, ShippedGDrive());
  const GDriveOptions& o = shipped->Options();
  EXPECT_EQ(o.endpoints.web, "https://drive.google.com");
  EXPECT_EQ(o.endpoints.download, "https://drive.usercontent.google.com");
  EXPECT_EQ(o.endpoints.api, "https://www.googleapis.com/drive/v3");
  EXPECT_FALSE(o.connect_check);
  EXPECT_EQ(o.timeout, 30s);
  EXPECT_EQ(o.embed_timeout, 120s);
  const GDriveListLimits& l = o.limits;
  // The values are compared by position, so both lists must keep the same order.
  EXPECT_EQ(
      std::tie(l.depth, l.files, l.gate, l.page, l.first_slices, l.slots, l.budget, l.split_parts),
      std::make_tuple(6, 20000, 6, 30, 24, 12, 600, 8));
  EXPECT_EQ(l.cache, 15min);
  EXPECT_EQ(l.folder_waits, (std::vector<milliseconds>{2s, 4s}));
  EXPECT_EQ(l.slice_waits, (std::vector<milliseconds>{1s, 2s}));

  // The links are read without any request; the binding reaches the given component.
  DriveLinks links = DriveLinksOf(shipped);
  EXPECT_EQ(links.file_id("https://drive.google.com/file/d/1AbC_-xyz9Q/view"), "1AbC_-xyz9Q");
  EXPECT_EQ(links.folder_id("https://drive.google.com/drive/folders/1AbC_-xyz9Q"), "1AbC_-xyz9Q");
  EXPECT_EQ(links.file_id("https://drive.google.com/drive/folders/1AbC_-xyz9Q"), std::nullopt);

  DriveTree tree;
  Id file = tree.AddFile(tree.AddFolder("", "R"), {.name = "a.bin", .content = "x"});
  FakeDrive fake(tree);
  GDriveOptions local;
  local.endpoints = fake.Endpoints();
  local.connect_check = testing::LoopbackOnlyCheck();
  // The temporary pointer is gone after this line, so the call below works only because the
  // binding keeps the component alive.
  DriveLinks bound = DriveLinksOf(std::make_shared<GDrive>(local));
  auto spec = bound.resolve_file(Context::Background(), "link", file);
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(fake.Count("download", file), 1);
}

}  // namespace
}  // namespace moxel::resolver
