/*
 * Sends hand-written HTTP/1.1 requests over a blocking socket and parses the replies, so that
 * tests control the exact bytes on the wire. Fetch is the short path: it connects, sends what
 * Format builds and reads one response. Received bytes gather in in_, which the reading methods
 * share: Fill appends to it, while ReadLine and ReadExactly cut from its front. Bytes left over
 * from one response therefore serve the next Read on the same connection. TestServer runs a
 * handler on a port of its own, and Gunzip unpacks compressed bodies.
 */
#include "api/test_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace moxel::api::apitest {

Result<TestConn> TestConn::Connect(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket"));
  // Owning the descriptor from here on means that each early return below closes it through the
  // destructor.
  TestConn conn(fd);
  // When the timeout expires, recv fails with an errno, which Fill returns as an ordinary error.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int rc = -1;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, ip.c_str(), &addr.sin6_addr) != 1) return Fail("bad address " + ip);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Fail("bad address " + ip);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) return Fail(ErrnoError("connect"));
  return conn;
}

TestConn::~TestConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status TestConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process; this way it is a returned error.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("send"));
    }
    // send may accept only part of the data, so the loop carries on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void TestConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Success means that at least one byte was added to in_. End of stream counts as a failure, which
// is what ends the loops of the callers.
Status TestConn::Fill() {
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("recv"));
    if (n == 0) return Fail("connection closed by the server");
    in_.append(buf, static_cast<size_t>(n));
    return {};
  }
}

Result<std::string> TestConn::ReadLine() {
  while (true) {
    // The search restarts at the front after each Fill, so a CRLF split between two recv calls is
    // still found.
    const size_t end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return line;
    }
    if (auto filled = Fill(); !filled) return Fail(filled.error());
  }
}

Result<std::string> TestConn::ReadExactly(size_t n) {
  while (in_.size() < n) {
    if (auto filled = Fill(); !filled) return Fail(filled.error());
  }
  std::string out = in_.substr(0, n);
  in_.erase(0, n);
  return out;
}

// Reads the header block first, then picks the body's framing in this order: no body at all,
// chunked, Content-Length, and finally everything up to the close.
Result<RawResponse> TestConn::Read(bool head) {
  RawResponse response;
  // Interim 1xx replies come before the real one.
  while (true) {
    auto status_line = ReadLine();
    if (!status_line) return Fail(status_line.error());
    if (!status_line->starts_with("HTTP/1.")) return Fail("bad status line: " + *status_line);
    // The code starts at offset 9: in "HTTP/1.1 200 OK" the prefix "HTTP/1.1 " takes nine
    // characters, and atoi stops at the space after 200.
    response.status = std::atoi(status_line->c_str() + 9);
    // Headers of an interim reply must not mix with those of the final one.
    response.headers = {};
    while (true) {
      auto line = ReadLine();
      if (!line) return Fail(line.error());
      if (line->empty()) break;
      const size_t colon = line->find(':');
      if (colon == std::string::npos) return Fail("bad header line: " + *line);
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers.Add(line->substr(0, colon), value);
    }
    // 101 is final although it is below 200: what follows it belongs to the new protocol and stays
    // in in_.
    if (response.status >= 200 || response.status == 101) break;
  }
  // These replies may still carry a Content-Length; waiting for that many bytes would stall until
  // the receive timeout.
  if (head || response.status == 204 || response.status == 304 || response.status == 101) {
    return response;
  }
  if (response.headers.Get("Transfer-Encoding") == "chunked") {
    response.chunked = true;
    while (true) {
      auto size_line = ReadLine();
      if (!size_line) return Fail(size_line.error());
      // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first other
      // character, such as the ";" before an extension.
      const size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        auto end = ReadLine();
        if (!end) return Fail(end.error());
        break;
      }
      auto chunk = ReadExactly(size);
      if (!chunk) return Fail(chunk.error());
      response.body += *chunk;
      // Takes the CRLF that closes the chunk's data, which the size does not count.
      auto crlf = ReadLine();
      if (!crlf) return Fail(crlf.error());
    }
    return response;
  }
  if (response.headers.Has("Content-Length")) {
    auto body = ReadExactly(std::stoul(response.headers.Get("Content-Length")));
    if (!body) return Fail(body.error());
    response.body = std::move(*body);
    return response;
  }
  // Delimited by the close.
  while (Fill()) {
  }
  response.body = std::move(in_);
  in_.clear();
  return response;
}

bool TestConn::WaitClosed() {
  // Unread bytes in the buffer already prove that the server sent more.
  if (!in_.empty()) return false;
  char c;
  while (true) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // A reset counts as closed; a receive timeout does not, since the connection is then still
    // open.
    if (n < 0) return errno == ECONNRESET;
    return false;
  }
}

std::string Format(const Req& req, int port) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.target);
  // Only req.host decides this line; a Host entry in req.headers is sent in addition to it.
  const std::string host = req.host.value_or(fmt::format("127.0.0.1:{}", port));
  if (!host.empty()) out += fmt::format("Host: {}\r\n", host);
  for (const auto& [name, value] : req.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (!req.body.empty()) out += fmt::format("Content-Length: {}\r\n", req.body.size());
  out += "\r\n";
  out += req.body;
  return out;
}

Result<RawResponse> Fetch(int port, const Req& req, const std::string& ip) {
  auto conn = TestConn::Connect(ip, port);
  if (!conn) return Fail(conn.error());
  if (auto sent = conn->Send(Format(req, port)); !sent) return Fail(sent.error());
  return conn->Read(req.method == "HEAD");
}

TestServer::TestServer(Handler handler, ServerOptions options, std::string host)
    : server_(std::make_unique<Server>(std::move(handler), options)) {
  // Port 0 lets the system choose a free port, so tests can run side by side.
  server_->SetAddress(std::move(host), 0);
  auto listened = server_->Listen();
  // An ASSERT macro returns from its function, which a constructor does not allow, hence EXPECT.
  EXPECT_TRUE(listened.has_value()) << (listened ? "" : listened.error().Text());
  server_->Start();
}

TestServer::~TestServer() {
  auto stopped = server_->Shutdown(std::chrono::seconds(10));
  EXPECT_TRUE(stopped.has_value()) << (stopped ? "" : stopped.error().Text());
}

Handler WithTestPeer(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    // The address is replaced before next runs; without the header, or with an empty one, the real
    // one stays.
    if (const std::string peer = r.headers.Get("X-Test-Peer"); !peer.empty()) r.remote_ip = peer;
    next(r, w);
  };
}

Result<std::string> Gunzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib accept the gzip format only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Fail(fmt::format("inflate: {}", rc));
    }
    out.append(buf, sizeof(buf) - z.avail_out);
    // Room left in buf with no input remaining means the stream was cut short. A full buf may hide
    // pending output, so the loop runs again: 40000 bytes come out as 16384, 16384 and 7232.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return Fail("gzip stream ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace moxel::api::apitest
