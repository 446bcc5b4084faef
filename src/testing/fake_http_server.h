// Loopback HTTP servers for tests: a plain server with canned answers that records what it
// receives, and a counting forward proxy. Each runs on its own thread on a random port of
// 127.0.0.1 (or another 127.x address, all of which reach `lo` on Linux) and stops when destroyed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace moxel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/p?q", or an absolute URL when sent to a proxy
  std::string path;    // decoded, without the query
  httplib::Headers headers;
  std::string body;
};

enum class Compression { kGzip, kDeflate };

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Aborts the test binary when the address cannot be bound: no test can run without it.
  explicit FakeHttpServer(std::string host = "127.0.0.1");
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  // Releases stalled replies, stops the server and joins its thread.
  ~FakeHttpServer();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  // Origin() + path.
  std::string Url(std::string_view path) const;

  // Answers requests for exactly this path (query ignored), any method. May be called while
  // the server runs.
  void Handle(std::string path, Handler handler);
  // Answers requests no path matches; without one they get 404.
  void SetFallback(Handler handler);

  void ServeText(std::string path, std::string body, int status = 200);
  void ServeRedirect(std::string path, int status, std::string location);
  // <prefix>/0 redirects to <prefix>/1 and so on; <prefix>/<redirects> answers 200 "end".
  void ServeRedirectChain(const std::string& prefix, int redirects, int status = 302);
  // `size` bytes of 'x', streamed in pieces with a Content-Length.
  void ServeBytes(std::string path, size_t size);
  // `inflated_size` zero bytes, compressed once up front and sent with Content-Encoding.
  void ServeCompressed(std::string path, size_t inflated_size, Compression compression);
  // Sends the headers and `first`, then holds the reply open until Release() or the end of the
  // server; after a Release the body ends there.
  void ServeStalled(std::string path, std::string first);
  // Stalled replies that have sent their first part so far.
  size_t StalledCount() const;
  // Waits until StalledCount() reaches `count`; false when `limit` passed first.
  bool WaitForStalled(size_t count, std::chrono::milliseconds limit);
  void Release();

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The requests made for this path, in arrival order.
  std::vector<RecordedRequest> RequestsFor(std::string_view path) const;

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  std::string host_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler, std::less<>> handlers_;  // guarded by mu_
  Handler fallback_;                                      // guarded by mu_
  std::vector<RecordedRequest> requests_;                 // guarded by mu_
  size_t stalled_ = 0;                                    // guarded by mu_
  bool released_ = false;                                 // guarded by mu_
  bool stopping_ = false;                                 // guarded by mu_
};

// A forward proxy for plain http on 127.0.0.1: counts every request it receives and relays
// GET and HEAD requests to the absolute address they name.
class FakeForwardProxy {
 public:
  FakeForwardProxy();

  // "http://127.0.0.1:<port>", the form proxy variables take.
  std::string Url() const { return server_.Origin(); }
  size_t Count() const { return server_.RequestCount(); }

 private:
  FakeHttpServer server_;
};

}  // namespace moxel::testing
