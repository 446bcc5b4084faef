/*
 * Runs a fixed chain of five HTTP requests in which each stage needs the one before it. The token
 * from RequestToken goes into the CONNECT packet, and the session id from Handshake becomes part
 * of the address used by the three requests that follow. TriggerScan stops at the first failing
 * stage and puts that stage's name in front of the error. The only state carried between requests
 * is the token and the session id, both held in locals.
 */
#include "romm/scan.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace moxel::romm {
namespace {

constexpr int64_t kMaxReply = int64_t{1} << 20;
constexpr char kTextPlain[] = "text/plain;charset=UTF-8";

// Compares the next address with the last one in the chain, or with itself when the chain is
// empty. Moving from http to https on one host passes and the reverse is refused. An address that
// does not parse gets the same refusal.
Result<http::RedirectAction> SameHostOnly(const std::string& next,
                                          const std::vector<std::string>& chain) {
  auto to = ParseUrl(next);
  auto from = ParseUrl(chain.empty() ? next : chain.back());
  if (!to || !from || !EqualsIgnoreAsciiCase(to->host, from->host) ||
      (from->scheme == "https" && to->scheme != "https")) {
    return Fail("redirect to another host refused");
  }
  if (chain.size() >= static_cast<size_t>(http::kMaxRequestsPerChain)) {
    return Fail(fmt::format("stopped after {} redirects", http::kMaxRequestsPerChain));
  }
  return http::RedirectAction::kFollow;
}

// An empty content type leaves the header out, as the GET calls need. The HTTP status is left to
// the callers: RequestToken wants exactly 200, while the CONNECT and scan posts fail from 400 up.
Result<http::Response> Send(const Context& ctx, const http::Client& client, std::string method,
                            std::string url, std::string content_type, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!content_type.empty()) req.headers.Set("Content-Type", std::move(content_type));
  req.body = std::move(body);
  req.max_body = kMaxReply;
  return client.Do(ctx, std::move(req));
}

Result<std::string> RequestToken(const Context& ctx, const http::Client& client,
                                 const std::string& base, std::string_view user,
                                 std::string_view password) {
  auto resp = Send(ctx, client, "POST", base + "/api/token", "application/x-www-form-urlencoded",
                   FormEncode({{"grant_type", "password"},
                               {"username", std::string(user)},
                               {"password", std::string(password)},
                               {"scope", "tasks.run"}}));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(fmt::format("token http {}", resp->status));
  // A body that is not JSON and one lacking a non-empty string token end in the same fixed
  // message. The body is not quoted there, so a token in it cannot leak into the error.
  auto doc = ParseJson(resp->body);
  if (doc && doc->is_object()) {
    const Json* tok = Field(*doc, "access_token");
    if (tok != nullptr && tok->is_string() && !tok->get<std::string>().empty()) {
      return tok->get<std::string>();
    }
  }
  return Fail("no access_token in response");
}

Result<std::string> Handshake(const Context& ctx, const http::Client& client,
                              const std::string& url) {
  auto resp = Send(ctx, client, "GET", url, "", "");
  if (!resp) return Fail(resp.error());
  // Engine.IO puts a packet type digit before the JSON: in 0{"sid":"x"} the brace is at index 1
  // and parsing starts there.
  const size_t brace = resp->body.find('{');
  if (brace == std::string::npos) {
    return Fail("unexpected handshake: " + QuoteText(resp->body, 40));
  }
  auto doc = ParseJson(std::string_view(resp->body).substr(brace));
  if (!doc) return Fail(doc.error());
  const Json* sid = doc->is_object() ? Field(*doc, "sid") : nullptr;
  if (sid == nullptr || !sid->is_string() || sid->get<std::string>().empty()) {
    return Fail("no sid in handshake");
  }
  return sid->get<std::string>();
}

// A CONNECT_ERROR among the packets of a poll answer: the server refused the token.
Status RefusedConnect(std::string_view body) {
  // Engine.IO 4 separates polled packets with the byte 0x1e. In "44", the first 4 is an Engine.IO
  // message and the second a Socket.IO CONNECT_ERROR.
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\x1e', start);
    // The last packet has no separator, so it runs to the end of the body; start then becomes
    // size() + 1 and the loop ends. An empty body is one empty packet.
    if (end == std::string_view::npos) end = body.size();
    const std::string_view packet = body.substr(start, end - start);
    if (packet.starts_with("44")) {
      // Starts as the raw text after "44", so a refusal is still reported when its payload is not
      // an object with a "message" string.
      std::string message(packet.substr(2));
      if (auto doc = ParseJson(message); doc && doc->is_object()) {
        if (const Json* m = Field(*doc, "message"); m != nullptr && m->is_string()) {
          message = m->get<std::string>();
        }
      }
      return Fail("refused: " + CutUtf8(message, 200));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::unique_ptr<http::Client> NewScanClient() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.proxy = http::Proxy::kEnvironment;
  o.redirect_policy = SameHostOnly;
  o.cookies = false;
  return std::make_unique<http::Client>(std::move(o));
}

Status TriggerScan(const Context& ctx, const http::Client& client, std::string_view base_text,
                   std::string_view user, std::string_view password, std::string_view type) {
  // The paths added below begin with "/", so "host///" is cut to "host" to avoid doubled slashes.
  std::string base(base_text);
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto token = RequestToken(ctx, client, base, user, password);
  if (!token) return FailWrap(token.error(), "token");

  const std::string handshake = base + "/ws/socket.io/?EIO=4&transport=polling";
  auto sid = Handshake(ctx, client, handshake);
  if (!sid) return FailWrap(sid.error(), "socket handshake");
  // A session id may hold "+", "/" or "=", which must be escaped to survive in a query string.
  const std::string poll = handshake + "&sid=" + QueryEscape(*sid);

  // The token is the server's text: encoded, never pasted, so no quote in it can change the packet.
  auto connect =
      Send(ctx, client, "POST", poll, kTextPlain, "40" + DumpJson(Json{{"token", *token}}));
  if (!connect) return FailWrap(connect.error(), "socket connect");
  if (connect->status >= 400) {
    return FailWrap(Error(fmt::format("http {}", connect->status)), "socket connect");
  }
  // Only a refusal in the server's answer counts; anything else about this poll is not our
  // business.
  if (auto answer = Send(ctx, client, "GET", poll, "", ""); answer) {
    // The Status is false when a refusal was found. This check precedes the scan event, so a
    // rejected token is reported as a connect error.
    if (auto refused = RefusedConnect(answer->body); !refused) {
      return FailWrap(refused.error(), "socket connect");
    }
  }

  const std::string scan_type = type.empty() ? "quick" : std::string(type);
  // The prefix is 4 for an Engine.IO message and 2 for a Socket.IO event, where the CONNECT above
  // used 40. DumpJson adds the quotes around the type and escapes its content.
  const std::string event = "42[\"scan\",{\"platforms\":[],\"type\":" + DumpJson(Json(scan_type)) +
                            ",\"apis\":[\"ss\"]}]";
  auto scan = Send(ctx, client, "POST", poll, kTextPlain, event);
  if (!scan) return FailWrap(scan.error(), "scan emit");
  if (scan->status >= 400)
    return FailWrap(Error(fmt::format("http {}", scan->status)), "scan emit");
  // Success means the server took the event with a status below 400; the scan's own outcome is not
  // awaited.
  return {};
}

}  // namespace moxel::romm
