// The guards in front of the route table, outermost first: peer → host → pairing → CORS → CSRF →
// rate limit → body limit. Each takes the next handler and returns a handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/pairing.h"
#include "api/server.h"

namespace moxel::api {

// The DNS suffix of the mesh VPN the users run; its machine names count as local.
inline constexpr std::string_view kMeshDnsSuffix = "ts.net";

// Every client address gets this many requests per window that starts at its first request.
// Static files and WebSocket handshakes count like any request.
inline constexpr int kRateLimitMaxRequests = 100;
inline constexpr std::chrono::seconds kRateLimitWindow{1};
// Stale windows are dropped once this many addresses are tracked.
inline constexpr size_t kRateLimitPurgeAt = 1024;

// A Host value (port and brackets already removed) naming this machine, the local network or the
// mesh VPN: loopback, private, link-local and 100.64.0.0/10 addresses, "localhost", names ending
// in ".localhost", ".local" or the mesh suffix, and plain names without a dot.
bool LocalHostname(std::string_view host);

// Whether `url` (an Origin or Referer) is of the same origin as the request: its host and port,
// as written, equal the request's Host byte for byte. Nothing else is trusted, so a page served
// by another machine of the network cannot write here or read replies.
bool OriginHostAllowed(std::string_view url, std::string_view request_host);
// OriginHostAllowed with no request host: accepts nothing.
bool IsAllowedOrigin(std::string_view origin);

// Whether a connection from this address may be served at all: loopback, private, link-local
// and 100.64.0.0/10 (an IPv4 address inside IPv6 counts as IPv4).
bool PeerAllowed(std::string_view remote_ip);

// Fixed windows per client address.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock reads steady_clock.
  explicit RateLimiter(int max_requests = kRateLimitMaxRequests,
                       std::chrono::steady_clock::duration window = kRateLimitWindow,
                       Clock clock = {});

  // Counts one request of `key`; false when its window is full.
  bool Allow(const std::string& key);
  // Addresses tracked now.
  size_t Tracked() const;

 private:
  struct Window {
    int count = 0;
    std::chrono::steady_clock::time_point start;
  };

  const int max_requests_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// 403 {"error":"endereço não permitido"} unless PeerAllowed(remote address).
Handler PeerGuard(Handler next);
// 403 {"error":"host não permitido"} unless the Host header names a local host.
Handler HostGuard(Handler next);
// CORS headers for a same-origin Origin only; every OPTIONS request ends here with 204.
Handler CorsGuard(Handler next);
// Writes (PUT, POST, PATCH, DELETE) with a foreign Origin, or with no Origin and a foreign
// Referer, get 403. A write with neither passes (clients that are not browsers).
Handler CsrfGuard(Handler next);
// 429 {"error":"rate limit exceeded, try again later"} once the peer's window is full.
Handler RateLimitGuard(std::shared_ptr<RateLimiter> limiter, Handler next);
// A body longer than `limit` becomes the request's body error, and the connection closes after
// the reply.
Handler BodyLimitGuard(size_t limit, Handler next);

struct GuardDeps {
  Pairing pairing;
  std::shared_ptr<RateLimiter> limiter = std::make_shared<RateLimiter>();
  size_t max_body = kMaxBodyBytes;
};

// The whole chain around `inner`, in the order above.
Handler GuardChain(Handler inner, const GuardDeps& deps);

}  // namespace moxel::api
