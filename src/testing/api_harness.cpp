#include "testing/api_harness.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "api/cache_dir.h"
#include "base/http/curl_init.h"
#include "base/text.h"
#include "resolver/drive_browser.h"
#include "testing/fake_drive.h"

namespace moxel::testing {

namespace {

// Long enough for a sanitizer build under load, short enough that a hung server fails the test.
constexpr long kFetchTimeoutMs = 20'000;

// Owns the header list. libcurl copies each line but not the list, so the object must live until
// the transfer is over.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// May be called several times for one body, so it appends. Returning any other number than the
// bytes received would make libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Keeps the fields of the last header block only: an interim "100 Continue" starts a block that
// the final reply replaces.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<api::Headers*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    *headers = api::Headers();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->Add(TrimAscii(line.substr(0, colon)), std::string(TrimAscii(line.substr(colon + 1))));
  }
  return size * count;
}

}  // namespace

// With exceptions turned off, a body that is not JSON gives a discarded value instead of throwing.
Json HttpReply::JsonBody() const { return Json::parse(body, nullptr, false); }

// Shared between the gate and its resolvers, so a resolver still waking up has a valid mutex after
// the gate is gone.
struct ResolveGate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
};

ResolveGate::ResolveGate() : state_(std::make_shared<State>()) {}

// Frees waiting resolvers, so a test that fails early does not leave threads blocked.
ResolveGate::~ResolveGate() { Open(); }

decltype(queue::ManagerDeps::resolve) ResolveGate::Resolver() const {
  return [state = state_](const Context&, const std::string& link,
                          const std::string&) -> Result<resolver::Spec> {
    {
      std::unique_lock lock(state->mu);
      // The context is ignored: only Open ends this wait. Once open, the gate stays open and later
      // links pass at once.
      state->cv.wait(lock, [&] { return state->open; });
    }
    resolver::Spec spec;
    spec.Kind = resolver::kKindHttp;
    spec.DirectURL = link;
    spec.OriginalURL = link;
    return spec;
  };
}

void ResolveGate::Open() {
  {
    std::lock_guard lock(state_->mu);
    state_->open = true;
  }
  state_->cv.notify_all();
}

Result<std::unique_ptr<ApiHarness>> ApiHarness::Start(ApiHarnessOptions options) {
  // Each early return below destroys a half-built harness, which is why the destructor tests every
  // part. Being on the heap, the members handed out by reference keep their addresses when the
  // pointer is returned.
  std::unique_ptr<ApiHarness> h(new ApiHarness());
  const std::filesystem::path& dir = h->tmp_.path();
  std::error_code ec;
  for (const char* sub : {"data", "config", "temp", "cache", "lib", "home"}) {
    std::filesystem::create_directories(dir / sub, ec);
    if (ec) return Fail(fmt::format("harness: create {}: {}", sub, ec.message()));
  }
  // Set before any thread of the harness exists.
  h->index_env_.emplace("TARVEX_BIBLIOTECA", (dir / "config" / "biblioteca.json").string());
  h->home_env_.emplace("HOME", (dir / "home").string());

  config::Config& cfg = h->config_;
  cfg.BindAddr = "127.0.0.1";
  cfg.Port = 0;
  cfg.DataDir = (dir / "data").string();
  cfg.ConfigDir = (dir / "config").string();
  cfg.TempDir = (dir / "temp").string();
  cfg.CacheDir = (dir / "cache").string();
  cfg.Engine = "native";
  cfg.MaxConcurrent = 3;
  cfg.SetRoot((dir / "lib").string());
  // Runs after the defaults, so it can override them. The folders above and the database path
  // below come from dir and do not follow a changed DataDir.
  if (options.config) options.config(cfg);

  auto opened = db::DB::Open(dir / "data" / "quorlin.db", h->secrets_);
  if (!opened) return FailWrap(opened, "harness: open the database");
  h->db_ = std::move(*opened);

  queue::ManagerDeps deps = std::move(options.manager);
  // Without listers a folder link fails at once, as the real listers would reach out of the
  // machine.
  if (!options.folders) {
    // The test's own folder source comes first, then the one in the manager's settings, then an
    // empty one. The result goes to both the manager and the API handlers, so they agree on what a
    // link contains.
    options.folders = deps.folders ? deps.folders : resolver::NewFolderSource({});
  }
  deps.folders = options.folders;
  if (!deps.resolve && options.resolve_links_as_files) {
    deps.resolve = [](const Context&, const std::string& link,
                      const std::string&) -> Result<resolver::Spec> {
      resolver::Spec spec;
      spec.Kind = resolver::kKindHttp;
      spec.DirectURL = link;
      spec.OriginalURL = link;
      return spec;
    };
  }
  // Reached when the test gave no resolver and did not ask for links to be taken as files: every
  // link then fails with a message naming it.
  if (!deps.resolve) {
    deps.resolve = [](const Context&, const std::string& link,
                      const std::string&) -> Result<resolver::Spec> {
      return Fail("harness: links are not resolved here: " + link);
    };
  }
  h->manager_ = queue::NewManager(*h->db_, h->engine_, cfg, std::move(deps));
  if (options.start_manager) h->manager_->Start(h->app_ctx_);

  api::Handlers handlers{.cfg = cfg, .db = *h->db_, .mgr = *h->manager_, .engine = h->engine_};
  handlers.folders = options.folders;
  handlers.smb = options.smb;
  // The default reports success without opening anything on the desktop.
  handlers.open_folder = options.open_folder
                             ? options.open_folder
                             : [](const Context&, const std::string&) -> Status { return {}; };
  // The default browser's Drive refuses every request, so no test reaches the real service.
  handlers.drive = resolver::NewDriveBrowser(api::CacheDir(cfg), {.gdrive = RefusingGDrive()});
  // Runs once all handlers are filled in, so a test can replace any of them before the server is
  // built.
  if (options.handlers) options.handlers(handlers);
  // A scan started by a test probes box art only where the test says.
  if (!options.api.scanner_covers) options.api.scanner_covers = store::NoCovers();
  auto api = api::New(handlers, h->app_ctx_, std::move(options.api));
  if (!api) return FailWrap(api, "harness: api::New");
  h->api_ = std::move(*api);
  h->api_->SetAddress("127.0.0.1", 0);
  if (auto started = h->api_->Start(); !started) return FailWrap(started, "harness: start");
  return h;
}

ApiHarness::~ApiHarness() {
  // Cancelled first so that work tied to the context starts ending. The server goes before the
  // manager its handlers use, and the database goes last because both use it.
  app_ctx_.Cancel();
  if (api_) (void)api_->Shutdown(std::chrono::seconds(5));
  api_.reset();
  if (manager_) manager_->Close();
  manager_.reset();
  if (db_) (void)db_->Close();
}

std::string ApiHarness::HostPort() const { return fmt::format("127.0.0.1:{}", Port()); }

// A transport failure is recorded against the test and an empty reply returned, so the test's
// later checks still run.
HttpReply ReplyOf(Result<HttpReply> reply) {
  EXPECT_TRUE(reply.has_value()) << reply.error().Text();
  return std::move(reply).value_or(HttpReply{});
}

Result<HttpReply> ApiHarness::Fetch(const HttpRequest& request) {
  http::InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  const std::string url = fmt::format("http://127.0.0.1:{}{}", Port(), request.target);
  HttpReply reply;
  CurlSlist headers;
  // An unset host leaves libcurl's own header, an empty one removes it ("Host:" without a value),
  // and any other replaces it.
  if (request.host) headers.Add(request.host->empty() ? "Host:" : "Host: " + *request.host);
  if (request.origin) headers.Add("Origin: " + *request.origin);
  if (request.referer) headers.Add("Referer: " + *request.referer);
  for (const auto& [name, value] : request.headers) headers.Add(name + ": " + value);
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  if (!request.body.empty()) headers.Add("Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Together these two keep proxy variables in the environment from diverting the loopback
  // request.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (request.method == "HEAD") {
    // Tells libcurl to expect no body; with the method name alone it would wait for the bytes
    // announced by Content-Length.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      // libcurl keeps the pointer without copying, so the request must outlive the transfer. The
      // explicit size allows zero bytes in the body, and an empty POST still sends a length of 0.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    // Changes only the method word: a DELETE with a body is set up as a POST above and goes out as
    // DELETE. Redirects are not followed, so the test sees the 3xx reply itself.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    return Fail(fmt::format("{} {}: {}", request.method, request.target, curl_easy_strerror(code)));
  }
  return reply;
}

Result<HttpReply> ApiHarness::Upload(const std::string& target,
                                     const std::vector<FormField>& fields, bool chunked) {
  http::InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  curl_mime* mime = curl_mime_init(curl);
  for (const FormField& field : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, field.name.c_str());
    // Passing the size keeps zero bytes in the value; libcurl copies the data.
    curl_mime_data(part, field.value.data(), field.value.size());
    if (field.filename) curl_mime_filename(part, field.filename->c_str());
  }
  const std::string url = fmt::format("http://127.0.0.1:{}{}", Port(), target);
  HttpReply reply;
  CurlSlist headers;
  headers.Add("Expect:");
  // Makes libcurl send the form in chunks without a Content-Length, so the server cannot know its
  // size beforehand.
  if (chunked) headers.Add("Transfer-Encoding: chunked");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  // Freed after the handle that uses it.
  curl_mime_free(mime);
  // The server may answer a refused upload before the client has sent it all; the reply counts.
  if (code != CURLE_OK && reply.status == 0) {
    return Fail(fmt::format("POST {}: {}", target, curl_easy_strerror(code)));
  }
  return reply;
}

Result<std::unique_ptr<WsClient>> ApiHarness::ConnectWs(WsClientOptions options) {
  return WsClient::Connect("127.0.0.1", Port(), std::move(options));
}

}  // namespace moxel::testing
