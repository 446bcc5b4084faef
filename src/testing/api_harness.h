// The whole HTTP API for tests: a real queue Manager over a SQLite file in a temporary folder, a
// FakeEngine behind it, and api::New serving on 127.0.0.1 with a free port, plus a libcurl
// client whose Host, Origin and Referer the test chooses.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/manager.h"
#include "resolver/folder_source.h"
#include "smbfs/smbfs.h"
#include "testing/fake_engine.h"
#include "testing/memory_secret_store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/ws_client.h"

namespace moxel::testing {

struct ApiHarnessOptions {
  // Passed to api::New; its pairing defaults to a token file in the harness's config folder.
  api::Options api = {};
  // Runs on the configuration before anything is built (folders are already set).
  std::function<void(config::Config&)> config = nullptr;
  // Runs on the handlers' dependencies before api::New, e.g. to replace the yt-dlp probe.
  std::function<void(api::Handlers&)> handlers = nullptr;
  // The manager's dependencies. Its resolver defaults to one that refuses every link, so that
  // nothing leaves the machine.
  queue::ManagerDeps manager = {};
  // Starts the manager's poll loop, whose "global_stat" events then join the feed.
  bool start_manager = false;
  // A fake single-link resolver: every link resolves to itself as a plain HTTP file, so rows
  // reach the engine's AddURI. Ignored when `manager.resolve` is set.
  bool resolve_links_as_files = false;
  // Remote folder listings, for the manager and the handlers' link tests alike; empty: the
  // shipped one (its listers fail, so nothing leaves the machine).
  std::shared_ptr<resolver::FolderSource> folders = nullptr;
  // The handlers' SMB layer; empty: the shipped one.
  std::shared_ptr<smbfs::Layer> smb = nullptr;
  // Replaces the desktop's folder opener; empty: one that opens nothing and succeeds, so no test
  // starts a file manager.
  api::FolderOpener open_folder = nullptr;
};

// One field of a multipart upload; a file when `filename` is set.
struct FormField {
  std::string name;
  std::string value;
  std::optional<std::string> filename = std::nullopt;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string body = {};
  // The Host header; nullopt sends "127.0.0.1:<port>", "" sends none.
  std::optional<std::string> host = std::nullopt;
  std::optional<std::string> origin = std::nullopt;
  std::optional<std::string> referer = std::nullopt;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct HttpReply {
  long status = 0;
  // The final reply's header fields in arrival order (an interim 100 Continue is dropped).
  api::Headers headers;
  std::string body;

  // The body as JSON; a body that is not JSON gives a discarded value, which no test expects.
  Json JsonBody() const;
};

// The reply a test goes on with: when none came, the failure is recorded in the running test and an
// empty reply (status 0) comes back, so the test's own checks fail too instead of crashing.
HttpReply ReplyOf(Result<HttpReply> reply);

// Holds every link the manager's workers resolve until Open, so that a test reads rows exactly as
// they were created; a released link resolves to itself as a plain HTTP file. Opens when destroyed.
class ResolveGate {
 public:
  ResolveGate();
  ~ResolveGate();
  ResolveGate(const ResolveGate&) = delete;
  ResolveGate& operator=(const ResolveGate&) = delete;

  // For ApiHarnessOptions::manager.resolve; it shares the gate's state, so it may outlive the gate.
  decltype(queue::ManagerDeps::resolve) Resolver() const;
  void Open();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ApiHarness {
 public:
  // The server is listening when this returns.
  static Result<std::unique_ptr<ApiHarness>> Start(ApiHarnessOptions options = {});
  // Shuts the API down, closes the manager, then the database.
  ~ApiHarness();
  ApiHarness(const ApiHarness&) = delete;
  ApiHarness& operator=(const ApiHarness&) = delete;

  int Port() const { return api_->Port(); }
  // "127.0.0.1:<port>", the Host a same-origin browser sends.
  std::string HostPort() const;

  // One request on a fresh connection; fails only when no reply came (20 s at most).
  Result<HttpReply> Fetch(const HttpRequest& request);
  Result<HttpReply> Get(const std::string& target) { return Fetch({.target = target}); }
  // POST of a "multipart/form-data" body built by libcurl; `chunked` sends it without a length.
  Result<HttpReply> Upload(const std::string& target, const std::vector<FormField>& fields,
                           bool chunked = false);

  // A WebSocket client on "/api/events" (or the target the options name) of this server.
  Result<std::unique_ptr<WsClient>> ConnectWs(WsClientOptions options = {});

  const std::filesystem::path& Dir() const { return tmp_.path(); }
  config::Config& Config() { return config_; }
  db::DB& Db() { return *db_; }
  FakeEngine& Engine() { return engine_; }
  queue::Manager& Manager() { return *manager_; }
  api::Api& Api() { return *api_; }
  const Context& AppContext() const { return app_ctx_; }

 private:
  ApiHarness() = default;

  TempDir tmp_;
  // The library index and the home folder stay inside the temporary folder.
  std::optional<ScopedEnv> index_env_;
  std::optional<ScopedEnv> home_env_;
  MemorySecretStore secrets_;
  config::Config config_;
  std::unique_ptr<db::DB> db_;
  FakeEngine engine_;
  std::unique_ptr<queue::Manager> manager_;
  Context app_ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<api::Api> api_;
};

}  // namespace moxel::testing
