// Request bodies of the API's POST routes, served in process by the real route table over a real
// SQLite file, the queue manager and a fake engine; links are never resolved, so nothing leaves
// the process. Input: a selector byte for the route, then the body; for the .torrent upload the
// first line is the Content-Type.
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
#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/manager.h"
#include "resolver/spec.h"
#include "testing/fake_engine.h"
#include "testing/fuzz_check.h"
#include "testing/memory_secret_store.h"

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
};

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
  MemoryWriter writer;
  world.router->Serve(request, writer);
  (void)writer.FinishReply();
  // Every body gets an answer; which status is the handler's to choose (a failed selection is a
  // 500 by design).
  MOXEL_FUZZ_REQUIRE(writer.StatusCode() >= 200);
  return 0;
}
