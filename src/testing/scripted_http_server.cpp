#include "testing/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace moxel::testing {

class ScriptedHttpServer::Latch {
 public:
  Latch() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("ScriptedHttpServer: pipe2");
      std::abort();
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  ~Latch() {
    Fire();
    close(read_fd_);
  }

  // Readable (POLLHUP) for good once fired.
  int fd() const { return read_fd_; }
  void Fire() {
    const int fd = write_fd_.exchange(-1);
    if (fd >= 0) close(fd);
  }

 private:
  int read_fd_ = -1;
  std::atomic<int> write_fd_{-1};
};

struct ScriptedHttpServer::PathState {
  // The script with its content and swaps moved into the shared copies below, so that an answer
  // under way never copies the content and survives the path being scripted anew.
  HttpScript script;
  std::shared_ptr<const std::string> content;
  std::vector<std::pair<int, std::shared_ptr<const std::string>>> swaps;  // by from_request
  int requests = 0;
  int content_ranges = 0;
  int shorts = 0;
  int cuts = 0;
  int stalls = 0;
};

struct ScriptedHttpServer::Plan {
  std::string path;
  std::string head;
  std::shared_ptr<const std::string> body;
  int64_t body_start = 0;
  int64_t body_length = 0;
  bool send_body = true;
  int64_t cut_at = -1;
  int64_t stall_at = -1;
  int64_t rate = 0;
  bool close_after = false;
};

namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr int64_t kMaxChunk = 64 * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The end of the head (just past its blank line), accepting bare LF line ends too.
std::optional<size_t> HeadEnd(const std::string& buf) {
  const size_t crlf = buf.find("\r\n\r\n");
  const size_t lf = buf.find("\n\n");
  std::optional<size_t> end;
  if (crlf != std::string::npos) end = crlf + 4;
  if (lf != std::string::npos && (!end || lf + 2 < *end)) end = lf + 2;
  return end;
}

bool ParseHead(const std::string& head, ScriptedRequest& req) {
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return false;
  const std::string_view request_line = lines[0];
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return false;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = request_line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/")) return false;
  req.path = req.target.substr(0, req.target.find('?'));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      req.headers.emplace_back(std::string(line), "");
    } else {
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(TrimBlanks(line.substr(colon + 1))));
    }
  }
  req.head = head;
  return true;
}

bool WantsClose(const ScriptedRequest& req) {
  const std::optional<std::string> connection = req.Header("Connection");
  if (connection && ContainsNoCase(*connection, "close")) return true;
  return req.version == "HTTP/1.0" && !(connection && ContainsNoCase(*connection, "keep-alive"));
}

struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};

// A single "bytes=" range against `size`: nullopt when the header is to be ignored (not a single
// byte range), a range with first > last when it cannot be satisfied.
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size) {
  header = TrimBlanks(header);
  if (header.size() < 6 || !EqualsNoCase(header.substr(0, 6), "bytes=")) return std::nullopt;
  const std::string_view spec = TrimBlanks(header.substr(6));
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view a = TrimBlanks(spec.substr(0, dash));
  const std::string_view b = TrimBlanks(spec.substr(dash + 1));
  constexpr ByteRange kUnsatisfiable{1, 0};
  if (a.empty()) {
    const std::optional<int64_t> n = ParseDigits(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return kUnsatisfiable;
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  const std::optional<int64_t> first = ParseDigits(a);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    const std::optional<int64_t> parsed = ParseDigits(b);
    if (!parsed || *parsed < *first) return std::nullopt;
    last = std::min(*parsed, size - 1);
  }
  if (*first >= size) return kUnsatisfiable;
  return ByteRange{*first, last};
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 509:
      return "Bandwidth Limit Exceeded";
    default:
      return "Scripted";
  }
}

// True while a fault limited to `times` answers still applies (`times` 0: always).
bool Applies(int times, int done) { return times == 0 || done < times; }

std::shared_ptr<const std::string> Share(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

std::optional<std::string> ScriptedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer(std::string host)
    : host_(std::move(host)),
      stop_(std::make_shared<Latch>()),
      release_(std::make_shared<Latch>()) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "ScriptedHttpServer: not an IPv4 address: %s\n", host_.c_str());
    std::abort();
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0) {
    std::fprintf(stderr, "ScriptedHttpServer: cannot listen on %s: %s\n", host_.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_->Fire();
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in send() to a client that stopped reading.
    for (int fd : live_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (Connection& conn : conns_) conn.thread.join();
  close(listen_fd_);
}

std::string ScriptedHttpServer::Origin() const { return fmt::format("http://{}:{}", host_, port_); }

std::string ScriptedHttpServer::Url(std::string_view path) const {
  return fmt::format("{}{}", Origin(), path);
}

void ScriptedHttpServer::Serve(std::string path, HttpScript script) {
  auto state = std::make_unique<PathState>();
  Load(*state, std::move(script));
  std::lock_guard lock(mu_);
  paths_[std::move(path)] = std::move(state);
}

void ScriptedHttpServer::ServeContent(std::string path, std::string content) {
  HttpScript script;
  script.content = std::move(content);
  Serve(std::move(path), std::move(script));
}

void ScriptedHttpServer::ServeRedirect(std::string path, std::string location, int status) {
  HttpScript script;
  script.status = status;
  script.location = std::move(location);
  Serve(std::move(path), std::move(script));
}

void ScriptedHttpServer::ServeRedirectChain(const std::string& prefix, int hops,
                                            const std::string& final_url, int status) {
  for (int i = 0; i < hops; ++i) {
    ServeRedirect(fmt::format("{}/{}", prefix, i),
                  i + 1 < hops ? Url(fmt::format("{}/{}", prefix, i + 1)) : final_url, status);
  }
}

void ScriptedHttpServer::Update(const std::string& path,
                                const std::function<void(HttpScript&)>& change) {
  std::lock_guard lock(mu_);
  std::unique_ptr<PathState>& state = paths_[path];
  if (!state) {
    state = std::make_unique<PathState>();
    state->content = Share("");
  }
  HttpScript script = state->script;
  script.content = *state->content;
  for (const auto& [from, content] : state->swaps) script.swaps.push_back({from, *content});
  change(script);
  Load(*state, std::move(script));
}

void ScriptedHttpServer::Load(PathState& state, HttpScript script) {
  state.content = Share(std::move(script.content));
  std::stable_sort(script.swaps.begin(), script.swaps.end(),
                   [](const HttpScript::Swap& a, const HttpScript::Swap& b) {
                     return a.from_request < b.from_request;
                   });
  state.swaps.clear();
  for (HttpScript::Swap& swap : script.swaps) {
    state.swaps.emplace_back(swap.from_request, Share(std::move(swap.content)));
  }
  script.content.clear();
  script.swaps.clear();
  state.script = std::move(script);
}

void ScriptedHttpServer::Release() {
  std::shared_ptr<Latch> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(release_, std::make_shared<Latch>());
  }
  old->Fire();
}

int ScriptedHttpServer::StallCount() const {
  std::lock_guard lock(mu_);
  return stalls_;
}

bool ScriptedHttpServer::WaitForStalls(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stalls_ >= count; });
}

bool ScriptedHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::vector<ScriptedRequest> ScriptedHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ScriptedRequest> ScriptedHttpServer::RequestsFor(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<ScriptedRequest> out;
  for (const ScriptedRequest& req : requests_) {
    if (req.path == path) out.push_back(req);
  }
  return out;
}

int64_t ScriptedHttpServer::BytesServed() const {
  std::lock_guard lock(mu_);
  return bytes_served_;
}

int64_t ScriptedHttpServer::BytesServed(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = bytes_by_path_.find(path);
  return it == bytes_by_path_.end() ? 0 : it->second;
}

int ScriptedHttpServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void ScriptedHttpServer::ClearLog() {
  std::lock_guard lock(mu_);
  requests_.clear();
  bytes_by_path_.clear();
  bytes_served_ = 0;
}

void ScriptedHttpServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Joins the threads of connections that ended, so a long test does not pile them up.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    Connection& conn = conns_.emplace_back();
    conn.fd = fd;
    {
      std::lock_guard lock(mu_);
      live_fds_.insert(fd);
      conn.id = ++connections_;
    }
    conn.thread = std::thread([this, &conn] {
      RunConnection(conn);
      {
        std::lock_guard lock(mu_);
        live_fds_.erase(conn.fd);
      }
      close(conn.fd);
      conn.done = true;
    });
  }
}

void ScriptedHttpServer::RunConnection(Connection& conn) {
  std::string pending;
  while (true) {
    std::optional<size_t> head_end;
    while (!(head_end = HeadEnd(pending))) {
      if (pending.size() > kMaxHead || !WaitReadable(conn.fd)) return;
      char buf[16384];
      const ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    ScriptedRequest req;
    req.connection = conn.id;
    const bool parsed = ParseHead(pending.substr(0, *head_end), req);
    pending.erase(0, *head_end);
    std::optional<int64_t> body_length = int64_t{0};
    if (parsed) {
      if (const std::optional<std::string> cl = req.Header("Content-Length")) {
        body_length = ParseDigits(TrimBlanks(*cl));
      }
    }
    if (!parsed || !body_length || req.Header("Transfer-Encoding")) {
      const int status = parsed && body_length ? 501 : 400;
      SendAll(conn.fd,
              fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          status, Reason(status)),
              nullptr);
      return;
    }
    // Request bodies are read and dropped: the clients under test only fetch.
    int64_t left = *body_length;
    const size_t from_pending = static_cast<size_t>(std::min<int64_t>(left, pending.size()));
    pending.erase(0, from_pending);
    left -= static_cast<int64_t>(from_pending);
    while (left > 0) {
      if (!WaitReadable(conn.fd)) return;
      char buf[16384];
      const ssize_t n =
          recv(conn.fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)), 0);
      if (n <= 0) return;
      left -= n;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();
    if (!Answer(conn, req)) return;
  }
}

ScriptedHttpServer::Plan ScriptedHttpServer::MakePlan(const ScriptedRequest& req) {
  Plan plan;
  plan.path = req.path;
  plan.send_body = req.method != "HEAD";
  plan.close_after = WantsClose(req);

  const auto status_answer = [&](int status, const HttpScript* script) {
    std::string body = fmt::format("scripted status {}\n", status);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status,
                                   Reason(status), body.size());
    if (script != nullptr) {
      if (!script->location.empty()) head += fmt::format("Location: {}\r\n", script->location);
      for (const auto& [name, value] : script->headers)
        head += fmt::format("{}: {}\r\n", name, value);
    }
    if (plan.close_after) head += "Connection: close\r\n";
    head += "\r\n";
    plan.head = std::move(head);
    plan.body_length = static_cast<int64_t>(body.size());
    plan.body = Share(std::move(body));
  };

  const auto it = paths_.find(req.path);
  if (it == paths_.end()) {
    status_answer(404, nullptr);
    return plan;
  }
  PathState& state = *it->second;
  const HttpScript& script = state.script;
  const int index = state.requests++;
  if (!script.keep_alive) plan.close_after = true;

  const int status = index < static_cast<int>(script.status_sequence.size())
                         ? script.status_sequence[static_cast<size_t>(index)]
                         : script.status;
  if (status != 0 && (status < 200 || status >= 300)) {
    status_answer(status, &script);
    return plan;
  }

  plan.body = state.content;
  for (const auto& [from, content] : state.swaps) {
    if (index >= from) plan.body = content;
  }
  const int64_t size = static_cast<int64_t>(plan.body->size());

  int code = 200;
  std::string head_fields;
  plan.body_length = size;
  const std::optional<std::string> range_header = req.Header("Range");
  std::optional<ByteRange> range;
  if (script.honour_range && range_header) range = ParseRange(*range_header, size);
  if (range && range->first > range->last) {
    code = 416;
    plan.body_length = 0;
    head_fields += fmt::format("Content-Range: bytes */{}\r\n", size);
  } else if (range) {
    code = 206;
    int64_t last = range->last;
    if (script.short_by > 0 && Applies(script.short_times, state.shorts) && last > range->first) {
      last = std::max(range->first, last - script.short_by);
      ++state.shorts;
    }
    plan.body_start = range->first;
    plan.body_length = last - range->first + 1;
    std::string content_range = fmt::format("bytes {}-{}/{}", range->first, last, size);
    if (script.content_range && Applies(script.content_range_times, state.content_ranges)) {
      content_range = *script.content_range;
      ++state.content_ranges;
    }
    if (!content_range.empty()) head_fields += fmt::format("Content-Range: {}\r\n", content_range);
  }
  if (script.accept_ranges) head_fields += "Accept-Ranges: bytes\r\n";
  if (script.send_content_length || code == 416) {
    head_fields += fmt::format("Content-Length: {}\r\n", plan.body_length);
  } else {
    plan.close_after = true;
  }
  for (const auto& [name, value] : script.headers) {
    head_fields += fmt::format("{}: {}\r\n", name, value);
  }
  if (plan.close_after) head_fields += "Connection: close\r\n";
  plan.head = fmt::format("HTTP/1.1 {} {}\r\n{}\r\n", code, Reason(code), head_fields);

  if (plan.send_body && code != 416) {
    if (script.cut_after >= 0 && Applies(script.cut_times, state.cuts)) {
      plan.cut_at = script.cut_after;
      ++state.cuts;
    }
    if (script.stall_after >= 0 && script.stall_after < plan.body_length &&
        Applies(script.stall_times, state.stalls)) {
      plan.stall_at = script.stall_after;
      ++state.stalls;
    }
    plan.rate = script.rate_limit;
  }
  return plan;
}

bool ScriptedHttpServer::Answer(Connection& conn, const ScriptedRequest& req) {
  Plan plan;
  {
    std::lock_guard lock(mu_);
    plan = MakePlan(req);
  }
  if (!SendAll(conn.fd, plan.head, nullptr)) return false;
  if (plan.send_body && !SendBody(conn, plan)) return false;
  return !plan.close_after;
}

bool ScriptedHttpServer::SendBody(Connection& conn, const Plan& plan) {
  const std::string_view body =
      std::string_view(*plan.body)
          .substr(static_cast<size_t>(plan.body_start), static_cast<size_t>(plan.body_length));
  const int64_t len = static_cast<int64_t>(body.size());
  int64_t pos = 0;
  // Pacing restarts after a stall, so the release does not let a burst through.
  auto paced_from = std::chrono::steady_clock::now();
  int64_t paced_base = 0;
  bool stalled = false;
  while (pos < len) {
    if (!stalled && pos == plan.stall_at) {
      stalled = true;
      if (!WaitStalled(conn)) return false;
      paced_from = std::chrono::steady_clock::now();
      paced_base = pos;
    }
    if (plan.cut_at >= 0 && pos >= plan.cut_at) return false;
    int64_t stop = len;
    if (!stalled && plan.stall_at > pos) stop = std::min(stop, plan.stall_at);
    if (plan.cut_at > pos) stop = std::min(stop, plan.cut_at);
    int64_t chunk = std::min(stop - pos, kMaxChunk);
    if (plan.rate > 0) chunk = std::min(chunk, std::max<int64_t>(1, plan.rate / 20));
    if (!SendAll(conn.fd, body.substr(static_cast<size_t>(pos), static_cast<size_t>(chunk)),
                 &plan.path)) {
      return false;
    }
    pos += chunk;
    if (plan.rate > 0 && pos < len) {
      const auto due =
          paced_from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(pos - paced_base) /
                                                         static_cast<double>(plan.rate)));
      if (!WaitUntil(due)) return false;
    }
  }
  // A cut at or past the end still closes the connection once the body is out.
  return plan.cut_at < 0;
}

bool ScriptedHttpServer::SendAll(int fd, std::string_view data, const std::string* counted_path) {
  // Bytes are counted before they go out and the unsent rest taken back after,
  // so a client that has read a whole reply always sees it counted.
  auto count = [&](int64_t n) {
    if (counted_path == nullptr) return;
    std::lock_guard lock(mu_);
    bytes_served_ += n;
    bytes_by_path_[*counted_path] += n;
  };
  while (!data.empty()) {
    const auto size = static_cast<int64_t>(data.size());
    count(size);
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    count((n > 0 ? n : 0) - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ScriptedHttpServer::WaitUntil(std::chrono::steady_clock::time_point due) const {
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) return true;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    pollfd fd = {stop_->fd(), POLLIN, 0};
    const int r = poll(&fd, 1, static_cast<int>(ms));
    if (r > 0) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool ScriptedHttpServer::WaitStalled(const Connection& conn) {
  std::shared_ptr<Latch> release;
  {
    std::lock_guard lock(mu_);
    release = release_;
    ++stalls_;
  }
  cv_.notify_all();
  pollfd fds[3] = {{conn.fd, POLLIN, 0}, {release->fd(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  while (true) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[2].revents != 0) return false;
    if (fds[1].revents != 0) return true;
    if (fds[0].revents != 0) {
      char c;
      const ssize_t n = recv(conn.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;  // the client hung up, as a watchdog that gave up on us does
      }
      // A pipelined request waits its turn; stop watching so poll does not spin on it.
      if (n > 0) fds[0].fd = -1;
    }
  }
}

bool ScriptedHttpServer::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace moxel::testing
