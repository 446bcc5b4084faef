#include "resolver/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "testing/fake_http_server.h"
#include "testing/loopback_guard.h"
#include "testing/scoped_env.h"

namespace moxel::resolver {
namespace {

using http::IpAddress;
using moxel::testing::Compression;
using moxel::testing::FakeForwardProxy;
using moxel::testing::FakeHttpServer;
using moxel::testing::LoopbackGuard;
using moxel::testing::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

static_assert(std::is_copy_constructible_v<AddressGuard>);
static_assert(std::is_copy_assignable_v<AddressGuard>);

constexpr int64_t kMiB = int64_t{1} << 20;
// Long enough never to fire on a slow machine; the cases that test time-outs set their own.
constexpr auto kGenerous = 60'000ms;

IpAddress Ip(std::string_view text) {
  auto address = IpAddress::Parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress::V4({0, 0, 0, 0}));
}

// Answers from a fixed table and records every name it is asked for. Names not in the table
// fail, like an unknown name does.
class FakeLookup {
 public:
  FakeLookup() {
    Answer("public.example", {"93.184.216.34"});
    Answer("Public.Example.", {"93.184.216.34"});
    Answer("mixed.example", {"93.184.216.34", "127.0.0.1", "169.254.169.254"});
    Answer("mapped.example", {"::ffff:169.254.169.254"});
    Answer("lan.example", {"10.0.0.5", "fd00::5"});
    Answer("loop.example", {"127.0.0.2"});
    Answer("empty.example", {});
  }

  void Answer(std::string name, const std::vector<std::string>& addresses) {
    std::vector<IpAddress> parsed;
    for (const auto& text : addresses) parsed.push_back(Ip(text));
    answers_[std::move(name)] = std::move(parsed);
  }

  NameLookup Lookup() {
    return [this](const std::string& host) -> Result<std::vector<IpAddress>> {
      std::lock_guard lock(mu_);
      asked_.push_back(host);
      auto it = answers_.find(host);
      if (it == answers_.end()) return Fail("no such host");
      return it->second;
    };
  }

  std::vector<std::string> TakeAsked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

 private:
  std::map<std::string, std::vector<IpAddress>> answers_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

http::Request Get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

std::optional<std::string> Header(const moxel::testing::RecordedRequest& r,
                                  const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

TEST(AddressGuardTest, BlockedAddresses) {
  struct Case {
    const char* address;
    bool blocked;                // by the shipped guard
    bool blocked_with_loopback;  // by the test guard
  };
  const Case cases[] = {
      // loopback, the only class the test guard lets through
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      // unspecified: connecting to it reaches this machine too
      {"0.0.0.0", true, true},
      {"::", true, true},
      {"::ffff:0.0.0.0", true, true},
      // link-local, the home of cloud metadata services
      {"169.254.169.254", true, true},
      {"::ffff:169.254.169.254", true, true},
      {"fe80::1", true, true},
      {"febf:ffff::1", true, true},
      {"fec0::1", false, false},
      // multicast of every scope
      {"224.0.0.1", true, true},
      {"239.255.255.255", true, true},
      {"ff02::1", true, true},
      {"ff12::1", true, true},
      {"ff01::1", true, true},
      {"ff05::2", true, true},
      // the further ranges, and their neighbours
      {"0.1.2.3", true, true},
      {"1.0.0.0", false, false},
      {"192.0.0.8", true, true},
      {"192.0.1.1", false, false},
      {"198.18.0.1", true, true},
      {"198.19.255.255", true, true},
      {"198.20.0.0", false, false},
      {"240.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"223.255.255.255", false, false},
      {"64:ff9b::1", true, true},
      {"64:ff9b::7f00:1", true, true},
      {"64:ff9b:1::1", false, false},
      // private ranges pass on purpose: LAN directories and shares
      {"10.1.2.3", false, false},
      {"172.16.0.1", false, false},
      {"192.168.1.1", false, false},
      {"100.64.0.1", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"fc00::1", false, false},
      {"fd12:3456::1", false, false},
      // public
      {"8.8.8.8", false, false},
      {"2001:4860:4860::8888", false, false},
  };
  const AddressGuard shipped;
  const AddressGuard test_guard = LoopbackGuard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(shipped.isBlockedIP(Ip(c.address)), c.blocked);
    EXPECT_EQ(test_guard.isBlockedIP(Ip(c.address)), c.blocked_with_loopback);
  }
}

TEST(AddressGuardTest, CheckHost) {
  struct Case {
    std::string host;
    bool loopback_guard;
    std::string want_error;  // "" when accepted
    std::vector<std::string> want_lookups;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1",
       false,
       "SSRF blocked: cannot connect to 127.0.0.1 (internal/private IP)",
       {}},
      {"[::1]:80", false, "SSRF blocked: cannot connect to ::1 (internal/private IP)", {}},
      {"[::1]", false, "SSRF blocked: cannot connect to ::1 (internal/private IP)", {}},
      {"fe80::1%eth0", false, "SSRF blocked: cannot connect to fe80::1 (internal/private IP)", {}},
      {"[fe80::1%eth0]:443",
       false,
       "SSRF blocked: cannot connect to fe80::1 (internal/private IP)",
       {}},
      {"255.255.255.255",
       false,
       "SSRF blocked: cannot connect to 255.255.255.255 (internal/private IP)",
       {}},
      {"64:ff9b::1", false, "SSRF blocked: cannot connect to 64:ff9b::1 (internal/private IP)", {}},
      {"0.1.2.3", false, "SSRF blocked: cannot connect to 0.1.2.3 (internal/private IP)", {}},
      {"198.18.0.1:8080",
       false,
       "SSRF blocked: cannot connect to 198.18.0.1 (internal/private IP)",
       {}},
      {"LOCALHOST.", false, "SSRF blocked: cannot connect to localhost", {}},
      {"api.LocalHost:8080", false, "SSRF blocked: cannot connect to localhost", {}},
      {"mixed.example",
       false,
       "SSRF blocked: mixed.example resolves to internal IP 127.0.0.1",
       {"mixed.example"}},
      {"mapped.example:443",
       false,
       "SSRF blocked: mapped.example resolves to internal IP 169.254.169.254",
       {"mapped.example"}},
      {"10.1.2.3", false, "", {}},
      {"192.168.1.1:445", false, "", {}},
      {"100.64.0.1", false, "", {}},
      {"[fd00::1]:445", false, "", {}},
      {"lan.example:445", false, "", {"lan.example"}},
      {"public.example", false, "", {"public.example"}},
      // Looked up as written; only the localhost test folds case and the trailing dot.
      {"Public.Example.:8080", false, "", {"Public.Example."}},
      {"notlocalhost", false, "SSRF blocked: cannot resolve notlocalhost", {"notlocalhost"}},
      {"missing.example",
       false,
       "SSRF blocked: cannot resolve missing.example",
       {"missing.example"}},
      {"empty.example:80", false, "SSRF blocked: cannot resolve empty.example", {"empty.example"}},
      // The test guard widens loopback and nothing else.
      {"127.0.0.1:8080", true, "", {}},
      {"[::1]:80", true, "", {}},
      {"::ffff:127.0.0.2", true, "", {}},
      {"loop.example", true, "", {"loop.example"}},
      {"0.0.0.0", true, "SSRF blocked: cannot connect to 0.0.0.0 (internal/private IP)", {}},
      {"169.254.169.254:80",
       true,
       "SSRF blocked: cannot connect to 169.254.169.254 (internal/private IP)",
       {}},
      {"224.0.0.1", true, "SSRF blocked: cannot connect to 224.0.0.1 (internal/private IP)", {}},
      {"localhost:8080", true, "SSRF blocked: cannot connect to localhost", {}},
      {"mixed.example",
       true,
       "SSRF blocked: mixed.example resolves to internal IP 169.254.169.254",
       {"mixed.example"}},
  };
  FakeLookup fake;
  const AddressGuard shipped(fake.Lookup());
  const AddressGuard test_guard = LoopbackGuard(fake.Lookup());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.loopback_guard ? " (loopback guard)" : ""));
    const AddressGuard& guard = c.loopback_guard ? test_guard : shipped;
    Status status = guard.CheckHost(c.host);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), c.want_error);
    }
    EXPECT_EQ(fake.TakeAsked(), c.want_lookups);
  }
}

TEST(AddressGuardTest, ValidateURL) {
  struct Case {
    std::string url;
    std::string want_error;  // "" when accepted; a trailing "*" asks only for the prefix
    std::vector<std::string> want_lookups;
  };
  const Case cases[] = {
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "", {}},
      {"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "", {}},
      {"smb://h/s", "", {}},
      {"smb://127.0.0.1/share", "", {}},
      // Other schemes are not fetched by this guard's clients, which speak http(s) only.
      {"ftp://127.0.0.1/x", "", {}},
      {"http://127.0.0.1/x", "SSRF blocked: cannot connect to 127.0.0.1 (internal/private IP)", {}},
      {"HTTPS://[::1]:8443/", "SSRF blocked: cannot connect to ::1 (internal/private IP)", {}},
      {"http://[fe80::1%25eth0]/",
       "SSRF blocked: cannot connect to fe80::1 (internal/private IP)",
       {}},
      {"http://[::ffff:169.254.169.254]/latest",
       "SSRF blocked: cannot connect to 169.254.169.254 (internal/private IP)",
       {}},
      {"http://LOCALHOST./", "SSRF blocked: cannot connect to localhost", {}},
      {"http://user:pw@mixed.example:8080/p?q=1",
       "SSRF blocked: mixed.example resolves to internal IP 127.0.0.1",
       {"mixed.example"}},
      {"https://missing.example/",
       "SSRF blocked: cannot resolve missing.example",
       {"missing.example"}},
      {"https://public.example:8443/file.zip?x=1", "", {"public.example"}},
      {"http://lan.example/share/", "", {"lan.example"}},
      {"http://192.168.1.1/", "", {}},
      {"not a link", "invalid URL: *", {}},
      {"http://[::1/", "invalid URL: *", {}},
  };
  FakeLookup fake;
  const AddressGuard guard(fake.Lookup());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status status = guard.ValidateURL(c.url);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Text();
    } else if (c.want_error.ends_with('*')) {
      ASSERT_FALSE(status.has_value());
      EXPECT_THAT(status.error().Text(),
                  StartsWith(c.want_error.substr(0, c.want_error.size() - 1)));
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), c.want_error);
    }
    EXPECT_EQ(fake.TakeAsked(), c.want_lookups);
  }
}

// Shorthand forms of 127.0.0.1 that the C resolver understands must not slip past as names.
TEST(AddressGuardTest, SystemLookupRefusesLoopbackShorthands) {
  const AddressGuard guard;
  for (const char* url : {"http://2130706433/", "http://0x7f.1/", "http://127.1:8080/",
                          "http://0177.0.0.1/", "http://localhost/"}) {
    SCOPED_TRACE(url);
    Status status = guard.ValidateURL(url);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().Text(), StartsWith("SSRF blocked: "));
  }
}

TEST(AddressGuardTest, SystemLookupGivesEveryAddressOnce) {
  auto addresses = SystemLookup()("127.0.0.1");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().Text();
  EXPECT_EQ(*addresses, std::vector<IpAddress>{Ip("127.0.0.1")});

  auto bad = SystemLookup()(std::string("public.example\0.127.0.0.1", 25));
  EXPECT_FALSE(bad.has_value());
}

TEST(AddressGuardTest, RangesParseOnceOrStopTheProgram) {
  constexpr std::array<std::string_view, 3> texts = {"10.0.0.0/8", "198.18.0.0/15", "64:ff9b::/96"};
  const auto ranges = mustParseCIDRs(texts);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_TRUE(ranges[0].Contains(Ip("10.255.0.1")));
  EXPECT_FALSE(ranges[0].Contains(Ip("11.0.0.0")));
  EXPECT_TRUE(ranges[1].Contains(Ip("198.19.1.1")));
  EXPECT_FALSE(ranges[1].Contains(Ip("198.20.0.0")));
  EXPECT_TRUE(ranges[2].Contains(Ip("64:ff9b::a00:1")));
  EXPECT_FALSE(ranges[2].Contains(Ip("64:ff9b:0:0:0:1::")));
  // Families never mix: 10.0.0.0/8 says nothing about ::a00:1.
  EXPECT_FALSE(ranges[0].Contains(Ip("::a00:1")));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::string_view bad :
       {"10.0.0.0/33", "10.0.0.0", "x/8", "::/129", "10.0.0.0/8x", "10.0.0.0/", "10.0.0/8"}) {
    SCOPED_TRACE(bad);
    const std::array<std::string_view, 1> one = {bad};
    EXPECT_DEATH(mustParseCIDRs(one), "malformed address range");
  }
}

TEST(SafeHTTPClientTest, ShippedGuardNeverReachesThisMachine) {
  FakeHttpServer first("127.0.0.1");
  FakeHttpServer second("127.0.0.2");
  first.ServeText("/x", "should not be read");
  second.ServeText("/x", "should not be read");
  const http::Client client = AddressGuard().SafeHTTPClient(kGenerous);
  for (FakeHttpServer* server : {&first, &second}) {
    SCOPED_TRACE(server->host());
    auto response = client.Do(Context::Background(), Get(server->Url("/x")));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().Text(),
              "GET " + server->Url("/x") + ": endereço interno bloqueado: " + server->host());
    EXPECT_EQ(server->RequestCount(), 0u);
  }
}

TEST(SafeHTTPClientTest, Redirects) {
  FakeHttpServer server;
  FakeHttpServer other("127.0.0.2");
  const std::string port = std::to_string(server.port());
  server.ServeRedirect("/to-metadata", 302, "http://169.254.169.254/latest/meta-data/");
  // 0.0.0.0 reaches this machine on Linux, so it stays blocked even for the test guard.
  server.ServeRedirect("/to-any", 302, "http://0.0.0.0:" + port + "/end");
  server.ServeRedirectChain("/nine", 9);
  server.ServeRedirectChain("/ten", 10);
  server.ServeRedirect("/to-ftp", 302, "ftp://127.0.0.1/file");
  server.ServeRedirect("/to-file", 301, "file:///etc/hostname");
  server.ServeRedirect("/dir/relative", 302, "../other/end?x=1");
  server.ServeText("/other/end", "relative end");
  server.ServeRedirect("/to-other-host", 307, other.Url("/end"));
  other.ServeText("/end", "other end");

  struct Case {
    std::string name;
    std::string start;
    std::string want_error;  // "" for success
    std::string want_final_url = "";
    std::string want_body = "";
  };
  const Case cases[] = {
      {"link-local target", server.Url("/to-metadata"),
       "GET http://169.254.169.254/latest/meta-data/: endereço interno bloqueado: 169.254.169.254"},
      {"unspecified target", server.Url("/to-any"),
       "GET http://0.0.0.0:" + port + "/end: endereço interno bloqueado: 0.0.0.0"},
      {"nine redirects", server.Url("/nine/0"), "", server.Url("/nine/9"), "end"},
      {"ten redirects", server.Url("/ten/0"),
       "GET " + server.Url("/ten/10") + ": redirecionamentos demais"},
      {"ftp", server.Url("/to-ftp"),
       "GET ftp://127.0.0.1/file: redirecionamento para esquema não suportado"},
      {"file", server.Url("/to-file"),
       "GET file:///etc/hostname: redirecionamento para esquema não suportado"},
      {"relative Location", server.Url("/dir/relative"), "", server.Url("/other/end?x=1"),
       "relative end"},
      {"another loopback host", server.Url("/to-other-host"), "", other.Url("/end"), "other end"},
  };
  const http::Client client = LoopbackGuard().SafeHTTPClient(kGenerous);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.Do(Context::Background(), Get(c.start));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->final_url, c.want_final_url);
    EXPECT_EQ(response->body, c.want_body);
  }
  // The tenth request was made, and its redirect was the one refused.
  EXPECT_EQ(server.RequestsFor("/ten/9").size(), 1u);
  EXPECT_TRUE(server.RequestsFor("/ten/10").empty());
}

TEST(SafeHTTPClientTest, ACallersPolicyStillGetsTheGuardsChecks) {
  FakeHttpServer server;
  server.ServeRedirect("/keep", 302, server.Url("/kept-target"));
  server.ServeRedirect("/to-metadata", 302, "http://169.254.169.254/x");
  server.ServeRedirect("/to-ftp", 302, "ftp://127.0.0.1/file");
  server.ServeRedirectChain("/long", 12);
  int calls = 0;
  const http::Client client = LoopbackGuard().SafeHTTPClient(
      kGenerous,
      [&calls](const std::string& next,
               const std::vector<std::string>&) -> Result<http::RedirectAction> {
        ++calls;
        if (next.ends_with("/kept-target")) return http::RedirectAction::kUseLastResponse;
        return http::RedirectAction::kFollow;
      });

  auto kept = client.Do(Context::Background(), Get(server.Url("/keep")));
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->status, 302);
  EXPECT_TRUE(server.RequestsFor("/kept-target").empty());

  auto blocked = client.Do(Context::Background(), Get(server.Url("/to-metadata")));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Text(),
            "GET http://169.254.169.254/x: endereço interno bloqueado: 169.254.169.254");
  auto ftp = client.Do(Context::Background(), Get(server.Url("/to-ftp")));
  ASSERT_FALSE(ftp.has_value());
  auto chain = client.Do(Context::Background(), Get(server.Url("/long/0")));
  ASSERT_FALSE(chain.has_value());
  EXPECT_NE(chain.error().Text().find("stopped after 10 redirects"), std::string::npos)
      << chain.error().Text();
  EXPECT_GT(calls, 0);
}

TEST(SafeHTTPClientTest, SeeOtherAfterPostBecomesGet) {
  FakeHttpServer server;
  server.ServeRedirect("/form", 303, "/result");
  server.ServeText("/result", "done");
  const http::Client client = LoopbackGuard().SafeHTTPClient(kGenerous);
  http::Request request = Get(server.Url("/form"));
  request.method = "POST";
  request.body = "field=value";
  request.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  auto response = client.Do(Context::Background(), request);
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, "done");
  ASSERT_EQ(server.RequestsFor("/form").size(), 1u);
  EXPECT_EQ(server.RequestsFor("/form")[0].method, "POST");
  const auto seen = server.RequestsFor("/result");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
}

TEST(SafeHTTPClientTest, CredentialHeadersStayWithTheirHost) {
  FakeHttpServer first("127.0.0.1");
  FakeHttpServer second("127.0.0.2");
  first.ServeText("/h", "first");
  second.ServeText("/h", "second");
  first.ServeRedirect("/same", 302, "/h");
  first.ServeRedirect("/away", 302, second.Url("/h"));

  struct Case {
    std::string path;
    FakeHttpServer* lands;
    bool kept;
  };
  const Case cases[] = {{"/same", &first, true}, {"/away", &second, false}};
  const http::Client client = LoopbackGuard().SafeHTTPClient(kGenerous);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request request = Get(first.Url(c.path));
    request.headers.Add("Authorization", "Bearer SECRET");
    request.headers.Add("Cookie", "sid=SECRET");
    request.headers.Add("X-Api-Key", "SECRET");
    request.headers.Add("User-Agent", "moxel-test");
    request.sensitive_headers = {"X-Api-Key"};
    auto response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    const auto seen = c.lands->RequestsFor("/h");
    ASSERT_EQ(seen.size(), 1u);
    for (const char* name : {"Authorization", "Cookie", "X-Api-Key"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Header(seen[0], name).has_value(), c.kept);
    }
    EXPECT_EQ(Header(seen[0], "User-Agent"), "moxel-test");
  }
}

TEST(SafeHTTPClientTest, CapsApplyToDecodedBodies) {
  FakeHttpServer server;
  server.ServeBytes("/nine", 9 * kMiB);
  server.ServeCompressed("/bomb", 100 * kMiB, Compression::kGzip);
  struct Case {
    std::string name;
    std::string path;
    int64_t cap;
    http::Overflow overflow;
    std::string want_error;
    size_t want_size = 0;
  };
  const Case cases[] = {
      {"over the cap", "/nine", 8 * kMiB, http::Overflow::kFail, "reply larger than 8388608 bytes"},
      {"keep the first part", "/nine", 8 * kMiB, http::Overflow::kKeepFirst, "", size_t(8 * kMiB)},
      {"gzip inflating to 100 MiB", "/bomb", kMiB, http::Overflow::kFail,
       "reply larger than 1048576 bytes"},
  };
  const http::Client client = LoopbackGuard().SafeHTTPClient(kGenerous);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = Get(server.Url(c.path));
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
    EXPECT_TRUE(response->truncated);
  }
}

TEST(SafeHTTPClientTest, TimeOutAndCancellationKeepTheirKind) {
  FakeHttpServer server;
  server.ServeStalled("/slow", "first bytes");
  {
    SCOPED_TRACE("client time-out");
    const http::Client client = LoopbackGuard().SafeHTTPClient(300ms);
    auto response = client.Do(Context::Background(), Get(server.Url("/slow")));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(IsKind(response.error(), kDeadlineExceeded)) << response.error().Text();
    EXPECT_THAT(response.error().Text(), StartsWith("GET " + server.Url("/slow") + ": "));
  }
  {
    SCOPED_TRACE("cancelled mid-body");
    const http::Client client = LoopbackGuard().SafeHTTPClient(kGenerous);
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
}

TEST(SafeHTTPClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  FakeHttpServer server;
  server.ServeText("/p", "direct");
  FakeForwardProxy proxy;
  ScopedEnv all_proxy("ALL_PROXY", proxy.Url());
  ScopedEnv all_proxy_lower("all_proxy", proxy.Url());
  ScopedEnv http_proxy("http_proxy", proxy.Url());
  ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  ScopedEnv no_proxy_lower("no_proxy", std::nullopt);

  const http::Client client = LoopbackGuard().SafeHTTPClient(kGenerous);
  auto response = client.Do(Context::Background(), Get(server.Url("/p")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(proxy.Count(), 0u);

  // The same environment does reach a client that reads it, so the zero above means something.
  http::ClientOptions options;
  options.proxy = http::Proxy::kEnvironment;
  options.timeout = kGenerous;
  response = http::Client(options).Do(Context::Background(), Get(server.Url("/p")));
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(proxy.Count(), 1u);
}

TEST(SafeHTTPClientTest, FileLinksFailOnEveryClient) {
  const http::Client shipped = AddressGuard().SafeHTTPClient(kGenerous);
  const http::Client test_client = LoopbackGuard().SafeHTTPClient(kGenerous);
  const http::Client plain;
  for (const http::Client* client : {&shipped, &test_client, &plain}) {
    auto response = client->Do(Context::Background(), Get("file:///etc/hostname"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().Text(),
              "GET file:///etc/hostname: unsupported protocol scheme \"file\"");
  }
}

TEST(SafeHTTPClientTest, ErrorsCarryNoSecretOfTheAddress) {
  int closed_port = 0;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  FakeHttpServer server;
  server.ServeRedirect("/loop", 302, "/loop?key=SECRET");
  server.ServeStalled("/slow", "x");
  server.ServeBytes("/big", 4096);
  const std::string origin = "http://user:SECRET@127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string name;
    std::string url;
    bool shipped_guard = false;
    int64_t cap = 0;
  };
  const Case cases[] = {
      {"refused connection",
       "http://user:SECRET@127.0.0.1:" + std::to_string(closed_port) + "/x?key=SECRET"},
      {"blocked address", origin + "/x?key=SECRET#SECRET", true},
      {"too many redirects", origin + "/loop?key=SECRET"},
      {"time-out", origin + "/slow?key=SECRET"},
      {"cap", origin + "/big?key=SECRET", false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AddressGuard guard = c.shipped_guard ? AddressGuard() : LoopbackGuard();
    const http::Client client = guard.SafeHTTPClient(300ms);
    http::Request request = Get(c.url);
    request.max_body = c.cap;
    auto response = client.Do(Context::Background(), request);
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error().Text(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(response.error().Text(), StartsWith("GET http://127.0.0.1:"));
  }

  // The guard's own refusals name hosts and addresses, never the rest of the link.
  FakeLookup fake;
  const AddressGuard guard(fake.Lookup());
  for (const char* url :
       {"http://user:SECRET@127.0.0.1/?key=SECRET", "http://user:SECRET@mixed.example/?key=SECRET",
        "http://user:SECRET@missing.example/?key=SECRET", "http://user:SECRET@[::1/?key=SECRET"}) {
    SCOPED_TRACE(url);
    Status status = guard.ValidateURL(url);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().Text(), Not(HasSubstr("SECRET")));
  }
}

}  // namespace
}  // namespace moxel::resolver
