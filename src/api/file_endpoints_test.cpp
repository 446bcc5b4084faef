/*
 * Exercises the file and box-art endpoints through a running API harness, with real files on disk
 * and rows forced into the needed state. Box-art lookups go to a recorder instead of the real
 * fetcher; it notes each call and can hold it, which lets tests catch a reply or a shutdown while
 * lookups are still running. Start comes first in each test because it connects the recorder and
 * sets the library folder. Progress events are read from a WebSocket, or from the manager's own
 * queue after shutdown.
 */
#include "api/file_endpoints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "assets/boxart_path.h"
#include "base/log.h"
#include "testing/api_harness.h"
#include "testing/file_helpers.h"
#include "testing/private_mount.h"
#include "testing/ws_client.h"

namespace moxel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::HttpReply;

// A real signature followed by plain text, which is enough to be accepted as an image. The
// explicit length says how many bytes belong to the signature.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg body";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";

// Box-art lookups as the endpoints ask for them; each call may be held until released.
struct RecordingBoxart {
  // Strings are copied because the views passed to the lookup need not outlive it.
  struct Call {
    int64_t id;
    std::string game, category, title;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;  // guarded by mu
  bool hold = false;        // guarded by mu

  // The returned function keeps a pointer to this recorder, which must outlive the server that
  // calls it.
  BoxartFetch Fn() {
    return [this](const Context& ctx, int64_t id, const fs::path& game, std::string_view category,
                  std::string_view title) -> Status {
      // wait_for gives up the lock while it waits, so other workers can record their calls and a
      // test can clear `hold` in the meantime.
      std::unique_lock lock(mu);
      // Recorded before the hold begins, so WaitCalls also counts lookups that are still held.
      calls.push_back({id, game.string(), std::string(category), std::string(title)});
      cv.notify_all();
      // A held lookup ends only with its context, as a real one does at shutdown.
      while (hold && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(5));
      return {};
    };
  }
  // Waits for `n` calls (a bound only so a broken endpoint fails instead of hanging).
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so calls that were already made count. False means
    // the 30 seconds ran out.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }
};

// One harness and one recorder per test. The helpers use h_ and lib_ unchecked, so Start has to
// come first.
class FileApiTest : public ::testing::Test {
 protected:
  void Start() {
    ApiHarnessOptions options;
    // Put in place through the options, before the server starts, so no lookup in these tests
    // reaches the real fetcher.
    options.handlers = [this](Handlers& h) { h.boxart = boxart_.Fn(); };
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
    lib_ = h_->Config().Root();
    fs::create_directories(lib_ / "ROMs" / "SNES");
  }

  // Writes only the row, never the file at `dest`, so tests can describe a file that is missing. A
  // nullopt is stored as NULL.
  int64_t AddRow(const std::string& status, const std::optional<std::string>& dest,
                 const std::optional<std::string>& category = "ROMs/SNES",
                 const std::optional<std::string>& filename = std::nullopt) {
    // The counter gives each row an address of its own.
    auto row = h_->Db().CreateDownload(fmt::format("https://files.test/{}", ++made_), "http", "");
    EXPECT_TRUE(row.has_value());
    auto changed = h_->Db().Exec(
        "UPDATE downloads SET status = ?, dest_path = ?, category = ?, filename = ? WHERE id = ?",
        {status, dest, category, filename, row->ID});
    EXPECT_TRUE(changed.has_value()) << changed.error().Text();
    return row->ID;
  }

  HttpReply Get(const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::ReplyOf(h_->Fetch({.target = target, .headers = std::move(headers)}));
  }

  // Declared before the harness and therefore destroyed after it, so a late lookup still finds its
  // recorder.
  RecordingBoxart boxart_;
  std::unique_ptr<ApiHarness> h_;
  fs::path lib_;
  int made_ = 0;
};

TEST_F(FileApiTest, ServeArquivoTypesDispositionAndRanges) {
  Start();
  const std::string video(5000, 'v');
  // The upper-case extension shows that the type is found regardless of case.
  testing::WriteBytes(lib_ / "Film.MKV", video);
  testing::WriteBytes(lib_ / "draw.svg", "<svg/>");
  testing::WriteBytes(lib_ / "notes.txt", "text");
  testing::WriteBytes(lib_ / "ROMs" / "SNES" / "Jogo é.bin", "rom");
  struct Case {
    std::string file, query, type_prefix, disposition;
  };
  // The same video is shown or saved depending on the query alone. SVG is an image type, yet it is
  // sent as an attachment, as is plain text.
  const Case cases[] = {
      {"Film.MKV", "", "video/x-matroska", "inline; filename*=UTF-8''Film.MKV"},
      {"Film.MKV", "?baixar=1", "video/x-matroska", "attachment; filename*=UTF-8''Film.MKV"},
      {"draw.svg", "", "image/svg+xml", "attachment; filename*=UTF-8''draw.svg"},
      {"notes.txt", "", "text/plain", "attachment; filename*=UTF-8''notes.txt"},
      {"ROMs/SNES/Jogo é.bin", "", "application/octet-stream",
       "attachment; filename*=UTF-8''Jogo%20%C3%A9.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + c.query);
    const int64_t id = AddRow("completed", (lib_ / c.file).string());
    HttpReply got = Get(fmt::format("/api/downloads/{}/arquivo{}", id, c.query));
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.headers.Get("Content-Type").starts_with(c.type_prefix))
        << got.headers.Get("Content-Type");
    EXPECT_EQ(got.headers.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.headers.Get("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; "
              "sandbox");
    EXPECT_EQ(got.body, testing::ReadBytes(lib_ / c.file));
  }
  const int64_t film = AddRow("completed", (lib_ / "Film.MKV").string());
  // A suffix range: the last 100 of 5000 bytes, which are 4900 to 4999.
  HttpReply tail = Get(fmt::format("/api/downloads/{}/arquivo", film), {{"Range", "bytes=-100"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, video.substr(video.size() - 100));
}

TEST_F(FileApiTest, ServeArquivoRefusesWhatIsNotAFinishedLibraryFile) {
  Start();
  const fs::path outside = h_->Dir() / "outside";
  fs::create_directories(outside);
  testing::WriteBytes(outside / "secret.txt", "SECRET");
  testing::WriteBytes(lib_ / "ROMs" / "SNES" / "ok.sfc", "game");
  // The link sits in the library under an ordinary ROM name, but its target does not.
  fs::create_symlink(outside / "secret.txt", lib_ / "ROMs" / "SNES" / "link.sfc");
  // A folder with a ROM's name, to show that existing is not enough to be served.
  fs::create_directories(lib_ / "ROMs" / "SNES" / "folder.sfc");
  // The line break at the end is part of the reply, because the whole body is compared.
  const std::string gone = R"({"error":"o arquivo não está mais nesta pasta"})"
                           "\n";
  struct Case {
    std::string status;
    std::optional<std::string> dest;
    long want;
    std::string body;
  };
  // The first two rows are unfinished or have no path and answer 409. The rest are completed and
  // get the same 404 body whether the file is deleted, a folder, outside the library or behind a
  // link. The path with ".." begins with the library folder and then climbs out of it.
  const Case cases[] = {
      {"active", (lib_ / "ROMs/SNES/ok.sfc").string(), 409,
       R"({"error":"o download ainda não terminou"})"
       "\n"},
      {"completed", std::nullopt, 409,
       R"({"error":"o download ainda não terminou"})"
       "\n"},
      {"completed", (lib_ / "ROMs/SNES/deleted.sfc").string(), 404, gone},
      {"completed", (lib_ / "ROMs/SNES/folder.sfc").string(), 404, gone},
      {"completed", (outside / "secret.txt").string(), 404, gone},
      {"completed", (lib_ / "ROMs/../../outside/secret.txt").string(), 404, gone},
      {"completed", (lib_ / "ROMs/SNES/link.sfc").string(), 404, gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.dest.value_or("<null>"));
    const int64_t id = AddRow(c.status, c.dest);
    HttpReply got = Get(fmt::format("/api/downloads/{}/arquivo", id));
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.body, c.body);
  }
  // Traversal through the address itself.
  HttpReply dots = Get("/api/downloads/%2e%2e/arquivo");
  // The encoded dots decode to "..", which lands in the id's place and is refused as a number.
  EXPECT_EQ(dots.status, 400);
  EXPECT_EQ(dots.JsonBody(), (Json{{"error", "invalid id"}}));
  // Encoded slashes do not split the address, so the whole text is taken as the id and refused.
  HttpReply boxart_dots = Get("/api/boxart/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(boxart_dots.status, 400);
  // Plain slashes make an address that no route serves, hence the plain 404 page and not the
  // endpoint's JSON.
  HttpReply raw = Get("/api/downloads/1/arquivo/../../../etc/passwd");
  EXPECT_EQ(raw.status, 404);
  EXPECT_EQ(raw.body, "404 page not found\n");
}

// Both the file and the root have to be resolved before they are compared; resolving only the file
// would place it outside the linked root.
TEST_F(FileApiTest, LibraryRootThatIsALinkStillServes) {
  Start();
  const fs::path real = h_->Dir() / "real-lib";
  fs::create_directories(real);
  testing::WriteBytes(real / "a.png", kPng);
  const fs::path linked = h_->Dir() / "linked-lib";
  fs::create_directory_symlink(real, linked);
  // Changed after the server has started, so this also shows that the roots are read for each
  // request.
  h_->Config().SetRoot(linked.string());
  const int64_t id = AddRow("completed", (linked / "a.png").string());
  HttpReply got = Get(fmt::format("/api/downloads/{}/arquivo", id));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kPng);
}

TEST_F(FileApiTest, UploadStoresImagesOnlyAndServesThem) {
  Start();
  const fs::path game = lib_ / "ROMs" / "SNES" / "Chrono.sfc";
  testing::WriteBytes(game, "rom");
  const int64_t id = AddRow("completed", game.string());
  // The art's place follows the game file, so the uploaded name "c.jpg" plays no part and the JPEG
  // is stored as "Chrono.png".
  const fs::path art = assets::BoxartFileFor(game);

  auto up = h_->Upload(fmt::format("/api/downloads/{}/upload-boxart", id),
                       {{.name = "boxart", .value = kJpeg, .filename = "c.jpg"}});
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->status, 200) << up->body;
  EXPECT_EQ(up->JsonBody(), (Json{{"ok", true}, {"path", art.string()}}));
  EXPECT_EQ(testing::ReadBytes(art), kJpeg);
  auto assets = h_->Db().GetRomAssets(id);
  ASSERT_TRUE(assets && assets->size() == 1u);
  EXPECT_EQ((*assets)[0].Source, "manual");
  // A manual upload is recorded with the full score, 1.0.
  EXPECT_EQ((*assets)[0].MatchScore.value_or(0), 1.0);

  // The art is fetched back through the asset record that the upload has just written.
  HttpReply served = Get(fmt::format("/api/boxart/{}", id));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kJpeg);
  EXPECT_EQ(served.headers.Get("Cache-Control"), "public, max-age=86400, immutable");
  EXPECT_EQ(served.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");

  struct Case {
    std::vector<testing::FormField> fields;
    long status;
    std::string error;
  };
  // The first has an image name but HTML content, and the second has a real image in the wrong
  // field.
  const Case refused[] = {
      {{{.name = "boxart", .value = "<html><script>x</script>", .filename = "c.png"}},
       400,
       "o arquivo não é uma imagem (png, jpeg, webp ou gif)"},
      {{{.name = "other", .value = kPng, .filename = "c.png"}},
       400,
       "file required (field: boxart)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    auto reply = h_->Upload(fmt::format("/api/downloads/{}/upload-boxart", id), c.fields);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->JsonBody(), (Json{{"error", c.error}}));
    // Each refusal must leave the earlier upload in place, byte for byte.
    EXPECT_EQ(testing::ReadBytes(art), kJpeg);
  }
  // The game file exists, so only the status can be the reason for the refusal.
  const int64_t active = AddRow("active", game.string());
  auto not_done = h_->Upload(fmt::format("/api/downloads/{}/upload-boxart", active),
                             {{.name = "boxart", .value = kPng, .filename = "c.png"}});
  ASSERT_TRUE(not_done.has_value());
  EXPECT_EQ(not_done->status, 400);
  // Nothing but the art itself in its folder: no temporary left behind.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(art.parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Chrono.png"}));
}

// A write that fails for real: the art folder is a full disk (a small tmpfs). The old art stays
// and nothing is left beside it.
TEST_F(FileApiTest, UploadThatCannotBeWrittenKeepsTheOldArt) {
  // Without a private mount namespace the small disk cannot be set up, and the reason is shown as
  // the skip message.
  if (const std::string why = testing::PrivateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  Start();
  const fs::path game = lib_ / "ROMs" / "SNES" / "Chrono.sfc";
  testing::WriteBytes(game, "rom");
  const int64_t id = AddRow("completed", game.string());
  const fs::path art = assets::BoxartFileFor(game);
  fs::create_directories(art.parent_path());
  // Mounted before the old art is written, because a mount hides what the folder held before.
  ASSERT_EQ(testing::MountTmpfs(art.parent_path(), "64k"), "");
  testing::WriteBytes(art, kJpeg);

  // The body starts as a PNG, so it passes the image check and fails only when written: its 256
  // KiB are four times what the 64 KiB disk can hold.
  auto up = h_->Upload(
      fmt::format("/api/downloads/{}/upload-boxart", id),
      {{.name = "boxart", .value = kPng + std::string(256 * 1024, 'x'), .filename = "c.png"}});
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->status, 500) << up->body;
  EXPECT_TRUE(up->JsonBody().value("error", "").starts_with("write file: ")) << up->body;
  EXPECT_EQ(testing::ReadBytes(art), kJpeg);
  // Only the old art may be left, so a partly written temporary would fail the comparison.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(art.parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{art.filename().string()}));
}

TEST_F(FileApiTest, ServeBoxartOnlyFromTheLibraryOrTheCoverCache) {
  Start();
  const fs::path outside = h_->Dir() / "outside";
  fs::create_directories(outside);
  testing::WriteBytes(outside / "x.png", kPng);
  fs::create_directories(lib_ / ".media");
  // A linked folder inside the library that leads out, so the recorded path looks right until it
  // is resolved.
  fs::create_directory_symlink(outside, lib_ / ".media" / "Out");
  const fs::path cache = h_->Config().CacheDir;
  fs::create_directories(cache);
  // The name has no extension, so the image/png reply has to come from the content.
  testing::WriteBytes(cache / "cover", kPng);
  struct Case {
    std::string path;
    long status;
  };
  // The cache lies outside the library and is allowed by name. The other two reach the same
  // outside file, once through the link and once directly.
  const Case cases[] = {
      {(cache / "cover").string(), 200},
      {(lib_ / ".media" / "Out" / "x.png").string(), 404},
      {(outside / "x.png").string(), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new row for each case, so its single asset is the one served. The game file is never
    // written, because serving art does not need it.
    const int64_t id = AddRow("completed", (lib_ / "g.sfc").string());
    ASSERT_TRUE(h_->Db().AddRomAsset({.DownloadID = id,
                                      .AssetType = "boxart",
                                      .Source = "x",
                                      .Path = c.path,
                                      .MatchScore = std::nullopt}));
    HttpReply got = Get(fmt::format("/api/boxart/{}", id));
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(got.body, kPng);
      EXPECT_EQ(got.headers.Get("Content-Type"), "image/png");
    } else {
      EXPECT_EQ(got.body, "404 page not found\n");
    }
  }
  // A row without assets answers the same 404 as a path that is refused.
  const int64_t bare = AddRow("completed", (lib_ / "g.sfc").string());
  EXPECT_EQ(Get(fmt::format("/api/boxart/{}", bare)).status, 404);
}

TEST_F(FileApiTest, RefetchAnswersAtOnceAndLooksUpTheRowsTitle) {
  Start();
  {
    // Set before the request, so the lookup cannot finish ahead of the reply.
    std::lock_guard lock(boxart_.mu);
    boxart_.hold = true;
  }
  const fs::path game = lib_ / "ROMs" / "SNES" / "Chrono.sfc";
  // The title differs from the file's name, so the check below shows that the row's filename is
  // what the lookup gets.
  const int64_t id = AddRow("completed", game.string(), "ROMs/SNES", "Chrono Trigger");
  auto reply =
      h_->Fetch({.method = "POST", .target = fmt::format("/api/downloads/{}/refetch-assets", id)});
  ASSERT_TRUE(reply.has_value());
  // The lookup is still held: the reply did not wait for it.
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->JsonBody(), (Json{{"ok", true}}));
  // The task may start after the reply has arrived, so the test waits before it reads the calls.
  ASSERT_TRUE(boxart_.WaitCalls(1));
  {
    std::lock_guard lock(boxart_.mu);
    EXPECT_EQ(boxart_.calls[0].id, id);
    EXPECT_EQ(boxart_.calls[0].game, game.string());
    EXPECT_EQ(boxart_.calls[0].category, "ROMs/SNES");
    EXPECT_EQ(boxart_.calls[0].title, "Chrono Trigger");
    // Lets the held lookup end at its next check, within about 5 milliseconds.
    boxart_.hold = false;
  }
  // A completed row with a path but no category, so the category alone decides the refusal.
  const int64_t no_category = AddRow("completed", game.string(), std::nullopt);
  auto refused = h_->Fetch(
      {.method = "POST", .target = fmt::format("/api/downloads/{}/refetch-assets", no_category)});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  auto missing = h_->Fetch({.method = "POST", .target = "/api/downloads/999/refetch-assets"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(FileApiTest, FetchAllRunsEveryRomWithoutAssetsAndReportsProgress) {
  Start();
  // Connected before the request, so the first progress events are not missed.
  auto ws = h_->ConnectWs();
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  std::set<int64_t> want;
  // Twenty jobs are more than the eight workers, so some have to wait for a free worker.
  for (int i = 0; i < 20; ++i) {
    want.insert(AddRow("completed", (lib_ / fmt::format("ROMs/SNES/g{}.sfc", i)).string()));
  }
  // One asset of another type is enough to leave this ROM out.
  const int64_t other_asset = AddRow("completed", (lib_ / "ROMs/SNES/meta.sfc").string());
  ASSERT_TRUE(h_->Db().AddRomAsset({.DownloadID = other_asset,
                                    .AssetType = "metadata",
                                    .Source = "x",
                                    .Path = "/x",
                                    .MatchScore = std::nullopt}));
  // This row fails on its category and the next on its status, so 20 of the 23 rows are queued.
  AddRow("completed", (lib_ / "photo.jpg").string(), "Fotos");
  AddRow("active", (lib_ / "ROMs/SNES/a.sfc").string());

  auto reply = h_->Fetch({.method = "POST", .target = "/api/downloads/fetch-all-boxart"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->JsonBody(), (Json{{"ok", true}, {"queued", 20}}));

  int progress = 0;
  std::set<int64_t> done_counts;
  // Skips unrelated events and stops at the one marked complete. The limit on each read makes a
  // lost event fail the test instead of hanging it.
  while (true) {
    auto text = (*ws)->Read(std::chrono::seconds(30));
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    const Json event = Json::parse(*text);
    if (event.value("type", "") != "boxart_progress") continue;
    // The event is built without a time or a download id, so both arrive as their default values.
    EXPECT_EQ(event["ts"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(event["download_id"], 0);
    EXPECT_EQ(event["data"]["total"], 20);
    if (event["data"].contains("complete")) {
      EXPECT_EQ(event["data"]["done"], 20);
      break;
    }
    ++progress;
    // Workers may send their counts out of order, so they are collected in a set: 20 events with
    // 20 different values mean that none was repeated.
    done_counts.insert(event["data"]["done"].get<int64_t>());
  }
  EXPECT_EQ(progress, 20);
  EXPECT_EQ(done_counts.size(), 20u);
  std::lock_guard lock(boxart_.mu);
  std::set<int64_t> got;
  for (const auto& call : boxart_.calls) got.insert(call.id);
  // Compares ids, so a wrongly chosen row fails here even when the totals agree.
  EXPECT_EQ(got, want);
}

// With nothing to look up there are no progress events, but clients still need the final one to
// know the run has ended.
TEST_F(FileApiTest, FetchAllWithNoJobsSendsOnlyTheFinalEvent) {
  Start();
  auto ws = h_->ConnectWs();
  ASSERT_TRUE(ws.has_value());
  auto reply = h_->Fetch({.method = "POST", .target = "/api/downloads/fetch-all-boxart"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->JsonBody(), (Json{{"ok", true}, {"queued", 0}}));
  while (true) {
    auto text = (*ws)->Read(std::chrono::seconds(30));
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    const Json event = Json::parse(*text);
    if (event.value("type", "") != "boxart_progress") continue;
    // The first progress event must already be the complete one, with both counts at 0.
    EXPECT_EQ(event["data"], (Json{{"done", 0}, {"total", 0}, {"complete", true}}));
    break;
  }
}

// Stops the server while lookups are held, so the run can end only by being cancelled.
TEST_F(FileApiTest, ShutdownDuringFetchAllJoinsEveryWorkerAndSendsNoFinalEvent) {
  Start();
  // The cancellation shows only in the log, so the log is sent to a folder the test can read.
  const fs::path log_dir = h_->Dir() / "logdata";
  ASSERT_TRUE(log::Init(log_dir));
  {
    std::lock_guard lock(boxart_.mu);
    boxart_.hold = true;
  }
  // Twelve jobs for eight workers leave four waiting when the shutdown comes.
  for (int i = 0; i < 12; ++i) {
    AddRow("completed", (lib_ / fmt::format("ROMs/SNES/g{}.sfc", i)).string());
  }
  auto reply = h_->Fetch({.method = "POST", .target = "/api/downloads/fetch-all-boxart"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->JsonBody(), (Json{{"ok", true}, {"queued", 12}}));
  // Eight workers hold their slots; the other four jobs wait.
  ASSERT_TRUE(boxart_.WaitCalls(8));
  // Cancelling the context is what frees the held lookups, since `hold` stays true. A worker that
  // ignored it would run past the 5 seconds.
  ASSERT_TRUE(h_->Api().Shutdown(std::chrono::seconds(5)));
  // Shutdown returned: every worker is joined, and none started after the cancel.
  std::lock_guard lock(boxart_.mu);
  // Still eight: the four waiting jobs were dropped without a lookup.
  EXPECT_EQ(boxart_.calls.size(), 8u);
  bool final_event = false;
  // Reads what is left in the manager's queue, since the server no longer delivers events.
  // Progress events may be among them; only the complete one is forbidden.
  while (auto event = h_->Manager().Events().TryPop()) {
    if (event->type == "boxart_progress" && event->data && event->data->contains("complete")) {
      final_event = true;
    }
  }
  EXPECT_FALSE(final_event);
  // The log is shared by the whole process, so it is reset before its file is read and before
  // other tests run.
  log::Reset();
  const std::string log_text = testing::ReadBytes(log_dir / "logs" / "moxel-downloader.log");
  EXPECT_NE(log_text.find("fetch-all-boxart: cancelled by server shutdown"), std::string::npos)
      << log_text;
}

}  // namespace
}  // namespace moxel::api
