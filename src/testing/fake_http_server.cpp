#include "testing/fake_http_server.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace moxel::testing {

namespace {

constexpr size_t kPiece = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fake http server: %s\n", what.c_str());
  std::abort();
}

std::string Compress(size_t inflated_size, Compression compression) {
  z_stream zs{};
  // 15 + 16 asks zlib for a gzip wrapper; plain 15 gives the zlib form that "deflate" means.
  const int window_bits = compression == Compression::kGzip ? 15 + 16 : 15;
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    Die("deflateInit2 failed");
  }
  const std::string zeros(kPiece, '\0');
  std::string out;
  std::string buffer(kPiece, '\0');
  size_t left = inflated_size;
  int rc = Z_OK;
  do {
    const size_t take = std::min(left, zeros.size());
    left -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
      zs.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&zs, flush);
      out.append(buffer.data(), buffer.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (left > 0 || rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::string host) : host_(std::move(host)) {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Patch(".*", dispatch);
  server_.Delete(".*", dispatch);
  server_.Options(".*", dispatch);
  // Idle keep-alive connections hold a worker each; a short limit keeps them from stalling
  // later requests or the shutdown.
  server_.set_keep_alive_timeout(1);
  // Headers and body leave in separate writes; without this each reply waits on a delayed ACK.
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) Die("cannot bind " + host_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing before the loop runs, so the destructor must not race its start.
  for (int i = 0; !server_.is_running(); ++i) {
    if (i > 50'000) Die("server loop did not start");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

std::string FakeHttpServer::Origin() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

std::string FakeHttpServer::Url(std::string_view path) const {
  return Origin() + std::string(path);
}

void FakeHttpServer::Handle(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(handler);
}

void FakeHttpServer::SetFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

void FakeHttpServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.target, req.path, req.headers, req.body});
    if (auto it = handlers_.find(req.path); it != handlers_.end()) {
      handler = it->second;
    } else {
      handler = fallback_;
    }
  }
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  handler(req, res);
}

void FakeHttpServer::ServeText(std::string path, std::string body, int status) {
  Handle(std::move(path),
         [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
           res.status = status;
           res.set_content(body, "application/octet-stream");
         });
}

void FakeHttpServer::ServeRedirect(std::string path, int status, std::string location) {
  Handle(std::move(path),
         [status, location = std::move(location)](const httplib::Request&, httplib::Response& res) {
           res.status = status;
           res.set_header("Location", location);
           res.set_content("moved", "application/octet-stream");
         });
}

void FakeHttpServer::ServeRedirectChain(const std::string& prefix, int redirects, int status) {
  for (int i = 0; i < redirects; ++i) {
    ServeRedirect(prefix + "/" + std::to_string(i), status, prefix + "/" + std::to_string(i + 1));
  }
  ServeText(prefix + "/" + std::to_string(redirects), "end");
}

void FakeHttpServer::ServeBytes(std::string path, size_t size) {
  Handle(std::move(path), [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               (void)offset;
                               static const std::string piece(kPiece, 'x');
                               return sink.write(piece.data(), std::min(length, piece.size()));
                             });
  });
}

void FakeHttpServer::ServeCompressed(std::string path, size_t inflated_size,
                                     Compression compression) {
  auto body = std::make_shared<const std::string>(Compress(inflated_size, compression));
  const char* encoding = compression == Compression::kGzip ? "gzip" : "deflate";
  // An octet-stream type keeps cpp-httplib from compressing the reply a second time.
  Handle(std::move(path), [body, encoding](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", encoding);
    res.set_content(*body, "application/octet-stream");
  });
}

void FakeHttpServer::ServeStalled(std::string path, std::string first) {
  Handle(std::move(path),
         [this, first = std::move(first)](const httplib::Request&, httplib::Response& res) {
           auto sent = std::make_shared<bool>(false);
           res.set_chunked_content_provider(
               "application/octet-stream", [this, first, sent](size_t, httplib::DataSink& sink) {
                 if (!*sent) {
                   *sent = true;
                   const bool ok = sink.write(first.data(), first.size());
                   {
                     std::lock_guard lock(mu_);
                     ++stalled_;
                   }
                   cv_.notify_all();
                   return ok;
                 }
                 std::unique_lock lock(mu_);
                 cv_.wait(lock, [this] { return released_ || stopping_; });
                 lock.unlock();
                 sink.done();
                 return true;
               });
         });
}

size_t FakeHttpServer::StalledCount() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

bool FakeHttpServer::WaitForStalled(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stalled_ >= count; });
}

void FakeHttpServer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<RecordedRequest> FakeHttpServer::RequestsFor(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

FakeForwardProxy::FakeForwardProxy() {
  server_.SetFallback([](const httplib::Request& req, httplib::Response& res) {
    // A proxy is asked for "http://host:port/path"; anything else is not proxy traffic.
    const std::string& target = req.target;
    constexpr std::string_view kScheme = "http://";
    if (!target.starts_with(kScheme) || (req.method != "GET" && req.method != "HEAD")) {
      res.status = 502;
      res.set_content("not a proxy request this fake relays", "text/plain");
      return;
    }
    const size_t slash = target.find('/', kScheme.size());
    const std::string origin = slash == std::string::npos ? target : target.substr(0, slash);
    const std::string rest = slash == std::string::npos ? "/" : target.substr(slash);
    httplib::Client upstream(origin);
    upstream.set_connection_timeout(5);
    auto reply = req.method == "HEAD" ? upstream.Head(rest) : upstream.Get(rest);
    if (!reply) {
      res.status = 502;
      res.set_content("upstream failed", "text/plain");
      return;
    }
    res.status = reply->status;
    res.set_content(reply->body, "application/octet-stream");
  });
}

}  // namespace moxel::testing
