#include "api/ws_hub.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>

#include "api/guards.h"
#include "api/upgrade.h"
#include "base/log.h"

namespace moxel::api {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The first value of a header field, or null when the request has none.
const std::string* FindHeader(const UpgradeRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (SameTextIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// Takes ownership of a connected socket; on failure the descriptor is closed.
bool AdoptSocket(tcp::socket& socket, int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  if (ec) {
    MOXEL_LOG("ws accept: {}", ec.message());
    ::close(fd);
    return false;
  }
  return true;
}

// Writes a short plain-text refusal on a socket that is not a WebSocket yet, then closes it. The
// reply is a few hundred bytes on a fresh connection, so the blocking write cannot stall.
void RefusePlain(tcp::socket& socket, http::status status, std::string_view text, int version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::connection, "close");
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  error_code ec;
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Posts work into a connection's event loop from threads that may outlive it (a context's cancel
// callback can still run after its registration is gone).
struct Mailbox {
  std::mutex mu;
  net::io_context* ioc = nullptr;  // guarded by mu; null once the connection has ended

  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (ioc != nullptr) net::post(*ioc, std::move(fn));
  }
  void Close() {
    std::lock_guard lock(mu);
    ioc = nullptr;
  }
};

}  // namespace

// One client. Everything but Offer and the mailbox runs on the connection's own event loop, on
// the thread that called Serve, so the state below needs no lock. A reader that answers control
// frames and a writer that sends one message at a time run side by side on that loop.
class WsConn {
 public:
  WsConn(WSHub& hub, const WSHubOptions& options)
      : hub_(hub),
        options_(options),
        mailbox_(std::make_shared<Mailbox>()),
        ws_(ioc_),
        write_timer_(ioc_) {
    mailbox_->ioc = &ioc_;
  }

  // From the relay, under the hub's shared lock, so the connection is alive and registered.
  bool Offer(const std::shared_ptr<const std::string>& message) {
    bool was_empty;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.size() >= options_.queue_slots) return false;
      was_empty = queue_.empty();
      queue_.push_back(message);
    }
    // A non-empty queue already has a pump on its way or a write whose completion pumps again.
    if (was_empty) net::post(ioc_, [this] { Pump(); });
    return true;
  }

  // From any thread while the connection may be alive.
  void Stop() {
    mailbox_->Post([this] { RequestClose(websocket::close_code::normal, "bye"); });
  }

  void Run(int fd, const UpgradeRequest& request, const Context& ctx) {
    if (!AdoptSocket(ws_.next_layer(), fd)) return;
    const std::string* origin = FindHeader(request, "Origin");
    const std::string* host = FindHeader(request, "Host");
    if (origin != nullptr && !OriginHostAllowed(*origin, host != nullptr ? *host : "")) {
      RefusePlain(ws_.next_layer(), http::status::forbidden, "origin not allowed", request.version);
      return;
    }

    http::request<http::empty_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(request.version);
    for (const auto& [name, value] : request.headers) req.insert(name, value);

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;  // the feed sends no pings of its own
    ws_.set_option(timeouts);
    // Unregister before the library answers a peer's close frame, so that once the peer has seen
    // the answer the client count no longer includes it.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::close) Unregister();
    });

    cancel_reg_ = ctx.OnCancel([mailbox = mailbox_, this] {
      mailbox->Post([this] { RequestClose(websocket::close_code::normal, "bye"); });
    });
    ws_.async_accept(req, [this](error_code ec) { OnAccepted(ec); });
    ioc_.run();

    cancel_reg_ = Context::Registration();
    mailbox_->Close();
    Unregister();
  }

 private:
  void OnAccepted(error_code ec) {
    if (ec) {
      MOXEL_LOG("ws accept: {}", ec.message());
      End();
      return;
    }
    accepted_ = true;
    if (!close_request_ && hub_.Register(this)) {
      registered_ = true;
      first_ = std::make_shared<const std::string>(
          fmt::format("{{\"ts\":\"{}\",\"type\":\"connected\"}}\n",
                      FormatEventTime(std::chrono::system_clock::now())));
      ws_.async_read_some(net::buffer(read_buf_), [this](error_code ec, size_t) { OnRead(ec); });
    } else if (!close_request_) {
      // Shutdown began during the handshake; the close drains the reading side itself.
      close_request_.emplace(websocket::close_code::normal, "bye");
    }
    Pump();
  }

  // The close-reader: the library answers pings and close frames inside the read; anything that
  // completes the read without error is data, which this feed never accepts.
  void OnRead(error_code ec) {
    if (ended_) return;
    if (!ec) {
      if (!closing_) RequestClose(websocket::close_code::policy_error, "unexpected data message");
      return;
    }
    // The peer's answer to our own close frame: the close in flight finishes by itself.
    if (closing_ && ec == websocket::error::closed) return;
    // Anything else means the peer is gone; a close in flight would only wait for its timer.
    End();
  }

  void RequestClose(websocket::close_code code, std::string_view reason) {
    if (ended_ || close_request_) return;
    close_request_.emplace(code, boost::beast::string_view(reason.data(), reason.size()));
    Unregister();
    Pump();
  }

  // Starts the next write or the close when nothing is in flight. Only one of them may run at a
  // time on a WebSocket stream.
  void Pump() {
    if (ended_ || busy_ || !accepted_) return;
    if (close_request_) {
      busy_ = true;
      closing_ = true;
      ws_.async_close(*close_request_, [this](error_code) {
        busy_ = false;
        End();
      });
      return;
    }
    std::shared_ptr<const std::string> message = first_;
    if (!message) {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return;
      message = queue_.front();
    }
    busy_ = true;
    const uint64_t seq = ++write_seq_;
    write_timer_.expires_after(options_.write_timeout);
    write_timer_.async_wait([this, seq](error_code ec) {
      // A half-written frame cannot be followed by a close frame, so a stalled write ends the
      // connection at the socket.
      if (!ec && seq == write_seq_ && busy_) End();
    });
    ws_.text(true);
    ws_.async_write(net::buffer(*message), [this, message](error_code ec, size_t) {
      busy_ = false;
      write_timer_.cancel();
      if (ended_) return;
      if (ec) {
        RequestClose(websocket::close_code::normal, "bye");
        return;
      }
      // The slot is freed only now: a message being written still counts as undelivered.
      if (first_) {
        first_.reset();
      } else {
        std::lock_guard lock(queue_mu_);
        queue_.pop_front();
      }
      Pump();
    });
  }

  // Nothing of ours is left to do once the connection ends. The loop is stopped rather than run
  // dry because the library's own operations may still sit on its internal timer (after a refused
  // handshake, or a close whose peer vanished), which would hold this thread until it expires;
  // they are dropped with the loop.
  void End() {
    if (ended_) return;
    ended_ = true;
    Unregister();
    write_timer_.cancel();
    error_code ignored;
    ws_.next_layer().close(ignored);
    ioc_.stop();
  }

  void Unregister() {
    if (!registered_) return;
    registered_ = false;
    hub_.Unregister(this);
  }

  WSHub& hub_;
  const WSHubOptions& options_;
  // Declared before everything that posts into it or waits on it, so it is destroyed last.
  net::io_context ioc_{1};
  std::shared_ptr<Mailbox> mailbox_;
  websocket::stream<tcp::socket> ws_;
  net::steady_timer write_timer_;
  Context::Registration cancel_reg_;

  std::mutex queue_mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by queue_mu_

  std::shared_ptr<const std::string> first_;  // the "connected" message until it is written
  std::optional<websocket::close_reason> close_request_;
  std::array<char, 512> read_buf_{};
  uint64_t write_seq_ = 0;
  bool accepted_ = false;
  bool registered_ = false;
  bool busy_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

WSHub::WSHub(EventChannel& events, WSHubOptions options)
    : events_(events), options_(std::move(options)) {}

WSHub::~WSHub() { Shutdown(); }

void WSHub::StartBroadcast(const Context& ctx) {
  std::lock_guard lock(serve_mu_);
  if (stopping_ || relay_.joinable()) return;
  relay_ctx_ = Context::WithCancel(ctx);
  relay_ = std::jthread([this, relay_ctx = *relay_ctx_] { Broadcast(relay_ctx); });
}

void WSHub::Broadcast(const Context& ctx) {
  for (;;) {
    Result<Event> event = events_.Pop(ctx);
    if (!event) return;
    // Encoded once; every client queue shares these bytes.
    const auto message = std::make_shared<const std::string>(EventToJson(*event));
    std::shared_lock lock(mu_);
    for (WsConn* conn : conns_) conn->Offer(message);
  }
}

void WSHub::ServeWS(Request& request, ResponseWriter& w) {
  // Checked here as well as in Serve so that the refusal is an ordinary reply and the connection
  // stays with the HTTP server.
  if (request.headers.Has("Origin") &&
      !OriginHostAllowed(request.headers.Get("Origin"), request.headers.Get("Host"))) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(403);
    (void)w.Write("origin not allowed\n");
    return;
  }
  const Context ctx = Context::WithCancel(Context::Background());
  std::unique_ptr<TakenConnection> taken = TakeOver(w, [ctx] { ctx.Cancel(); });
  if (!taken) {
    MOXEL_LOG("ws accept: the connection cannot be taken over");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write("websocket unavailable\n");
    return;
  }
  UpgradeRequest upgrade{.method = std::string(taken->request.method_string()),
                         .target = std::string(taken->request.target()),
                         .version = static_cast<int>(taken->request.version())};
  for (const auto& field : taken->request) {
    upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // A second descriptor of the same socket: the server's stays open until `taken` goes, so the
  // server's last-resort shutdown of its descriptor never hits a number already reused.
  const int fd = ::dup(taken->socket.native_handle());
  if (fd < 0) {
    MOXEL_LOG("ws accept: {}", std::error_code(errno, std::generic_category()).message());
    return;
  }
  Serve(fd, upgrade, ctx);
}

void WSHub::Serve(int fd, const UpgradeRequest& request, const Context& ctx) {
  bool refused;
  {
    std::lock_guard lock(serve_mu_);
    refused = stopping_;
    if (!refused) ++active_serves_;
  }
  if (refused) {
    net::io_context ioc{1};
    tcp::socket socket(ioc);
    if (AdoptSocket(socket, fd)) {
      RefusePlain(socket, http::status::service_unavailable, "server shutting down",
                  request.version);
    }
    return;
  }
  {
    auto conn = std::make_unique<WsConn>(*this, options_);
    conn->Run(fd, request, ctx);
  }
  std::lock_guard lock(serve_mu_);
  --active_serves_;
  serve_cv_.notify_all();
}

void WSHub::Shutdown() {
  std::unique_lock serve_lock(serve_mu_);
  stopping_ = true;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    for (WsConn* conn : conns_) conn->Stop();
  }
  if (relay_ctx_) relay_ctx_->Cancel();
  if (relay_.joinable()) relay_.join();
  serve_cv_.wait(serve_lock, [this] { return active_serves_ == 0; });
}

bool WSHub::Register(WsConn* conn) {
  std::unique_lock lock(mu_);
  if (closing_) return false;
  conns_.insert(conn);
  return true;
}

void WSHub::Unregister(WsConn* conn) {
  std::unique_lock lock(mu_);
  conns_.erase(conn);
}

size_t WSHub::ClientCount() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

}  // namespace moxel::api
