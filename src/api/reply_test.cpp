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

// One element of the arrays below: long enough that a few thousand fill several blocks.
std::string Element(int i) {
  return fmt::format("{{\"n\":{},\"pad\":\"{}\"}}", i,
                     std::string(static_cast<size_t>(i % 300), 'x'));
}

void AppendElements(JSONArrayWriter& out, const std::string& count) {
  for (int i = 0; i < std::stoi(count); ++i) out.Next() += Element(i);
}

std::string ArrayText(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + Element(i);
  return text + "]\n";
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
      {"GET /array/{n}",
       [](Request& r, ResponseWriter& w) {
         JSONArrayWriter out(w);
         AppendElements(out, r.PathValue("n"));
         out.End();
       }},
      {"GET /array-failing/{n}",
       [](Request& r, ResponseWriter& w) {
         JSONArrayWriter out(w);
         AppendElements(out, r.PathValue("n"));
         out.Fail(500, "disk I/O error");
       }},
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

// An array goes out whole, whoever sends its blocks: with its length while short, chunked once it
// is long; a HEAD request gets the headers alone.
TEST_F(ReplyTest, ArrayRepliesCarryEveryElement) {
  struct Case {
    std::string method;
    int count;
    bool chunked;
  };
  const Case cases[] = {
      {"GET", 0, false},  {"GET", 10, false},  {"GET", 400, false},
      {"GET", 500, true}, {"GET", 3000, true}, {"HEAD", 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.count));
    auto response =
        Fetch(server_.port(), {.method = c.method, .target = "/array/" + std::to_string(c.count)});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(response->chunked, c.chunked);
    const std::string want = ArrayText(c.count);
    if (c.method == "HEAD") {
      EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(want.size()));
      EXPECT_TRUE(response->body.empty());
    } else {
      EXPECT_EQ(response->body.size(), want.size());
      EXPECT_TRUE(response->body == want);
    }
  }
}

// A failure before anything went out is answered as an error; after, the reply is cut short and
// the connection ends, so the peer never takes a shorter array for the whole one.
TEST_F(ReplyTest, FailedArrayIsAnErrorOrACutReply) {
  auto early = Fetch(server_.port(), {.target = "/array-failing/10"});
  ASSERT_TRUE(early.has_value()) << early.error().Text();
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(early->body, "{\"error\":\"disk I/O error\"}\n");

  auto conn = apitest::TestConn::Connect("127.0.0.1", server_.port());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  ASSERT_TRUE(conn->Send(apitest::Format({.target = "/array-failing/3000"}, server_.port())));
  auto late = conn->Read();
  EXPECT_FALSE(late.has_value()) << "a whole reply of " << late->body.size() << " bytes";
  EXPECT_TRUE(conn->WaitClosed());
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
