// Loopback HTTP servers for tests: a plain server with canned answers that records what it
// receives (among them files served like a static web server, with a throttle and a gate), and a
// counting forward proxy. Each runs on its own thread on a random port of 127.0.0.1 (or another
// 127.x address, all of which reach `lo` on Linux) and stops when destroyed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// How ServeFile answers one path.
struct ServedFile {
  std::string content;
  std::string content_type = "application/octet-stream";
  // Body bytes per second of each reply; 0 sends as fast as the connection takes them.
  int64_t bytes_per_second = 0;
  // Every reply holds once its body reaches this offset of the file, until OpenGate; -1: no gate.
  int64_t gate_at = -1;
};

// What the replies of a ServeFile path have done so far.
struct ServedFileStats {
  int replies = 0;  // begun
  // Begun and not yet ended: an ended reply sent its whole body, found the client gone or was
  // stopped with the server. A reply held at the gate notices a hung-up client only once it goes
  // on.
  int live = 0;
  int held = 0;            // waiting at the gate right now
  int64_t bytes_sent = 0;  // body bytes the connection took, over every reply
};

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

  // Serves the content as a static web server does: Content-Length and "Accept-Ranges: bytes",
  // and a single "bytes=" range answered with 206 and Content-Range. The body goes out in small
  // pieces, paced by the throttle and held at the gate. Replaces whatever the path served.
  void ServeFile(std::string path, ServedFile file);
  // Changes the path's throttle; replies under way follow it from their next piece.
  void SetThrottle(std::string_view path, int64_t bytes_per_second);
  // Lets the replies held at the path's gate go on, and every later reply pass it.
  void OpenGate(std::string_view path);
  // Zeroes for a path ServeFile never served.
  ServedFileStats FileStats(std::string_view path) const;
  // Waits until the path's stats satisfy `done`; false when `limit` passed first.
  bool WaitForFile(std::string_view path, const std::function<bool(const ServedFileStats&)>& done,
                   std::chrono::milliseconds limit) const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The requests made for this path, in arrival order.
  std::vector<RecordedRequest> RequestsFor(std::string_view path) const;

 private:
  struct FileState {
    std::shared_ptr<const std::string> content;
    std::string content_type;
    int64_t bytes_per_second = 0;  // guarded by mu_
    int64_t gate_at = -1;
    bool gate_open = false;  // guarded by mu_
    ServedFileStats stats;   // guarded by mu_
  };

  void Dispatch(const httplib::Request& req, httplib::Response& res);
  // Sends the next piece of a ServeFile reply; false ends the reply.
  bool SendFilePiece(FileState& state, std::chrono::steady_clock::time_point& last_piece,
                     size_t offset, size_t length, httplib::DataSink& sink);

  std::string host_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Handler, std::less<>> handlers_;                  // guarded by mu_
  Handler fallback_;                                                      // guarded by mu_
  std::vector<RecordedRequest> requests_;                                 // guarded by mu_
  size_t stalled_ = 0;                                                    // guarded by mu_
  bool released_ = false;                                                 // guarded by mu_
  bool stopping_ = false;                                                 // guarded by mu_
  std::map<std::string, std::shared_ptr<FileState>, std::less<>> files_;  // guarded by mu_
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
