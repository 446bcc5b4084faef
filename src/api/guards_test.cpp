/*
 * Exercises the request guards at two levels: LocalHostname, OriginHostAllowed and RateLimiter are
 * called directly, while the assembled chain is reached through real requests to a TestServer. The
 * X-Test-Peer header plays the client's address, so one process can act as a loopback, LAN, mesh
 * or public client. A request has to satisfy the outer guards before an inner one sees it, so the
 * status and body of a refusal show which guard answered. Tests that depend on time replace the
 * limiter's clock with a local variable and never sleep.
 */
#include "api/guards.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/reply.h"
#include "api/router.h"
#include "api/static_files.h"
#include "api/test_client.h"

namespace moxel::api {
namespace {

using apitest::Fetch;
using apitest::Req;
using apitest::TestServer;

// The chain is paired with kToken. kWrongToken has the same length and differs in every character,
// so its refusal comes from the content and not from the length; a token that is too short has its
// own case.
const std::string kToken(64, 'c');
const std::string kWrongToken(64, 'd');

// Stub for the API handlers: a 200 from it proves that the request got through the whole chain.
Handler Ok() {
  return [](Request&, ResponseWriter& w) { WriteJSON(w, 200, nlohmann::json{{"ok", true}}); };
}

// The pairing handler gets a fixed address and port, which reappear in the link that
// PairingLinksForLoopback expects. The "/" entry catches every other path, so "/app.css" reaches
// the static files. No OPTIONS route exists: the 204 of a preflight can come only from the guards.
Handler TestRoutes() {
  auto router = Router::Build({
      {"GET /api/x", Ok()},
      {"POST /api/x", Ok()},
      {"GET /api/pareamento",
       PareamentoHandler(Pairing::ForTest(kToken), "127.0.0.1", [] { return 7777; })},
      {"/", StaticFiles(WebFiles())},
  });
  EXPECT_TRUE(router.has_value());
  return std::move(*router).IntoHandler();
}

// The program's chain over a stub table; X-Test-Peer plays the connection's peer.
class GuardChainTest : public ::testing::Test {
 protected:
  // WithTestPeer wraps the chain from outside, so the played address is in place before PeerGuard
  // reads it. The limit of 1000000 keeps the tables below from running into the default of 100
  // requests per second, which would turn an expected status into 429.
  GuardChainTest()
      : server_(apitest::WithTestPeer(
            GuardChain(TestRoutes(), {.pairing = Pairing::ForTest(kToken),
                                      .limiter = std::make_shared<RateLimiter>(1000000)}))) {}

  // GoogleTest builds a new fixture for each TEST_F, so no limiter counts carry over from one test
  // to the next.
  TestServer server_;
};

// Hosts are given here as LocalHostname expects them, without port or brackets; the HostGuard test
// below covers the raw header forms.
TEST(LocalHostnameTest, AcceptsOnlyLocalNamesAndAddresses) {
  struct Case {
    std::string host;
    bool local;
  };
  const Case cases[] = {
      {"192.168.1.20", true},
      {"100.100.1.1", true},
      {"nas", true},
      {"x.local", true},
      {"localhost.", true},
      {"LOCALHOST", true},
      {"app.localhost", true},
      {"box.tail9.ts.net", true},
      {"::1", true},
      {"::ffff:10.0.0.1", true},
      {"fe80::1%eth0", true},
      {"169.254.3.4", true},
      {"fd00::5", true},
      {"example.com", false},
      {"8.8.8.8", false},
      {"", false},
      {".", false},
      {"100.128.0.1", false},
      {"2001:db8::1", false},
      {"ts.net.example.com", false},
      {"evil-ts.net", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty host visible in a failure message.
    SCOPED_TRACE("\"" + c.host + "\"");
    EXPECT_EQ(LocalHostname(c.host), c.local);
  }
}

// No X-Test-Peer is sent, so the requests come from loopback and need no token: the Host header
// alone decides between 200 and 403.
TEST_F(GuardChainTest, HostGuard) {
  struct Case {
    std::string host;
    bool allowed;
  };
  // The same name appears with and without a port, and ::1 in brackets both ways, because the
  // guard has to strip these before it judges the name. An empty Host is refused like a foreign
  // one.
  const Case cases[] = {
      {"192.168.1.20:7777", true},
      {"100.100.1.1", true},
      {"nas", true},
      {"x.local", true},
      {"localhost.", true},
      {"[::1]:7777", true},
      {"[::1]", true},
      {"nas:7777", true},
      {"example.com", false},
      {"8.8.8.8", false},
      {"8.8.8.8:7777", false},
      {"example.com:7777", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    auto response = Fetch(server_.port(), {.target = "/api/x", .host = c.host});
    // ASSERT leaves the test here, since the lines below dereference the response.
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    if (c.allowed) {
      EXPECT_EQ(response->status, 200) << response->body;
    } else {
      EXPECT_EQ(response->status, 403);
      EXPECT_EQ(response->body, "{\"error\":\"host não permitido\"}\n");
    }
  }
}

// One table covers both guards because their results combine: a refused write has already passed
// the CORS guard, and a read from a foreign origin still gets 200, only without the CORS headers,
// so a browser withholds the reply from the page.
TEST_F(GuardChainTest, CsrfAndCors) {
  const std::string host = "192.168.1.20:7777";
  const std::string same = "http://192.168.1.20:7777";
  struct Case {
    std::string name;
    std::string method;
    std::string origin, referer;
    int status;
    std::string body;  // checked when not empty
    bool cors;
  };
  // Origin decides whenever it is present: the row with a public origin is refused although its
  // Referer is of the same origin. Referer counts only when Origin is absent. "null" is what
  // browsers send for an opaque origin; it names no host and so matches nothing. A foreign
  // preflight gets the same 204 as a local one, and the lack of CORS headers is what tells the
  // browser no.
  const Case cases[] = {
      {"write without origin or referer", "POST", "", "", 200, "", false},
      {"same-origin write", "POST", same, "", 200, "", true},
      {"same-origin referer", "POST", "", same + "/downloads?x=1", 200, "", false},
      {"other LAN origin", "POST", "http://192.168.1.30:8080", "", 403,
       "{\"error\":\"CSRF blocked: origin not allowed\"}\n", false},
      {"same host, other port", "POST", "http://192.168.1.20:8080", "", 403, "", false},
      {"localhost is not this origin", "POST", "http://localhost:7777", "", 403, "", false},
      {"public origin, local referer", "POST", "https://evil.example", same + "/", 403,
       "{\"error\":\"CSRF blocked: origin not allowed\"}\n", false},
      {"foreign referer only", "POST", "", "http://evil.example/page", 403,
       "{\"error\":\"CSRF blocked: referer not allowed\"}\n", false},
      {"opaque origin", "POST", "null", "", 403, "", false},
      {"read with foreign origin", "GET", "http://evil.example", "", 200, "", false},
      {"read with same origin", "GET", same, "", 200, "", true},
      {"preflight from anywhere", "OPTIONS", "http://evil.example", "", 204, "", false},
      {"preflight same origin", "OPTIONS", same, "", 204, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Req req{.method = c.method, .target = "/api/x", .host = host};
    // An empty column means that the header is not sent at all, which is a different case from a
    // header with an empty value.
    if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
    if (!c.referer.empty()) req.headers.emplace_back("Referer", c.referer);
    if (c.method == "POST") req.body = "{}";
    auto response = Fetch(server_.port(), req);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status) << response->body;
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
    if (c.status == 204) {
      EXPECT_EQ(response->body, "");
    }
    // The reply repeats the request's own Origin rather than "*", because browsers reject the
    // wildcard for requests with credentials.
    if (c.cors) {
      EXPECT_EQ(response->headers.Get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(response->headers.Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(response->headers.Get("Access-Control-Allow-Methods"),
                "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(response->headers.Get("Access-Control-Allow-Headers"),
                "Content-Type,Authorization");
    } else {
      EXPECT_FALSE(response->headers.Has("Access-Control-Allow-Origin"));
      EXPECT_FALSE(response->headers.Has("Access-Control-Allow-Credentials"));
    }
  }
}

// The user part before "@" and the path after the authority are dropped; what remains must equal
// the Host exactly. So "NAS" does not match "nas", a URL without a port does not match a Host with
// one, and text without a scheme is not accepted.
TEST(OriginHostAllowedTest, SameOriginOnly) {
  EXPECT_TRUE(OriginHostAllowed("http://192.168.1.20:7777", "192.168.1.20:7777"));
  EXPECT_TRUE(OriginHostAllowed("http://[::1]:7777/x", "[::1]:7777"));
  EXPECT_TRUE(OriginHostAllowed("http://user@nas:7777/", "nas:7777"));
  EXPECT_FALSE(OriginHostAllowed("http://NAS:7777", "nas:7777"));
  EXPECT_FALSE(OriginHostAllowed("http://192.168.1.20", "192.168.1.20:7777"));
  EXPECT_FALSE(OriginHostAllowed("192.168.1.20:7777", "192.168.1.20:7777"));
  // Both hosts are empty and therefore equal, yet this must still be refused.
  EXPECT_FALSE(OriginHostAllowed("http://", ""));
  // With no request host nothing is trusted, whatever the origin.
  for (const char* origin : {"http://localhost", "http://192.168.1.20:7777", "http://x.local"}) {
    EXPECT_FALSE(IsAllowedOrigin(origin)) << origin;
  }
}

// 403 with the address message comes from the peer check and 401 from pairing. A public peer is
// turned away even with the right cookie, because the peer guard stands outside pairing.
TEST_F(GuardChainTest, PeerAndPairing) {
  const std::string cookie = "moxel_token=" + kToken;
  struct Case {
    std::string name;
    std::string peer;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // checked when not empty
  };
  const std::string need = "{\"error\":\"pareamento necessário\"}\n";
  const std::string peer_refused = "{\"error\":\"endereço não permitido\"}\n";
  // A correct query token is accepted directly only on the WebSocket upgrade; on a write it counts
  // as no token, and on a plain GET it leads to the redirect tested further down. In the last row
  // the LAN client is paired and passes the chain, so there the refusal comes from the pairing
  // handler itself.
  const Case cases[] = {
      {"IPv4 loopback", "127.0.0.1", "GET", "/api/x", {}, 200, ""},
      {"IPv6 loopback", "::1", "GET", "/api/x", {}, 200, ""},
      {"mapped loopback", "::ffff:127.0.0.1", "GET", "/api/x", {}, 200, ""},
      {"LAN without token", "192.168.1.20", "GET", "/api/x", {}, 401, need},
      {"LAN write without token", "192.168.1.20", "POST", "/api/x", {}, 401, need},
      {"LAN wrong cookie",
       "192.168.1.20",
       "GET",
       "/api/x",
       {{"Cookie", "moxel_token=" + kWrongToken}},
       401,
       need},
      {"LAN wrong bearer",
       "192.168.1.20",
       "GET",
       "/api/x",
       {{"Authorization", "Bearer " + kWrongToken}},
       401,
       need},
      {"LAN short token",
       "192.168.1.20",
       "GET",
       "/api/x",
       {{"Authorization", "Bearer " + kToken.substr(1)}},
       401,
       need},
      {"LAN wrong query token",
       "192.168.1.20",
       "GET",
       "/api/x?token=" + kWrongToken,
       {},
       401,
       need},
      {"LAN cookie", "192.168.1.20", "GET", "/api/x", {{"Cookie", cookie}}, 200, ""},
      {"LAN cookie among others",
       "192.168.1.20",
       "GET",
       "/api/x",
       {{"Cookie", "lang=pt; " + cookie + "; theme=dark"}},
       200,
       ""},
      {"LAN bearer",
       "192.168.1.20",
       "POST",
       "/api/x",
       {{"Authorization", "Bearer " + kToken}},
       200,
       ""},
      {"mesh peer with token", "100.100.1.1", "GET", "/api/x", {{"Cookie", cookie}}, 200, ""},
      {"IPv6 LAN peer", "fd00::7", "GET", "/api/x", {}, 401, need},
      {"query token on a WebSocket upgrade",
       "192.168.1.20",
       "GET",
       "/api/x?token=" + kToken,
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
       200,
       ""},
      {"query token on a write", "192.168.1.20", "POST", "/api/x?token=" + kToken, {}, 401, need},
      {"public peer", "8.8.8.8", "GET", "/api/x", {{"Cookie", cookie}}, 403, peer_refused},
      {"mapped public peer", "::ffff:8.8.8.8", "GET", "/api/x", {}, 403, peer_refused},
      {"pairing links from the LAN",
       "192.168.1.20",
       "GET",
       "/api/pareamento",
       {{"Cookie", cookie}},
       403,
       peer_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host stays at Req's default, which HostGuard accepts, so only peer and token vary.
    Req req{.method = c.method, .target = c.target, .headers = c.headers};
    req.headers.emplace_back("X-Test-Peer", c.peer);
    auto response = Fetch(server_.port(), req);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status) << response->body;
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
  }
}

// A GET from a LAN client with the right token in its query is answered with a redirect to the
// same target without the token, plus a cookie that carries it. The other parameters keep their
// order: "?a=1&token=...&b=2" becomes "?a=1&b=2", and when the token was the only one the "?" goes
// as well.
TEST_F(GuardChainTest, QueryTokenTradedForCookie) {
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"/?token=" + kToken, "/"},
      {"/api/x?a=1&token=" + kToken + "&b=2", "/api/x?a=1&b=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto response =
        Fetch(server_.port(), {.target = c.target, .headers = {{"X-Test-Peer", "192.168.1.20"}}});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 303);
    EXPECT_EQ(response->headers.Get("Location"), c.location);
    // Max-Age is 365 days: 365 * 86400 = 31536000 seconds.
    EXPECT_EQ(response->headers.Get("Set-Cookie"),
              "moxel_token=" + kToken + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
  }
  // The cookie then opens the interface.
  auto page =
      Fetch(server_.port(),
            {.target = "/",
             .headers = {{"X-Test-Peer", "192.168.1.20"}, {"Cookie", "moxel_token=" + kToken}}});
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->headers.Get("Content-Type").starts_with("text/html"));
}

// The port in the link is the 7777 given to the handler in TestRoutes, not the port the test
// server listens on. Comparing the whole body also fixes the order of the keys.
TEST_F(GuardChainTest, PairingLinksForLoopback) {
  auto response = Fetch(server_.port(), {.target = "/api/pareamento"});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  ASSERT_EQ(response->status, 200) << response->body;
  EXPECT_EQ(response->body,
            "{\"links\":[\"http://127.0.0.1:7777/?token=" + kToken + "\"],\"required\":false}\n");
}

TEST(RateLimiterTest, FixedWindowPerAddressWithInjectedClock) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock captures `now` by reference, so each assignment below moves the limiter's time.
  RateLimiter limiter(100, std::chrono::seconds(1), [&] { return now; });
  const auto start = now;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.Allow("192.168.1.20")) << i;
  EXPECT_FALSE(limiter.Allow("192.168.1.20"));
  // Other addresses have their own windows.
  EXPECT_TRUE(limiter.Allow("192.168.1.21"));
  // The window lasts a full second from its first request...
  now = start + std::chrono::seconds(1);
  EXPECT_FALSE(limiter.Allow("192.168.1.20"));
  // ...and a new one opens after it.
  now = start + std::chrono::seconds(1) + std::chrono::nanoseconds(1);
  // The refusal one nanosecond earlier must not have moved the start of the window; otherwise this
  // request would still fall inside it.
  EXPECT_TRUE(limiter.Allow("192.168.1.20"));
  // Starts at 1 because the call above already used one of the new window's 100 requests.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(limiter.Allow("192.168.1.20")) << i;
  EXPECT_FALSE(limiter.Allow("192.168.1.20"));
}

// The purge looks at the number tracked before the new address is added. With 1023 tracked,
// "fresh-2" is simply added and makes 1024. With 1024 tracked, "fresh-3" first drops the 1022
// windows that are two seconds old, keeps "fresh-1" (half a second old) and "fresh-2", and is then
// added: 3.
TEST(RateLimiterTest, PurgesStaleWindowsAt1024Entries) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RateLimiter limiter(100, std::chrono::seconds(1), [&] { return now; });
  const auto start = now;
  for (int i = 0; i < 1022; ++i)
    limiter.Allow("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  now = start + std::chrono::milliseconds(1500);
  limiter.Allow("fresh-1");
  ASSERT_EQ(limiter.Tracked(), 1023u);
  // Below 1024 entries nothing is purged, stale or not.
  now = start + std::chrono::seconds(2);
  limiter.Allow("fresh-2");
  EXPECT_EQ(limiter.Tracked(), 1024u);
  // At 1024 the stale windows go; the ones still open stay.
  limiter.Allow("fresh-3");
  EXPECT_EQ(limiter.Tracked(), 3u);
}

TEST(RateLimitGuardTest, RefusesPastTheLimitOverTheWire) {
  // This time never advances, so all requests share one window however slowly they run. It is
  // declared before the limiter and the server, which use it by reference and are destroyed first.
  auto now = std::chrono::steady_clock::now();
  auto limiter = std::make_shared<RateLimiter>(3, std::chrono::seconds(1), [&] { return now; });
  TestServer server(apitest::WithTestPeer(
      GuardChain(TestRoutes(), {.pairing = Pairing::ForTest(kToken), .limiter = limiter})));
  // Requests refused before the limiter, and preflights, are not counted.
  auto refused_host = Fetch(server.port(), {.target = "/api/x", .host = "example.com"});
  ASSERT_TRUE(refused_host.has_value());
  EXPECT_EQ(refused_host->status, 403);
  auto preflight = Fetch(server.port(), {.method = "OPTIONS", .target = "/api/x"});
  ASSERT_TRUE(preflight.has_value());
  EXPECT_EQ(preflight->status, 204);
  // Static files count like any request.
  const Req requests[] = {{.target = "/api/x"}, {.target = "/app.css"}, {.target = "/api/x"}};
  // These three use up the limit of 3 exactly. Had the refused host or the preflight been counted,
  // one of them would already get 429.
  for (const Req& req : requests) {
    auto response = Fetch(server.port(), req);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200) << req.target;
  }
  auto limited = Fetch(server.port(), {.target = "/api/x"});
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, "{\"error\":\"rate limit exceeded, try again later\"}\n");
  // The key is the peer address alone.
  auto other = Fetch(server.port(), {.target = "/api/x", .headers = {{"X-Test-Peer", "::1"}}});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 200);
}

}  // namespace
}  // namespace moxel::api
