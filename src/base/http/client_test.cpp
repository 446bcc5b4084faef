#include "base/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/scoped_env.h"
#include "testing/scripted_http_server.h"

namespace moxel::http {
namespace {

using moxel::testing::Compression;
using moxel::testing::FakeForwardProxy;
using moxel::testing::FakeHttpServer;
using moxel::testing::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr int64_t kMiB = int64_t{1} << 20;

// Loopback IPv4 only: the real guard comes from elsewhere, and refusing ::1 here also keeps
// libcurl from ever opening an IPv6 socket when a name resolves to both families.
Status AllowLoopbackV4(const IpAddress& address, uint16_t) {
  const IpAddress ip = address.Unmap();
  if (ip.Is4() && ip.Bytes()[0] == 127) return {};
  return Fail("test check refused " + ip.ToString());
}

ClientOptions TestOptions() {
  ClientOptions options;
  options.connect_check = AllowLoopbackV4;
  options.proxy = Proxy::kNone;
  // A safety net so a fault shows as a failure, not a hung test.
  options.timeout = 60s;
  return options;
}

Request Get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

std::optional<std::string> Header(const moxel::testing::RecordedRequest& r,
                                  const std::string& name) {
  if (!r.headers.count(name)) return std::nullopt;
  return r.headers.find(name)->second;
}

TEST(HeadersTest, NamesIgnoreCaseAndRepeat) {
  Headers h{{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}};
  h.Add("SET-COOKIE", "b=2");
  EXPECT_TRUE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.GetAll("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("set-cookie", "c=3");
  EXPECT_EQ(h.GetAll("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Remove("Content-type");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), std::nullopt);
  EXPECT_EQ(h.size(), 1u);
}

TEST(CredentialsMayFollowTest, SameHostOrSubdomainOnly) {
  struct Case {
    std::string first, next;
    bool want;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"Example.COM", "example.com.", true},
      {"example.com", "api.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"api.example.com", "example.com", false},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.1", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " -> " + c.next);
    EXPECT_EQ(CredentialsMayFollow(c.first, c.next), c.want);
  }
}

TEST(ClientTest, FetchesStatusHeadersAndBody) {
  FakeHttpServer server;
  server.Handle("/multi", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Tag", "one");
    res.set_header("x-tag", "two");
    res.set_content("gone", "application/octet-stream");
  });
  Client client(TestOptions());
  auto response = client.Do(Context::Background(), Get(server.Url("/multi?x=1")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  // A 4xx is an answer for the caller to judge, not a failure of the client.
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "gone");
  EXPECT_EQ(response->headers.GetAll("X-TAG"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(response->headers.Get("content-length"), "4");
  EXPECT_EQ(response->final_url, server.Url("/multi?x=1"));
  EXPECT_FALSE(response->truncated);
}

TEST(ClientTest, SendsBodiesWithoutInventingAFormType) {
  FakeHttpServer server;
  server.ServeText("/echo", "ok");
  Client client(TestOptions());
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"POST", "a=1", std::nullopt},
      {"POST", "{}", "application/json"},
      {"PUT", "data", std::nullopt},
      {"POST", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Request request = Get(server.Url("/echo"));
    request.method = c.method;
    request.body = c.body;
    if (c.content_type) request.headers.Add("Content-Type", *c.content_type);
    auto response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    const auto seen = server.RequestsFor("/echo").back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(Header(seen, "Content-Type"), c.content_type);
    EXPECT_EQ(Header(seen, "Content-Length"), std::to_string(c.body.size()));
  }
}

TEST(ClientTest, RefusesHeaderInjectionWithoutQuotingTheValue) {
  FakeHttpServer server;
  Client client(TestOptions());
  Request request = Get(server.Url("/x"));
  request.headers.Add("X-Token", "SECRET\r\nInjected: 1");
  auto response = client.Do(Context::Background(), request);
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error().Text(), HasSubstr("X-Token"));
  EXPECT_THAT(response.error().Text(), Not(HasSubstr("SECRET")));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(ClientTest, OnlyHttpAndHttpsOnEveryClient) {
  std::vector<ClientOptions> clients(3);
  clients[1] = TestOptions();
  clients[2].cookies = true;
  clients[2].redirect_policy = [](const std::string&, const std::vector<std::string>&) {
    return Result<RedirectAction>(RedirectAction::kFollow);
  };
  const std::string urls[] = {"file:///etc/hostname", "FILE:///etc/hostname", "ftp://127.0.0.1/x",
                              "gopher://127.0.0.1/"};
  for (const auto& options : clients) {
    Client client(options);
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      auto response = client.Do(Context::Background(), Get(url));
      ASSERT_FALSE(response.has_value());
      EXPECT_THAT(response.error().Text(), HasSubstr("unsupported protocol scheme"));
    }
  }
}

struct RedirectCase {
  std::string name;
  std::string start;  // path on the server
  std::optional<RedirectPolicy> policy;
  std::string want_error;  // "" when it succeeds
  int want_status = 200;
  std::string want_final = {};  // path on the server
  std::string want_body = {};
};

TEST(ClientTest, FollowsRedirectsByHand) {
  FakeHttpServer server;
  server.ServeRedirectChain("/nine", 9);
  server.ServeRedirectChain("/ten", 10);
  server.ServeRedirect("/rel/a/b", 302, "../c?x=1");
  server.ServeText("/rel/c", "relative");
  server.ServeRedirect("/abs", 301, server.Url("/rel/c"));
  server.ServeRedirect("/ftp", 302, "ftp://127.0.0.1/file");
  server.ServeRedirect("/file", 307, "file:///etc/hostname");
  server.ServeRedirect("/bad", 302, "http://[::1");
  server.ServeRedirect("/other3xx", 300, "/rel/c");
  server.Handle("/nolocation", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("no location", "application/octet-stream");
  });

  const RedirectPolicy always_follow = [](const std::string&, const std::vector<std::string>&) {
    return Result<RedirectAction>(RedirectAction::kFollow);
  };
  const RedirectPolicy keep_answer = [](const std::string&, const std::vector<std::string>&) {
    return Result<RedirectAction>(RedirectAction::kUseLastResponse);
  };
  const RedirectPolicy refuse = [](const std::string&, const std::vector<std::string>&) {
    return Result<RedirectAction>(Fail("policy says no"));
  };
  const RedirectCase cases[] = {
      {"nine redirects then 200", "/nine/0", std::nullopt, "", 200, "/nine/9", "end"},
      {"ten redirects", "/ten/0", std::nullopt,
       "GET " + server.Url("/ten/10") + ": stopped after 10 redirects"},
      // A policy cannot lift the hop limit nor widen the schemes.
      {"policy cannot lift the limit", "/ten/0", always_follow, "stopped after 10 redirects"},
      {"ftp refused", "/ftp", always_follow,
       "GET ftp://127.0.0.1/file: unsupported protocol scheme \"ftp\""},
      {"file refused", "/file", std::nullopt, "unsupported protocol scheme \"file\""},
      {"relative location", "/rel/a/b", std::nullopt, "", 200, "/rel/c?x=1", "relative"},
      {"absolute location", "/abs", std::nullopt, "", 200, "/rel/c", "relative"},
      {"unparsable location", "/bad", std::nullopt, "invalid Location header"},
      {"3xx without location", "/nolocation", std::nullopt, "", 302, "/nolocation", "no location"},
      {"300 is not followed", "/other3xx", std::nullopt, "", 300, "/other3xx", "moved"},
      {"policy keeps the answer", "/abs", keep_answer, "", 301, "/abs", "moved"},
      {"policy error", "/abs", refuse, "GET " + server.Url("/rel/c") + ": policy says no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = TestOptions();
    if (c.policy) options.redirect_policy = *c.policy;
    Client client(options);
    auto response = client.Do(Context::Background(), Get(server.Url(c.start)));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(response.has_value());
      EXPECT_THAT(response.error().Text(), HasSubstr(c.want_error));
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.want_status);
    EXPECT_EQ(response->final_url, server.Url(c.want_final));
    EXPECT_EQ(response->body, c.want_body);
  }
  // The tenth request was made and its redirect refused; no eleventh went out.
  EXPECT_EQ(server.RequestsFor("/ten/9").size(), 2u);
  EXPECT_TRUE(server.RequestsFor("/ten/10").empty());
}

TEST(ClientTest, PolicySeesTheChainSoFar) {
  FakeHttpServer server;
  server.ServeRedirectChain("/c", 2);
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  ClientOptions options = TestOptions();
  options.redirect_policy = [&](const std::string& next, const std::vector<std::string>& chain) {
    calls.emplace_back(next, chain);
    return Result<RedirectAction>(RedirectAction::kFollow);
  };
  Client client(options);
  ASSERT_TRUE(client.Do(Context::Background(), Get(server.Url("/c/0"))).has_value());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, server.Url("/c/1"));
  EXPECT_EQ(calls[0].second, (std::vector<std::string>{server.Url("/c/0")}));
  EXPECT_EQ(calls[1].first, server.Url("/c/2"));
  EXPECT_EQ(calls[1].second, (std::vector<std::string>{server.Url("/c/0"), server.Url("/c/1")}));
}

TEST(ClientTest, RedirectStatusDecidesMethodAndBody) {
  FakeHttpServer server;
  server.ServeText("/target", "landed");
  for (int status : {301, 302, 303, 307, 308}) {
    server.ServeRedirect("/r" + std::to_string(status), status, "/target");
  }
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool body_kept;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false},  {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {302, "HEAD", "HEAD", false}, {303, "GET", "GET", false},
      {307, "POST", "POST", true}, {308, "PUT", "PUT", true},    {307, "HEAD", "HEAD", false},
  };
  Client client(TestOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    Request request = Get(server.Url("/r" + std::to_string(c.status)));
    request.method = c.method;
    if (c.method != "HEAD") {
      request.body = "payload";
      request.headers.Add("Content-Type", "text/plain");
    }
    auto response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    const auto seen = server.RequestsFor("/target").back();
    EXPECT_EQ(seen.method, c.want_method);
    EXPECT_EQ(seen.body, c.body_kept ? "payload" : "");
    // The fields describing a dropped body go with it.
    EXPECT_EQ(Header(seen, "Content-Type").has_value(), c.body_kept);
  }
}

TEST(ClientTest, CredentialHeadersStayWithTheirHost) {
  FakeHttpServer a("127.0.0.1");
  FakeHttpServer b("127.0.0.2");
  FakeHttpServer a_other_port("127.0.0.1");
  for (FakeHttpServer* s : {&a, &b, &a_other_port}) s->ServeText("/h", "ok");
  a.ServeRedirect("/same", 302, "/h");
  a.ServeRedirect("/to-b", 302, b.Url("/h"));
  a.ServeRedirect("/to-port", 307, a_other_port.Url("/h"));
  a.ServeRedirect("/via-b", 302, b.Url("/back"));
  b.ServeRedirect("/back", 302, a.Url("/h"));
  const std::string port = std::to_string(a.port());
  a.ServeRedirect("/to-sub", 302, "http://api.localhost:" + port + "/h");
  a.ServeRedirect("/to-parent", 302, "http://localhost:" + port + "/h");

  struct Case {
    std::string name;
    std::string start;
    FakeHttpServer* lands;
    bool kept;
  };
  const Case cases[] = {
      {"same host", a.Url("/same"), &a, true},
      {"other port of the same host", a.Url("/to-port"), &a_other_port, true},
      {"other host", a.Url("/to-b"), &b, false},
      // The rule looks at the first request's host, so they come back with the way home.
      {"back to the first host", a.Url("/via-b"), &a, true},
      {"subdomain", "http://localhost:" + port + "/to-sub", &a, true},
      {"parent domain", "http://api.localhost:" + port + "/to-parent", &a, false},
  };
  Client client(TestOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Get(c.start);
    request.headers.Add("Authorization", "Bearer SECRET");
    request.headers.Add("cookie", "sid=SECRET");
    request.headers.Add("Proxy-Authorization", "Basic SECRET");
    request.headers.Add("X-Api-Key", "SECRET");
    request.headers.Add("X-Plain", "visible");
    request.sensitive_headers = {"x-api-key"};
    auto response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    ASSERT_EQ(response->body, "ok");
    const auto seen = c.lands->RequestsFor("/h").back();
    for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization", "X-Api-Key"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Header(seen, name).has_value(), c.kept);
    }
    EXPECT_EQ(Header(seen, "X-Plain"), "visible");
  }
}

TEST(ClientTest, ConnectCheckSeesEveryNewConnection) {
  FakeHttpServer a("127.0.0.1");
  FakeHttpServer b("127.0.0.2");
  a.ServeRedirect("/to-b", 302, b.Url("/h"));
  b.ServeText("/h", "ok");

  std::mutex mu;
  std::vector<std::string> seen;
  ClientOptions options = TestOptions();
  options.connect_check = [&](const IpAddress& ip, uint16_t port) -> Status {
    std::lock_guard lock(mu);
    seen.push_back(ip.ToString() + ":" + std::to_string(port));
    return {};
  };
  {
    Client client(options);
    ASSERT_TRUE(client.Do(Context::Background(), Get(a.Url("/to-b"))).has_value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:" + std::to_string(a.port()),
                                            "127.0.0.2:" + std::to_string(b.port())}));

  // A refusal on a later hop fails the request with the check's own text, and the refused
  // server hears nothing.
  options.connect_check = [](const IpAddress& ip, uint16_t) -> Status {
    if (ip.ToString() == "127.0.0.2") return Fail("endereço interno bloqueado: 127.0.0.2");
    return {};
  };
  Client client(options);
  auto response = client.Do(Context::Background(), Get(a.Url("/to-b")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(),
            "GET " + b.Url("/h") + ": endereço interno bloqueado: 127.0.0.2");
  EXPECT_EQ(b.RequestCount(), 1u);
}

TEST(ClientTest, CapsCountDecodedBytes) {
  FakeHttpServer server;
  server.ServeBytes("/nine", 9 * kMiB);
  server.ServeCompressed("/bomb", 100 * kMiB, Compression::kGzip);
  server.ServeCompressed("/gzip", 1000, Compression::kGzip);
  server.ServeCompressed("/deflate", 1000, Compression::kDeflate);

  struct Case {
    std::string name;
    std::string path;
    int64_t cap;
    Overflow overflow;
    std::string want_error;
    size_t want_size = 0;
    bool want_truncated = false;
  };
  const Case cases[] = {
      {"over the cap fails", "/nine", 8 * kMiB, Overflow::kFail, "reply larger than 8388608 bytes"},
      {"keep-first truncates", "/nine", 8 * kMiB, Overflow::kKeepFirst, "", size_t(8 * kMiB), true},
      {"under the cap", "/nine", 10 * kMiB, Overflow::kFail, "", size_t(9 * kMiB), false},
      {"gzip bomb at 1 MiB", "/bomb", kMiB, Overflow::kFail, "reply larger than 1048576 bytes"},
      {"gzip bomb at the default cap", "/bomb", 0, Overflow::kFail,
       "reply larger than 67108864 bytes"},
      {"gzip bomb kept first", "/bomb", kMiB, Overflow::kKeepFirst, "", size_t(kMiB), true},
      {"gzip decoded", "/gzip", 1000, Overflow::kFail, "", 1000, false},
      {"deflate decoded", "/deflate", 1000, Overflow::kFail, "", 1000, false},
      {"decoded size counts", "/gzip", 999, Overflow::kFail, "reply larger than 999 bytes"},
  };
  Client client(TestOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Get(server.Url(c.path));
    request.max_body = c.cap;
    request.overflow = c.overflow;
    auto response = client.Do(Context::Background(), request);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().Text(), "GET " + server.Url(c.path) + ": " + c.want_error);
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->body.size(), c.want_size);
    EXPECT_EQ(response->truncated, c.want_truncated);
    // A decoded body is not described by the encoded form's fields.
    EXPECT_FALSE(response->headers.Has("Content-Encoding"));
  }
  const auto first = server.RequestsFor("/gzip").front();
  EXPECT_EQ(Header(first, "Accept-Encoding"), "gzip, deflate");
}

TEST(ClientTest, KeepPartialReturnsABodyThatBrokeOff) {
  testing::ScriptedHttpServer server;
  testing::HttpScript cut;
  cut.content = std::string(4000, 'p');
  cut.cut_after = 1000;
  server.Serve("/cut", cut);
  Client client(TestOptions());
  struct Case {
    std::string name;
    bool keep_partial;
    Overflow overflow;
    bool ok;
  };
  const Case cases[] = {
      {"kept", true, Overflow::kKeepFirst, true},
      {"not asked", false, Overflow::kKeepFirst, false},
      {"only with kKeepFirst", true, Overflow::kFail, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Get(server.Url("/cut"));
    request.keep_partial = c.keep_partial;
    request.overflow = c.overflow;
    auto response = client.Do(Context::Background(), request);
    ASSERT_EQ(response.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->truncated);
    EXPECT_FALSE(response->body.empty());
    EXPECT_LE(response->body.size(), 1000u);
    EXPECT_EQ(response->body, std::string(response->body.size(), 'p'));
  }
}

TEST(ClientTest, NoDecodingWhenTheRequestChoosesEncodingOrRange) {
  FakeHttpServer server;
  server.ServeCompressed("/gzip", 1000, Compression::kGzip);
  Client client(TestOptions());
  struct Case {
    std::string header, value;
  };
  const Case cases[] = {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request request = Get(server.Url("/gzip"));
    request.headers.Add(c.header, c.value);
    auto response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    ASSERT_GE(response->body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(response->body[0]), 0x1f);  // gzip magic, untouched
    EXPECT_EQ(static_cast<unsigned char>(response->body[1]), 0x8b);
    EXPECT_EQ(response->headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(Header(server.RequestsFor("/gzip").back(), "Accept-Encoding"),
              c.header == "Accept-Encoding" ? std::optional<std::string>("gzip") : std::nullopt);
  }
}

TEST(ClientTest, SinkStreamsOnlyTheFinalBody) {
  FakeHttpServer server;
  server.ServeBytes("/big", 9 * kMiB);
  server.ServeRedirect("/r", 302, "/big");
  Client client(TestOptions());

  size_t total = 0;
  bool only_x = true;
  Request request = Get(server.Url("/r"));
  request.max_body = 1;  // a sink has no cap
  request.sink = [&](std::string_view chunk) -> Status {
    total += chunk.size();
    only_x = only_x && chunk.find_first_not_of('x') == std::string_view::npos;
    return {};
  };
  auto response = client.Do(Context::Background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(total, size_t(9 * kMiB));
  EXPECT_TRUE(only_x);  // the redirect's own body "moved" never reached the sink
  EXPECT_TRUE(response->body.empty());

  request.sink = [](std::string_view) -> Status { return Fail("disk full"); };
  response = client.Do(Context::Background(), request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Text(), "GET " + server.Url("/big") + ": disk full");
}

TEST(ClientTest, DeadlinesAndCancellationKeepTheirKind) {
  FakeHttpServer server;
  server.ServeStalled("/slow", "first bytes");
  server.ServeRedirect("/to-slow", 302, "/slow");

  {
    SCOPED_TRACE("client timeout over a redirect chain");
    ClientOptions options = TestOptions();
    options.timeout = 300ms;
    Client client(options);
    auto response = client.Do(Context::Background(), Get(server.Url("/to-slow")));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(IsKind(response.error(), kDeadlineExceeded)) << response.error().Text();
    EXPECT_THAT(response.error().Text(), StartsWith("GET " + server.Origin()));
  }
  {
    SCOPED_TRACE("context deadline sooner than the client's");
    Client client(TestOptions());
    auto ctx = Context::WithTimeout(Context::Background(), 300ms);
    auto response = client.Do(ctx, Get(server.Url("/slow")));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(IsKind(response.error(), kDeadlineExceeded)) << response.error().Text();
    EXPECT_THAT(response.error().Text(), EndsWith("context deadline exceeded"));
  }
  {
    SCOPED_TRACE("cancelled mid-body from another thread");
    Client client(TestOptions());
    auto ctx = Context::WithCancel(Context::Background());
    const size_t stalled = server.StalledCount();
    std::jthread canceller([&] {
      if (server.WaitForStalled(stalled + 1, 30s)) ctx.Cancel();
    });
    auto response = client.Do(ctx, Get(server.Url("/slow")));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(IsKind(response.error(), kCancelled)) << response.error().Text();
    EXPECT_EQ(response.error().Text(), "GET " + server.Url("/slow") + ": context canceled");
  }
  {
    SCOPED_TRACE("cancelled from the sink after the first bytes");
    Client client(TestOptions());
    auto ctx = Context::WithCancel(Context::Background());
    Request request = Get(server.Url("/slow"));
    std::string got;
    request.sink = [&](std::string_view chunk) -> Status {
      got.append(chunk);
      ctx.Cancel();
      return {};
    };
    auto response = client.Do(ctx, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(IsKind(response.error(), kCancelled)) << response.error().Text();
    EXPECT_EQ(got, "first bytes");
  }
  {
    SCOPED_TRACE("cancelled before the start");
    Client client(TestOptions());
    auto ctx = Context::WithCancel(Context::Background());
    ctx.Cancel();
    const size_t before = server.RequestCount();
    auto response = client.Do(ctx, Get(server.Url("/slow")));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(IsKind(response.error(), kCancelled));
    EXPECT_EQ(server.RequestCount(), before);
  }
}

TEST(ClientTest, ProxyNoneIgnoresTheEnvironment) {
  FakeHttpServer server;
  server.ServeText("/p", "direct");
  FakeForwardProxy proxy;
  ScopedEnv all_proxy("ALL_PROXY", proxy.Url());
  ScopedEnv all_proxy_lower("all_proxy", proxy.Url());
  ScopedEnv http_proxy("http_proxy", proxy.Url());
  ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  ScopedEnv no_proxy_lower("no_proxy", std::nullopt);

  Client direct(TestOptions());
  auto response = direct.Do(Context::Background(), Get(server.Url("/p")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(proxy.Count(), 0u);
  EXPECT_EQ(server.RequestCount(), 1u);

  // The same environment does reach a client that asks for it, so the count above means
  // something.
  ClientOptions options = TestOptions();
  options.proxy = Proxy::kEnvironment;
  Client via_env(options);
  response = via_env.Do(Context::Background(), Get(server.Url("/p")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(proxy.Count(), 1u);
}

TEST(ClientTest, CookiesOnlyWhenAsked) {
  FakeHttpServer server;
  server.Handle("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=abc; Path=/");
    res.set_content("set", "application/octet-stream");
  });
  server.ServeText("/echo", "ok");
  for (bool cookies : {false, true}) {
    SCOPED_TRACE(cookies);
    ClientOptions options = TestOptions();
    options.cookies = cookies;
    Client client(options);
    ASSERT_TRUE(client.Do(Context::Background(), Get(server.Url("/set"))).has_value());
    ASSERT_TRUE(client.Do(Context::Background(), Get(server.Url("/echo"))).has_value());
    EXPECT_EQ(Header(server.RequestsFor("/echo").back(), "Cookie"),
              cookies ? std::optional<std::string>("sid=abc") : std::nullopt);
  }
}

TEST(ClientTest, CookiesSetAcrossRedirectsAreReadBack) {
  FakeHttpServer server;
  server.Handle("/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/next");
    res.set_header("Set-Cookie", "first=1; Path=/");
  });
  server.Handle("/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "second=2; Path=/");
    res.set_header("Set-Cookie", "first=again; Path=/");
    res.set_header("Set-Cookie", "deep=3; Path=/deep");
    res.set_content("in", "text/plain");
  });
  ClientOptions options = TestOptions();
  options.cookies = true;
  Client client(options);
  auto response = client.Do(Context::Background(), Get(server.Url("/login")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  std::map<std::string, std::string> home;
  for (const Cookie& cookie : client.Cookies()) {
    EXPECT_EQ(cookie.domain, "127.0.0.1");
    if (CookieMatches(cookie, server.Url("/"), 0)) home[cookie.name] = cookie.value;
  }
  EXPECT_EQ(home, (std::map<std::string, std::string>{{"first", "again"}, {"second", "2"}}));
  EXPECT_EQ(client.Cookies().size(), 3u);

  Client without(TestOptions());
  ASSERT_TRUE(without.Do(Context::Background(), Get(server.Url("/login"))).has_value());
  EXPECT_TRUE(without.Cookies().empty());
}

TEST(CookieTest, LinesOfTheCookieListAndWhereTheyGo) {
  auto plain = ParseCookieLine("example.org\tFALSE\t/\tFALSE\t0\tsid\tabc");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->domain, "example.org");
  EXPECT_FALSE(plain->include_subdomains);
  EXPECT_EQ(plain->name, "sid");
  EXPECT_EQ(plain->value, "abc");
  auto wide = ParseCookieLine("#HttpOnly_.Example.org\tTRUE\t/acct\tTRUE\t2000000000\tk\tv=w");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->domain, "example.org");
  EXPECT_TRUE(wide->include_subdomains);
  EXPECT_TRUE(wide->secure);
  EXPECT_EQ(wide->expires, 2000000000);
  EXPECT_EQ(wide->value, "v=w");
  for (std::string_view bad :
       {"", "# a comment", "example.org\tFALSE\t/\tFALSE\t0\tsid", "\tFALSE\t/\tFALSE\t0\tn\tv",
        "example.org\tMAYBE\t/\tFALSE\t0\tn\tv", "example.org\tFALSE\t/\tFALSE\tsoon\tn\tv",
        "example.org\tFALSE\t/\tFALSE\t0\t\tv"}) {
    EXPECT_FALSE(ParseCookieLine(bad).has_value()) << bad;
  }

  struct Case {
    std::string_view url;
    bool plain_goes, wide_goes;
  };
  const Case cases[] = {
      {"http://example.org/", true, false},             // the wide one is secure and /acct
      {"https://example.org/acct", true, true},         // both
      {"https://www.example.org/acct/x", false, true},  // subdomain: only the wide one
      {"https://example.org/account", true, false},     // "/acct" is no parent of "/account"
      {"https://badexample.org/acct", false, false},    // no suffix match across a label
      {"https://EXAMPLE.org/acct/", true, true},        // hosts compare in lower case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CookieMatches(*plain, c.url, 1000), c.plain_goes);
    EXPECT_EQ(CookieMatches(*wide, c.url, 1000), c.wide_goes);
  }
  EXPECT_FALSE(CookieMatches(*wide, "https://example.org/acct", 2000000001));  // expired
}

TEST(ClientTest, HeadCheckEndsTheTransferBeforeTheBody) {
  FakeHttpServer server;
  constexpr size_t kSize = 64 * kMiB;
  server.ServeFile("/big.zip",
                   {.content = std::string(kSize, 'z'), .content_type = "application/zip"});
  server.ServeRedirect("/go", 302, "/big.zip");
  Client client(TestOptions());
  std::vector<int> seen;
  Request request = Get(server.Url("/go"));
  request.on_head = [&seen](int status, const Headers& headers) {
    seen.push_back(status);
    return headers.Get("Content-Type") != "application/zip";
  };
  auto response = client.Do(Context::Background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  // The redirect never reached the check; the file's answer did, and its body was left.
  EXPECT_EQ(seen, std::vector<int>{200});
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body_skipped);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(kSize));
  EXPECT_THAT(response->final_url, EndsWith("/big.zip"));
  ASSERT_TRUE(server.WaitForFile(
      "/big.zip",
      [](const moxel::testing::ServedFileStats& st) { return st.replies == 1 && st.live == 0; },
      60s));
  EXPECT_LT(server.FileStats("/big.zip").bytes_sent, static_cast<int64_t>(16 * kMiB));

  // Answering true reads the body as usual.
  server.ServeText("/page", "<html>hi</html>");
  request = Get(server.Url("/page"));
  request.on_head = [](int, const Headers&) { return true; };
  response = client.Do(Context::Background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_FALSE(response->body_skipped);
  EXPECT_EQ(response->body, "<html>hi</html>");
}

TEST(ClientTest, ErrorsNeverCarrySecretsOfTheAddress) {
  int closed_port = 0;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  FakeHttpServer server;
  server.ServeRedirect("/loop", 302, "/loop?key=SECRET");
  server.ServeStalled("/slow", "x");
  server.ServeBytes("/big", 4096);

  struct Case {
    std::string name;
    std::string url;
    ConnectCheck check;
    int64_t cap = 0;
  };
  const auto refuse_all = [](const IpAddress&, uint16_t) -> Status {
    return Fail("blocked by the test");
  };
  const std::string secret_origin = "http://user:SECRET@127.0.0.1:" + std::to_string(server.port());
  const Case cases[] = {
      {"refused connection",
       "http://user:SECRET@127.0.0.1:" + std::to_string(closed_port) + "/x?key=SECRET",
       AllowLoopbackV4},
      {"blocked address", secret_origin + "/x?key=SECRET#SECRET", refuse_all},
      {"too many redirects", secret_origin + "/loop?key=SECRET", AllowLoopbackV4},
      {"time-out", secret_origin + "/slow?key=SECRET", AllowLoopbackV4},
      {"cap", secret_origin + "/big?key=SECRET", AllowLoopbackV4, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = TestOptions();
    options.connect_check = c.check;
    options.timeout = 300ms;
    Client client(options);
    Request request = Get(c.url);
    request.max_body = c.cap;
    auto response = client.Do(Context::Background(), request);
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error().Text(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(response.error().Text(), StartsWith("GET http://127.0.0.1:"));
    EXPECT_THAT(response.error().Text(), HasSubstr("?[redacted]: "));
  }
}

TEST(ClientTest, OneClientServesManyThreads) {
  FakeHttpServer a("127.0.0.1");
  FakeHttpServer b("127.0.0.2");
  a.ServeText("/t", "alpha");
  a.ServeRedirect("/r", 302, b.Url("/t"));
  b.ServeText("/t", "beta");
  Client client(TestOptions());
  std::atomic<int> good{0};
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const bool redirect = (i + t) % 2 == 0;
          auto response = client.Do(Context::Background(), Get(a.Url(redirect ? "/r" : "/t")));
          if (response && response->body == (redirect ? "beta" : "alpha")) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace moxel::http
