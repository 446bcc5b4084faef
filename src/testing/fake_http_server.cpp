/*
 * Runs a real HTTP server on its own thread and answers from handlers registered by exact path.
 * Each request goes through Dispatch, which records it, picks the path's handler or the fallback,
 * and runs it outside the lock. The Serve methods register ready-made handlers; those for stalled
 * and paced files block inside a reply on cv_ until a test changes the shared state under mu_ or
 * the server shuts down. The same condition variable wakes tests that wait for a reply to reach
 * some point. FakeForwardProxy builds on the fallback to relay plain HTTP requests to the origin
 * named in their target.
 */
#include "testing/fake_http_server.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace moxel::testing {

namespace {

constexpr size_t kPiece = 64 * 1024;
// A throttled reply sends about twenty pieces a second, so a change of pace or a hung-up client
// shows within a twentieth of a second.
constexpr int64_t kPiecesPerSecond = 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fake http server: %s\n", what.c_str());
  std::abort();
}

// Compresses inflated_size zero bytes without holding them all in memory, by feeding one block of
// zeros again and again. For 100 KiB the outer loop runs twice, with 65536 and then 36864 bytes,
// the second with Z_FINISH. A size of 0 still runs once and yields a valid empty stream.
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
    // A full output buffer means zlib may hold more output, so deflate is called again until it
    // leaves room. By then the input is used up and next_in can be reset.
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
  // The system picks a free port, so several servers can run side by side. Binding before the
  // thread starts means the port is known once the constructor returns.
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) Die("cannot bind " + host_);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing before the loop runs, so the destructor must not race its start.
  for (int i = 0; !server_.is_running(); ++i) {
    // 50,000 sleeps of 100 microseconds allow at least five seconds for the start.
    if (i > 50'000) Die("server loop did not start");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set and announced before stop(), because replies blocked on cv_ would otherwise keep their
    // workers busy and join() would never return.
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
    // Recorded before the lookup, so requests that end in a 404 are kept as well. The target keeps
    // the query, while handlers are matched on the path without it.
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
  // Runs on a copy with mu_ released: file handlers take mu_ themselves and would deadlock, and a
  // test may replace the handler while this one is still running.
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
  // With prefix "/r" and 2 redirects, "/r/0" leads to "/r/1", which leads to "/r/2", which answers
  // "end". With 0 redirects "/r/0" answers at once.
  for (int i = 0; i < redirects; ++i) {
    ServeRedirect(prefix + "/" + std::to_string(i), status, prefix + "/" + std::to_string(i + 1));
  }
  ServeText(prefix + "/" + std::to_string(redirects), "end");
}

void FakeHttpServer::ServeBytes(std::string path, size_t size) {
  Handle(std::move(path), [size](const httplib::Request&, httplib::Response& res) {
    // The provider is called until size bytes have gone out, each time writing at most one shared
    // piece, so a huge body costs little memory. 100 KiB leaves as 65536 and then 36864 bytes.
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
  // Compressed once at registration and shared by the replies. The encoding is sent whatever the
  // request accepts.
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
           // One flag per reply, shared by the successive provider calls: the first call sends the
           // opening bytes, the second blocks.
           auto sent = std::make_shared<bool>(false);
           res.set_chunked_content_provider(
               "application/octet-stream", [this, first, sent](size_t, httplib::DataSink& sink) {
                 if (!*sent) {
                   *sent = true;
                   const bool ok = sink.write(first.data(), first.size());
                   {
                     std::lock_guard lock(mu_);
                     // Counted after the write, so a test woken by WaitForStalled knows the
                     // opening bytes were already handed over. The count never goes down, even
                     // after Release.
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
    // Stays set, so replies that start later send their opening bytes and finish without stalling.
    released_ = true;
  }
  cv_.notify_all();
}

void FakeHttpServer::ServeFile(std::string path, ServedFile file) {
  auto state = std::make_shared<FileState>();
  state->content = std::make_shared<const std::string>(std::move(file.content));
  state->content_type = std::move(file.content_type);
  state->bytes_per_second = file.bytes_per_second;
  state->gate_at = file.gate_at;
  {
    std::lock_guard lock(mu_);
    // The state is shared by this map and the replies, which lets SetThrottle and OpenGate reach a
    // transfer in progress. Serving the path again installs a fresh state with zeroed stats;
    // replies already running keep the old one.
    files_[path] = state;
  }
  Handle(std::move(path), [this, state](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      ++state->stats.replies;
      ++state->stats.live;
    }
    cv_.notify_all();
    res.set_header("Accept-Ranges", "bytes");
    // cpp-httplib cuts a single asked range out of the provider and answers it with 206.
    auto last_piece =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_content_provider(
        state->content->size(), state->content_type,
        [this, state, last_piece](size_t offset, size_t length, httplib::DataSink& sink) {
          return SendFilePiece(*state, *last_piece, offset, length, sink);
        },
        [this, state](bool) {
          {
            std::lock_guard lock(mu_);
            // The releaser runs however the reply ends, so a client that hangs up also lowers the
            // live count.
            --state->stats.live;
          }
          cv_.notify_all();
        });
  });
}

// Sends one piece of the body at offset, after waiting for the gate and the throttle; returning
// false ends the reply early. The wait holds mu_ but the write does not, so a slow client cannot
// block other requests or the test.
bool FakeHttpServer::SendFilePiece(FileState& state,
                                   std::chrono::steady_clock::time_point& last_piece, size_t offset,
                                   size_t length, httplib::DataSink& sink) {
  size_t piece = std::min(length, kPiece);
  {
    std::unique_lock lock(mu_);
    // A gate_at of -1 means no gate and turns into a huge number here, so the value counts only
    // behind the sign check below.
    const auto gate = static_cast<size_t>(state.gate_at);
    if (state.gate_at >= 0 && !state.gate_open) {
      if (offset >= gate) {
        ++state.stats.held;
        cv_.notify_all();
        cv_.wait(lock, [&] { return state.gate_open || stopping_; });
        --state.stats.held;
        cv_.notify_all();
      } else {
        // Cuts the piece to end exactly at the gate: with the gate at 100000 and offset 65536,
        // 34464 bytes go out and the next call is held.
        piece = std::min(piece, gate - offset);
      }
    }
    // Paced from the end of the previous piece, re-read after every wake so that a new throttle
    // applies at once.
    while (!stopping_ && state.bytes_per_second > 0) {
      const int64_t rate = state.bytes_per_second;
      // At 200000 bytes a second a piece is 10000 bytes, due 50 ms after the last. Rates under 20
      // still send one byte at a time, so progress never stops.
      piece = std::min(piece, static_cast<size_t>(std::max<int64_t>(1, rate / kPiecesPerSecond)));
      const auto due = last_piece + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(piece) /
                                                                      static_cast<double>(rate)));
      if (std::chrono::steady_clock::now() >= due) break;
      cv_.wait_until(lock, due);
    }
    if (stopping_) return false;
  }
  const std::string& content = *state.content;
  const bool ok = sink.write(content.data() + offset, piece);
  last_piece = std::chrono::steady_clock::now();
  if (ok) {
    {
      std::lock_guard lock(mu_);
      state.stats.bytes_sent += static_cast<int64_t>(piece);
    }
    cv_.notify_all();
  }
  return ok;
}

void FakeHttpServer::SetThrottle(std::string_view path, int64_t bytes_per_second) {
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(path); it != files_.end()) {
      // Zero or less lifts the limit. A path not set with ServeFile is ignored.
      it->second->bytes_per_second = bytes_per_second;
    }
  }
  cv_.notify_all();
}

void FakeHttpServer::OpenGate(std::string_view path) {
  {
    std::lock_guard lock(mu_);
    // The gate stays open for later replies to this path too.
    if (auto it = files_.find(path); it != files_.end()) it->second->gate_open = true;
  }
  cv_.notify_all();
}

ServedFileStats FakeHttpServer::FileStats(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? ServedFileStats{} : it->second->stats;
}

bool FakeHttpServer::WaitForFile(std::string_view path,
                                 const std::function<bool(const ServedFileStats&)>& done,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    auto it = files_.find(path);
    // Runs with mu_ held, so the predicate must not call back into this server's locking methods.
    // An unknown path is judged on zeroed stats, so a test may start waiting before the file is
    // served.
    return done(it == files_.end() ? ServedFileStats{} : it->second->stats);
  });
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
    // Just the method and the target go upstream, and just the status and body come back; headers
    // are not relayed in either direction.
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
