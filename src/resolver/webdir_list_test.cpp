/*
 * Checks the index-page helpers on literal strings and the whole crawl against local HTTP servers.
 * The page tests call LooksLikeIndex, hrefs, WebDirFiles, looksLikeFile and dirName directly. The
 * crawl tests set up a tree on an IndexTreeServer, run ListWebDir through Lister, and compare
 * Items, Skipped and Truncated. Several also read the server's request log, because a correct
 * listing alone does not prove that a forbidden folder was left unasked.
 */
#include "resolver/webdir_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "resolver/folder_source.h"
#include "testing/index_tree_server.h"
#include "testing/loopback_guard.h"

namespace moxel::resolver {
namespace {

using ::testing::ElementsAre;
using testing::IndexTreeOptions;
using testing::IndexTreeServer;

// The loopback guard lets the crawl reach the test servers on this machine, which a default
// AddressGuard refuses. Without an argument the default limits apply.
WebDirLister Lister(WalkLimits limits = {}) {
  return WebDirLister(testing::LoopbackGuard(), limits);
}

// URL -> "/"-joined Path + "|" + Name, for whole-listing comparisons.
std::map<std::string, std::string> ByUrl(const WebDir& dir) {
  // Keyed by address, so a file listed twice would collapse into one entry; a test for duplicates
  // must check Items.size() as well.
  std::map<std::string, std::string> out;
  for (const WebDirItem& item : dir.Items) {
    std::string path;
    for (const std::string& p : item.Path) path += (path.empty() ? "" : "/") + p;
    out[item.URL] = path + "|" + item.Name;
  }
  return out;
}

std::vector<std::string> SkippedPaths(const WebDir& dir) {
  std::vector<std::string> out;
  for (const WebDirSkip& skip : dir.Skipped) out.push_back(skip.Path);
  return out;
}

// The parent-link marker needs the exact "../" target, so a link to "../x" does not make a page an
// index. The upper-case row shows that case is ignored.
TEST(WebDirPageTest, IndexMarkers) {
  const std::pair<std::string, bool> cases[] = {
      {"<title>Index of /pub/</title>", true},
      {"<h1>Directory Listing For /</h1>", true},
      {"<a href=\"/\">Parent Directory</a>", true},
      {"[To Parent Directory]", true},
      {"<A HREF=\"../\">up</A>", true},
      {"<a href='../'>up</a>", true},
      {"<html><body>Welcome to my shop</body></html>", false},
      {"<a href=\"../x\">x</a>", false},
      {"", false},
  };
  for (const auto& [page, want] : cases) {
    SCOPED_TRACE(page);
    EXPECT_EQ(LooksLikeIndex(page), want);
  }
}

TEST(WebDirPageTest, LinkTargetsAndFileNames) {
  // Mixes upper-case tags, spaces around "=", both quote styles and padded values with links that
  // must be left out: sorting, fragments, script, mail and an empty target.
  const std::string page =
      "<a href=\"a.sfc\">a</a> <A HREF = 'Disc%201/' > <a href=\"?C=N;O=D\">sort</a>"
      "<a href=\"#top\">top</a><a href=\"x.iso#frag\">x</a><a href=\"  b.gb \">b</a>"
      "<a href=\"JavaScript:void(0)\">j</a><a href=\"MAILTO:a@b\">m</a><a href=\"\">e</a>"
      "<a href=\"a.sfc\">again</a><a href=\"sub/c.nes?x=1\">c</a><a href=\"readme.html\">r</a>";
  EXPECT_THAT(hrefs(page),
              ElementsAre("a.sfc", "Disc%201/", "b.gb", "a.sfc", "sub/c.nes?x=1", "readme.html"));
  // From the six targets above, the folder, the repeated a.sfc and the readme.html page drop out,
  // and c.nes loses its folder and query.
  EXPECT_THAT(WebDirFiles(page), ElementsAre("a.sfc", "b.gb", "c.nes"));

  // The two digit rows sit on either side of the limit: ".1234567" is 8 characters with its dot,
  // ".12345678" is 9.
  const std::pair<std::string, bool> names[] = {
      {"game.tar.gz", true},  {"disc.verylongext", false},
      {"app.JS", false},      {"noext", false},
      {"a.PHP", false},       {"x.iso", true},
      {"v1.2/readme", false}, {"Pokémon.gb", true},
      {"x.12345678", false},  {"x.1234567", true},
  };
  for (const auto& [name, want] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(looksLikeFile(name), want);
  }
}

TEST(WebDirPageTest, FolderNames) {
  // The port is left out of a root's name, a missing closing slash changes nothing, and an escape
  // that cannot be decoded stays as written.
  const std::pair<std::string, std::string> cases[] = {
      {"http://roms.example:8080/", "roms.example"}, {"http://roms.example:8080", "roms.example"},
      {"http://h.example/pub/Disc%201/", "Disc 1"},  {"http://h.example/pub/SNES", "SNES"},
      {"http://h.example/pub/bad%zz/", "bad%zz"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(dirName(address), want);
  }
}

TEST(WebDirCrawlTest, ListsATreeFromTheRedirectedFolderAndIgnoresForeignLinks) {
  for (const bool nginx : {true, false}) {
    SCOPED_TRACE(nginx ? "nginx" : "apache");
    IndexTreeServer server({.files = {{"roms/a.sfc", "A"},
                                      {"roms/Disc 1/track.bin", "T"},
                                      {"roms/SNES/game #1.sfc", "G"},
                                      {"other/outside.iso", "O"}},
                            .nginx_style = nginx,
                            .hostile_links = true});
    // The link has no closing slash. The server's redirect to "/roms/" sets the root, which is why
    // both paths appear among the requests below.
    auto listed = Lister().ListWebDir(Context::Background(), server.Url("/roms"));
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_EQ(listed->Name, "roms");
    EXPECT_FALSE(listed->Truncated);
    // Links that lead out of the tree are ignored, not reported as folders that could not be read.
    EXPECT_TRUE(listed->Skipped.empty());
    EXPECT_EQ(ByUrl(*listed),
              (std::map<std::string, std::string>{
                  {server.Url("/roms/a.sfc"), "roms|a.sfc"},
                  {server.Url("/roms/Disc%201/track.bin"), "roms/Disc 1|track.bin"},
                  {server.Url("/roms/SNES/game%20%231.sfc"), "roms/SNES|game #1.sfc"},
              }));
    // Only the three folders were asked for, and no page, script or escaped climb.
    std::set<std::string> asked;
    for (const auto& request : server.Http().Requests()) asked.insert(request.path);
    EXPECT_EQ(asked, (std::set<std::string>{"/roms", "/roms/", "/roms/Disc 1/", "/roms/SNES/"}));
  }
}

TEST(WebDirCrawlTest, AFileLinkedTwiceIsListedOnceUnderItsFirstPath) {
  IndexTreeServer server({.files = {{"pub/x.iso", "X"}, {"pub/sub/y.iso", "Y"}}});
  // Replaces the generated sub-folder page with one that links y.iso twice and reaches back up to
  // x.iso, which the root page has already listed. Both kinds of repeat must vanish, and x.iso
  // must keep the path "pub".
  server.Http().Handle("/pub/sub/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "Index of /pub/sub/<a href=\"y.iso\">y</a><a href=\"y.iso\">y</a><a "
        "href=\"../x.iso\">x</a>",
        "text/html");
  });
  auto listed = Lister().ListWebDir(Context::Background(), server.Url("/pub/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(ByUrl(*listed), (std::map<std::string, std::string>{
                                {server.Url("/pub/x.iso"), "pub|x.iso"},
                                {server.Url("/pub/sub/y.iso"), "pub/sub|y.iso"},
                            }));
  EXPECT_EQ(listed->Items.size(), 2u);
}

TEST(WebDirCrawlTest, FoldersThatCannotBeReadAreNamedInSkipped) {
  // The chain of folders runs two levels past the default depth limit of 8, and "Bad" is linked
  // but answers 404, so both ways into Skipped occur in one crawl.
  IndexTreeServer server(
      {.files = {{"a.sfc", "A"}}, .depth = 10, .width = 1, .missing_dirs = {"Bad"}});
  auto listed = Lister().ListWebDir(Context::Background(), server.Url("/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_FALSE(listed->Truncated);
  const std::string host = "127.0.0.1";
  // Eight levels below the root are listed; the ninth is named, not fetched.
  std::string deepest;
  for (const WebDirItem& item : listed->Items) {
    EXPECT_EQ(item.URL.find("/level9/"), std::string::npos) << item.URL;
    if (item.URL.find("/level8/file1.bin") != std::string::npos) deepest = item.URL;
  }
  // Finding the level 8 file shows that the limit itself is still read; without this, a crawl that
  // stopped too early would pass the loop above.
  EXPECT_FALSE(deepest.empty());
  EXPECT_EQ(listed->Items.size(), 10u);  // a.sfc, the root's file1.bin, levels 1 to 8
  EXPECT_THAT(
      SkippedPaths(*listed),
      ::testing::UnorderedElementsAre(
          host + "/Bad", host + "/level1/level2/level3/level4/level5/level6/level7/level8/level9"));
  // Each cause has its own text: a failed fetch passes on its error, while the depth limit names
  // the number of levels.
  for (const WebDirSkip& skip : listed->Skipped) {
    if (skip.Path.ends_with("/Bad")) {
      EXPECT_NE(skip.Error.find("pasta respondeu 404"), std::string::npos);
    }
    if (skip.Path.ends_with("level9")) {
      EXPECT_EQ(skip.Error, "mais de 8 níveis abaixo da pasta");
    }
  }
  EXPECT_TRUE(server.RequestsFor("/level1/level2/level3/level4/level5/level6/level7/level8/level9/")
                  .empty());
}

TEST(WebDirCrawlTest, ARedirectOutOfTheTreeIsNotFollowed) {
  IndexTreeServer server({.files = {{"roms/a.sfc", "A"}, {"secret/s.iso", "S"}},
                          .redirects = {{"roms/Away", "/secret/"}}});
  auto listed = Lister().ListWebDir(Context::Background(), server.Url("/roms/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->Items.size(), 1u);
  EXPECT_THAT(SkippedPaths(*listed), ElementsAre("roms/Away"));
  // The redirect must be refused before its target is requested. Dropping the page after fetching
  // it would give the same listing but leave a request here.
  EXPECT_TRUE(server.RequestsFor("/secret/").empty());
}

TEST(WebDirCrawlTest, RootsThatAreNoListing) {
  // Two ways to be no listing: one root fails on its media type, the other is HTML with a file
  // link but no index marker. Both must give the same kind and text.
  IndexTreeServer json({.files = {{"a.sfc", "A"}}, .json_root = true});
  testing::FakeHttpServer shop;
  shop.Handle("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>Welcome <a href=\"a.iso\">a</a></body></html>", "text/html");
  });
  IndexTreeServer missing({.files = {{"a.sfc", "A"}}, .missing_dirs = {"gone"}});
  for (const std::string& link : std::vector<std::string>{json.Url("/"), shop.Url("/")}) {
    SCOPED_TRACE(link);
    auto listed = Lister().ListWebDir(Context::Background(), link);
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(IsKind(listed.error(), kNotWebDir));
    EXPECT_EQ(listed.error().Text(), kNotWebDirText);
  }
  // A failing root is an error of the whole call, whereas the same status on a sub-folder only
  // adds a Skipped entry.
  auto gone = Lister().ListWebDir(Context::Background(), missing.Url("/gone/"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "pasta respondeu 404");
  // The shipped guard refuses this machine before anything is fetched.
  const size_t asked = json.Http().RequestCount();
  auto refused = WebDirLister(AddressGuard()).ListWebDir(Context::Background(), json.Url("/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(json.Http().RequestCount(), asked);
}

TEST(WebDirCrawlTest, LimitsSetTruncated) {
  {
    IndexTreeServer server({.depth = 8, .width = 1});
    WalkLimits limits;
    // Each level has one page with one file, so five pages, the root and levels 1 to 4, give five
    // files. Level 5 is queued but meets the page limit.
    limits.web_pages = 5;
    auto listed = Lister(limits).ListWebDir(Context::Background(), server.Url("/"));
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_TRUE(listed->Truncated);
    EXPECT_EQ(listed->Items.size(), 5u);
  }
  {
    // One file more than the default item limit, so the crawl stops at the 20000th.
    IndexTreeServer server({.width = 20001});
    auto listed = Lister().ListWebDir(Context::Background(), server.Url("/"));
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_TRUE(listed->Truncated);
    EXPECT_EQ(listed->Items.size(), 20000u);
  }
  {
    // The root page is 9 MiB against a cap of 8 MiB. The three links are still found in the part
    // that was kept, and the cut alone sets Truncated.
    IndexTreeServer server({.width = 3, .root_page_bytes = 9u << 20});
    auto listed = Lister().ListWebDir(Context::Background(), server.Url("/"));
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_TRUE(listed->Truncated);
    EXPECT_EQ(listed->Items.size(), 3u);
  }
}

TEST(WebDirCrawlTest, AnEndedContextReturnsTheListingSoFar) {
  IndexTreeServer server({.files = {{"a.sfc", "A"}, {"b/c.sfc", "C"}, {"d/e.sfc", "E"}}});
  const Context ctx = Context::WithCancel(Context::Background());
  // The first sub-folder's page ends the caller's context while it is being read.
  server.Http().Handle("/b/", [&ctx](const httplib::Request&, httplib::Response& res) {
    // The root page has been read by now, so a.sfc is listed and "/d/" is still waiting in the
    // queue.
    ctx.Cancel();
    res.set_content("Index of /b/ <a href=\"c.sfc\">c</a>", "text/html");
  });
  auto listed = Lister().ListWebDir(ctx, server.Url("/"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(IsKind(listed.error(), kCancelled)) << listed.error().Text();
  const WebDir* partial = As<WebDir>(listed.error());
  ASSERT_NE(partial, nullptr);
  // Only the root's file is checked, first in the list; whether c.sfc from the page that cancelled
  // also got in is left open.
  ASSERT_FALSE(partial->Items.empty());
  EXPECT_EQ(partial->Items[0].URL, server.Url("/a.sfc"));
  // The ended context must stop the walk before the next queued folder is requested.
  EXPECT_TRUE(server.RequestsFor("/d/").empty());
}

}  // namespace
}  // namespace moxel::resolver
