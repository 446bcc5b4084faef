/*
 * Runs TriggerScan against a fake server that records the requests it receives and whose answers
 * are set through options. One test follows a successful exchange request by request, one makes
 * single stages fail and compares the full error text, and one checks that a redirected token
 * request stops at once. The tests go through the Scan helper, which uses the real client from
 * NewScanClient, so its redirect policy is exercised too.
 */
#include "romm/scan.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "testing/fake_romm.h"

namespace moxel::romm {
namespace {

using moxel::testing::FakeRomm;
using moxel::testing::FakeRommOptions;

// The default password is the fake server's own default, so a plain call logs in. The empty last
// argument makes TriggerScan use "quick".
Status Scan(const FakeRomm& romm, const std::string& base_suffix = "",
            const std::string& password = FakeRommOptions().password) {
  auto client = NewScanClient();
  return TriggerScan(Context::Background(), *client, romm.Url() + base_suffix, "admin", password,
                     "");
}

TEST(TriggerScanTest, FullExchange) {
  FakeRomm romm;
  ASSERT_TRUE(Scan(romm, "///"));
  const auto reqs = romm.Requests();
  // Token, handshake, CONNECT, poll and scan event, in that order. The ASSERT guards the indexing
  // below.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/token");
  // The fields come out sorted by name, not in the order RequestToken lists them. A space is
  // written as "+", and "é" as its two UTF-8 bytes.
  EXPECT_EQ(reqs[0].body,
            "grant_type=password&password=p%40ss+w%26rd%3D%C3%A9&scope=tasks.run&username=admin");
  EXPECT_EQ(reqs[1].target, "/ws/socket.io/?EIO=4&transport=polling");
  // The escaped session id must be the same in the last three requests, or they would not belong
  // to one session.
  const std::string poll = "/ws/socket.io/?EIO=4&transport=polling&sid=Ab%2Bc%2Fd%3De";
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(reqs[i].target, poll) << i;
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[4].body, R"(42["scan",{"platforms":[],"type":"quick","apis":["ss"]}])");
  EXPECT_EQ(romm.BadSids(), 0);
  // The token holds a quote and a backslash; the CONNECT still carries it intact.
  ASSERT_EQ(romm.ConnectTokens().size(), 1u);
  EXPECT_EQ(romm.ConnectTokens()[0], FakeRommOptions().token);
  EXPECT_EQ(romm.Scans().size(), 1u);

  // Without the trailing slashes: the same paths.
  FakeRomm plain;
  ASSERT_TRUE(Scan(plain));
  const auto again = plain.Requests();
  ASSERT_EQ(again.size(), reqs.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].target, reqs[i].target);
}

TEST(TriggerScanTest, Failures) {
  // Each row changes the options for one stage. In "token: token http 400" the first "token" is
  // the prefix from TriggerScan and the rest comes from RequestToken. The row without an object
  // also shows the body being cut to its first 40 characters.
  struct Case {
    const char* what;
    FakeRommOptions options;
    std::string error;
  } cases[] = {
      {"token refused", {.token_status = 400, .token_body = "{}"}, "token: token http 400"},
      {"no token",
       {.token_status = 200, .token_body = R"({"token_type":"bearer"})"},
       "token: no access_token in response"},
      {"wrong password form", {.user = "someone else"}, "token: token http 401"},
      {"handshake without an object",
       {.handshake_body = "this is not an engine.io server answer at all"},
       R"(socket handshake: unexpected handshake: "this is not an engine.io server answer a")"},
      {"handshake without sid",
       {.handshake_body = R"(0{"upgrades":[]})"},
       "socket handshake: no sid in handshake"},
      {"connect status", {.connect_status = 400}, "socket connect: http 400"},
      {"connect refused",
       {.token_status = 200, .token_body = R"({"access_token":"stolen"})"},
       "socket connect: refused: invalid token"},
      {"scan status", {.scan_status = 500}, "scan emit: http 500"},
  };
  for (Case& c : cases) {
    FakeRomm romm(c.options);
    // Scan logs in as "admin", so the row that sets another user on the server gets 401.
    Status st = Scan(romm);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Text(), c.error) << c.what;
    EXPECT_EQ(st.error().Text().find("p@ss"), std::string::npos);
  }
}

TEST(TriggerScanTest, TokenRedirectToAnotherHostIsRefused) {
  FakeRomm romm({.redirect_token = true});
  Status st = Scan(romm);
  ASSERT_FALSE(st);
  // The prefix and the refusal are checked separately, leaving room for text that the client may
  // put between them.
  EXPECT_TRUE(st.error().Text().starts_with("token: ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("redirect to another host refused"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(st.error().Text().find("p@ss"), std::string::npos);
  // The form-encoded spelling is looked for as well, since that is how the password travels in the
  // request body.
  EXPECT_EQ(st.error().Text().find("p%40ss"), std::string::npos);
  // The refusal comes before the redirect is followed, so one token request was made and the other
  // server saw no connection.
  EXPECT_EQ(romm.Silent().Connections(), 0);
  EXPECT_EQ(romm.TokenRequests(), 1);
}

}  // namespace
}  // namespace moxel::romm
