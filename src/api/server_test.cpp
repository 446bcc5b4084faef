/*
 * Runs the HTTP server on loopback sockets and checks what a client sees on the wire. A test
 * supplies a small handler, starts a server on it, sends raw or formatted requests and compares
 * the parsed replies. The tests go from keep-alive and reply framing through body limits, timeouts
 * and bind errors to shutdown and the socket take-over. Handlers run on the server's connection
 * threads, so state they share with a test body is guarded by a mutex or is atomic, and is
 * declared before the server that uses it. Where a test drives the server directly, the order is
 * SetAddress, Listen, Start, then Shutdown.
 */
#include "api/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/guards.h"
#include "api/reply.h"
#include "api/test_client.h"
#include "api/upgrade.h"
#include "base/files.h"

namespace moxel::api {
namespace {

using apitest::Fetch;
using apitest::Req;
using apitest::TestConn;
using apitest::TestServer;

// Answers with the request's own view: method, path, query and body size.
void Echo(Request& r, ResponseWriter& w) {
  // The body is reported by size alone, which is enough to show that each request got its own
  // bytes.
  WriteJSON(w, 200,
            nlohmann::json{{"method", r.method},
                           {"path", r.path},
                           {"query", r.query},
                           {"body", r.body.size()},
                           {"peer", r.remote_ip}});
}

// Three POSTs and a final closing request share one socket, so a body left partly unread would be
// parsed as the start of the next request and break the following round.
TEST(ServerTest, ServesKeepAliveRequestsInTurn) {
  TestServer server(Echo);
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each round has its own target, so a stale or swapped reply is noticed. For i = 1 the target
    // "/n/1?x=1" must split into path "/n/1" and query "x=1".
    const std::string target = "/n/" + std::to_string(i) + "?x=" + std::to_string(i);
    ASSERT_TRUE(conn->Send(
        apitest::Format({.method = "POST", .target = target, .body = "abc"}, server.port())));
    auto response = conn->Read();
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    // HTTP/1.1 connections persist by default, so a reply that keeps the connection open needs no
    // Connection field.
    EXPECT_FALSE(response->headers.Has("Connection"));
    const auto json = nlohmann::json::parse(response->body);
    EXPECT_EQ(json["path"], "/n/" + std::to_string(i));
    EXPECT_EQ(json["query"], "x=" + std::to_string(i));
    EXPECT_EQ(json["body"], 3);
    EXPECT_EQ(json["peer"], "127.0.0.1");
  }
  // "Connection: close" is honoured after the reply.
  ASSERT_TRUE(conn->Send(apitest::Format({.headers = {{"Connection", "close"}}}, server.port())));
  auto last = conn->Read();
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(last->headers.Get("Connection"), "close");
  EXPECT_TRUE(conn->WaitClosed());
}

// Both requests go out in one Send before any reply is read. Bytes of the second may therefore
// arrive together with the first, and the server has to keep them for the next round instead of
// dropping them.
TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(Echo);
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      conn->Send(apitest::Format({.target = "/a"}, server.port()) +
                 apitest::Format({.method = "POST", .target = "/b", .body = "xy"}, server.port())));
  auto first = conn->Read();
  auto second = conn->Read();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(nlohmann::json::parse(first->body)["path"], "/a");
  EXPECT_EQ(nlohmann::json::parse(second->body)["path"], "/b");
}

TEST(ServerTest, FramesRepliesByWhatIsKnown) {
  // 300 KiB is 307200 bytes, so the loop in the handler makes 30 writes of 10000 bytes and a last
  // one of 7200. The string is declared before the server because the handler refers to it from
  // the connection thread.
  const std::string big(300 * 1024, 'z');
  TestServer server([&](Request& r, ResponseWriter& w) {
    if (r.path == "/declared") {
      w.SetHeader("Content-Length", "5");
      (void)w.Write("hel");
      (void)w.Write("lo");
    } else if (r.path == "/big") {
      // Written in pieces with no length: more than fits the holding buffer.
      for (size_t i = 0; i < big.size(); i += 10000) (void)w.Write(big.substr(i, 10000));
    } else if (r.path == "/flushed") {
      (void)w.Write("early ");
      (void)w.Flush();
      (void)w.Write("late");
    } else if (r.path == "/empty") {
      // A status with no Write after it: the header goes out when the reply is finished.
      w.WriteHeader(204);
    } else {
      (void)w.Write("small");
    }
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
    bool chunked;
  };
  // The expected framing follows from when the length is known. "/small" ends while its output is
  // still buffered, so the server can count it and send a Content-Length. "/big" outgrows the
  // buffer and "/flushed" forces the header out early, so both have to be chunked.
  const Case cases[] = {
      {"/declared", 200, "hello", false}, {"/small", 200, "small", false},
      {"/big", 200, big, true},           {"/flushed", 200, "early late", true},
      {"/empty", 204, "", false},
  };
  // All five cases reuse this connection. A reply with a wrong length or an unfinished chunk
  // sequence would also spoil the case after it.
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(conn->Send(apitest::Format({.target = c.target}, server.port())));
    auto response = conn->Read();
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->chunked, c.chunked);
    EXPECT_EQ(response->body, c.body);
    // A 204 reply has no body by definition, so no length is asserted for it.
    if (!c.chunked && c.status != 204) {
      EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// HTTP/1.0 has no chunked encoding. The Flush sends the header before the total length is known,
// which leaves the close of the connection as the sole mark of where the body ends.
TEST(ServerTest, Http10GetsTheBodyUpToTheClose) {
  TestServer server([](Request&, ResponseWriter& w) {
    (void)w.Write("part one, ");
    (void)w.Flush();
    (void)w.Write("part two");
  });
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  // No Host field is needed in HTTP/1.0, and without a keep-alive request the server is free to
  // close after the reply.
  ASSERT_TRUE(conn->Send("GET / HTTP/1.0\r\n\r\n"));
  auto response = conn->Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_FALSE(response->chunked);
  EXPECT_EQ(response->body, "part one, part two");
}

// Refuses a body it could not read, as endpoints do.
void DecodeOrRefuse(Request& r, ResponseWriter& w) {
  // Body() yields either the whole body or the read error, so an oversized or broken-off body
  // reaches the handler as an ordinary failure and the handler picks the reply.
  auto body = r.Body();
  if (!body) {
    WriteError(w, 400, "corpo inválido");
    return;
  }
  // The hash lets a test compare a 16 MiB body without sending it back. std::hash values are
  // comparable here because client and server run in the same process.
  WriteJSON(w, 200,
            nlohmann::json{{"size", body->size()}, {"hash", std::hash<std::string_view>()(*body)}});
}

// The client sends the header alone and waits. A server that began reading the body without the
// interim reply would leave both sides waiting for each other.
TEST(ServerTest, AnswersExpectContinueBeforeReadingTheBody) {
  TestServer server(DecodeOrRefuse);
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      conn->Send(fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nExpect: "
                             "100-continue\r\nContent-Length: 4\r\n\r\n",
                             server.port())));
  // The body is held back until the server invites it.
  auto interim = conn->ReadLine();
  ASSERT_TRUE(interim.has_value()) << interim.error().Text();
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue");
  auto blank = conn->ReadLine();
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, "");
  // These are the four bytes announced by Content-Length: 4. They are sent after the interim
  // reply's blank line has been read, so the next Read starts at the final reply.
  ASSERT_TRUE(conn->Send("data"));
  auto response = conn->Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(nlohmann::json::parse(response->body)["size"], 4);
}

// The declared length is 16777217, one past the limit, and no body byte is ever sent. The refusal
// must come from the header alone.
TEST(ServerTest, TooLongDeclaredBodyIsNotInvited) {
  TestServer server(DecodeOrRefuse);
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      conn->Send(fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nExpect: "
                             "100-continue\r\nContent-Length: {}\r\n\r\n",
                             server.port(), kMaxBodyBytes + 1)));
  auto first = conn->ReadLine();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The very first line is the final status, which shows that no "100 Continue" went out before
  // it.
  EXPECT_EQ(*first, "HTTP/1.1 400 Bad Request");
}

// The program's guard chain in front of a handler that decodes the body.
class BodyLimitTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each TEST_F, so the tests do not share a server.
  TestServer server_{
      GuardChain(DecodeOrRefuse, {.pairing = Pairing::ForTest(std::string(64, 'a'))})};
};

// Repeats the letters 'a' to 'w' with a period of 23. As 23 shares no factor with powers of two,
// losing a block of such a size shifts the pattern: 4096 % 23 is 2, so the bytes after a lost
// 4096-byte block no longer match and the hash differs.
std::string PatternBody(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

// The limit is inclusive: 16777216 bytes are accepted. Size and hash are both checked, so a body
// of the right length with damaged content fails too.
TEST_F(BodyLimitTest, ExactlyTheLimitArrivesIntact) {
  const std::string body = PatternBody(kMaxBodyBytes);
  auto conn = TestConn::Connect("127.0.0.1", server_.port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(
      apitest::Format({.method = "POST", .target = "/x", .body = body}, server_.port())));
  auto response = conn->Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  ASSERT_EQ(response->status, 200) << response->body;
  const auto json = nlohmann::json::parse(response->body);
  EXPECT_EQ(json["size"], kMaxBodyBytes);
  EXPECT_EQ(json["hash"], std::hash<std::string_view>()(body));
  // The connection stays open for the next request.
  ASSERT_TRUE(conn->Send(
      apitest::Format({.method = "POST", .target = "/x", .body = "{}"}, server_.port())));
  auto next = conn->Read();
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

// The limit has to hold on two paths: a declared length can be refused from the header, while a
// chunked body announces no total and must be counted as it arrives.
TEST_F(BodyLimitTest, OneByteMoreGetsTheDecodeErrorAndTheConnectionCloses) {
  const std::string body = PatternBody(kMaxBodyBytes + 1);
  struct Case {
    std::string name;
    std::string request;
  };
  std::string chunked =
      fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n",
                  server_.port());
  // Splits the body into 1 MiB chunks, each led by its size in hex ("100000" for a full one).
  // 16777217 bytes give 16 full chunks and a last one of a single byte, so the limit is passed
  // just at that last chunk.
  for (size_t i = 0; i < body.size(); i += 1 << 20) {
    const std::string piece = body.substr(i, 1 << 20);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  // The zero-size chunk and the empty line end the chunked body, so the request is well formed and
  // its size is the sole reason for the refusal.
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"declared length",
       apitest::Format({.method = "POST", .target = "/x", .body = body}, server_.port())},
      {"chunked", chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, because the server closes it after the refusal.
    auto conn = TestConn::Connect("127.0.0.1", server_.port());
    ASSERT_TRUE(conn.has_value());
    // The whole request is sent before the reply is read, as simple clients do; the server must
    // still let the reply through.
    ASSERT_TRUE(conn->Send(c.request));
    auto response = conn->Read();
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 400);
    // This is the text DecodeOrRefuse passes to WriteError, so the reply comes from the handler
    // and not from the transport.
    EXPECT_EQ(response->body, "{\"error\":\"corpo inválido\"}\n");
    EXPECT_EQ(response->headers.Get("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed());
  }
}

// The timeout is cut to 200 ms so that the test need not wait for the 10 s default.
TEST(ServerTimeoutTest, UnfinishedHeaderIsCutOff) {
  TestServer server(Echo, {.header_timeout = std::chrono::milliseconds(200)});
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  // Stops in the middle of a field, with no blank line to end the header. The client sends nothing
  // more and keeps its side open, so the close has to come from the server.
  ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  EXPECT_TRUE(conn->WaitClosed());
  // A client that is quick enough is served under the same limit.
  auto quick = Fetch(server.port(), {.target = "/ok"});
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  EXPECT_EQ(quick->status, 200);
}

// A full request and reply come first, so the connection is waiting for a next request when the
// timer runs. header_timeout keeps its default of 10 s and is not what is tested here.
TEST(ServerTimeoutTest, IdleKeepAliveConnectionIsClosed) {
  TestServer server(Echo, {.idle_timeout = std::chrono::milliseconds(200)});
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(apitest::Format({.target = "/"}, server.port())));
  auto response = conn->Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_TRUE(conn->WaitClosed());
}

TEST(ServerTest, BadRequestGets400) {
  TestServer server(Echo);
  auto conn = TestConn::Connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn.has_value());
  // The blank line completes the header block, so the server answers because parsing fails and
  // does not have to wait for the header timeout.
  ASSERT_TRUE(conn->Send("this is not http\r\n\r\n"));
  auto response = conn->Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 400);
  EXPECT_TRUE(conn->WaitClosed());
}

TEST(ServerTest, HandlerExceptionGives500AndServerLives) {
  TestServer server([](Request& r, ResponseWriter& w) {
    // Thrown before anything is written, so the status is still open and the server can answer
    // 500. An exception leaving a thread's function would end the whole process, so it has to be
    // caught on the connection thread.
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  auto failed = Fetch(server.port(), {.target = "/throw"});
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  EXPECT_EQ(failed->status, 500);
  auto fine = Fetch(server.port(), {.target = "/"});
  ASSERT_TRUE(fine.has_value()) << fine.error().Text();
  EXPECT_EQ(fine->body, "fine");
}

// `first` holds the port for the whole test, so binding it again must fail. The second server is a
// plain Server because the test needs the result of Listen itself.
TEST(ServerListenTest, BindErrorComesBackUnchanged) {
  TestServer first(Echo);
  Server second(Echo);
  second.SetAddress("127.0.0.1", first.port());
  EXPECT_EQ(second.Address(), fmt::format("127.0.0.1:{}", first.port()));
  auto listened = second.Listen();
  ASSERT_FALSE(listened.has_value());
  EXPECT_EQ(listened.error().Text(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", first.port()));
  // Looks for the errno payload in the error, so callers can tell a taken port from other failures
  // without parsing the text.
  const ErrnoCode* code = As<ErrnoCode>(listened.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->value, EADDRINUSE);
  // The fallback: another address on the same server object.
  second.SetAddress("127.0.0.1", 0);
  // A failed Listen leaves the object usable: with a new address it can be called again, and Start
  // follows once it has succeeded.
  ASSERT_TRUE(second.Listen().has_value());
  second.Start();
  EXPECT_NE(second.Port(), 0);
  // Port 0 was requested, so ListenerAddr has to report the port the system picked.
  EXPECT_EQ(second.ListenerAddr(), fmt::format("127.0.0.1:{}", second.Port()));
  auto response = Fetch(second.Port(), {.target = "/"});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(second.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST(ServerListenTest, WildcardSixServesBothFamilies) {
  Server server(Echo);
  server.SetAddress("::", 0);
  auto listened = server.Listen();
  // Hosts without IPv6 cannot bind "::", so a failed Listen skips the test instead of failing it.
  if (!listened) GTEST_SKIP() << "no IPv6 here: " << listened.error().Text();
  server.Start();
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto response = Fetch(server.Port(), {.target = "/"}, ip);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    const std::string peer = nlohmann::json::parse(response->body)["peer"];
    EXPECT_TRUE(peer == "::1" || peer == "::ffff:127.0.0.1") << peer;
  }
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)).has_value());
}

TEST(ServerShutdownTest, ClosesIdleConnectionsAndWaitsForRequestsInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  Server server([&](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // The wait releases `mu` while it blocks, which lets the test thread see `entered` and later
      // set `release`.
      cv.wait(lock, [&] { return release; });
    }
    (void)w.Write("done " + r.path);
  });
  server.SetAddress("127.0.0.1", 0);
  ASSERT_TRUE(server.Listen().has_value());
  server.Start();
  const int port = server.Port();

  // One idle keep-alive connection, one connection with a request in flight.
  auto idle = TestConn::Connect("127.0.0.1", port);
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(idle->Send(apitest::Format({.target = "/quick"}, port)));
  // Reading the whole reply leaves this connection between requests, which is the state Shutdown
  // closes without waiting.
  ASSERT_TRUE(idle->Read().has_value());
  auto busy = TestConn::Connect("127.0.0.1", port);
  ASSERT_TRUE(busy.has_value());
  ASSERT_TRUE(busy->Send(apitest::Format({.target = "/slow"}, port)));
  {
    std::unique_lock lock(mu);
    // Shutdown must not start before the handler is running, or the busy connection could still
    // count as idle and be closed without a reply.
    cv.wait(lock, [&] { return entered; });
  }

  Status stopped;
  // Shutdown blocks until the slow request ends, and this thread is the one that releases it, so
  // the call needs a thread of its own. `stopped` is read after the join, when the write to it is
  // complete.
  std::thread stopper([&] { stopped = server.Shutdown(std::chrono::seconds(30)); });
  // The idle connection is closed at once, while the slow request still runs.
  EXPECT_TRUE(idle->WaitClosed());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The request in flight completes, with "Connection: close".
  auto response = busy->Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, "done /slow");
  EXPECT_EQ(response->headers.Get("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed());
  stopper.join();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  // Nothing is accepted any more.
  EXPECT_FALSE(TestConn::Connect("127.0.0.1", port).has_value());
}

TEST(ServerShutdownTest, CutsRequestsPastTheLimit) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  Server server([&](Request&, ResponseWriter& w) {
    {
      // The lock is confined to this block. Held during the endless writes below, it would keep
      // the test thread from ever waking out of its wait on `entered`.
      std::lock_guard lock(mu);
      entered = true;
    }
    cv.notify_all();
    // The client never reads: the writes block once the socket buffers are full, until the
    // socket is shut down under them.
    const std::string piece(1 << 20, 'x');
    // Ends when Write reports a failure, which is how the handler learns that its socket was cut.
    while (w.Write(piece)) {
    }
  });
  server.SetAddress("127.0.0.1", 0);
  ASSERT_TRUE(server.Listen().has_value());
  server.Start();
  auto conn = TestConn::Connect("127.0.0.1", server.Port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(apitest::Format({.target = "/"}, server.Port())));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The handler cannot finish by itself, so the 300 ms run out and the connection is cut. Shutdown
  // still joins the handler's thread before it returns, so the locals the handler refers to
  // outlive it.
  auto stopped = server.Shutdown(std::chrono::milliseconds(300));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(IsKind(stopped.error(), kDeadlineExceeded));
}

// A stand-in for the WebSocket hub: takes the socket, then echoes lines on the connection's own
// thread and context until the peer leaves or the server shuts down.
struct EchoUpgrade {
  std::atomic<int> shutdown_calls = 0;
  std::atomic<int> active = 0;

  // The handler keeps a pointer to this object, so the object must outlive the server that runs
  // it.
  Handler AsHandler() {
    return [this](Request&, ResponseWriter& w) {
      // Must come before any reply output. On null the connection still belongs to the HTTP side,
      // so an ordinary error reply can be written.
      auto taken = TakeOver(w);
      if (!taken) {
        WriteError(w, 500, "no take-over");
        return;
      }
      ++active;
      namespace net = boost::asio;
      boost::system::error_code ec;
      // After the take-over the handler owns the wire, so it writes the 101 header itself,
      // straight to the socket.
      net::write(taken->socket,
                 net::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n"
                                              "Upgrade: echo\r\n\r\n")),
                 ec);
      taken->OnShutdown([this, &taken] {
        ++shutdown_calls;
        // The socket work is posted to the context so that it runs on the thread inside io.run().
        // Touching the socket from the callback's own thread could collide with a read or write
        // going on there.
        net::post(taken->io, [&taken] {
          boost::system::error_code ignored;
          net::write(taken->socket, net::buffer(std::string_view("bye\r\n")), ignored);
          // Closing cancels the pending read. on_line then gets an error and starts no further
          // read, so the context runs out of work and run() returns.
          taken->socket.close(ignored);
        });
      });
      net::streambuf in;
      std::function<void(const boost::system::error_code&, size_t)> on_line;
      on_line = [&](const boost::system::error_code& read_ec, size_t n) {
        if (read_ec) return;
        // `n` counts up to and including the "\r\n", but the buffer may already hold more. For
        // "one\r\n" n is 5, so five bytes are copied and consumed, and later bytes stay for the
        // next read. The copied line keeps its ending, which also ends the echo.
        std::string line(net::buffers_begin(in.data()), net::buffers_begin(in.data()) + n);
        in.consume(n);
        boost::system::error_code write_ec;
        net::write(taken->socket, net::buffer("echo " + line), write_ec);
        // Starts the next read. Without it the context would have no work left and the handler
        // would return after one line.
        net::async_read_until(taken->socket, in, "\r\n", on_line);
      };
      net::async_read_until(taken->socket, in, "\r\n", on_line);
      // A context that has run out of work stays stopped, and run() would then return at once.
      // restart() clears that state.
      taken->io.restart();
      // Blocks the connection's thread until the echo ends, so the handler's return marks the end
      // of the connection and Shutdown can wait for it.
      taken->io.run();
      --active;
    };
  }
};

TEST(ServerUpgradeTest, TakenOverConnectionOutlivesIdleTimeoutAndEndsAtShutdown) {
  EchoUpgrade echo;
  auto server = std::make_unique<Server>(
      echo.AsHandler(), ServerOptions{.header_timeout = std::chrono::milliseconds(100),
                                      .idle_timeout = std::chrono::milliseconds(100)});
  server->SetAddress("127.0.0.1", 0);
  ASSERT_TRUE(server->Listen().has_value());
  server->Start();
  auto conn = TestConn::Connect("127.0.0.1", server->Port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(apitest::Format(
      {.target = "/feed", .headers = {{"Upgrade", "echo"}, {"Connection", "Upgrade"}}},
      server->Port())));
  auto switched = conn->Read();
  ASSERT_TRUE(switched.has_value()) << switched.error().Text();
  EXPECT_EQ(switched->status, 101);

  ASSERT_TRUE(conn->Send("one\r\n"));
  auto line = conn->ReadLine();
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  EXPECT_EQ(*line, "echo one");
  // Well past both timers of the HTTP side: they no longer apply to this connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(conn->Send("two\r\n"));
  line = conn->ReadLine();
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  EXPECT_EQ(*line, "echo two");

  // Shutdown asks the new owner to end the connection, and waits for its handler.
  auto stopped = server->Shutdown(std::chrono::seconds(30));
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  // One connection was taken over, so its callback runs once. `active` is back at 0 because
  // Shutdown returned after the handler had finished.
  EXPECT_EQ(echo.shutdown_calls.load(), 1);
  EXPECT_EQ(echo.active.load(), 0);
  // "bye" was sent before the socket was closed, so it can still be read after Shutdown has
  // returned.
  line = conn->ReadLine();
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  EXPECT_EQ(*line, "bye");
  EXPECT_TRUE(conn->WaitClosed());
}

TEST(ServerUpgradeTest, TakeOverNeedsAFreshReply) {
  std::atomic<bool> refused = false;
  TestServer server([&](Request&, ResponseWriter& w) {
    (void)w.Write("x");
    (void)w.Flush();
    // The Flush has already sent the header and "x", so the connection cannot change protocol any
    // more. The take-over yields null and the HTTP reply ends normally.
    refused = TakeOver(w) == nullptr;
  });
  auto response = Fetch(server.port(), {.target = "/"});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, "x");
  // The end of the chunked body is sent after the handler returns, so once Fetch has the whole
  // reply, `refused` has been set.
  EXPECT_TRUE(refused.load());
}

}  // namespace
}  // namespace moxel::api
