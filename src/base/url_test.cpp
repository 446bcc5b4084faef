#include "base/url.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace moxel {
namespace {

// Names the non-empty parts in order, so a case reads like the link it describes.
std::string Describe(const Url& url) {
  std::string out;
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  add("scheme", url.scheme);
  add("user", url.user);
  add("password", url.password);
  add("host", url.host);
  add("zone", url.zone);
  add("port", url.port);
  add("path", url.path);
  add("query", url.query);
  add("fragment", url.fragment);
  return out;
}

struct ParseCase {
  std::string text;
  std::string want;
};

TEST(ParseUrlTest, SplitsTheParts) {
  const ParseCase cases[] = {
      {"https://example.com/a/b?x=1&y=2#top",
       "scheme=https host=example.com path=/a/b query=x=1&y=2 fragment=top"},
      {"HTTPS://Example.COM:8443/x", "scheme=https host=Example.COM port=8443 path=/x"},
      {"https://user:secret@host.example/",
       "scheme=https user=user password=secret host=host.example path=/"},
      // The user part is not the host: a classic way to disguise a link.
      {"https://youtube.com@evil.example/",
       "scheme=https user=youtube.com host=evil.example path=/"},
      {"http://[::1]:80/p", "scheme=http host=::1 port=80 path=/p"},
      {"http://[fe80::1%25eth0]/", "scheme=http host=fe80::1 zone=eth0 path=/"},
      {"https://host.example./x", "scheme=https host=host.example. path=/x"},
      {"https://host.example", "scheme=https host=host.example path=/"},
      // Escapes stay as written; spaces inside the path are accepted.
      {"https://h.example/Nintendo%20-%20Game Boy",
       "scheme=https host=h.example path=/Nintendo%20-%20Game Boy"},
      {"ftp://files.example/pub", "scheme=ftp host=files.example path=/pub"},
      {"smb://nas/share/x.iso", "scheme=smb host=nas path=/share/x.iso"},
      {"magnet-like+x://h/", "scheme=magnet-like+x host=h path=/"},
  };
  // Each link twice in a row (the second answer is the kept one), then all again in reverse.
  auto check = [](const ParseCase& c) {
    SCOPED_TRACE(c.text);
    for (int round = 0; round < 2; ++round) {
      auto got = ParseUrl(c.text);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Describe(*got), c.want);
    }
  };
  for (const auto& c : cases) check(c);
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) check(*it);
}

TEST(ParseUrlTest, RefusesTextsThatAreNotAbsoluteLinks) {
  const std::string cases[] = {
      "",
      "youtube.com/watch",  // no scheme is guessed
      "/just/a/path",
      " https://example.com/",  // surrounding blanks are the caller's to trim
      "https://bad host.example/",
      "http://",
      "https://example.com:99999/",
      std::string("https://example.com/\0evil", 25),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    for (int round = 0; round < 2; ++round) {
      auto got = ParseUrl(text);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text().rfind("url: ", 0), 0u) << got.error().Text();
    }
    // A link that parses, right after the one that did not, gets its own parts.
    auto good = ParseUrl("https://example.com/after");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(Describe(*good), "scheme=https host=example.com path=/after");
  }
}

TEST(HostAndPortTest, BracketsIPv6AndKeepsAWrittenPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.org/x", "example.org"},
      {"http://example.org:8080/", "example.org:8080"},
      {"http://[::1]/", "[::1]"},
      {"http://[fe80::1%25eth0]:81/", "[fe80::1]:81"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto url = ParseUrl(text);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(HostAndPort(*url), want);
  }
}

struct DecodeCase {
  std::string text;
  std::optional<std::string> want;
};

TEST(PercentDecodePathSegmentTest, DecodesStrictly) {
  const DecodeCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Nintendo%20-%20Game%20Boy", "Nintendo - Game Boy"},
      {"a+b", "a+b"},  // a path segment keeps its plus signs
      {"%2F%2f", "//"},
      {"%C3%A9", "\xC3\xA9"},
      {"%00", std::string(1, '\0')},
      {"%ff", "\xFF"},  // any byte, valid UTF-8 or not
      {"100%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
      {"ok%2Gx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentDecodePathSegment(c.text), c.want);
  }
}

TEST(PercentDecodeLooseTest, KeepsWhatDoesNotDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"}, {"100%", "100%"}, {"%zz%41", "%zzA"},
      {"%4", "%4"},     {"a+b", "a+b"},   {"..%2F..%2Fx", "../../x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PercentDecodeLoose(text), want) << text;
}

TEST(ResolveReferenceTest, FollowsRfc3986) {
  const std::string base = "http://h.example:8080/a/b/c?q=1#frag";
  const std::pair<std::string, std::string> cases[] = {
      {"d", "http://h.example:8080/a/b/d"},
      {"./d/", "http://h.example:8080/a/b/d/"},
      {"../d", "http://h.example:8080/a/d"},
      {"../../../../d", "http://h.example:8080/d"},
      {"/x/./y/../z", "http://h.example:8080/x/z"},
      {"?C=N;O=D", "http://h.example:8080/a/b/c?C=N;O=D"},
      {"#top", "http://h.example:8080/a/b/c?q=1#top"},
      {"//other.example/p", "http://other.example/p"},
      {"https://x.example/", "https://x.example/"},
      // Escaped dots are not dot segments.
      {"%2E%2E/x", "http://h.example:8080/a/b/%2E%2E/x"},
      {"..%2F..%2Fevil.iso", "http://h.example:8080/a/b/..%2F..%2Fevil.iso"},
      // A space is escaped on the way.
      {"Disc 1/", "http://h.example:8080/a/b/Disc%201/"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto got = ResolveReference(base, ref);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(ResolveReference("not a link", "x").has_value());
  EXPECT_FALSE(ResolveReference(base, std::string("a\0b", 3)).has_value());
}

TEST(EscapeTest, PathSegmentQueryAndForm) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // text, PathSegmentEscape, QueryEscape
      {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
      {"-_.~", "-_.~", "-_.~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"My Game #1?.iso", "My%20Game%20%231%3F.iso", "My+Game+%231%3F.iso"},
      {"a/b\\c", "a%2Fb%5Cc", "a%2Fb%5Cc"},
      {"%", "%25", "%25"},
      {"Pok\xC3\xA9mon", "Pok%C3%A9mon", "Pok%C3%A9mon"},
      {std::string("\0\x7f", 2), "%00%7F", "%00%7F"},
  };
  for (const auto& [text, path, query] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PathSegmentEscape(text), path);
    EXPECT_EQ(QueryEscape(text), query);
    // Both decode back to the text.
    EXPECT_EQ(PercentDecodePathSegment(path), text);
    EXPECT_EQ(PercentDecodeFormValue(query), text);
  }
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "x y"}, {"B", "&"}, {"a", "first?"}}),
            "B=%26&a=x+y&a=first%3F&b=2");
  EXPECT_EQ(FormEncode({{"\xC3\xA9", "1"}, {"z", "2"}}), "z=2&%C3%A9=1");
}

}  // namespace
}  // namespace moxel
