// A loopback HTTP/1.1 server that misbehaves on purpose, for download-engine tests: each path
// follows a script (status sequence, Range honoured or ignored, wrong Content-Range, short 206,
// cut or stalled bodies, a per-connection rate cap, content swapped between requests, redirect
// chains). Plain POSIX sockets with one thread per connection, so a test sees exactly what a
// client put on the wire and the server never tidies a request up. It logs every request and
// counts the body bytes it serves. It stops when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace moxel::testing {

struct ScriptedRequest {
  int connection = 0;  // 1-based, in accept order; requests on one kept-alive connection share it
  std::string method;
  std::string target;   // as sent, query included
  std::string path;     // the target without its query
  std::string version;  // "HTTP/1.1"
  // As sent and in order. The name is the text before the line's first ':' exactly as sent (a
  // space in it stays); the value is trimmed of blanks. A line without ':' has an empty value.
  std::vector<std::pair<std::string, std::string>> headers;
  // The raw head from the request line to the blank line, line ends included.
  std::string head;

  // The first value of the header, the name matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// How one path answers. The defaults serve `content` like a well-behaved server: 200, or 206 for
// a satisfiable "bytes=" Range, with Accept-Ranges and Content-Length, keeping the connection
// alive. A fault with a `_times` count applies to that many content answers (200/206) of the
// path, counted since the path was last scripted with Serve; 0 means every one.
struct HttpScript {
  std::string content;

  // The n-th request for the path (from 0) answers status_sequence[n]; after the sequence, every
  // request answers `status`. 0 or a 2xx value means "serve the content"; anything else is
  // answered with that status and a short text body.
  std::vector<int> status_sequence;
  int status = 0;
  // Sent as Location with every status answer (redirects).
  std::string location;

  // Extra header lines on every answer, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;

  bool accept_ranges = true;  // send "Accept-Ranges: bytes" with content answers
  bool honour_range = true;   // false: a Range request gets 200 and the whole content
  // false: no Content-Length; the body ends when the server closes the connection.
  bool send_content_length = true;
  bool keep_alive = true;  // false: "Connection: close" and close after each answer

  // Replaces the Content-Range of 206 answers: "" leaves the header out, other text is sent as
  // given (the body stays the asked range).
  std::optional<std::string> content_range;
  int content_range_times = 0;

  // A 206 that stops `short_by` bytes before the asked end (at least one byte is served), with
  // Content-Range and Content-Length that match what is sent.
  int64_t short_by = 0;
  int short_times = 0;

  // Closes the connection after this many body bytes of an answer (-1: never).
  int64_t cut_after = -1;
  int cut_times = 0;

  // Stops after this many body bytes of an answer until Release(), the client hanging up or the
  // server's end (-1: never). An answer with no more than that many bytes does not stall.
  int64_t stall_after = -1;
  int stall_times = 0;

  // Body bytes per second on each connection (0: no cap).
  int64_t rate_limit = 0;

  // From the request for the path with this index on (from 0, every request counted), the path
  // serves this content instead; the last swap that applies wins.
  struct Swap {
    int from_request = 0;
    std::string content;
  };
  std::vector<Swap> swaps;
};

class ScriptedHttpServer {
 public:
  // Binds a free port on `host` (127.0.0.1, 127.0.0.2, ...; every 127.x address reaches `lo`).
  // Aborts the test binary when it cannot: no test can run without it.
  explicit ScriptedHttpServer(std::string host = "127.0.0.1");
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  // Hangs up every connection, stalled ones included, and joins every thread.
  ~ScriptedHttpServer();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://<host>:<port>"
  std::string Origin() const;
  // Origin() + path.
  std::string Url(std::string_view path) const;

  // Scripts the path (exact match, query ignored) and restarts its request and fault counts. A
  // path with no script answers 404. May be called while clients are connected.
  void Serve(std::string path, HttpScript script);
  void ServeContent(std::string path, std::string content);
  void ServeRedirect(std::string path, std::string location, int status = 302);
  // prefix/0 redirects to prefix/1, and so on; prefix/<hops-1> redirects to `final_url`. So a
  // request for prefix/0 meets `hops` redirects.
  void ServeRedirectChain(const std::string& prefix, int hops, const std::string& final_url,
                          int status = 302);
  // Changes the path's script in place, keeping its counts (e.g. to swap the content between two
  // runs of a client, or to stop stalling).
  void Update(const std::string& path, const std::function<void(HttpScript&)>& change);

  // Lets every answer stalled at this moment go on. Later answers still stall as scripted.
  void Release();
  // Answers that have stalled so far.
  int StallCount() const;
  // Waits until StallCount() reaches `count`; false when `limit` passed first.
  bool WaitForStalls(int count, std::chrono::milliseconds limit) const;
  // Waits until the log holds `count` requests; false when `limit` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

  std::vector<ScriptedRequest> Requests() const;
  std::vector<ScriptedRequest> RequestsFor(std::string_view path) const;
  // Body bytes handed to the kernel, over all paths or for one path; headers are not counted.
  int64_t BytesServed() const;
  int64_t BytesServed(std::string_view path) const;
  // Connections accepted so far.
  int ConnectionCount() const;
  // Empties the request log and the byte counts; scripts and their counts stay.
  void ClearLog();

 private:
  // A pipe whose write end is closed to wake every poller of its read end at once.
  class Latch;
  struct PathState;
  struct Plan;
  struct Connection {
    int id = 0;
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Takes the script's content and swaps into shared copies.
  static void Load(PathState& state, HttpScript script);
  void AcceptLoop();
  void RunConnection(Connection& conn);
  // Answers one request; false when the connection must close.
  bool Answer(Connection& conn, const ScriptedRequest& req);
  Plan MakePlan(const ScriptedRequest& req);
  bool SendBody(Connection& conn, const Plan& plan);
  // Counts what it sends as body bytes of `counted_path` when that is given.
  bool SendAll(int fd, std::string_view data, const std::string* counted_path);
  // Waits until `due`; false when the server stops first.
  bool WaitUntil(std::chrono::steady_clock::time_point due) const;
  // Waits until released; false when the client hung up or the server stops.
  bool WaitStalled(const Connection& conn);
  bool WaitReadable(int fd) const;

  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::shared_ptr<Latch> stop_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::unique_ptr<PathState>, std::less<>> paths_;  // guarded by mu_
  std::vector<ScriptedRequest> requests_;                                 // guarded by mu_
  std::map<std::string, int64_t, std::less<>> bytes_by_path_;             // guarded by mu_
  int64_t bytes_served_ = 0;                                              // guarded by mu_
  int stalls_ = 0;                                                        // guarded by mu_
  std::shared_ptr<Latch> release_;                                        // guarded by mu_
  std::set<int> live_fds_;                                                // guarded by mu_
  int connections_ = 0;                                                   // guarded by mu_

  std::list<Connection> conns_;  // touched by the accept thread and the destructor only
  std::thread accept_thread_;
};

}  // namespace moxel::testing
