/*
 * Checks the id parser on hand-made requests, and the reply helpers through small routes served
 * over real connections. ReplyRoutes gives each helper a route, and the tests compare status,
 * headers and exact body bytes, newline included. Element and ArrayText build the array bodies
 * both for the route and for the expected value, so the two sides agree by construction.
 */
#include "api/reply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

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
  // The two 19-digit limits must be read and their neighbours one step further out refused rather
  // than wrapped. Blanks, a second sign, a fraction and a hexadecimal prefix all fail, because the
  // whole text has to be one decimal.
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
    // No server is needed, since ParseID looks only at the "id" path value.
    Request r;
    r.path_values["id"] = c.text;
    EXPECT_EQ(ParseID(r), c.id);
  }
}

// One element of the arrays below: long enough that a few thousand make a body of several sends.
std::string Element(int i) {
  // The padding grows from 0 to 299 characters and starts again: element 3 is {"n":3,"pad":"xxx"},
  // and element 300 has no padding.
  return fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", i,
                     std::string(static_cast<size_t>(i % 300), 'x'));
}

std::string ArrayText(int count) {
  std::string text = "[";
  // The comma goes before every element but the first, so a count of 0 gives "[]" and a newline.
  for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + Element(i);
  return text + "]\n";
}

Handler ReplyRoutes() {
  auto router = Router::Build({
      {"GET /sorted",
       [](Request&, ResponseWriter& w) {
         // The keys are given out of order on purpose, at both levels, to show that they come out
         // sorted.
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
         // The byte 0xff can never occur in valid UTF-8.
         WriteJSON(w, 200, nlohmann::json{{"name", std::string("jogo\xff.iso")}});
       }},
      {"GET /error", [](Request&, ResponseWriter& w) { WriteError(w, 409, "download not found"); }},
      {"GET /array/{n}",
       [](Request& r, ResponseWriter& w) {
         // The temporary string lives until this call returns, so the view passed to WriteJSONBody
         // is valid for that long and no longer.
         WriteJSONBody(w, ArrayText(std::stoi(r.PathValue("n"))));
       }},
      {"GET /id/{id}",
       [](Request& r, ResponseWriter& w) {
         // Without an id the 400 reply is already written, so the route must add nothing.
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

// A body written whole goes out with its length, short or long, and the connection serves the
// next request; a HEAD request gets the same length and no body.
TEST_F(ReplyTest, WholeBodiesGoOutWithTheirLength) {
  struct Case {
    std::string method;
    int count;
  };
  // All of these share one connection. 3000 elements make about half a million bytes. The short
  // GET after the HEAD would read wrongly if body bytes had been sent for the HEAD or if a length
  // had been wrong.
  const Case cases[] = {{"GET", 0}, {"GET", 10}, {"GET", 3000}, {"HEAD", 3000}, {"GET", 1}};
  auto conn = apitest::TestConn::Connect("127.0.0.1", server_.port());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.count));
    ASSERT_TRUE(conn->Send(apitest::Format(
        {.method = c.method, .target = "/array/" + std::to_string(c.count)}, server_.port())));
    // The flag says that no body follows; otherwise Read would go by the declared length and wait
    // for bytes that never come.
    auto response = conn->Read(c.method == "HEAD");
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(response->chunked);
    const std::string want = ArrayText(c.count);
    // Holds for HEAD as well: it declares the length that the same GET would have.
    EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(want.size()));
    // EXPECT_TRUE with a byte count keeps a mismatch from printing the whole body.
    EXPECT_TRUE(response->body == (c.method == "HEAD" ? "" : want))
        << response->body.size() << " bytes";
  }
}

TEST_F(ReplyTest, IdWildcardThroughRoute) {
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // The last id is one above the largest 64-bit value. Each error body must be exactly one JSON
  // object, which shows that the route stays silent after ParseIDOrReply has answered.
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
