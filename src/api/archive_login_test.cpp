// The Internet Archive sign-in against loopback fakes of the archive.
#include "api/archive_login.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "testing/api_harness.h"
#include "testing/fake_http_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/no_proxy_env.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::FakeHttpServer;
using testing::HttpReply;

// Every test signs in with this value unless it passes another, and ExpectPasswordNowhere later
// searches the log and the replies for exactly this text.
constexpr const char* kPassword = "s3nh@-Secreta";
constexpr const char* kSig = "SIGVALUE123";

class ArchiveLoginTest : public ::testing::Test {
 protected:
  // The log goes into the test's own temporary folder, so ExpectPasswordNowhere reads only lines
  // written during this test.
  void SetUp() override { ASSERT_TRUE(log::Init(logs_.path())); }
  void TearDown() override { log::Reset(); }

  // Called from the test body rather than from SetUp, because the address of the fake archive is
  // known only once the test has created it. The lambda captures `base` by value and points the
  // handlers at the fake through `archive_base`.
  void Start(std::string base) {
    testing::ApiHarnessOptions options;
    options.handlers = [base](Handlers& h) { h.archive_base = base; };
    auto h = ApiHarness::Start(std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
  }

  HttpReply SignIn(const std::string& email = "ana@example.org",
                   const std::string& password = kPassword) {
    HttpReply reply = testing::ReplyOf(
        h_->Fetch({.method = "POST",
                   .target = "/api/settings/archiveorg-login",
                   .body = Json{{"email", email}, {"password", password}}.dump()}));
    // Bodies pile up over the whole test, error replies included, so one search at the end covers
    // each sign-in made through this helper.
    replies_ += reply.body;
    return reply;
  }

  std::string Stored(const std::string& key) {
    auto got = h_->Db().GetSetting(key);
    return got && got->found ? got->value : "<none>";
  }

  // Neither the log nor any reply of the test holds the password.
  void ExpectPasswordNowhere() {
    // Logging ends here, before the file is read, so this helper belongs at the end of a test:
    // whatever is logged afterwards is not searched.
    log::Reset();
    const std::string text = testing::ReadBytes(logs_.path() / "logs" / "moxel-downloader.log");
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(replies_.find(kPassword), std::string::npos);
  }

  // Members are destroyed in reverse order, so the harness goes before the log folder and the
  // proxy guard it ran under.
  testing::NoProxyEnv no_proxy_;
  testing::TempDir logs_;
  std::unique_ptr<ApiHarness> h_;
  std::string replies_;
};

// The sign-in page answers with a chain of redirects, each setting one cookie.
void ServeArchive(FakeHttpServer& archive, bool with_sig) {
  archive.Handle("/account/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/account/welcome");
    // httplib's set_header adds to a multimap, so the second Set-Cookie does not replace the first
    // and both reach the client.
    res.set_header("Set-Cookie", "logged-in-user=ana%40example.org; Path=/");
    res.set_header("Set-Cookie", "test-cookie=deleted; Path=/");
  });
  archive.Handle("/account/welcome", [with_sig](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/");
    // Without this cookie the chain still ends in a normal page, but the sign-in has only half of
    // the pair it needs.
    if (with_sig) res.set_header("Set-Cookie", std::string("logged-in-sig=") + kSig + "; Path=/");
    res.set_header("Set-Cookie", "empty=; Path=/");
  });
  archive.ServeText("/", "<html>home</html>");
}

TEST_F(ArchiveLoginTest, ARedirectChainSettingBothCookiesSignsIn) {
  FakeHttpServer archive;
  ServeArchive(archive, true);
  Start(archive.Origin());
  HttpReply reply = SignIn();
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The chain sets four cookies. "test-cookie=deleted" and the empty one are dropped, which leaves
  // two to count.
  EXPECT_EQ(reply.JsonBody(), (Json{{"cookies", 2}, {"email", "ana@example.org"}, {"ok", true}}));
  // The signature comes first although the server set it second, so the expected text does not
  // follow the order of arrival. The value stays percent-encoded, as it was received.
  EXPECT_EQ(Stored("archiveorg_cookies"),
            std::string("logged-in-sig=") + kSig + "; logged-in-user=ana%40example.org");
  EXPECT_EQ(Stored("archiveorg_email"), "ana@example.org");
  // The cookies went to the secret store: the settings table keeps no copy.
  auto row = h_->Db().QueryRow("SELECT value FROM settings WHERE key = 'archiveorg_cookies'");
  // Either no row at all or a row with an empty value passes, while Stored above still finds the
  // cookies through GetSetting.
  EXPECT_TRUE(!row || row->Text(0).empty());

  const auto posts = archive.RequestsFor("/account/login");
  // The form is posted once; the later steps of the chain go to other paths.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].headers.find("Origin")->second, archive.Origin());
  EXPECT_EQ(posts[0].headers.find("Referer")->second, archive.Url("/account/login"));
  EXPECT_NE(posts[0].body.find("remember=CHECKED"), std::string::npos);
  EXPECT_NE(posts[0].body.find("username=ana%40example.org"), std::string::npos);
  ExpectPasswordNowhere();
}

TEST_F(ArchiveLoginTest, RefusalsChangeNoSetting) {
  FakeHttpServer archive;
  ServeArchive(archive, false);
  Start(archive.Origin());
  // An earlier sign-in is planted so the test can tell "left alone" from "cleared".
  ASSERT_TRUE(h_->Db().SetSetting("archiveorg_cookies", "old=1"));

  HttpReply no_sig = SignIn();
  EXPECT_EQ(no_sig.status, 401);
  EXPECT_EQ(no_sig.JsonBody()["error"],
            "login failed: credenciais inválidas (logged-in-user/sig não encontrados)");
  // One body lacks the password and the other has an empty email; both get the same 400.
  for (const Json& body : {Json{{"email", "a@b"}}, Json{{"email", ""}, {"password", "x"}}}) {
    auto reply = h_->Fetch(
        {.method = "POST", .target = "/api/settings/archiveorg-login", .body = body.dump()});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->JsonBody()["error"], "email and password required");
  }
  auto bad = h_->Fetch(
      {.method = "POST", .target = "/api/settings/archiveorg-login", .body = "{not json"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->JsonBody()["error"], "invalid JSON");
  EXPECT_EQ(Stored("archiveorg_cookies"), "old=1");
  EXPECT_EQ(Stored("archiveorg_email"), "<none>");
  ExpectPasswordNowhere();
}

// A 307 keeps the form: following it to another server would hand that server the password.
TEST_F(ArchiveLoginTest, ARedirectOffTheArchiveIsNotFollowed) {
  FakeHttpServer archive;
  FakeHttpServer elsewhere("127.0.0.2");
  elsewhere.ServeText("/steal", "thanks");
  const std::string away = elsewhere.Url("/steal");
  archive.Handle("/account/login", [away](const httplib::Request&, httplib::Response& res) {
    // Both cookies come with this reply, so the 401 can only stem from the redirect and not from a
    // missing cookie.
    res.status = 307;
    res.set_header("Location", away);
    res.set_header("Set-Cookie", "logged-in-user=ana; Path=/");
    res.set_header("Set-Cookie", "logged-in-sig=sig; Path=/");
  });
  Start(archive.Origin());
  HttpReply reply = SignIn();
  EXPECT_EQ(reply.status, 401) << reply.body;
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
  EXPECT_EQ(Stored("archiveorg_cookies"), "<none>");
  ExpectPasswordNowhere();
}

TEST_F(ArchiveLoginTest, AnArchiveThatCannotBeReachedIs502) {
  // Nothing listens on the port, so the connection itself fails.
  auto port = testing::FreePort();
  ASSERT_TRUE(port.has_value());
  Start(fmt::format("http://127.0.0.1:{}", *port));
  HttpReply reply = SignIn();
  EXPECT_EQ(reply.status, 502);
  const std::string error = reply.JsonBody()["error"];
  // Only the start is compared, since the rest is the connection error's own wording. The host
  // appears without its port.
  EXPECT_TRUE(error.starts_with("127.0.0.1 unreachable: ")) << error;
  ExpectPasswordNowhere();
}

}  // namespace
}  // namespace moxel::api
