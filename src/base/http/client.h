// The one HTTP client of the code base, a wrapper over libcurl. Redirects are followed here, not
// by libcurl, so every hop passes the same checks: http(s) only, the connect check on each new
// connection, a fixed hop limit, one deadline for the whole chain, and credentials kept to the
// host they were meant for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/ip.h"
#include "base/http/redact.h"

namespace moxel::http {

// Header fields in arrival order. Names compare without regard to case; a name may repeat.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  void Add(std::string name, std::string value);
  // Replaces every value of the name by this one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

inline constexpr int64_t kDefaultMaxBody = int64_t{64} << 20;
// Requests of one redirect chain, the first included. No redirect policy can raise it.
inline constexpr int kMaxRequestsPerChain = 10;

enum class Overflow {
  kFail,       // a reply over the cap fails with "reply larger than N bytes"
  kKeepFirst,  // the first N bytes are kept and the response is marked truncated
};

// Receives a streamed body chunk by chunk; an error stops the transfer and becomes its cause.
using Sink = std::function<Status(std::string_view chunk)>;

// Sees the status and fields of a reply once its header block is in, before any of its body.
// False ends the transfer there. Interim 1xx answers and redirects the client may follow never
// reach it.
using HeadCheck = std::function<bool(int status, const Headers& headers)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Cap on the buffered body, counted after content decoding; 0 or less means kDefaultMaxBody.
  int64_t max_body = kDefaultMaxBody;
  Overflow overflow = Overflow::kFail;
  // With kKeepFirst and no sink: a body that breaks off after the answer began (the connection
  // failing mid-body, not a cancel, deadline or refusal) comes back as read so far, marked
  // truncated, instead of failing.
  bool keep_partial = false;
  // When set, the final body goes here as it arrives: nothing is buffered and no cap applies.
  Sink sink;
  // Further header names that, like Authorization and Cookie, must not follow a redirect to a
  // host outside the first request's host and its subdomains (an API-key header, say).
  std::vector<std::string> sensitive_headers;
  // Lets the caller skip a body the headers already tell enough about (a file's type, say).
  HeadCheck on_head;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;
  std::string final_url;
  // on_head answered false: the body was not read.
  bool body_skipped = false;
};

// One cookie a client holds.
struct Cookie {
  std::string domain;  // lower-case, without a leading "."
  bool include_subdomains = false;
  std::string path;
  bool secure = false;
  int64_t expires = 0;  // Unix seconds; 0 for a session cookie
  std::string name;
  std::string value;
};

// One line of libcurl's cookie list (the Netscape cookie-file form); nothing for a line that is
// not one.
std::optional<Cookie> ParseCookieLine(std::string_view line);

// Whether the cookie would go with a request for `url` at Unix time `now`: its domain (or, when
// it allows them, a subdomain of it), its path or below, https for a secure cookie, not expired.
bool CookieMatches(const Cookie& cookie, std::string_view url, int64_t now);

enum class Proxy {
  kEnvironment,  // libcurl's reading of http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY
  kNone,
};

enum class RedirectAction {
  kFollow,
  kUseLastResponse,  // the redirect answer itself is the response
};

// Sees the resolved next address and the URLs requested so far (the first one included). An
// error stops the chain and becomes the request's cause. Whatever it answers, the client still
// refuses schemes other than http(s) and chains longer than kMaxRequestsPerChain.
using RedirectPolicy = std::function<Result<RedirectAction>(const std::string& next_url,
                                                            const std::vector<std::string>& chain)>;

// Sees the address of every new connection (the proxy's, when one is used) before it is made.
// An error refuses the connection and becomes the request's cause.
using ConnectCheck = std::function<Status(const IpAddress& address, uint16_t port)>;

// Follows while fewer than kMaxRequestsPerChain requests were made, else fails with
// "stopped after 10 redirects".
RedirectPolicy DefaultRedirectPolicy();

// Whether the credential headers of a request to `first_host` may go with a redirect to
// `next_host`: the same host or a subdomain of it, ports aside, case ignored. An IP literal
// matches only itself.
bool CredentialsMayFollow(std::string_view first_host, std::string_view next_host);

struct ClientOptions {
  // Covers the whole redirect chain and the body; zero means none. A sooner Context deadline
  // wins. Running out gives an error of kind kDeadlineExceeded.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10'000};
  ConnectCheck connect_check;
  Proxy proxy = Proxy::kEnvironment;
  // Empty means DefaultRedirectPolicy().
  RedirectPolicy redirect_policy;
  // Keeps cookies the servers set, for this client only.
  bool cookies = false;
};

// Safe to use from many threads at once; each Do runs its own libcurl transfer. A client keeps
// its connections and DNS answers to itself, so a checked client never reuses a connection that
// another client opened.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Errors read "<METHOD> <RedactURL(url)>: <cause>", url being the address of the hop that
  // failed. A cancelled or expired Context keeps its kind in the cause. A status of 400 or more
  // is a response, not an error.
  Result<Response> Do(const Context& ctx, Request request) const;

  // The cookies this client holds, in libcurl's order; none unless ClientOptions::cookies is
  // set. Values are secrets as often as not: callers keep them out of logs.
  std::vector<Cookie> Cookies() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxel::http
