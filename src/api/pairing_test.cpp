/*
 * Checks how the pairing token is stored, matched, turned into links and demanded by the request
 * guard. The storage tests work in a temporary folder and compare the file's bytes and mode with
 * what the Pairing object reports. PairedRoutes puts the guard chain in front of a plain route and
 * the links route. One test calls it over a real socket from the machine's own network address;
 * the log test names the peer in a request header instead and then searches the written log for
 * the token.
 */
#include "api/pairing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "api/guards.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/test_client.h"
#include "base/log.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

using apitest::Fetch;
using moxel::testing::FileMode;
using moxel::testing::ReadBytes;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

// The shape a token must have. The size must be exactly 64, so a text with a trailing newline
// fails here too.
bool LowerHex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

class PairingFileTest : public TempDirTest {};

TEST_F(PairingFileTest, MadeOnceThenKept) {
  // This folder does not exist yet, so LoadOrCreate has to make it along with the file.
  const auto dir = tmp_ / "config";
  auto first = Pairing::LoadOrCreate(dir);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const auto file = dir / "pairing.secret";
  EXPECT_EQ(FileMode(file), 0600);
  EXPECT_TRUE(LowerHex64(ReadBytes(file)));
  // Byte equality also shows that a new file holds the bare token, with no line end after it.
  EXPECT_EQ(ReadBytes(file), first->Token());
  EXPECT_TRUE(first->Matches(ReadBytes(file)));

  // The file now exists, so this call takes the reading path and must not write a new token.
  auto again = Pairing::LoadOrCreate(dir);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Token(), first->Token());
  EXPECT_EQ(ReadBytes(file), first->Token());

  // Another folder gets another token.
  auto other = Pairing::LoadOrCreate(tmp_ / "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->Token(), first->Token());
}

TEST_F(PairingFileTest, MalformedFileIsReplaced) {
  const std::string valid(64, 'e');
  // `name` is also the name of the case's folder, so it must be unique for each case to start from
  // its own file.
  struct Case {
    std::string name;
    std::string content;
    bool kept;
  };
  // The lengths 63 and 65 sit on both sides of 64. "not hex" keeps the right length (63 plus "g"),
  // so only the check of the digits can reject it. The last case is 65 bytes too, yet is kept: a
  // line end does not count as part of the token.
  const Case cases[] = {
      {"empty", "", false},
      {"short", std::string(63, 'a'), false},
      {"long", std::string(65, 'a'), false},
      {"upper case", std::string(64, 'A'), false},
      {"not hex", std::string(63, 'a') + "g", false},
      {"valid", valid, true},
      {"valid with a line end", valid + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp_ / c.name;
    std::filesystem::create_directories(dir);
    // Starts wider than 0600, so that the mode check below fails if LoadOrCreate leaves a kept
    // file as it found it.
    WriteBytes(dir / "pairing.secret", c.content, 0644);
    auto pairing = Pairing::LoadOrCreate(dir);
    ASSERT_TRUE(pairing.has_value()) << pairing.error().Text();
    EXPECT_TRUE(LowerHex64(pairing->Token()));
    EXPECT_EQ(pairing->Token() == valid, c.kept);
    // A kept file is tightened, a new one is made 0600.
    EXPECT_EQ(FileMode(dir / "pairing.secret"), 0600);
    // A kept file is not compared byte for byte, because in the line end case its content and the
    // token may differ by the newline.
    if (!c.kept) {
      EXPECT_EQ(ReadBytes(dir / "pairing.secret"), pairing->Token());
    }
  }
}

TEST_F(PairingFileTest, UnwritableFolderFails) {
  // A plain file stands where a parent folder is needed, so making the folder fails whatever
  // rights the user running the test has.
  WriteBytes(tmp_ / "plain-file", "x");
  auto pairing = Pairing::LoadOrCreate(tmp_ / "plain-file" / "config");
  ASSERT_FALSE(pairing.has_value());
  EXPECT_TRUE(pairing.error().Text().starts_with("pairing")) << pairing.error().Text();
}

// The 63 and 65 character candidates agree with the token as far as the shorter text goes, so a
// comparison without a length check would pass them. An empty token matches nothing, not even an
// empty candidate.
TEST(PairingMatchTest, ExactTokenOnly) {
  const Pairing pairing = Pairing::ForTest(std::string(64, 'b'));
  EXPECT_TRUE(pairing.Matches(std::string(64, 'b')));
  EXPECT_FALSE(pairing.Matches(std::string(63, 'b')));
  EXPECT_FALSE(pairing.Matches(std::string(65, 'b')));
  EXPECT_FALSE(pairing.Matches(std::string(63, 'b') + "c"));
  EXPECT_FALSE(pairing.Matches(""));
  EXPECT_FALSE(Pairing::ForTest("").Matches(""));
}

TEST(PairingLinksTest, OneLinkPerReachableAddress) {
  // Holds one address of each kind plus a repeated 192.168.1.5. A wildcard bind must drop the
  // loopback, public and link-local ones and list the repeated one once.
  const std::vector<http::IpAddress> interfaces = {
      *http::IpAddress::Parse("127.0.0.1"), *http::IpAddress::Parse("192.168.1.5"),
      *http::IpAddress::Parse("8.8.8.8"),   *http::IpAddress::Parse("100.100.1.1"),
      *http::IpAddress::Parse("fd00::1"),   *http::IpAddress::Parse("169.254.1.1"),
      *http::IpAddress::Parse("::1"),       *http::IpAddress::Parse("192.168.1.5"),
      *http::IpAddress::Parse("fe80::1"),
  };
  struct Case {
    std::string bind;
    int port;
    std::vector<std::string> hosts;
    bool required;
  };
  const Case cases[] = {
      {"", 7777, {"127.0.0.1:7777"}, false},
      {"127.0.0.1", 7777, {"127.0.0.1:7777"}, false},
      {"localhost", 7777, {"localhost:7777"}, false},
      {"::1", 7777, {"[::1]:7777"}, false},
      {"192.168.1.5", 8080, {"192.168.1.5:8080"}, true},
      {"0.0.0.0", 7777, {"192.168.1.5:7777", "100.100.1.1:7777"}, true},
      {"::", 7777, {"192.168.1.5:7777", "100.100.1.1:7777", "[fd00::1]:7777"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bind \"" + c.bind + "\"");
    std::vector<std::string> expected;
    for (const std::string& host : c.hosts) expected.push_back("http://" + host + "/?token=tk");
    EXPECT_EQ(PairingLinks("tk", c.bind, c.port, interfaces), expected);
    EXPECT_EQ(PairingRequired(c.bind), c.required);
  }
}

// `port` is a function because the routes are built before the server listens, when the port may
// not be known yet.
Handler PairedRoutes(const Pairing& pairing, std::string bind, std::function<int()> port) {
  auto router = Router::Build({
      {"GET /api/x",
       [](Request&, ResponseWriter& w) {
         WriteJSON(w, 200, nlohmann::json{{"ok", true}});
       }},
      {"GET /api/pareamento", PareamentoHandler(pairing, std::move(bind), std::move(port))},
  });
  EXPECT_TRUE(router.has_value());
  return GuardChain(std::move(*router).IntoHandler(), {.pairing = pairing});
}

// The machine's own non-loopback IPv4 address, if it has one.
std::optional<std::string> OwnAddress() {
  // The first match wins, so on a machine with several networks the result depends on the order of
  // the interfaces.
  for (const http::IpAddress& ip : InterfaceAddresses()) {
    if (ip.Is4() && !ip.IsLoopback()) return ip.ToString();
  }
  return std::nullopt;
}

TEST_F(PairingFileTest, WildcardBindNeedsTheTokenFromTheNetwork) {
  const auto own = OwnAddress();
  if (!own) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to call itself on";
  // The peer is the real remote address of the connection. On a private network it must pair;
  // an address outside the local ranges is refused whatever it shows.
  const bool local = PeerAllowed(*own);
  auto pairing = Pairing::LoadOrCreate(tmp_.path());
  ASSERT_TRUE(pairing.has_value());
  // The handler needs the port of a server that is itself built from the handler. The lambda
  // therefore captures this pointer by reference, and it must be set before a request can run the
  // lambda. Declared before `server`, it also outlives it.
  Server* raw = nullptr;
  auto server =
      std::make_unique<Server>(PairedRoutes(*pairing, "0.0.0.0", [&] { return raw->Port(); }));
  raw = server.get();
  // Port 0 lets the system choose a free port, which can be read only after Listen.
  server->SetAddress("0.0.0.0", 0);
  ASSERT_TRUE(server->Listen().has_value());
  server->Start();
  const int port = server->Port();
  const std::string host = fmt::format("{}:{}", *own, port);

  struct Case {
    std::string name;
    std::string ip;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The wrong token has the right length and digits, so it is refused for its value alone. Where
  // the own address is outside the local ranges, even the right token gives 403 rather than 200.
  const Case cases[] = {
      {"own address, no token", *own, {}, local ? 401 : 403},
      {"own address, wrong token",
       *own,
       {{"Authorization", "Bearer " + std::string(64, '0')}},
       local ? 401 : 403},
      {"own address, token",
       *own,
       {{"Authorization", "Bearer " + pairing->Token()}},
       local ? 200 : 403},
      {"loopback, no token", "127.0.0.1", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " (" + *own + ")");
    const std::string req_host = c.ip == *own ? host : fmt::format("127.0.0.1:{}", port);
    // Connecting to the machine's own address makes that address the source as well, so the server
    // sees a peer that is not loopback.
    auto response = Fetch(port, {.target = "/api/x", .headers = c.headers, .host = req_host}, c.ip);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status) << response->body;
  }
  auto links = Fetch(port, {.target = "/api/pareamento"});
  ASSERT_TRUE(links.has_value());
  ASSERT_EQ(links->status, 200);
  const auto json = nlohmann::json::parse(links->body);
  EXPECT_EQ(json["required"], true);
  // Links name the private and mesh addresses only.
  const std::string own_link = fmt::format("http://{}/?token={}", host, pairing->Token());
  const bool listed =
      std::find(json["links"].begin(), json["links"].end(), own_link) != json["links"].end();
  EXPECT_EQ(listed, local || http::IpAddress::Parse(*own)->IsSharedAddressSpace()) << links->body;
  EXPECT_TRUE(server->Shutdown(std::chrono::seconds(5)).has_value());
}

TEST_F(PairingFileTest, TokenNeverReachesTheLog) {
  // The log has to be open before the token is made, or the "new token written" line checked below
  // would be missing.
  ASSERT_TRUE(log::Init(tmp_ / "data").has_value());
  auto pairing = Pairing::LoadOrCreate(tmp_ / "config");
  ASSERT_TRUE(pairing.has_value());
  const std::string token = pairing->Token();
  {
    apitest::TestServer server(
        apitest::WithTestPeer(PairedRoutes(*pairing, "0.0.0.0", [] { return 7777; })));
    // Covers no token, a wrong one, the right one in the query and in the cookie, and a reply that
    // itself contains the token.
    const apitest::Req requests[] = {
        {.target = "/api/x", .headers = {{"X-Test-Peer", "192.168.1.20"}}},
        {.target = "/api/x?token=" + std::string(64, '1'),
         .headers = {{"X-Test-Peer", "192.168.1.20"}}},
        {.target = "/api/x?token=" + token, .headers = {{"X-Test-Peer", "192.168.1.20"}}},
        {.target = "/api/x",
         .headers = {{"X-Test-Peer", "192.168.1.20"}, {"Cookie", "moxel_token=" + token}}},
        {.target = "/api/pareamento"},
    };
    // Only an answer is required here; the statuses do not matter to this test.
    for (const auto& req : requests) ASSERT_TRUE(Fetch(server.port(), req).has_value());
  }
  // Loaded again from the file, as at the next start.
  ASSERT_TRUE(Pairing::LoadOrCreate(tmp_ / "config").has_value());
  log::Reset();
  const std::string logged = ReadBytes(tmp_ / "data" / "logs" / "moxel-downloader.log");
  // Without this check, an empty log would let the next one pass without proving anything.
  EXPECT_NE(logged.find("pairing: new token written"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;
}

}  // namespace
}  // namespace moxel::api
