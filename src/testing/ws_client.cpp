/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls with a time limit, by
 * running a private io_context on the caller's thread. Connecting, sending, pinging and closing
 * each start one operation through Run, directly or by way of Await. Read and Ping share a single
 * outstanding read, whose outcome lands in `messages` or `read_error`. Handlers run only inside
 * RunUntil and nothing is locked, so one client must not be used by two threads at once. An
 * operation that times out in Run costs the connection, while a Read that times out does not.
 */
#include "testing/ws_client.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <memory>

namespace moxel::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Large enough for the biggest message a feed test sends.
constexpr size_t kMaxMessageBytes = 64u << 20;

}  // namespace

// The stream is declared after the io_context it refers to, so it is destroyed first. Keep that
// order.
struct WsClient::Impl {
  net::io_context ioc{1};
  websocket::stream<tcp::socket> ws{ioc};
  std::chrono::milliseconds timeout{};

  boost::beast::flat_buffer read_buffer;
  // True while an async_read is outstanding; a Beast stream allows only one at a time.
  bool read_pending = false;
  std::deque<std::string> messages;
  // Once set it stays set: StartRead then starts nothing more, and later reads report the same
  // error.
  std::optional<error_code> read_error;
  // Only ever grows; Ping compares it with the count it saw before sending.
  int pongs = 0;

  // Runs the event loop until `done` holds, the time is up or nothing is left to run. The
  // operations still pending when the time is up stay pending for a later call.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit succeeds when the result is
    // already there, such as a queued message.
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // An io_context that ran out of work stays stopped and would return at once, without running
      // the operations started since.
      if (ioc.stopped()) ioc.restart();
      // Zero handlers run can mean either that time ran out or that no work is left; stopped()
      // tells them apart. Without work no handler can change the outcome, so done() is asked one
      // last time instead of looping until the deadline.
      if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) return done();
    }
    return true;
  }

  void StartRead() {
    if (read_pending || read_error) return;
    read_pending = true;
    ws.async_read(read_buffer, [this](error_code ec, size_t) {
      read_pending = false;
      if (ec) {
        read_error = ec;
        return;
      }
      // The copy must come before consume, and consume before the next read, which would otherwise
      // append its message to this one.
      messages.push_back(boost::beast::buffers_to_string(read_buffer.data()));
      read_buffer.consume(read_buffer.size());
    });
  }

  // Runs one asynchronous operation to its end within the limit: its result, or nothing when the
  // time ran out (the socket is then closed, which ends the operation).
  std::optional<error_code> Run(const std::function<void(std::function<void(error_code)>)>& start,
                                std::chrono::milliseconds limit) {
    // Shared with the handler, which a later call may still run after this one gave up.
    auto result = std::make_shared<std::optional<error_code>>();
    start([result](error_code ec) { *result = ec; });
    if (RunUntil([&] { return result->has_value(); }, limit)) return *result;
    error_code ignored;
    ws.next_layer().close(ignored);
    return std::nullopt;
  }

  // Folds the three outcomes of Run into a Status: no result is a timeout, a set error code is a
  // failure with its message, and a clear one is success.
  Status Await(const std::function<void(std::function<void(error_code)>)>& start,
               std::string_view what, std::chrono::milliseconds limit) {
    const std::optional<error_code> result = Run(start, limit);
    if (!result) return Fail(fmt::format("{}: timed out", what));
    if (*result) return Fail(fmt::format("{}: {}", what, result->message()));
    return {};
  }

  Error ReadError() const {
    // This error means the closing handshake took place, so the stream's reason holds the peer's
    // code and text. Other errors have no such frame to report.
    if (*read_error == websocket::error::closed) {
      return Error(fmt::format("websocket closed: {} {}", ws.reason().code,
                               std::string_view(ws.reason().reason)));
    }
    return Error(fmt::format("websocket read: {}", read_error->message()));
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the TCP connection without a closing handshake; a test that wants an orderly end calls
// Close first.
WsClient::~WsClient() {
  error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

Result<std::unique_ptr<WsClient>> WsClient::Connect(std::string_view ip, int port,
                                                    WsClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  error_code ec;
  const auto address = net::ip::make_address(std::string(ip), ec);
  if (ec) return Fail(fmt::format("websocket connect: address {}: {}", ip, ec.message()));
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& socket = impl->ws.next_layer();
  // The socket is opened by hand because the receive buffer size can only be set on an open
  // socket, and it has to be in place before the TCP handshake to shape the advertised window.
  socket.open(endpoint.protocol(), ec);
  if (!ec && options.receive_buffer > 0) {
    socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer), ec);
  }
  if (ec) return Fail(fmt::format("websocket connect: {}", ec.message()));
  if (auto st = impl->Await([&](auto done) { socket.async_connect(endpoint, done); },
                            "websocket connect", options.timeout);
      !st) {
    return std::unexpected(st.error());
  }

  std::string host = options.host;
  if (host.empty()) {
    host = address.is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  }
  // Applied to the upgrade request during the handshake. `set` replaces a field, so a name listed
  // twice keeps its last value.
  impl->ws.set_option(
      websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
  impl->ws.read_message_max(kMaxMessageBytes);
  // The raw pointer stays valid: the callback belongs to the stream inside this Impl, whose
  // address does not change when the unique_ptr moves into the client.
  impl->ws.control_callback(
      [raw = impl.get()](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong) ++raw->pongs;
      });

  websocket::response_type response;
  // Uses Run, not Await, because the error code itself is needed below to recognise a declined
  // upgrade. The limit starts afresh here, so Connect as a whole may take up to twice the timeout.
  const std::optional<error_code> handshake =
      impl->Run([&](auto done) { impl->ws.async_handshake(response, host, options.target, done); },
                options.timeout);
  if (!handshake) return Fail("websocket handshake: timed out");
  if (*handshake) {
    // The server answered with plain HTTP, and `response` holds that answer. A 403 gives a payload
    // with status 403 and the text "websocket handshake: HTTP 403".
    if (*handshake == websocket::error::upgrade_declined) {
      WsRejection rejection{
          .status = static_cast<int>(response.result_int()),
          .content_type = std::string(response[http::field::content_type]),
          .body = response.body(),
      };
      return Fail(Error::WithPayload(
          rejection, fmt::format("websocket handshake: HTTP {}", rejection.status)));
    }
    return Fail(fmt::format("websocket handshake: {}", handshake->message()));
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Result<std::string> WsClient::Read() { return Read(impl_->timeout); }

Result<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  // A message queued earlier, for example during a Ping, is returned without starting another
  // read.
  if (im.messages.empty()) im.StartRead();
  im.RunUntil([&] { return !im.messages.empty() || im.read_error.has_value(); }, timeout);
  // Looked at before read_error, so messages that arrived ahead of a close or a broken connection
  // are still delivered first.
  if (!im.messages.empty()) {
    std::string message = std::move(im.messages.front());
    im.messages.pop_front();
    return message;
  }
  if (im.read_error) return Fail(im.ReadError());
  return Fail("websocket read: timed out");
}

Status WsClient::SendText(std::string_view text) {
  // The text or binary mode stays on the stream between writes, so each send sets its own.
  impl_->ws.text(true);
  return impl_->Await(
      [&](auto done) {
        impl_->ws.async_write(net::buffer(text.data(), text.size()),
                              [done](error_code ec, size_t) { done(ec); });
      },
      "websocket write", impl_->timeout);
}

Status WsClient::SendBinary(std::string_view bytes) {
  impl_->ws.binary(true);
  return impl_->Await(
      [&](auto done) {
        impl_->ws.async_write(net::buffer(bytes.data(), bytes.size()),
                              [done](error_code ec, size_t) { done(ec); });
      },
      "websocket write", impl_->timeout);
}

Status WsClient::Ping(std::string_view payload) {
  Impl& im = *impl_;
  const int before = im.pongs;
  websocket::ping_data data(payload.data(), payload.size());
  if (auto st =
          im.Await([&](auto done) { im.ws.async_ping(data, done); }, "websocket ping", im.timeout);
      !st) {
    return st;
  }
  // Pongs are seen only inside a read; whatever message completes it meanwhile is kept.
  const bool got = im.RunUntil(
      [&] {
        // Restarted on every pass, since a data message completes the pending read and a pong
        // behind it would then go unseen. StartRead does nothing while a read is still pending.
        im.StartRead();
        return im.pongs > before || im.read_error.has_value();
      },
      im.timeout);
  if (im.pongs > before) return {};
  if (im.read_error) return Fail(im.ReadError());
  return Fail(got ? "websocket ping: no pong" : "websocket ping: timed out");
}

Status WsClient::Close(int code, std::string_view reason) {
  websocket::close_reason cr(static_cast<uint16_t>(code));
  cr.reason.assign(reason.data(), reason.size());
  return impl_->Await([&](auto done) { impl_->ws.async_close(cr, done); }, "websocket close",
                      impl_->timeout);
}

std::optional<WsCloseFrame> WsClient::CloseFrame() const {
  const auto& reason = impl_->ws.reason();
  // The stream's reason holds code `none` until a close frame with a code has been received.
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return WsCloseFrame{.code = static_cast<int>(reason.code),
                      .reason = std::string(std::string_view(reason.reason))};
}

}  // namespace moxel::testing
