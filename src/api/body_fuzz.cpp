// Request bodies of the API's POST routes, served in process by the real route table over a real
// SQLite file, the queue manager and a fake engine; links are never resolved, so nothing leaves
// the process. Input: a selector byte for the route, then the body; for the .torrent upload the
// first line is the Content-Type. The routes on download 1 meet a torrent awaiting the user's
// choice of files, put back as it was before every input, so a selection reaches the checks
// against its stored file list.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/api.h"
#include "api/folder_opener.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/base64.h"
#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/manager.h"
#include "queue/torrent_entry.h"
#include "resolver/spec.h"
#include "testing/fake_engine.h"
#include "testing/fuzz_check.h"
#include "testing/make_torrent.h"
#include "testing/memory_secret_store.h"
#include "torrent/metainfo.h"

namespace {

namespace fs = std::filesystem;
using moxel::api::Request;
using moxel::api::ResponseWriter;

// Keeps the reply's bytes; nothing is sent anywhere.
class MemoryWriter final : public ResponseWriter {
 public:
  MemoryWriter() : ResponseWriter(Framing{}) {}

 protected:
  moxel::Status SendRaw(std::initializer_list<std::string_view> pieces) override {
    for (auto piece : pieces) sent_ += piece.size();
    return {};
  }

 private:
  size_t sent_ = 0;
};

struct World {
  fs::path dir;
  moxel::testing::MemorySecretStore secrets;
  moxel::config::Config cfg;
  std::unique_ptr<moxel::db::DB> db;
  moxel::testing::FakeEngine engine;
  std::unique_ptr<moxel::queue::Manager> manager;
  moxel::Context app_ctx = moxel::Context::WithCancel(moxel::Context::Background());
  std::unique_ptr<moxel::api::Handlers> handlers;
  std::unique_ptr<moxel::api::BackgroundTasks> tasks;
  std::optional<moxel::api::Router> router;
  // The torrent row the routes on download 1 address, as its upload left it.
  std::string torrent_gid;
  std::vector<moxel::db::TorrentFile> torrent_files;
};

constexpr int64_t kTorrentRow = 1;

// What an upload leaves once the engine listed the files: the .torrent saved in the temporary
// folder, a paused job and the file list stored with none ticked.
void SeedTorrent(World& w) {
  auto bytes = moxel::testing::MakeTorrent({{"Game/disc1.bin", std::string(3000, 'a')},
                                            {"Game/disc2.bin", std::string(2000, 'b')},
                                            {"Game/leia-me.txt", "c"}});
  if (!bytes || !moxel::torrent::SaveMeta(w.cfg.TempDir, *bytes)) std::abort();
  auto row = w.db->CreateDownload(moxel::queue::kUploadLink, moxel::resolver::kKindTorrent, "");
  if (!row || row->ID != kTorrentRow) std::abort();
  const moxel::Context ctx = moxel::Context::Background();
  auto gid = w.engine.AddTorrent(ctx, moxel::EncodeBase64(*bytes),
                                 {{"pause", "true"}, {"dir", w.cfg.TempDir}});
  if (!gid) std::abort();
  auto status = w.engine.TellStatus(ctx, *gid);
  if (!status || status->Files.size() != 3) std::abort();
  if (!w.db->UpdateDownloadGID(kTorrentRow, *gid) ||
      !w.db->UpdateDownloadMeta(kTorrentRow, "Game", "", "", w.cfg.TempDir) ||
      !w.manager->Selection().HandleMetadataReady(ctx, kTorrentRow, *gid, status->Files)) {
    std::abort();
  }
  auto files = w.db->GetTorrentFiles(kTorrentRow);
  if (!files || files->size() != 3) std::abort();
  w.torrent_gid = *gid;
  w.torrent_files = std::move(*files);
}

// Undoes what the last input did to the torrent row and its job.
void ResetTorrent(World& w) {
  if (!w.db->UpdateDownloadGID(kTorrentRow, w.torrent_gid) ||
      !w.db->UpdateDownloadStatus(kTorrentRow, "awaiting_selection") ||
      !w.db->SetTorrentFiles(kTorrentRow, w.torrent_files) ||
      !w.engine.Pause(moxel::Context::Background(), w.torrent_gid)) {
    std::abort();
  }
}

World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    w->dir = moxel::testing::FuzzScratchDir("api");
    for (const char* sub : {"data", "config", "temp", "cache", "lib", "home"}) {
      fs::create_directories(w->dir / sub);
    }
    ::setenv("TARVEX_BIBLIOTECA", (w->dir / "config" / "biblioteca.json").c_str(), 1);
    ::setenv("HOME", (w->dir / "home").c_str(), 1);
    w->cfg.BindAddr = "127.0.0.1";
    w->cfg.DataDir = (w->dir / "data").string();
    w->cfg.ConfigDir = (w->dir / "config").string();
    w->cfg.TempDir = (w->dir / "temp").string();
    w->cfg.CacheDir = (w->dir / "cache").string();
    w->cfg.Engine = "native";
    w->cfg.SetRoot((w->dir / "lib").string());
    auto opened = moxel::db::DB::Open(w->dir / "data" / "quorlin.db", w->secrets);
    if (!opened) std::abort();
    w->db = std::move(*opened);
    moxel::queue::ManagerDeps deps;
    deps.resolve = [](const moxel::Context&, const std::string&,
                      const std::string&) -> moxel::Result<moxel::resolver::Spec> {
      return moxel::Fail("links are not resolved while fuzzing");
    };
    w->manager = moxel::queue::NewManager(*w->db, w->engine, w->cfg, std::move(deps));
    w->handlers = std::make_unique<moxel::api::Handlers>(
        moxel::api::Handlers{.cfg = w->cfg, .db = *w->db, .mgr = *w->manager, .engine = w->engine});
    w->handlers->ytdlp_version = [] { return moxel::Result<std::string>("2024.08.06"); };
    w->handlers->open_folder = [](const moxel::Context&, const std::string&) -> moxel::Status {
      return {};
    };
    w->tasks = std::make_unique<moxel::api::BackgroundTasks>(w->app_ctx);
    auto router = moxel::api::BuildRouter(moxel::api::RouteDeps{
        .cfg = w->cfg,
        .pairing = moxel::api::Pairing::ForTest(std::string(64, 'a')),
        .port = [] { return 7777; },
        .handlers = w->handlers.get(),
        .app_ctx = w->app_ctx,
        .tasks = w->tasks.get(),
    });
    if (!router) std::abort();
    w->router.emplace(std::move(*router));
    SeedTorrent(*w);
    return w;
  }();
  return *world;
}

struct Target {
  const char* method;
  const char* path;
};

constexpr Target kTargets[] = {
    {"POST", "/api/downloads"},          {"POST", "/api/downloads/bulk"},
    {"POST", "/api/downloads/1/select"}, {"POST", "/api/downloads/upload-torrent"},
    {"POST", "/api/downloads/1/retry"},  {"POST", "/api/downloads/1/pause"},
    {"POST", "/api/downloads/1/resume"}, {"POST", "/api/downloads/1/open-folder"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& world = TheWorld();
  const Target& target = kTargets[data[0] % std::size(kTargets)];
  std::string_view body = moxel::testing::FuzzText(data + 1, size - 1);

  Request request;
  request.method = target.method;
  request.target = target.path;
  request.path = target.path;
  request.remote_ip = "127.0.0.1";
  request.remote_port = 40000;
  request.headers.Add("Host", "127.0.0.1:7777");
  if (std::string_view(target.path).ends_with("upload-torrent")) {
    const auto fields = moxel::testing::FuzzFields(body, 2);
    request.headers.Add("Content-Type", std::string(fields[0]));
    body = fields[1];
  } else {
    request.headers.Add("Content-Type", "application/json");
  }
  request.body = std::string(body);
  ResetTorrent(world);
  MemoryWriter writer;
  world.router->Serve(request, writer);
  (void)writer.FinishReply();
  // Every body gets an answer; which status is the handler's to choose (a failed selection is a
  // 500 by design).
  MOXEL_FUZZ_REQUIRE(writer.StatusCode() >= 200);

  if (std::string_view(target.path).ends_with("/select")) {
    auto row = world.db->GetDownload(kTorrentRow);
    auto files = world.db->GetTorrentFiles(kTorrentRow);
    auto old_job = world.engine.TellStatus(moxel::Context::Background(), world.torrent_gid);
    MOXEL_FUZZ_REQUIRE(row && files && old_job);
    // The stored list keeps its files whatever the answer.
    MOXEL_FUZZ_REQUIRE(files->size() == world.torrent_files.size());
    size_t ticked = 0;
    for (size_t i = 0; i < files->size(); ++i) {
      MOXEL_FUZZ_REQUIRE((*files)[i].IndexN == world.torrent_files[i].IndexN);
      ticked += (*files)[i].Selected ? 1 : 0;
    }
    if (writer.StatusCode() == 200) {
      // Only files of the list were chosen, and a new job fetches them in place of the old one.
      MOXEL_FUZZ_REQUIRE(ticked > 0);
      MOXEL_FUZZ_REQUIRE(row->GID.value_or("") != world.torrent_gid);
      MOXEL_FUZZ_REQUIRE(old_job->Status == "removed");
    } else {
      // A refused choice leaves the paused job and the user's chance to choose again.
      MOXEL_FUZZ_REQUIRE(ticked == 0);
      MOXEL_FUZZ_REQUIRE(row->GID.value_or("") == world.torrent_gid);
      MOXEL_FUZZ_REQUIRE(row->Status == "awaiting_selection");
      MOXEL_FUZZ_REQUIRE(old_job->Status == "paused");
    }
  }
  return 0;
}
