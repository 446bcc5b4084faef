#include "base/http/reply_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxel::http {
namespace {

ReplyHead Read(const std::vector<std::string>& lines) {
  ReplyHead head;
  for (const std::string& line : lines) head.ReadLine(line);
  return head;
}

TEST(ReplyHeadTest, KeepsTheLastBlockWithTrimmedFields) {
  const ReplyHead head =
      Read({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 302 Found\r\n",
            "Location:  /next \r\n", "Content-Disposition: attachment;\r\n",
            "\t filename=\"a.bin\"\r\n", "no colon here\r\n", "\r\n"});
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.fields,
            (std::vector<Headers::Entry>{
                {"Location", "/next"}, {"Content-Disposition", "attachment; filename=\"a.bin\""}}));
  EXPECT_FALSE(head.Field("X-Interim"));
  EXPECT_EQ(head.Field("location").value_or(""), "/next");
  EXPECT_TRUE(head.IsRedirect());

  // A value given wholly on folded lines has no blank in front.
  const ReplyHead folded = Read({"HTTP/1.1 302 Found\r\n", "Location:\r\n", "  /next\r\n"});
  EXPECT_EQ(folded.Field("Location").value_or(""), "/next");
}

TEST(ReplyHeadTest, StatusAndRedirectFromTheStatusLine) {
  struct Case {
    std::string status_line;
    int status;
    bool redirect;  // with a Location field
  } cases[] = {
      {"HTTP/1.1 301 Moved\r\n", 301, true},
      {"HTTP/2 308\r\n", 308, true},
      {"HTTP/1.1 304 Not Modified\r\n", 304, false},
      {"HTTP/1.1 200 OK\r\n", 200, false},
      {"HTTP/1.1 3x2 Found\r\n", 0, false},
      {"HTTP/1.1\r\n", 0, false},
      {"HTTP/1.1 30\r\n", 0, false},
  };
  for (const Case& c : cases) {
    const ReplyHead head = Read({c.status_line, "Location: /x\r\n"});
    EXPECT_EQ(head.status, c.status) << c.status_line;
    EXPECT_EQ(head.IsRedirect(), c.redirect) << c.status_line;
  }
  EXPECT_FALSE(Read({"HTTP/1.1 302 Found\r\n", "\r\n"}).IsRedirect());
}

TEST(ReplyHeadTest, LocationResolvesAgainstTheAnsweringAddress) {
  struct Case {
    std::string base;
    std::string location;
    std::string url;  // "" when it must fail
    std::string host;
  } cases[] = {
      {"https://a.example/pub/x.zip", "../y.zip?q=1", "https://a.example/y.zip?q=1", "a.example"},
      // The address is requested as written; the host is compared lower-cased.
      {"https://a.example/pub/x.zip", "//CDN.A.example/z", "https://CDN.A.example/z",
       "cdn.a.example"},
      {"http://127.0.0.1:8080/a", "http://[::1]:8081/b", "http://[::1]:8081/b", "::1"},
      {"https://a.example/x", "http://bad host\x01/", "", ""},
  };
  for (const Case& c : cases) {
    auto next = ResolveLocation(c.base, c.location);
    if (c.url.empty()) {
      EXPECT_FALSE(next) << c.location;
      continue;
    }
    ASSERT_TRUE(next) << c.location << ": " << next.error().Text();
    EXPECT_EQ(next->url, c.url);
    EXPECT_EQ(next->host, c.host);
    EXPECT_TRUE(CheckScheme(*next));
  }
  auto other = ResolveLocation("https://a.example/x", "ftp://a.example/y");
  ASSERT_TRUE(other);
  EXPECT_EQ(CheckScheme(*other).error().Text(), "unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace moxel::http
