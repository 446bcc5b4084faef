// The API as New builds it: route table behind the guards, and the event feed from the queue
// manager's channel to a WebSocket client.
#include "api/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/cache_dir.h"
#include "api/reply.h"
#include "assets/fetcher.h"
#include "base/event.h"
#include "testing/api_harness.h"
#include "testing/fake_http_server.h"

namespace moxel::api {
namespace {

using testing::ApiHarness;
using testing::ApiHarnessOptions;
using testing::HttpReply;
using testing::HttpRequest;

// A stub that tells which route took the request and what its wildcard read.
Route Stub(std::string pattern, std::string label, std::string wildcard = "") {
  // The handler keeps its own copies of the label and the wildcard name, since it runs after this
  // function has returned. With an empty wildcard PathValue is not called and "value" is "".
  // Stub("GET /x/{id}", "item", "id") would answer /x/7 with "item" and "7".
  return {std::move(pattern), [label, wildcard](Request& request, ResponseWriter& w) {
            WriteJSON(
                w, 200,
                nlohmann::json{{"route", label},
                               {"value", wildcard.empty() ? "" : request.PathValue(wildcard)}});
          }};
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed start
// therefore comes back as nullptr, and the calling test must stop on that before it uses the
// harness.
std::unique_ptr<ApiHarness> MustStart(ApiHarnessOptions options = {}) {
  auto h = ApiHarness::Start(std::move(options));
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  return h ? std::move(*h) : nullptr;
}

// Tells the two kinds of 404 apart by their bodies: the file server's plain text means no API
// route matched, a JSON error means a handler ran.
TEST(ApiRoutingTest, MostSpecificRouteWinsAndUnknownRequestsGetTheFileServers404) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);

  struct Case {
    std::string method;
    std::string target;
  };
  // A known path with another method, an unknown path and a trailing "/" all fall through to the
  // file server.
  const Case cases[] = {
      {"PUT", "/api/downloads"},
      {"GET", "/api/nothing-here"},
      {"GET", "/api/store/stats/"},
  };
  // The body is compared as well as the status, because the item route below also answers 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = h->Fetch({.method = c.method, .target = c.target});
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "404 page not found\n");
  }
  // A literal segment beats the wildcard of "GET /api/store/{id}", which answers for the rest.
  auto stats = h->Get("/api/store/stats");
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_EQ(stats->status, 200);
  EXPECT_TRUE(stats->JsonBody().contains("totals")) << stats->body;
  auto item = h->Get("/api/store/7");
  ASSERT_TRUE(item.has_value()) << item.error().Text();
  EXPECT_EQ(item->status, 404);
  // The JSON error proves that the wildcard route took id 7 and found nothing in the fresh store.
  // A request that missed the route table would have the plain text body.
  EXPECT_EQ(item->JsonBody(), (nlohmann::json{{"error", "item not found"}}));
  // The real list endpoint keeps its own path.
  auto list = h->Get("/api/downloads");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->status, 200);
  // A list without entries must be an empty array, not null, and ends with a newline.
  EXPECT_EQ(list->body, "[]\n");
}

// Each target is asked for twice, and the GET reply is the reference for the HEAD reply, so no
// length is written into the test.
TEST(ApiRoutingTest, HeadOnAGetRouteHasTheGetHeadersAndNoBody) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  for (const std::string target : {"/api/downloads", "/api/healthz"}) {
    SCOPED_TRACE(target);
    auto get = h->Fetch({.method = "GET", .target = target});
    auto head = h->Fetch({.method = "HEAD", .target = target});
    ASSERT_TRUE(get.has_value()) << get.error().Text();
    ASSERT_TRUE(head.has_value()) << head.error().Text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(head->headers.Get("Content-Type"), get->headers.Get("Content-Type"));
    // HEAD must announce the length of the body it leaves out, so a handler has to produce the
    // same number of bytes for both methods.
    EXPECT_EQ(head->headers.Get("Content-Length"), get->headers.Get("Content-Length"));
    // Without this check an endpoint that sends nothing for GET would make the empty HEAD body
    // below meaningless.
    EXPECT_FALSE(get->body.empty());
    EXPECT_EQ(head->body, "");
  }
}

TEST(ApiNewTest, RoutesGoThroughTheGuardChain) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  struct Case {
    HttpRequest request;
    long status;
    std::string body;
  };
  // The first two cases stop at a 403. PUT has no route here and would be a 404 from the file
  // server, so its 403 shows that the guards run before routing. OPTIONS gets 204 and an empty
  // body even from a foreign origin. The host "nas", a single label without a dot, is let through
  // to the list endpoint.
  const Case cases[] = {
      {{.target = "/api/downloads", .host = "example.com"},
       403,
       "{\"error\":\"host não permitido\"}\n"},
      {{.method = "PUT", .target = "/api/downloads", .origin = "http://192.168.1.30:8080"},
       403,
       "{\"error\":\"CSRF blocked: origin not allowed\"}\n"},
      {{.method = "OPTIONS", .target = "/api/downloads", .origin = "http://evil.example"}, 204, ""},
      {{.target = "/api/downloads", .host = "nas"}, 200, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.target);
    auto reply = h->Fetch(c.request);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(ApiNewTest, DuplicatePatternFailsTheBuild) {
  ApiHarnessOptions options;
  // New appends the extra routes to its own table, so this pattern appears twice and Router::Build
  // fails. The stub's handler never runs.
  options.api.extra_routes = {Stub("GET /api/downloads", "again")};
  auto h = ApiHarness::Start(std::move(options));
  ASSERT_FALSE(h.has_value());
  // "route table" is the prefix New wraps around the router's error. Only that part is checked,
  // which leaves the router free to word its own message.
  EXPECT_NE(h.error().Text().find("route table"), std::string::npos) << h.error().Text();
}

TEST(ApiNewTest, ServerStartsAtTheConfiguredAddress) {
  auto h = MustStart({.config = [](config::Config& cfg) {
    cfg.BindAddr = "";
    cfg.Port = 0;
  }});
  ASSERT_NE(h, nullptr);
  // The harness moved it to a free port; a fresh build shows what New set.
  auto fresh =
      New(Handlers{.cfg = h->Config(), .db = h->Db(), .mgr = h->Manager(), .engine = h->Engine()},
          h->AppContext(), {.pairing = Pairing::ForTest(std::string(64, 'a'))});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ((*fresh)->Address(), "127.0.0.1:7777");
  // New only sets the address. Nothing is bound until Listen or Start, so this build cannot
  // collide with another program on port 7777.
  EXPECT_EQ((*fresh)->Port(), 0);
  // Shutdown must also succeed on an Api that never listened or served.
  auto stopped = (*fresh)->Shutdown(std::chrono::seconds(1));
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
}

// The cover fetcher New builds: on the API cache folder, with the shipped guard, closed once the
// server has stopped. A fetcher handed in is kept.
TEST(ApiNewTest, CoverFetcherOnTheApiCacheFolderClosedAtShutdown) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  auto fresh =
      New(Handlers{.cfg = h->Config(), .db = h->Db(), .mgr = h->Manager(), .engine = h->Engine()},
          h->AppContext(), {.pairing = Pairing::ForTest(std::string(64, 'a'))});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  // A shared pointer of the test's own, so the fetcher can still be examined after Shutdown has
  // closed it.
  const std::shared_ptr<assets::Fetcher> covers = (*fresh)->Covers();
  ASSERT_NE(covers, nullptr);
  EXPECT_EQ(covers->CacheDir(), CacheDir(h->Config()));
  // The path is spelled out as well, because the comparison above would still pass if CacheDir
  // itself started to return another folder.
  EXPECT_EQ(covers->CacheDir(), h->Dir() / "temp" / ".cache");
  testing::FakeHttpServer local;
  local.ServeText("/c.png", "image");
  Status refused = covers->DownloadFile(Context::Background(), local.Url("/c.png"), h->Dir() / "c");
  ASSERT_FALSE(refused);
  // The fake server listens on this machine, which the shipped guard refuses. A count of zero
  // shows that the refusal came before any request was sent, and not from a bad reply.
  EXPECT_EQ(local.RequestCount(), 0u);
  // Checked on both sides of Shutdown: the context must be live before and done after, which ties
  // its end to Shutdown and not to an earlier failure.
  EXPECT_FALSE(covers->OwnContext().Done());
  ASSERT_TRUE((*fresh)->Shutdown(std::chrono::seconds(1)));
  EXPECT_TRUE(covers->OwnContext().Done());

  auto own = assets::NewFetcher(h->Dir() / "own");
  auto given = New(Handlers{.cfg = h->Config(),
                            .db = h->Db(),
                            .mgr = h->Manager(),
                            .engine = h->Engine(),
                            .covers = own},
                   h->AppContext(), {.pairing = Pairing::ForTest(std::string(64, 'a'))});
  ASSERT_TRUE(given.has_value());
  // Compares pointers, not folders: New builds a fetcher only when the field is empty. This Api is
  // not stopped by hand; its destructor shuts it down with no grace period.
  EXPECT_EQ((*given)->Covers(), own);
}

TEST(ApiNewTest, PairingTokenIsKeptInTheConfigFolder) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  const std::filesystem::path file = h->Dir() / "config" / std::string(kPairingFileName);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(h->Api().PairingToken().Matches(h->Api().PairingToken().Token()));
  std::string stored;
  {
    std::ifstream in(file);
    // getline drops the line end, so the comparison holds whether or not the file closes with a
    // newline. The inner scope closes the file before the comparison.
    std::getline(in, stored);
  }
  EXPECT_EQ(stored, h->Api().PairingToken().Token());
}

// The feed's messages: "connected" first, then each event as EventToJson wrote it.
Event MakeEvent(std::string type, int64_t id, std::optional<Json> data = std::nullopt) {
  // The time is fixed, so EventToJson gives the same text for the event pushed into the channel
  // and for the one the test expects.
  return Event{.type = std::move(type),
               .download_id = id,
               .data = std::move(data),
               .ts = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000))};
}

// The message carries the server's current time, so it is matched by pattern: "ts" before "type",
// up to nine fraction digits, "Z" or an offset, and a closing newline. A failed ASSERT leaves only
// this helper; the calling test goes on.
void ExpectConnected(testing::WsClient& client) {
  auto first = client.Read();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  static const std::regex kConnected(
      R"re(\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","type":"connected"\}\n)re");
  EXPECT_TRUE(std::regex_match(*first, kConnected)) << *first;
}

void ExpectEvent(testing::WsClient& client, const Event& event) {
  auto message = client.Read();
  ASSERT_TRUE(message.has_value()) << message.error().Text();
  // Compares the exact text, so key order and line end count too.
  EXPECT_EQ(*message, EventToJson(event));
}

TEST(ApiEventFeedTest, ClientGetsConnectedThenTheManagersEventsInOrder) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  auto client = h->ConnectWs();
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ExpectConnected(**client);

  // Covers the shapes an event can have here: no data, filled data, an empty object, and download
  // id 0.
  const std::vector<Event> events = {
      MakeEvent("download_added", 3),
      MakeEvent("progress", 3, Json{{"completed", 10}, {"total", 100}}),
      MakeEvent("completed", 3, Json::object()),
      MakeEvent("global_stat", 0, Json{{"num_active", 0}}),
  };
  // All events are pushed before the first is read, so the reads that follow also check that the
  // relay keeps their order.
  for (const Event& event : events) ASSERT_TRUE(h->Manager().Events().TryPush(event));
  for (const Event& event : events) ExpectEvent(**client, event);
}

TEST(ApiEventFeedTest, EventsFromBeforeAClientConnectedAreNotReplayed) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  auto early = h->ConnectWs();
  ASSERT_TRUE(early.has_value()) << early.error().Text();
  ExpectConnected(**early);
  const Event before = MakeEvent("paused", 1);
  ASSERT_TRUE(h->Manager().Events().TryPush(before));
  // Once the early client has it, the relay has offered it to every client there was.
  ExpectEvent(**early, before);

  auto late = h->ConnectWs();
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  ExpectConnected(**late);
  const Event after = MakeEvent("resumed", 1);
  ASSERT_TRUE(h->Manager().Events().TryPush(after));
  // Had the hub replayed the earlier event, "paused" would be the next message here and would not
  // equal "resumed".
  ExpectEvent(**late, after);
  ExpectEvent(**early, after);
}

TEST(ApiEventFeedTest, ForeignOriginIsRefusedAndSameOriginAccepted) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  auto foreign = h->ConnectWs({.headers = {{"Origin", "http://192.168.1.30:7777"}}});
  ASSERT_FALSE(foreign.has_value());
  const auto* rejection = As<testing::WsRejection>(foreign.error());
  // Separates an HTTP refusal of the upgrade from other failures, such as a lost connection, which
  // would leave no status or body to check.
  ASSERT_NE(rejection, nullptr) << foreign.error().Text();
  EXPECT_EQ(rejection->status, 403);
  EXPECT_EQ(rejection->body, "origin not allowed\n");

  auto same = h->ConnectWs({.headers = {{"Origin", "http://" + h->HostPort()}}});
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  ExpectConnected(**same);
}

TEST(ApiServeTest, ServeBlocksUntilShutdownWhichSaysByeToFeedClients) {
  auto h = MustStart();
  ASSERT_NE(h, nullptr);
  // Starts as an error, so the check at the end passes only if Serve really returned and replaced
  // it.
  Status served = Fail("Serve has not returned");
  std::jthread serving([&] { served = h->Api().Serve(); });
  // On an early failure Serve must still end before `serving` is joined.
  struct StopOnExit {
    // Declared after `serving` and so destroyed before it: this Shutdown releases Serve, and only
    // then does the jthread's destructor join.
    ApiHarness& h;
    ~StopOnExit() { (void)h.Api().Shutdown(std::chrono::seconds(1)); }
  } stop_on_exit{*h};

  auto client = h->ConnectWs();
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ExpectConnected(**client);

  // The client answers the close only while this thread reads it.
  Status stopped;
  std::jthread stopper([&] { stopped = h->Api().Shutdown(std::chrono::seconds(20)); });
  auto closed = (*client)->Read();
  ASSERT_FALSE(closed.has_value()) << *closed;
  // A read also fails when a connection just breaks. The close frame proves that the server ended
  // the feed in an orderly way.
  ASSERT_TRUE((*client)->CloseFrame().has_value()) << closed.error().Text();
  EXPECT_EQ((*client)->CloseFrame()->code, 1000);
  EXPECT_EQ((*client)->CloseFrame()->reason, "bye");
  // Both threads write a Status that this one reads next, so both joins must come before the
  // checks.
  stopper.join();
  serving.join();
  // The feed client left by itself within the limit: nothing had to be cut.
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_TRUE(served.has_value()) << served.error().Text();
  EXPECT_EQ(h->Api().Hub().ClientCount(), 0u);

  // Stopped for good: a new connection is refused, Serve returns at once, Shutdown is a no-op.
  EXPECT_FALSE(h->Get("/api/downloads").has_value());
  // Start now fails because the Api is stopped, and Serve turns that case into success.
  EXPECT_TRUE(h->Api().Serve().has_value());
  EXPECT_TRUE(h->Api().Shutdown(std::chrono::seconds(1)).has_value());
}

}  // namespace
}  // namespace moxel::api
