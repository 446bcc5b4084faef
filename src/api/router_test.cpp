/*
 * Checks the router through a running test server and directly, then the program's own route table
 * and bind address. The fixture serves stubs that name themselves in an X-Route header and a JSON
 * body, so a test can tell from the reply which pattern won and with what wildcard values. The
 * remaining tests call Match, Build, BuildRouter and AddressFor without a server. Case tables run
 * under a SCOPED_TRACE, so a failure names its case.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/reply.h"
#include "api/routes.h"
#include "api/test_client.h"

namespace moxel::api {
namespace {

using apitest::Fetch;
using apitest::Req;
using apitest::TestServer;

// A stub that names its route and echoes the wildcards it got.
Handler Stub(std::string name) {
  // The name is captured by value, since the handler is called after Stub has returned.
  return [name](Request& r, ResponseWriter& w) {
    w.SetHeader("X-Route", name);
    nlohmann::json reply = {{"route", name}};
    // "values" comes into being with the first wildcard, so a literal route's reply has no such
    // key and a reader must test for it.
    for (const auto& [key, value] : r.path_values) reply["values"][key] = value;
    WriteJSON(w, 200, reply);
  };
}

// ASSERT_ macros need a function returning void, so a failed build is recorded with EXPECT_TRUE
// and the error's text. Callers must pass a table that builds, as the router is taken out of the
// result next.
Handler BuildOrDie(std::vector<Route> routes) {
  auto router = Router::Build(std::move(routes));
  EXPECT_TRUE(router.has_value()) << (router ? "" : router.error().Text());
  return std::move(*router).IntoHandler();
}

// GoogleTest constructs the fixture anew for each test, so each TEST_F gets a server of its own.
// The table holds overlapping patterns, such as "stats" beside "{id}" and HEAD beside GET on one
// path, and ends in a catch-all that answers 404.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : server_(BuildOrDie({
            {"POST /api/downloads", Stub("create")},
            {"GET /api/downloads", Stub("list")},
            {"GET /api/store/stats", Stub("stats")},
            {"GET /api/store/{id}", Stub("store item")},
            {"PATCH /api/store/{id}/select", Stub("select")},
            {"GET /api/downloads/recent", Stub("recent")},
            {"GET /api/downloads/{id}", Stub("download")},
            {"DELETE /api/downloads/{id}", Stub("delete")},
            {"PUT /api/sources/{name}", Stub("source")},
            {"HEAD /api/only-head", Stub("explicit head")},
            {"GET /api/only-head", Stub("get")},
            {"/", [](Request&, ResponseWriter& w) { NotFound(w); }},
        })) {}

  TestServer server_;
};

// For GET /api/store/stats two patterns fit and the literal third segment wins; /api/store/42
// leaves just the wildcard, with id "42".
TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    std::string method, target, route;
    std::map<std::string, std::string> values;
  };
  const Case cases[] = {
      {"GET", "/api/store/stats", "stats", {}},
      {"GET", "/api/store/42", "store item", {{"id", "42"}}},
      {"GET", "/api/downloads/recent", "recent", {}},
      {"GET", "/api/downloads/7", "download", {{"id", "7"}}},
      {"DELETE", "/api/downloads/7", "delete", {{"id", "7"}}},
      {"PATCH", "/api/store/9/select", "select", {{"id", "9"}}},
      {"POST", "/api/downloads", "create", {}},
      {"GET", "/api/downloads", "list", {}},
      {"GET", "/api/downloads?status=all&limit=200", "list", {}},
      // A wildcard value is percent-decoded; a literal is compared decoded too.
      {"PUT", "/api/sources/a%20b", "source", {{"name", "a b"}}},
      {"GET", "/api/store/st%61ts", "stats", {}},
      // A HEAD route of its own beats the GET route answering HEAD.
      {"HEAD", "/api/only-head", "explicit head", {}},
      {"HEAD", "/api/store/stats", "stats", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = Fetch(server_.port(), {.method = c.method, .target = c.target});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    // This has to stop the test, because a 404 body is plain text and parsing it as JSON further
    // down would throw.
    ASSERT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(response->headers.Get("X-Route"), c.route);
    // A HEAD reply has no body to parse; the X-Route header has already named the route.
    if (c.method == "HEAD") continue;
    const auto json = nlohmann::json::parse(response->body);
    std::map<std::string, std::string> values;
    if (json.contains("values")) values = json["values"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(values, c.values);
  }
}

// HEAD must announce the length of the GET reply although its body is held back. Both requests
// below share one connection, because leftover body bytes would show up only in what is read next.
TEST_F(RouterTest, HeadOnGetRouteHasSameHeadersAndNoBody) {
  auto get = Fetch(server_.port(), {.target = "/api/downloads/5"});
  ASSERT_TRUE(get.has_value()) << get.error().Text();
  apitest::TestConn conn = *apitest::TestConn::Connect("127.0.0.1", server_.port());
  ASSERT_TRUE(
      conn.Send(apitest::Format({.method = "HEAD", .target = "/api/downloads/5"}, server_.port())));
  // The flag tells the reader that this reply ends with its headers, whatever Content-Length says.
  auto head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(head->headers.Get("Content-Length"), get->headers.Get("Content-Length"));
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(get->body.size()));
  // No body bytes follow: the next reply on the connection starts right away.
  ASSERT_TRUE(conn.Send(apitest::Format({.target = "/api/store/stats"}, server_.port())));
  auto next = conn.Read();
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(nlohmann::json::parse(next->body)["route"], "stats");
}

// A known path with the wrong method has no answer of its own: PUT /api/downloads gets the same
// 404 as an unknown path, although POST and GET are registered there.
TEST_F(RouterTest, OtherMethodsAndUnknownPathsFallToTheCatchAll) {
  const Req cases[] = {
      {.method = "PUT", .target = "/api/downloads"},
      {.method = "POST", .target = "/api/store/stats"},
      {.target = "/api/nothing-here"},
      // No cleaning: a trailing slash or a dot segment is another path.
      {.target = "/api/downloads/"},
      {.target = "/api/store/./stats"},
      // A wildcard takes exactly one non-empty segment.
      {.target = "/api/store/1/2"},
      {.target = "/api/store/"},
      // A broken escape matches no literal and no wildcard.
      {.target = "/api/store/%zz"},
  };
  for (const Req& req : cases) {
    SCOPED_TRACE(req.method + " " + req.target);
    auto response = Fetch(server_.port(), req);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "404 page not found\n");
    EXPECT_EQ(response->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(RouterMatchTest, NamesThePatternServeWouldRun) {
  auto router = Router::Build({
      {"GET /api/store/stats", Stub("stats")},
      {"GET /api/store/{id}", Stub("store item")},
      {"PATCH /api/store/{id}/select", Stub("select")},
      {"/", Stub("files")},
  });
  ASSERT_TRUE(router) << router.error().Text();
  struct Case {
    std::string method, path;
    std::optional<std::string> want;
  };
  // "st%61ts" decodes to "stats", and HEAD scores 1 on its GET route. POST on
  // "/api/store/42/select" fits the PATCH route's path but not its method, so "/" is left.
  // "/api/store/" ends in an empty segment, which "{id}" refuses.
  const Case cases[] = {
      {"GET", "/api/store/stats", "GET /api/store/stats"},
      {"HEAD", "/api/store/st%61ts", "GET /api/store/stats"},
      {"GET", "/api/store/42", "GET /api/store/{id}"},
      {"PATCH", "/api/store/42/select", "PATCH /api/store/{id}/select"},
      {"POST", "/api/store/42/select", "/"},
      {"GET", "/api/store/%zz", "/"},
      {"GET", "/api/store/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(router->Match(c.method, c.path), c.want);
  }
  // Without a "/" entry, a path that fits nothing yields no pattern at all.
  auto no_catch_all = Router::Build({{"GET /a/{id}", Stub("a")}});
  ASSERT_TRUE(no_catch_all);
  EXPECT_EQ(no_catch_all->Match("GET", "/b"), std::nullopt);
}

TEST(RouterBuildTest, RejectsDuplicateAndMalformedPatterns) {
  // Build refuses a route without a handler, so these tables need one even though it is not run.
  auto noop = [](Request&, ResponseWriter&) {};
  struct Case {
    std::vector<std::string> patterns;
    std::string error;  // "" when the table builds
  };
  // The first table overlaps without colliding: "{id}" and "stats" differ in kind, and the POST
  // route in method. "get" fails the upper-case check, and "GET a" has a path without its slash.
  const Case cases[] = {
      {{"GET /a/{id}", "GET /a/stats", "POST /a/{id}", "/"}, ""},
      {{"GET /a", "GET /a"}, "duplicate"},
      // Wildcard names do not make two patterns different.
      {{"GET /a/{id}", "GET /a/{name}"}, "duplicate"},
      {{"/", "/"}, "duplicate"},
      {{"get /a"}, "bad method"},
      {{"GET a"}, "must start"},
      {{"GET /a/{}"}, "bad wildcard"},
      {{"GET /a/x{id}"}, "whole segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns.front());
    std::vector<Route> routes;
    for (const std::string& pattern : c.patterns) routes.push_back({pattern, noop});
    auto router = Router::Build(std::move(routes));
    if (c.error.empty()) {
      EXPECT_TRUE(router.has_value()) << router.error().Text();
    } else {
      ASSERT_FALSE(router.has_value());
      EXPECT_NE(router.error().Text().find(c.error), std::string::npos) << router.error().Text();
    }
  }
}

// No handlers and no hub are given, so the table shrinks to "GET /api/pareamento" and "/"; the
// routes that need handlers are not part of what is built here.
TEST(RouteTableTest, ProgramTableBuilds) {
  config::Config cfg;
  RouteDeps deps{.cfg = cfg, .pairing = Pairing::ForTest(std::string(64, 'a')), .port = {}};
  auto router = BuildRouter(deps);
  EXPECT_TRUE(router.has_value()) << router.error().Text();
}

TEST(RouteTableTest, AddressFor) {
  struct Case {
    std::string bind;
    int64_t port;
    std::string address;
  };
  const Case cases[] = {
      {"", 0, "127.0.0.1:7777"},
      {"", 8080, "127.0.0.1:8080"},
      {"192.168.1.5", 8080, "192.168.1.5:8080"},
      {"0.0.0.0", 0, "0.0.0.0:7777"},
      {"::", 7000, "[::]:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    config::Config cfg;
    cfg.BindAddr = c.bind;
    cfg.Port = c.port;
    EXPECT_EQ(AddressFor(cfg), c.address);
  }
}

}  // namespace
}  // namespace moxel::api
