// The live event feed behind "/api/events": one relay thread drains the event channel, encodes
// each event once and offers the same bytes to every connected client's bounded queue; each client
// is served on the thread of its HTTP connection, so a slow client delays only itself. No Boost
// header is included here: the Beast side lives in ws_hub.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/event.h"

namespace moxel::api {

struct WSHubOptions {
  // One message write, from its start until the last byte is with the kernel. A client slower
  // than that is dropped, so one stalled peer never holds a connection thread for long.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  // Sending the handshake reply, and waiting for the peer to answer our close frame.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(5);
  // Messages a client may have outstanding (the one being written counts); past that, new events
  // are lost for that client only.
  size_t queue_slots = 128;
};

// The upgrade request as the HTTP server read it. The hub performs the handshake from it, so the
// bytes of the request must already be consumed from the socket.
struct UpgradeRequest {
  std::string method = "GET";
  std::string target = "/";
  int version = 11;  // HTTP/1.1; the handshake refuses anything else
  std::vector<std::pair<std::string, std::string>> headers = {};  // as received
};

class WsConn;

class WSHub {
 public:
  explicit WSHub(EventChannel& events, WSHubOptions options = {});
  // Shutdown() when not yet done.
  ~WSHub();
  WSHub(const WSHub&) = delete;
  WSHub& operator=(const WSHub&) = delete;

  // Starts the relay, which reads `events` until `ctx` ends or Shutdown. Events read while no
  // client is connected are consumed and lost. Only the first call starts anything.
  void StartBroadcast(const Context& ctx);

  // The handler of "GET /api/events": a foreign Origin (see OriginHostAllowed) gets 403
  // "origin not allowed"; otherwise the connection is taken over from the HTTP server and served
  // by Serve until it ends. The server's shutdown closes it with 1000 "bye".
  void ServeWS(Request& request, ResponseWriter& w);

  // Serves one client on the calling thread, returning when its connection has ended. Takes
  // ownership of the connected socket `fd`. A foreign Origin gets 403 "origin not allowed"; a
  // failed handshake is logged and answered by the WebSocket library. Cancelling `ctx` (the
  // request's context) closes the client with 1000 "bye".
  void Serve(int fd, const UpgradeRequest& request, const Context& ctx);

  // Stops the relay, closes every client with 1000 "bye" and waits until every Serve call has
  // returned. Later Serve calls answer 503. Safe to call more than once.
  void Shutdown();

  // Clients currently receiving events.
  size_t ClientCount() const;

 private:
  friend class WsConn;

  void Broadcast(const Context& ctx);
  // False once Shutdown has begun: the caller then closes instead of joining the feed.
  bool Register(WsConn* conn);
  void Unregister(WsConn* conn);

  EventChannel& events_;
  const WSHubOptions options_;

  mutable std::shared_mutex mu_;
  std::unordered_set<WsConn*> conns_;  // guarded by mu_; each entry lives until it unregisters
  bool closing_ = false;               // guarded by mu_

  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  size_t active_serves_ = 0;          // guarded by serve_mu_
  bool stopping_ = false;             // guarded by serve_mu_
  std::optional<Context> relay_ctx_;  // guarded by serve_mu_
  std::jthread relay_;                // started and joined with serve_mu_ held
};

}  // namespace moxel::api
