// The whole route table, row by row: each pattern is reached by a request of its own and answers
// something other than the file server's 404.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/folder_opener.h"
#include "api/guards.h"
#include "api/handlers_health.h"
#include "api/pairing.h"
#include "api/routes.h"
#include "api/test_client.h"
#include "resolver/drive_browser.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;

// One row of the walk. The pattern is compared with what the router reports for the target, and
// the target is also sent to the running server, so a typing error in either field shows up as a
// mismatch.
struct Row {
  std::string method;
  std::string pattern;  // as registered, without the method
  std::string target;   // a request that must reach it
  // The route's own answer to the walk's request is a 404 (a cover that does not exist).
  bool own_404 = false;
};

// The rows run from top to bottom against one server and one database, so their order matters. The
// ids in the targets are the ones the test inserts: downloads 1 and 2, catalogue row 1, wishlist
// entry 1. The download that gets deleted is number 2, because the rows after it still need number
// 1, and the delete of wishlist entry 1 comes last for the same reason.
const Row kTable[] = {
    {"POST", "/api/downloads", "/api/downloads"},
    {"GET", "/api/downloads", "/api/downloads"},
    {"POST", "/api/store/scan", "/api/store/scan"},
    {"GET", "/api/store/scan/status", "/api/store/scan/status"},
    {"POST", "/api/store/scan/cancel", "/api/store/scan/cancel"},
    {"POST", "/api/store/fetch-boxart", "/api/store/fetch-boxart"},
    {"GET", "/api/store/boxart-status", "/api/store/boxart-status"},
    {"GET", "/api/store/stats", "/api/store/stats"},
    {"POST", "/api/store/select-all", "/api/store/select-all"},
    {"POST", "/api/store/select-by", "/api/store/select-by"},
    {"POST", "/api/store/download-selected", "/api/store/download-selected"},
    {"GET", "/api/store", "/api/store"},
    {"GET", "/api/store/{id}", "/api/store/1"},
    {"GET", "/api/store/boxart/{id}", "/api/store/boxart/1"},
    {"PATCH", "/api/store/{id}/select", "/api/store/1/select"},
    {"POST", "/api/downloads/import-local", "/api/downloads/import-local"},
    {"GET", "/api/downloads/scan-dir", "/api/downloads/scan-dir"},
    {"POST", "/api/downloads/fetch-all-boxart", "/api/downloads/fetch-all-boxart"},
    {"POST", "/api/downloads/bulk", "/api/downloads/bulk"},
    {"GET", "/api/downloads/recent", "/api/downloads/recent"},
    {"GET", "/api/downloads/{id}", "/api/downloads/1"},
    {"PATCH", "/api/downloads/{id}", "/api/downloads/1"},
    {"DELETE", "/api/downloads/{id}", "/api/downloads/2"},
    {"POST", "/api/downloads/{id}/pause", "/api/downloads/1/pause"},
    {"POST", "/api/downloads/{id}/resume", "/api/downloads/1/resume"},
    {"POST", "/api/downloads/{id}/cancel", "/api/downloads/1/cancel"},
    {"POST", "/api/downloads/{id}/retry", "/api/downloads/1/retry"},
    {"GET", "/api/downloads/{id}/files", "/api/downloads/1/files"},
    {"GET", "/api/downloads/{id}/arquivo", "/api/downloads/1/arquivo"},
    {"POST", "/api/downloads/{id}/select", "/api/downloads/1/select"},
    {"POST", "/api/downloads/{id}/refetch-assets", "/api/downloads/1/refetch-assets"},
    {"POST", "/api/downloads/{id}/open-folder", "/api/downloads/1/open-folder"},
    {"POST", "/api/downloads/{id}/upload-boxart", "/api/downloads/1/upload-boxart"},
    {"GET", "/api/boxart/{id}", "/api/boxart/1"},
    {"GET", "/api/categories", "/api/categories"},
    {"POST", "/api/route/preview", "/api/route/preview"},
    {"POST", "/api/downloads/upload-torrent", "/api/downloads/upload-torrent"},
    {"GET", "/api/settings", "/api/settings"},
    {"PUT", "/api/settings", "/api/settings"},
    {"POST", "/api/settings/archiveorg-login", "/api/settings/archiveorg-login"},
    {"GET", "/healthz", "/healthz"},
    {"GET", "/api/healthz", "/api/healthz"},
    {"GET", "/readyz", "/readyz"},
    {"GET", "/api/events", "/api/events"},
    {"GET", "/api/sources", "/api/sources"},
    {"PUT", "/api/sources/{name}", "/api/sources/x"},
    {"GET", "/api/fontes", "/api/fontes"},
    {"PUT", "/api/fontes", "/api/fontes"},
    {"POST", "/api/fontes/testar", "/api/fontes/testar"},
    {"POST", "/api/smb/login", "/api/smb/login"},
    {"GET", "/api/smb/destino", "/api/smb/destino"},
    {"PUT", "/api/smb/destino", "/api/smb/destino"},
    {"POST", "/api/smb/destino/reenviar", "/api/smb/destino/reenviar"},
    {"GET", "/api/setup", "/api/setup"},
    {"POST", "/api/setup/concluir", "/api/setup/concluir"},
    {"PUT", "/api/setup/destino", "/api/setup/destino"},
    {"GET", "/api/pastas", "/api/pastas"},
    {"GET", "/api/pastas/destino", "/api/pastas/destino"},
    {"PUT", "/api/pastas/idioma", "/api/pastas/idioma"},
    {"PUT", "/api/pastas/jogos", "/api/pastas/jogos"},
    {"PUT", "/api/pastas/emuladores", "/api/pastas/emuladores"},
    {"GET", "/api/moxel-station", "/api/moxel-station"},
    {"POST", "/api/moxel-station/abrir", "/api/moxel-station/abrir"},
    {"POST", "/api/gdrive/preview", "/api/gdrive/preview"},
    {"GET", "/api/drive/pasta", "/api/drive/pasta"},
    {"GET", "/api/drive/indice", "/api/drive/indice"},
    {"POST", "/api/drive/indice", "/api/drive/indice"},
    {"DELETE", "/api/drive/indice", "/api/drive/indice"},
    {"GET", "/api/drive/busca", "/api/drive/busca"},
    {"POST", "/api/drive/baixar", "/api/drive/baixar"},
    {"GET", "/api/capa", "/api/capa", true},
    {"GET", "/api/wishlist", "/api/wishlist"},
    {"GET", "/api/wishlist/stats", "/api/wishlist/stats"},
    {"POST", "/api/wishlist", "/api/wishlist"},
    {"POST", "/api/wishlist/import", "/api/wishlist/import"},
    {"POST", "/api/wishlist/bulk-add", "/api/wishlist/bulk-add"},
    {"POST", "/api/wishlist/auto-download-all", "/api/wishlist/auto-download-all"},
    {"POST", "/api/wishlist/{id}/auto-download", "/api/wishlist/1/auto-download"},
    {"POST", "/api/wishlist/{id}/complete", "/api/wishlist/1/complete"},
    {"POST", "/api/wishlist/{id}/skip", "/api/wishlist/1/skip"},
    {"DELETE", "/api/wishlist/{id}", "/api/wishlist/1"},
};

// The server's route table built a second time over the harness's components, so a test can ask
// which pattern a request reaches, or serve it behind its own guards.
class SecondTable {
 public:
  // The configuration, database, manager, engine, hub and scanner come from the harness, so both
  // tables work on the same data. Only the handlers, the background tasks and the yt-dlp version
  // cache are this table's own. The harness must outlive this object. Leaving out the drive gives
  // the handlers a null Drive browser.
  SecondTable(testing::ApiHarness& h, Pairing pairing,
              std::shared_ptr<resolver::DriveBrowser> drive = nullptr)
      : handlers_{.cfg = h.Config(),
                  .db = h.Db(),
                  .mgr = h.Manager(),
                  .engine = h.Engine(),
                  .drive = std::move(drive)},
        tasks_(h.AppContext()),
        deps_{.cfg = h.Config(),
              .pairing = std::move(pairing),
              .port = [] { return 0; },
              .handlers = &handlers_,
              .app_ctx = h.AppContext(),
              .ytdlp_version = std::make_shared<YtDlpVersionCache>(nullptr),
              .hub = &h.Api().Hub(),
              .tasks = &tasks_,
              .scanner = &h.Api().StoreScanner()} {}
  // The tasks are closed before any member goes, while the handlers and the dependencies still
  // exist.
  ~SecondTable() { tasks_.Close(); }
  // The dependencies hold the addresses of handlers_ and tasks_, so keep the table alive, and in
  // place, for as long as the router it returns is in use. Both tests declare the table before the
  // router.
  Result<Router> Build() { return BuildRouter(deps_); }

 private:
  // Members are destroyed in reverse order, so deps_, which points at the two members above it,
  // goes first. Keep it last.
  Handlers handlers_;
  BackgroundTasks tasks_;
  RouteDeps deps_;
};

TEST(RouteWalkTest, EveryRowOfTheTableIsReachedByItsOwnPattern) {
  // A row added to or removed from the table must change this number too, so the table can't
  // shrink unnoticed.
  static_assert(std::size(kTable) == 81);
  testing::ApiHarnessOptions options;
  // The harness's Drive browser (its Drive refuses every request), for the second table too.
  std::shared_ptr<resolver::DriveBrowser> drive;
  // No lookup may leave the machine.
  options.handlers = [&drive](Handlers& h) {
    // Box art lookups succeed at once without doing anything, so the rows that ask for a fetch
    // have nothing to wait for.
    h.boxart = [](const Context&, int64_t, const fs::path&, std::string_view,
                  std::string_view) -> Status { return {}; };
    // Written through a reference to the local above, which is then passed to the second table.
    // The two tables therefore share one Drive browser.
    drive = h.drive;
  };
  auto started = testing::ApiHarness::Start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  testing::ApiHarness& h = **started;

  // Two completed rows with a file and box art in the library.
  const fs::path lib = h.Config().Root();
  fs::create_directories(lib / ".media" / "Boxart");
  for (int i = 1; i <= 2; ++i) {
    // Each download gets its own file and its own image, g1.png and g2.png, so deleting download 2
    // leaves the files of download 1 in place. The contents begin with the PNG signature, for code
    // that looks at the bytes rather than the extension.
    const fs::path file = lib / fmt::format("g{}.png", i);
    testing::WriteBytes(file, "\x89PNG\r\n\x1a\nrest");
    testing::WriteBytes(lib / ".media" / "Boxart" / fmt::format("g{}.png", i), "\x89PNG\r\n\x1a\n");
    // The walk's targets name ids 1 and 2 outright, while the statements below use the id that
    // comes back. The two agree only if these are the first downloads in the database, so don't
    // create another one earlier.
    auto row = h.Db().CreateDownload(fmt::format("https://files.test/g{}", i), "http", "");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(
        h.Db().Exec("UPDATE downloads SET status = 'completed', dest_path = ?, "
                    "category = 'Fotos', gid = ? WHERE id = ?",
                    {file.string(), fmt::format("gid{}", i), row->ID}));
    // Links the image to its download as a manual asset, with the absolute path of the file
    // written above.
    ASSERT_TRUE(h.Db().AddRomAsset(
        {.DownloadID = row->ID,
         .AssetType = "boxart",
         .Source = "manual",
         .Path = (lib / ".media" / "Boxart" / fmt::format("g{}.png", i)).string(),
         .MatchScore = 1.0}));
  }

  // A wishlist entry done already (its auto-download answers 409), with its catalogue row and a
  // cover link (its box art answers 302).
  ASSERT_TRUE(
      h.Db().Exec("INSERT INTO wishlist (id, title, status) VALUES (1, 'Walk', 'completed')"));
  ASSERT_TRUE(
      h.Db().Exec("INSERT INTO store_catalog (id, wishlist_id, title, scan_status, boxart_url) "
                  "VALUES (1, 1, 'Walk', 'found', 'https://covers.test/walk.png')"));
  // The source that the row for /api/sources/{name} asks for, with "x" as its name.
  ASSERT_TRUE(h.Db().UpsertSourceConfig(
      {.Name = "x", .DisplayName = "X", .Enabled = true, .Priority = 1, .Notes = ""}));

  // Built with the server's own pairing token and Drive browser, so that it stands as close as
  // possible to the table the server is using. It is only asked for matches here; the requests go
  // to the harness's server.
  SecondTable table(h, h.Api().PairingToken(), drive);
  auto router = table.Build();
  ASSERT_TRUE(router.has_value()) << router.error().Text();

  for (const Row& row : kTable) {
    SCOPED_TRACE(row.method + " " + row.target);
    // The second table says which pattern would take the request, and the server then gives the
    // real answer. The status alone couldn't tell two patterns apart: "/api/downloads/recent" also
    // fits "/api/downloads/{id}", and that handler might well answer with something other than
    // 404.
    const auto matched = router->Match(row.method, row.target);
    ASSERT_TRUE(matched.has_value());
    auto reply = h.Fetch({.method = row.method, .target = row.target});
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    // A match is reported as method, blank and pattern, for example "GET /api/store/{id}" for the
    // target "/api/store/1". This check and the next let the walk go on to later rows, while the
    // assertions above end it.
    EXPECT_EQ(*matched, row.method + " " + row.pattern);
    if (!row.own_404) {
      // Any other status counts as reached, including refusals such as 400 or 409, since many of
      // these requests carry no body or ask for something that can't be done.
      EXPECT_NE(reply->status, 404) << reply->body;
    }
  }
}

// Folder access is for this machine and paired devices only: a LAN peer without the pairing
// cookie is refused, with it served.
TEST(RouteWalkTest, FolderRoutesNeedPairingFromAnotherMachine) {
  auto started = testing::ApiHarness::Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  testing::ApiHarness& h = **started;
  // The same pairing goes to the route table and to the guards, so the token put in the cookie
  // below is the one they both know.
  const Pairing pairing = Pairing::ForTest(std::string(64, 'k'));
  SecondTable table(h, pairing);
  auto router = table.Build();
  ASSERT_TRUE(router.has_value()) << router.error().Text();
  // WithTestPeer is outermost, so it handles the X-Test-Peer header before the guards see the
  // request. The limiter gets a figure far above the six requests sent here, which keeps it out of
  // the results.
  apitest::TestServer server(apitest::WithTestPeer(
      GuardChain(std::move(*router).IntoHandler(),
                 {.pairing = pairing, .limiter = std::make_shared<RateLimiter>(1000000)})));
  const std::string games = (h.Dir() / "games").string();
  const apitest::Req requests[] = {
      {.target = "/api/pastas"},
      {.target = "/api/pastas/destino"},
      {.method = "PUT", .target = "/api/pastas/jogos", .body = Json{{"path", games}}.dump()},
  };
  // Each request is sent twice from the same pretended peer, first without the cookie and then
  // with it. The cookie is the only difference, so it alone explains a 401 turning into a 200.
  for (const apitest::Req& base : requests) {
    SCOPED_TRACE(base.method + " " + base.target);
    apitest::Req stranger = base;
    stranger.headers = {{"X-Test-Peer", "192.168.1.20"}};
    auto refused = apitest::Fetch(server.port(), stranger);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
    apitest::Req paired = base;
    paired.headers = {{"X-Test-Peer", "192.168.1.20"},
                      {"Cookie", std::string(kPairingCookie) + "=" + pairing.Token()}};
    auto served = apitest::Fetch(server.port(), paired);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200) << served->body;
  }
  // The paired PUT went all the way through: the path is stored under pasta_jogos exactly as it
  // was sent.
  auto setting = h.Db().GetSetting("pasta_jogos");
  ASSERT_TRUE(setting && setting->found);
  EXPECT_EQ(setting->value, games);
}

}  // namespace
}  // namespace moxel::api
