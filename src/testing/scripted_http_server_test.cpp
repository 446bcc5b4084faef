/*
 * Exercises ScriptedHttpServer over real loopback sockets and checks both ends: the bytes a client
 * receives and what the server logged and counted. A test scripts a path with Serve or Update,
 * sends a request through RawClient, then compares the parsed answer with the script. RawClient
 * keeps received but unread bytes in a buffer, so several answers can be read in turn from one
 * connection; Fetch opens a fresh connection for a single exchange. Requests within a test depend
 * on their order, because status sequences, swaps and fault limits advance with the path's counts.
 */
#include "testing/scripted_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace moxel::testing {
namespace {

using std::chrono::milliseconds;

// Upper bound for WaitForStalls. The wait ends as soon as the count is reached, so a passing test
// doesn't spend it.
constexpr milliseconds kWait{10000};

// One parsed answer. If the connection ends before a full head has arrived, Read returns it
// untouched, with status 0 and complete false.
struct RawResponse {
  int status = 0;
  // One value per name: when a header is repeated, Read keeps the last one.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The body reached its Content-Length (or, without one, the connection's end).
  bool complete = false;

  // Does no case folding itself, so the caller must pass the name in lower case: "Content-Length"
  // would find nothing.
  std::optional<std::string> Header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// A bare socket client, so the test sees the server's bytes as they are on the wire.
class RawClient {
 public:
  // A failed connect is only recorded in connected_, so a caller that cares has to check it, as
  // Fetch does.
  RawClient(const std::string& host, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that hangs fails the test instead of hanging it.
    timeval tv{10, 0};
    // After ten seconds without data recv fails, Fill returns false, and the read loops end as
    // they do when the peer closes.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  explicit RawClient(const ScriptedHttpServer& server) : RawClient(server.host(), server.port()) {}
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }

  // send may accept only part of the data, so the loop drops what was taken and goes on with the
  // rest. MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
  // SIGPIPE would end the whole test binary.
  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // ASSERT returns from Send alone, so the calling test runs on after a failure and only its
      // later checks stop it.
      ASSERT_GT(n, 0) << "send failed";
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // extra_headers must be whole lines, each with its own line end, because the blank line that
  // closes the head follows directly. With "Range: bytes=3-\r\n" the request ends in "3-\r\n\r\n".
  void Get(std::string_view target, std::string_view extra_headers = "") {
    Send(std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra_headers) + "\r\n");
  }

  // Reads one response; `head_only` for the answer to HEAD.
  RawResponse Read(bool head_only = false) {
    RawResponse r;
    size_t end;
    // The buffer is searched before anything is received, since an earlier read may already have
    // brought in this answer. Calling recv first could block although the whole answer is there.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    // Keeps the line end of the last header line and drops the blank line, so the loop below finds
    // an end for the last line just as for the others.
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // pos is the line end before the header line to parse. For "HTTP/1.1 200 OK\r\nA: b\r\n" it
    // starts at 15, the line "A: b" runs from 17 to the next line end at 21, and then 21 + 2
    // equals the size of 23, which stops the loop.
    size_t pos = head.find("\r\n");
    // "HTTP/1.1 " takes nine characters, so the three status digits start at index 9.
    r.status = std::stoi(head.substr(9, 3));
    while (pos + 2 < head.size()) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next - pos - 2);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers[name] = line.substr(v);
      pos = next;
    }
    // An answer to HEAD carries the Content-Length of a body that isn't sent. Waiting for those
    // bytes would block or swallow the start of the next answer.
    if (head_only) {
      r.complete = true;
      return r;
    }
    const std::optional<std::string> cl = r.Header("content-length");
    // Without a Content-Length only the end of the connection marks the end of the body, so
    // everything still to come belongs to it.
    if (!cl) {
      while (Fill()) {
      }
      r.body = std::exchange(buf_, "");
      r.complete = true;
      return r;
    }
    const size_t want = std::stoul(*cl);
    while (buf_.size() < want && Fill()) {
    }
    // The buffer can hold less than the declared length when the server cut the body, or more when
    // the next answer has already arrived. With 10 declared and 4 received, the body is 4 bytes
    // and complete stays false; surplus bytes stay buffered for the next Read.
    const size_t take = std::min(want, buf_.size());
    r.body = buf_.substr(0, take);
    buf_.erase(0, take);
    r.complete = take == want;
    return r;
  }

  // Reads until `n` body bytes past the head are buffered; false when the connection ends first.
  bool ReadHeadAndBody(size_t n, RawResponse& out) {
    size_t end;
    // The size check runs only once the blank line is found, so end is a real index when it is
    // used in the sum.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos || buf_.size() < end + 4 + n) {
      if (!Fill()) return false;
    }
    out.status = std::stoi(buf_.substr(9, 3));
    // Takes everything buffered past the head, which may be more than n bytes. The buffer is then
    // emptied, so the rest of this body has to be fetched with ReadToEnd: Read would look for a
    // new head in it.
    out.body = buf_.substr(end + 4);
    buf_.clear();
    return true;
  }

  // Everything until the server closes.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(buf_, "");
  }

  // True when the server closed the connection (nothing more arrives).
  bool ServerClosed() { return buf_.empty() && !Fill(); }

  // Resetting fd_ makes a second call harmless; otherwise it could close a descriptor number that
  // has since been reused.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // Blocks for one recv and appends what it brought, which can be part of an answer or several at
  // once. Callers therefore loop on the state of buf_, not on the number of calls.
  bool Fill() {
    char tmp[8192];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // Zero is an orderly close and a negative value an error, the receive timeout included.
    // Callers treat both as the end of the data.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out. They outlive a Read, which is what makes pipelined
  // answers readable one by one.
  std::string buf_;
};

// Each call uses its own connection, closed on return, so it adds one to the server's connection
// count. The connect check is an EXPECT because ASSERT can't be used in a function that returns a
// value.
RawResponse Fetch(const ScriptedHttpServer& server, std::string_view target,
                  std::string_view extra_headers = "") {
  RawClient client(server);
  EXPECT_TRUE(client.connected());
  client.Get(target, extra_headers);
  return client.Read();
}

// A content_range of nullopt means the header must be absent, not merely empty. In the short cases
// "bytes=2-7" asks for six bytes: short_by 2 leaves 2-5, while short_by 100 would leave less than
// nothing and is held at the single byte 2-2.
TEST(ScriptedHttpServerTest, RangeAnswersTable) {
  ScriptedHttpServer server;
  struct Case {
    const char* name;
    std::function<void(HttpScript&)> script;
    const char* range;  // nullptr: no Range header
    int status;
    std::optional<std::string> content_range;
    std::string body;
    bool accept_ranges = true;
  };
  const auto plain = [](HttpScript&) {};
  const Case cases[] = {
      {"no range", plain, nullptr, 200, std::nullopt, "0123456789"},
      {"closed range", plain, "bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"open range", plain, "bytes=7-", 206, "bytes 7-9/10", "789"},
      {"suffix range", plain, "bytes=-3", 206, "bytes 7-9/10", "789"},
      {"end past the size is clamped", plain, "bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"start at the size", plain, "bytes=10-", 416, "bytes */10", ""},
      {"reversed range ignored", plain, "bytes=5-2", 200, std::nullopt, "0123456789"},
      {"multiple ranges ignored", plain, "bytes=0-1,4-5", 200, std::nullopt, "0123456789"},
      {"range ignored on purpose", [](HttpScript& s) { s.honour_range = false; }, "bytes=2-5", 200,
       std::nullopt, "0123456789"},
      {"no Accept-Ranges", [](HttpScript& s) { s.accept_ranges = false; }, nullptr, 200,
       std::nullopt, "0123456789", false},
      {"206 shorter than asked", [](HttpScript& s) { s.short_by = 2; }, "bytes=2-7", 206,
       "bytes 2-5/10", "2345"},
      {"short 206 keeps one byte", [](HttpScript& s) { s.short_by = 100; }, "bytes=2-7", 206,
       "bytes 2-2/10", "2"},
      {"wrong Content-Range", [](HttpScript& s) { s.content_range = "bytes 0-3/99"; }, "bytes=2-5",
       206, "bytes 0-3/99", "2345"},
      {"Content-Range left out", [](HttpScript& s) { s.content_range = ""; }, "bytes=2-5", 206,
       std::nullopt, "2345"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own gives each case fresh request and fault counts.
    const std::string path = "/r" + std::to_string(n++);
    HttpScript script;
    script.content = "0123456789";
    c.script(script);
    server.Serve(path, script);
    const RawResponse r =
        Fetch(server, path, c.range ? std::string("Range: ") + c.range + "\r\n" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.complete);
    // The length must match the body really sent: 4 for the 206 that is two bytes short of the six
    // asked for, and 0 for the 416.
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.Header("accept-ranges").has_value(), c.accept_ranges);
  }
}

// In the sequence {503, 0, 429} the 0 stands for a content answer. The fourth and fifth requests
// are past its end and fall back to status, which is still 0, so they get the content too.
TEST(ScriptedHttpServerTest, StatusSequenceThenContentOrFixedStatus) {
  ScriptedHttpServer server;
  HttpScript flaky;
  flaky.content = "payload";
  flaky.status_sequence = {503, 0, 429};
  flaky.headers = {{"Retry-After", "1"}};
  server.Serve("/flaky", flaky);
  HttpScript gone;
  // A body that must not appear: the fixed 404 takes precedence, and the server's own short text
  // is expected instead.
  gone.content = "never";
  gone.status = 404;
  server.Serve("/gone", gone);

  struct Step {
    const char* path;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {"/flaky", 503, "scripted status 503\n"},
      {"/flaky", 200, "payload"},
      {"/flaky", 429, "scripted status 429\n"},
      {"/flaky", 200, "payload"},
      {"/flaky", 200, "payload"},
      {"/gone", 404, "scripted status 404\n"},
      {"/gone", 404, "scripted status 404\n"},
      {"/unscripted", 404, "scripted status 404\n"},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    const RawResponse r = Fetch(server, s.path);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.body);
    // Compared as a string_view because == on two char pointers would compare addresses. The extra
    // header is expected on the error answers and the content answers alike.
    if (std::string_view(s.path) == "/flaky") {
      EXPECT_EQ(r.Header("retry-after"), "1");
    }
  }
  EXPECT_EQ(server.RequestsFor("/flaky").size(), 5u);
  EXPECT_EQ(server.RequestsFor("/gone").size(), 2u);
}

// Follows the chain by hand across two servers: /hop/0, /hop/1 and /hop/2 on the first, then /end
// on the second. That makes three redirects, three requests logged by the first server and one by
// the other.
TEST(ScriptedHttpServerTest, RedirectChainLeadsToTheFinalAddress) {
  ScriptedHttpServer server;
  ScriptedHttpServer other("127.0.0.2");
  other.ServeContent("/end", "done");
  server.ServeRedirectChain("/hop", 3, other.Url("/end"), 307);

  std::string url = server.Url("/hop/0");
  int redirects = 0;
  RawResponse r;
  while (true) {
    const bool on_other = url.starts_with(other.Origin());
    const ScriptedHttpServer& target = on_other ? other : server;
    // Cuts the origin off to get the request target, which relies on each Location being an
    // absolute URL.
    r = Fetch(target, url.substr(target.Origin().size()));
    if (r.status != 307) break;
    ASSERT_TRUE(r.Header("location").has_value());
    url = *r.Header("location");
    // Bounds the loop, so redirects that never end fail the test instead of running forever.
    ASSERT_LT(++redirects, 10);
  }
  EXPECT_EQ(redirects, 3);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(server.Requests().size(), 3u);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.host(), "127.0.0.2");
  EXPECT_EQ(other.Requests()[0].path, "/end");
}

TEST(ScriptedHttpServerTest, CutClosesMidBodyForTheScriptedAnswersOnly) {
  ScriptedHttpServer server;
  HttpScript script;
  script.content = "0123456789";
  script.cut_after = 4;
  script.cut_times = 1;
  server.Serve("/cut", script);

  RawClient first(server);
  first.Get("/cut");
  const RawResponse cut = first.Read();
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.Header("content-length"), "10");
  EXPECT_EQ(cut.body, "0123");
  EXPECT_FALSE(cut.complete);

  // The second answer is whole, and a ranged one is cut relative to its own body.
  EXPECT_EQ(Fetch(server, "/cut").body, "0123456789");
  // Two content answers are counted by now, but a limit of 0 applies the cut to every answer, so
  // the next one is cut again: 4 of the 7 bytes from offset 3, "3456".
  server.Update("/cut", [](HttpScript& s) { s.cut_times = 0; });
  const RawResponse ranged = Fetch(server, "/cut", "Range: bytes=3-\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "3456");
  EXPECT_FALSE(ranged.complete);
  EXPECT_EQ(server.BytesServed("/cut"), 4 + 10 + 4);
}

TEST(ScriptedHttpServerTest, StallHoldsTheBodyUntilReleased) {
  ScriptedHttpServer server;
  std::string content(1000, '\0');
  // A repeating alphabet rather than one letter, so bytes lost or repeated around the stall would
  // change the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  HttpScript script;
  script.content = content;
  script.stall_after = 300;
  script.stall_times = 1;
  server.Serve("/slow", script);

  RawClient client(server);
  // Asks the server to close after the answer, which gives ReadToEnd below an end to reach; on a
  // kept-alive connection it would sit until the receive timeout.
  client.Get("/slow", "Connection: close\r\n");
  RawResponse r;
  ASSERT_TRUE(client.ReadHeadAndBody(300, r));
  // Must come before Release, which frees only answers that are already stalled. Released too
  // early, this answer would stall afterwards and stay held.
  ASSERT_TRUE(server.WaitForStalls(1, kWait));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content.substr(0, 300));
  EXPECT_EQ(server.BytesServed("/slow"), 300);

  server.Release();
  EXPECT_EQ(r.body + client.ReadToEnd(), content);
  EXPECT_EQ(server.StallCount(), 1);
  EXPECT_EQ(server.BytesServed("/slow"), 1000);

  // stall_times 1: the next answer does not stall.
  EXPECT_EQ(Fetch(server, "/slow").body, content);
  EXPECT_EQ(server.StallCount(), 1);
}

TEST(ScriptedHttpServerTest, ParallelRangesStallOnTheirOwnConnections) {
  ScriptedHttpServer server;
  std::string content;
  // The 23-letter period doesn't divide 100, so the segments start at different letters, at
  // offsets 0, 8, 16 and 1 in the cycle. A segment delivered to the wrong client would not match.
  for (int i = 0; i < 400; ++i) content += static_cast<char>('A' + i % 23);
  HttpScript script;
  script.content = content;
  script.stall_after = 50;  // half of each 100-byte segment
  script.stall_times = 4;
  server.Serve("/seg", script);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server));
    // All four requests go out before any answer is read, so the stalls have to overlap on
    // separate connections.
    clients.back()->Get("/seg", "Connection: close\r\nRange: bytes=" + std::to_string(i * 100) +
                                    "-" + std::to_string(i * 100 + 99) + "\r\n");
  }
  ASSERT_TRUE(server.WaitForStalls(4, kWait));
  // Four answers held at 50 bytes each.
  EXPECT_EQ(server.BytesServed("/seg"), 200);
  server.Release();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const RawResponse r = clients[static_cast<size_t>(i)]->Read();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, content.substr(static_cast<size_t>(i) * 100, 100));
  }
  EXPECT_EQ(server.ConnectionCount(), 4);
  std::set<int> connections;
  for (const ScriptedRequest& req : server.Requests()) connections.insert(req.connection);
  EXPECT_EQ(connections.size(), 4u);
  // The fifth answer is past stall_times.
  EXPECT_EQ(Fetch(server, "/seg").body, content);
  EXPECT_EQ(server.StallCount(), 4);
}

// The server's destructor joins its threads, so it has to wake the one held in the stall;
// otherwise reset() would not return.
TEST(ScriptedHttpServerTest, StalledClientIsHungUpWhenTheServerEnds) {
  // Held by pointer so the test can destroy the server while the client is still connected.
  auto server = std::make_unique<ScriptedHttpServer>();
  HttpScript script;
  script.content = std::string(100, 'z');
  script.stall_after = 10;
  server->Serve("/stall", script);
  RawClient client(*server);
  client.Get("/stall");
  RawResponse r;
  ASSERT_TRUE(client.ReadHeadAndBody(10, r));
  ASSERT_TRUE(server->WaitForStalls(1, kWait));

  server.reset();
  // The 10 bytes before the stall were taken by ReadHeadAndBody. Nothing more may arrive: ending
  // the server drops the other 90 bytes rather than sending them.
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_TRUE(client.ServerClosed());
}

TEST(ScriptedHttpServerTest, ContentSwapsAndUpdateKeepTheCounts) {
  ScriptedHttpServer server;
  HttpScript script;
  script.content = "v0";
  // Requests count from 0, so request 0 gets v0, requests 1 and 2 get v1, and from request 3 on it
  // is v3, although v1 stands later in the list.
  script.swaps = {{3, "v3"}, {1, "v1"}};  // any order
  server.Serve("/f", script);
  for (const char* want : {"v0", "v1", "v1", "v3", "v3"}) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Fetch(server, "/f").body, want);
  }

  // Five requests are counted already, so a one-step sequence no longer applies.
  server.Update("/f", [](HttpScript& s) {
    // The callback must see content and swaps as they were scripted, even though the server keeps
    // them in shared copies of its own.
    EXPECT_EQ(s.content, "v0");
    EXPECT_EQ(s.swaps.size(), 2u);
    s.content = "new";
    s.swaps.clear();
    s.status_sequence = {503};
  });
  EXPECT_EQ(Fetch(server, "/f").body, "new");

  // Serving anew restarts the counts.
  HttpScript again;
  again.content = "new";
  again.status_sequence = {503};
  server.Serve("/f", again);
  EXPECT_EQ(Fetch(server, "/f").status, 503);
  EXPECT_EQ(Fetch(server, "/f").body, "new");

  // Update of a path never served starts from an empty script.
  server.Update("/fresh", [](HttpScript& s) { s.content = "x"; });
  EXPECT_EQ(Fetch(server, "/fresh").body, "x");
}

TEST(ScriptedHttpServerTest, LogsEveryRequestAsSent) {
  ScriptedHttpServer server;
  server.ServeContent("/log", "0123456789");
  const std::string first_head =
      "GET /log?q=1&r=2 HTTP/1.1\r\nHost: a.test:81\r\nBad Name: x\r\nX-Trim:  \t v w \r\n"
      "NoColon\r\nx-dup: 1\r\nX-Dup: 2\r\n\r\n";
  RawClient client(server);
  // A POST body is skipped, and a request pipelined behind it is still read.
  client.Send(first_head + "POST /log HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" +
              "HEAD /log HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The answers come back in request order on one connection. The POST gets the content as well,
  // so two full bodies precede the HEAD answer.
  EXPECT_EQ(client.Read().body, "0123456789");
  EXPECT_EQ(client.Read().body, "0123456789");
  const RawResponse head = client.Read(/*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "10");
  EXPECT_EQ(head.Header("connection"), "close");
  EXPECT_TRUE(client.ServerClosed());
  // A path without a script: its 404 is logged and counted too, under the path without the query.
  Fetch(server, "/other?x");

  const std::vector<ScriptedRequest> log = server.Requests();
  ASSERT_EQ(log.size(), 4u);
  const ScriptedRequest& get = log[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/log?q=1&r=2");
  EXPECT_EQ(get.path, "/log");
  EXPECT_EQ(get.version, "HTTP/1.1");
  EXPECT_EQ(get.head, first_head);
  const std::vector<std::pair<std::string, std::string>> want_headers = {
      {"Host", "a.test:81"}, {"Bad Name", "x"}, {"X-Trim", "v w"},
      {"NoColon", ""},       {"x-dup", "1"},    {"X-Dup", "2"}};
  EXPECT_EQ(get.headers, want_headers);
  EXPECT_EQ(get.Header("host"), "a.test:81");
  // The lookup ignores case and returns the first match, so x-dup wins over the later X-Dup.
  EXPECT_EQ(get.Header("X-DUP"), "1");
  EXPECT_EQ(get.Header("Range"), std::nullopt);

  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[2].method, "HEAD");
  EXPECT_EQ(log[3].path, "/other");
  EXPECT_EQ(log[0].connection, log[2].connection);
  EXPECT_NE(log[0].connection, log[3].connection);
  EXPECT_EQ(server.ConnectionCount(), 2);
  EXPECT_EQ(server.RequestsFor("/log").size(), 3u);
  // HEAD sends no body; the 404 body counts for its own path.
  EXPECT_EQ(server.BytesServed("/log"), 20);
  // ssize gives a signed length, matching the signed byte count it is compared with.
  EXPECT_EQ(server.BytesServed("/other"), std::ssize(std::string_view("scripted status 404\n")));
  EXPECT_EQ(server.BytesServed(), server.BytesServed("/log") + server.BytesServed("/other"));

  server.ClearLog();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.BytesServed(), 0);
  EXPECT_EQ(server.BytesServed("/log"), 0);
}

// The path / has no script, so a request that got past parsing would be answered 404. The 400 and
// 501 show that it was turned down earlier, and the empty log at the end that it was not recorded.
TEST(ScriptedHttpServerTest, MalformedRequestsGetAnErrorAndAHangUp) {
  ScriptedHttpServer server;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no request line", "garbage\r\n\r\n", 400},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server);
    client.Send(c.request);
    EXPECT_EQ(client.Read().status, c.status);
    EXPECT_TRUE(client.ServerClosed());
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ScriptedHttpServerTest, ConnectionEndingsTable) {
  ScriptedHttpServer server;
  struct Case {
    const char* name;
    std::function<void(HttpScript&)> script;
    bool has_content_length;
    bool closes;
  };
  const Case cases[] = {
      {"kept alive", [](HttpScript&) {}, true, false},
      {"keep_alive off", [](HttpScript& s) { s.keep_alive = false; }, true, true},
      {"body ended by the close", [](HttpScript& s) { s.send_content_length = false; }, false,
       true},
      {"cut past the end closes after the whole body", [](HttpScript& s) { s.cut_after = 99; },
       true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/c" + std::to_string(n++);
    HttpScript script;
    script.content = "abcdef";
    c.script(script);
    server.Serve(path, script);
    RawClient client(server);
    client.Get(path);
    // An open connection can't be shown with ServerClosed, which would block until the receive
    // timeout. A second answered request proves it instead.
    if (!c.closes) {
      const RawResponse r = client.Read();
      EXPECT_EQ(r.body, "abcdef");
      // Still open: a second request on it is answered.
      client.Get(path);
      EXPECT_EQ(client.Read().body, "abcdef");
      continue;
    }
    const RawResponse r = client.Read();
    EXPECT_EQ(r.body, "abcdef");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.Header("content-length").has_value(), c.has_content_length);
    EXPECT_TRUE(client.ServerClosed());
  }
}

// 2000 bytes at 4000 per second make ten steps of 200. Counting the first at time zero, the tenth
// is due nine steps later, at 9 x 50 = 450 ms.
TEST(ScriptedHttpServerTest, RateCapPacesTheBody) {
  ScriptedHttpServer server;
  HttpScript script;
  script.content = std::string(2000, 'r');
  script.rate_limit = 4000;  // 200-byte steps, one every 50 ms
  server.Serve("/rate", script);
  // Taken before the connection is made, so setup time can only lengthen the measured span and
  // never break the lower bound.
  const auto start = std::chrono::steady_clock::now();
  const RawResponse r = Fetch(server, "/rate");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.body, script.content);
  // A lower bound only: the last step may not leave before 1800 bytes' worth of time at the cap,
  // however loaded the machine is.
  EXPECT_GE(elapsed, milliseconds(450));
}

}  // namespace
}  // namespace moxel::testing
