// Taking a connection away from the HTTP server for a protocol switch (the WebSocket event feed).
// Kept apart from server.h because it pulls in Asio and Beast; only the upgrading code needs it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>

#include "api/server.h"

namespace moxel::api {

// The connection of one request, handed over before any reply byte was sent.
//
// The handler that takes over keeps the connection: it runs the new protocol on its own thread
// (the connection's thread, which runs the handler) and returns when that is over. `io` is that
// thread's own context: `socket` is bound to it, nothing else runs it while the handler runs, and
// the handler may restart() and run() it. It stays valid until the handler returns; the
// TakenConnection and the socket must not outlive the handler either.
//
// No header or idle timer applies any more.
class TakenConnection {
 public:
  using Register = std::function<void(std::function<void()>)>;

  TakenConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                  boost::beast::http::request<boost::beast::http::string_body> request,
                  Register on_shutdown, std::function<void()> release)
      : io(io),
        socket(std::move(socket)),
        request(std::move(request)),
        register_(std::move(on_shutdown)),
        release_(std::move(release)) {}
  TakenConnection(const TakenConnection&) = delete;
  TakenConnection& operator=(const TakenConnection&) = delete;
  // Drops the shutdown callback, waiting for a call in progress to end.
  ~TakenConnection() {
    if (release_) release_();
  }

  // What Server::Shutdown calls to end this connection: once, from the shutting-down thread,
  // under a lock that this object's destructor also takes (so `fn` must not wait for the
  // connection's thread; post to `io` instead). When shutdown has already begun, `fn` runs at
  // once on the calling thread. A later call replaces an earlier one. If the handler has not
  // returned by the end of the shutdown's grace period, the server shuts the socket down at the
  // system level so that blocked I/O fails.
  void OnShutdown(std::function<void()> fn) { register_(std::move(fn)); }

  boost::asio::io_context& io;
  boost::asio::ip::tcp::socket socket;
  // The request header as read (its body stays with the Request), ready for
  // websocket::stream::accept(request).
  boost::beast::http::request<boost::beast::http::string_body> request;

 private:
  Register register_;
  std::function<void()> release_;
};

// Takes the connection of the request `w` answers. Null when a reply byte is already out or the
// writer has no socket (a test double). After a take-over nothing written to `w` is sent, and the
// server closes nothing: the socket belongs to the caller.
std::unique_ptr<TakenConnection> TakeOver(ResponseWriter& w);
// TakeOver, then OnShutdown(on_shutdown) on the result.
std::unique_ptr<TakenConnection> TakeOver(ResponseWriter& w, std::function<void()> on_shutdown);

}  // namespace moxel::api
