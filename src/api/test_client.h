// Test helpers of the api component: a raw HTTP/1.1 client over a real socket (every byte under
// the test's control), and a server on 127.0.0.1 with a free port.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/error.h"

namespace moxel::api::apitest {

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;  // de-chunked
  bool chunked = false;
};

// One client connection. Reads give up after 20 s so that a broken server fails the test instead
// of hanging it.
class TestConn {
 public:
  static Result<TestConn> Connect(const std::string& ip, int port);
  TestConn(TestConn&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)) {}
  TestConn& operator=(TestConn&&) = delete;
  ~TestConn();

  Status Send(std::string_view bytes);
  // One response; `head` says it answers a HEAD request (no body follows).
  Result<RawResponse> Read(bool head = false);
  // True when the server closed the connection (end of stream, or reset) before sending more.
  bool WaitClosed();
  // Stops sending (the server sees the end of the request stream).
  void ShutdownWrite();
  // One raw line without its CRLF.
  Result<std::string> ReadLine();

 private:
  explicit TestConn(int fd) : fd_(fd) {}
  Result<std::string> ReadExactly(size_t n);
  Status Fill();

  int fd_ = -1;
  std::string in_;
};

struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  // Host defaults to "127.0.0.1:<port>" unless a Host header is given; "" sends none.
  std::optional<std::string> host = std::nullopt;
};

// The request's bytes, with Content-Length when there is a body.
std::string Format(const Req& req, int port);

// One request on a fresh connection.
Result<RawResponse> Fetch(int port, const Req& req, const std::string& ip = "127.0.0.1");

// A started server on 127.0.0.1 and a free port; shut down when destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}, std::string host = "127.0.0.1");
  ~TestServer();
  Server& server() { return *server_; }
  int port() const { return server_->Port(); }

 private:
  std::unique_ptr<Server> server_;
};

// The outermost handler of guard tests: the header X-Test-Peer stands in for the connection's
// remote address, so tables can play peers that a loopback socket cannot be.
Handler WithTestPeer(Handler next);

// Inflates a gzip stream.
Result<std::string> Gunzip(std::string_view data);

}  // namespace moxel::api::apitest
