/*
 * Checks the option map built for each kind of link, the conditions under which the archive cookie
 * is attached, and the formatting of header lines. Most tests walk a table of cases, with a trace
 * naming the failing row. Maps are mostly compared whole, so an unexpected extra option fails a
 * test just as a missing one does.
 */
#include "queue/options.h"

#include <gtest/gtest.h>

#include <string>

#include "resolver/endpoints.h"

namespace moxel::queue {
namespace {

using resolver::Spec;

constexpr const char* kTemp = "/tmp/moxel-temp";

Spec Make(std::string kind, std::string url, std::string hint = "") {
  Spec spec;
  spec.Kind = std::move(kind);
  spec.DirectURL = std::move(url);
  spec.FilenameHint = std::move(hint);
  return spec;
}

Spec Http(std::string url, std::string hint = "") {
  return Make("http", std::move(url), std::move(hint));
}

// One row per outcome, all with an empty cookie, so any "header" entry here can come only from the
// social branch.
TEST(BuildOptionsTest, OptionMapPerKind) {
  Spec social = Make("social", "https://cdn.example/v.mp4", "Clip.mp4");
  social.Headers = {{"User-Agent", "UA"}, {"Referer", "https://site/"}};
  social.AudioURL = "https://cdn.example/a.m4a";
  social.AudioHeaders = {{"Referer", "https://site/"}};
  const Spec social_plain = Make("social", "https://cdn.example/p.jpg");
  Spec torrent_link = Make("torrent", "https://host/a.torrent");
  // A key on a torrent spec must not reach the map: the torrent branch returns before the key is
  // copied, and the "torrent link" row expects no "moxel-mega-key".
  torrent_link.MegaKey = "k";
  Spec mega = Make("mega", "https://mega.nz/file/x", "G.iso");
  mega.MegaKey = "KEY43";
  struct Case {
    const char* name;
    Spec spec;
    aria2::OptionMap want;
  };
  // The magnet row pairs an upper-case scheme with a hint, so it covers both the case-insensitive
  // prefix match and the absence of "out". "social without headers" expects "header" to be present
  // but empty, which differs from having no such key.
  const Case cases[] = {
      {"http with hint",
       Http("https://host/f.bin", "Game.sfc"),
       {{"dir", kTemp}, {"out", "Game.sfc"}}},
      {"http without hint", Http("https://host/f.bin"), {{"dir", kTemp}}},
      {"hint with folders",
       Http("https://host/f.bin", "../x/Game.sfc"),
       {{"dir", kTemp}, {"out", "Game.sfc"}}},
      {"hint with nothing usable", Http("https://host/f.bin", "../.."), {{"dir", kTemp}}},
      {"magnet",
       Make("torrent", "MAGNET:?xt=urn:btih:abc", "x.iso"),
       {{"dir", kTemp},
        {"bt-save-metadata", "true"},
        {"follow-torrent", "false"},
        {"bt-metadata-only", "true"},
        {"pause-metadata", "false"}}},
      {"torrent link",
       torrent_link,
       {{"dir", kTemp}, {"bt-save-metadata", "true"}, {"follow-torrent", "false"}}},
      {"mega", mega, {{"dir", kTemp}, {"out", "G.iso"}, {"moxel-mega-key", "KEY43"}}},
      {"social with audio",
       social,
       {{"dir", kTemp},
        {"out", "Clip.mp4"},
        {"moxel-midia", "1"},
        {"header", "Referer: https://site/\nUser-Agent: UA"},
        {"moxel-audio", "https://cdn.example/a.m4a"},
        {"moxel-audio-header", "Referer: https://site/"}}},
      {"social without headers",
       social_plain,
       {{"dir", kTemp}, {"moxel-midia", "1"}, {"header", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildOptions(c.spec, kTemp, ""), c.want);
  }
}

// Drives the host rule through BuildOptions, so the URL check and the filtering of the cookie
// value are tested together.
TEST(BuildOptionsTest, ArchiveCookieOnlyOverHttpsToTheArchive) {
  struct Case {
    std::string url;
    std::string cookie;
    bool sent;
  };
  // The refused URLs put the archive's name where it is not the host: in a path, a query, a
  // user-info part, a longer domain or a name without the separating dot. One row has no scheme at
  // all. The last three use an accepted URL, so only the cookie value can cause the refusal.
  const Case cases[] = {
      {"https://archive.org/download/item/f.zip", "sid=1", true},
      {"https://ia800.us.archive.org/3/items/x/f.zip", "sid=1", true},
      {"https://ARCHIVE.ORG./download/item/f.zip", "sid=1", true},
      {"http://archive.org/download/item/f.zip", "sid=1", false},
      {"https://evil.example/archive.org/f.zip", "sid=1", false},
      {"https://evil.example/f.zip?u=https://archive.org/", "sid=1", false},
      {"https://archive.org@evil.example/f.zip", "sid=1", false},
      {"https://archive.org.evil.example/f.zip", "sid=1", false},
      {"https://notarchive.org/f.zip", "sid=1", false},
      {"archive.org/download/f.zip", "sid=1", false},
      {"https://archive.org/download/item/f.zip", "", false},
      {"https://archive.org/download/item/f.zip", "sid=1\nX-Evil: 1", false},
      {"https://archive.org/download/item/f.zip", "sid=1\rX", false},
  };
  for (const Case& c : cases) {
    // Several rows share one URL, so the cookie is needed to tell them apart.
    SCOPED_TRACE(c.url + " / " + c.cookie);
    const aria2::OptionMap got = BuildOptions(Http(c.url), kTemp, c.cookie);
    if (c.sent) {
      EXPECT_EQ(got, (aria2::OptionMap{{"dir", kTemp}, {"header", "Cookie: " + c.cookie}}));
    } else {
      // A refused cookie must leave no "header" key, not an empty one.
      EXPECT_EQ(got, (aria2::OptionMap{{"dir", kTemp}}));
    }
  }
}

TEST(BuildOptionsTest, TheArchiveResolversAddressesGetTheCookie) {
  // The resolver builds every download address on archive_base, whose default names the same
  // domain as the cookie rule.
  const std::string direct =
      resolver::ServiceEndpoints{}.archive_base + "/download/Abc/dir/My%20Game%20%231%3F.iso";
  // Only the scheme and host decide the answer, so the escaped characters in the path have no
  // effect. A default base that moved off https or to another domain would fail here.
  EXPECT_TRUE(ArchiveCookieAllowed(direct));
}

// This URL qualifies for the cookie, so "header" first holds "Cookie: sid=1" and the social branch
// then overwrites it. Swapping those two steps in BuildOptions would break this test.
TEST(BuildOptionsTest, SocialHeadersReplaceTheCookie) {
  Spec spec = Make("social", "https://archive.org/v.mp4");
  spec.Headers = {{"Referer", "https://site/"}};
  EXPECT_EQ(BuildOptions(spec, kTemp, "sid=1").at("header"), "Referer: https://site/");
}

TEST(HeaderLinesTest, DropsUnsafePairsAndSortsByName) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  // Sorting follows the map's byte order, so "A" comes before "a" and "a" before "b". A bad pair
  // is dropped whole while its neighbours survive: {"A", "1\nB: 2"} yields neither an A nor a B
  // line. A colon is refused in a name but kept in a value, as "a:80" shows.
  const Case cases[] = {
      {"empty", {}, ""},
      {"sorted, no trailing LF", {{"b", "2"}, {"A", "1"}, {"a", "3"}}, "A: 1\na: 3\nb: 2"},
      {"name with colon", {{"X:Y", "1"}, {"Z", "2"}}, "Z: 2"},
      {"name with CR or LF", {{"X\r", "1"}, {"Y\n", "1"}, {"Z", "2"}}, "Z: 2"},
      {"value with LF or CR", {{"A", "1\nB: 2"}, {"C", "3\r"}, {"D", "4"}}, "D: 4"},
      {"value with colon kept", {{"Host", "a:80"}}, "Host: a:80"},
      {"nothing left", {{"A", "x\n"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderLines(c.headers), c.want);
  }
}

}  // namespace
}  // namespace moxel::queue
