#include "api/reply.h"

#include <gtest/gtest.h>

#include "api/router.h"
#include "api/test_client.h"

namespace moxel::api {
namespace {

using apitest::Fetch;
using apitest::TestServer;

TEST(ParseIDTest, ReadsSignedDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> id;
  };
  const Case cases[] = {
      {"12", 12},
      {"-3", -3},
      {"+3", 3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+", std::nullopt},
      {"+-3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    Request r;
    r.path_values["id"] = c.text;
    EXPECT_EQ(ParseID(r), c.id);
  }
}

Handler ReplyRoutes() {
  auto router = Router::Build({
      {"GET /sorted",
       [](Request&, ResponseWriter& w) {
         WriteJSON(w, 201, nlohmann::json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
       }},
      {"GET /ordered",
       [](Request&, ResponseWriter& w) {
         nlohmann::ordered_json record;
         record["zeta"] = 1;
         record["alpha"] = 2;
         WriteJSON(w, 200, record);
       }},
      {"GET /bad-utf8",
       [](Request&, ResponseWriter& w) {
         WriteJSON(w, 200, nlohmann::json{{"name", std::string("jogo\xff.iso")}});
       }},
      {"GET /error", [](Request&, ResponseWriter& w) { WriteError(w, 409, "download not found"); }},
      {"GET /id/{id}",
       [](Request& r, ResponseWriter& w) {
         if (auto id = ParseIDOrReply(r, w)) WriteJSON(w, 200, nlohmann::json{{"id", *id}});
       }},
  });
  EXPECT_TRUE(router.has_value());
  return std::move(*router).IntoHandler();
}

// The reply helpers as the endpoints use them, over a real connection.
class ReplyTest : public ::testing::Test {
 protected:
  TestServer server_{ReplyRoutes()};
};

TEST_F(ReplyTest, WritesCompactJsonWithNewline) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // Ad-hoc objects come out with sorted keys.
      {"/sorted", 201, "{\"alpha\":{\"a\":1,\"b\":2},\"zeta\":1}\n"},
      // Records keep their declared order.
      {"/ordered", 200, "{\"zeta\":1,\"alpha\":2}\n"},
      // Invalid UTF-8 in a remote name becomes U+FFFD instead of failing the reply.
      {"/bad-utf8", 200, "{\"name\":\"jogo\xef\xbf\xbd.iso\"}\n"},
      {"/error", 409, "{\"error\":\"download not found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = Fetch(server_.port(), {.target = c.path});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(ReplyTest, IdWildcardThroughRoute) {
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"12", 200, "{\"id\":12}\n"},
      {"-3", 200, "{\"id\":-3}\n"},
      {"x", 400, "{\"error\":\"invalid id\"}\n"},
      {"1.5", 400, "{\"error\":\"invalid id\"}\n"},
      {"9223372036854775808", 400, "{\"error\":\"invalid id\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto response = Fetch(server_.port(), {.target = "/id/" + c.id});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
}

}  // namespace
}  // namespace moxel::api
