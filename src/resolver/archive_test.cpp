/*
 * Checks the link parsing and name filters directly, then runs the whole resolver against a local
 * fake of the metadata service. The fixture clears the proxy variables, starts the fake and points
 * the resolver at its endpoints, so each test sets up items first and resolves links to them
 * afterwards. Successes are judged by the Spec and the recorded request, failures by their error
 * text.
 */
#include "resolver/archive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/fake_file_hosts.h"
#include "testing/scoped_env.h"

namespace moxel::resolver {
namespace {

using testing::FakeArchive;

// The archive client honours proxy variables; none may send these requests elsewhere.
class ArchiveTest : public ::testing::Test {
 protected:
  // Member order matters: the guards come before archive_, so the variables are cleared by the
  // time its client is built, and, destroyed in reverse order, they outlast it. fake_ must also
  // precede archive_, which takes its endpoints.
  testing::ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  testing::ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  testing::ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  testing::ScopedEnv http_proxy_upper_{"HTTP_PROXY", std::nullopt};
  FakeArchive fake_;
  ArchiveResolver archive_{fake_.Endpoints()};

  Result<Spec> Resolve(const std::string& link, const std::string& category = "Outros") {
    return archive_.ResolveArchiveDetailsForCategory(Context::Background(), link, category);
  }
};

// The identifier is a fixed "x" because the resolver takes the id from the link and reads just the
// title and the file list from the metadata.
Json Item(std::string title, Json files) {
  return Json{{"metadata", {{"identifier", "x"}, {"title", std::move(title)}}},
              {"files", std::move(files)}};
}

// The last two links yield "": one has nothing after "/details/", the other lacks that marker
// altogether. The checks after the table cover prefixes and suffixes, including names in capitals.
TEST(ArchiveIdentifierTest, CutsAtPathQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://archive.org/details/MyItem/disc1.iso", "MyItem"},
      {"https://archive.org/details/MyItem?tab=about", "MyItem"},
      {"https://archive.org/details/MyItem#reviews", "MyItem"},
      {"https://archive.org/DETAILS/CaseKept", "CaseKept"},
      {"https://archive.org/details/", ""},
      {"https://archive.org/download/x", ""},
  };
  for (const auto& [link, want] : cases) {
    SCOPED_TRACE(link);
    EXPECT_EQ(extractArchiveIdentifier(link), want);
  }
  EXPECT_TRUE(shouldSkipArchiveFile("_game.iso"));
  EXPECT_TRUE(shouldSkipArchiveFile("x_archive.torrent"));
  EXPECT_TRUE(shouldSkipArchiveFile("COVER.JPG"));
  EXPECT_FALSE(shouldSkipArchiveFile("game.iso"));
  EXPECT_TRUE(isROMFile("Game.SFC"));
  EXPECT_FALSE(isROMFile("game.7z"));
}

TEST_F(ArchiveTest, ChoosesTheBestFileAndEscapesItsAddress) {
  // Each losing file fails for a different reason: "big.7z" is larger but no ROM, "_game.iso" has
  // a skipped prefix and "meta.xml" a skipped suffix. Sizes come as strings and as a number, so
  // both forms are read.
  fake_.SetItem("Abc", Item("  Jogo  ", Json::array({
                                            {{"name", "big.7z"}, {"size", "2000000000"}},
                                            {{"name", "game.iso"}, {"size", 700000000}},
                                            {{"name", "_game.iso"}, {"size", "900000000"}},
                                            {{"name", "meta.xml"}, {"size", "10"}},
                                        })));
  // "%41" is an escaped "A", so the request must reach the item "Abc"; an identifier escaped again
  // without decoding would ask for another path.
  auto spec = Resolve("https://archive.org/details/%41bc");
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->Kind, "http");
  EXPECT_EQ(spec->DirectURL, fake_.Http().Url("/download/Abc/game.iso"));
  EXPECT_EQ(spec->Title, "Jogo");
  const auto asked = fake_.Http().RequestsFor("/metadata/Abc");
  ASSERT_EQ(asked.size(), 1u);
  const auto& request = asked[0];
  EXPECT_EQ(request.headers.find("User-Agent")->second, "Mozilla/5.0 quorlin/1.0");
  EXPECT_EQ(request.headers.count("Cookie"), 0u);

  // "../x.iso" is the larger file, so the other one winning shows that climbing names are dropped
  // before ranking. The blank title makes the Spec fall back to the identifier.
  fake_.SetItem("named", Item(" ", Json::array({
                                       {{"name", "../x.iso"}, {"size", "900000000"}},
                                       {{"name", "dir/My Game #1?.iso"}, {"size", "800000000"}},
                                   })));
  // Another host naming "/details/" still resolves on the Archive's own base.
  auto named = Resolve("https://other.example/x/details/named");
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(named->DirectURL, fake_.Http().Url("/download/named/dir/My%20Game%20%231%3F.iso"));
  // The hint keeps the name as the metadata gives it, folder included; escaping applies to the
  // address alone.
  EXPECT_EQ(named->FilenameHint, "dir/My Game #1?.iso");
  EXPECT_EQ(named->Title, "named");
  EXPECT_TRUE(named->Headers.empty());
}

TEST_F(ArchiveTest, RefusesWhatItCannotUse) {
  // Files that are all metadata or thumbnails leave no candidate, which must end in an error and
  // not in a poor choice.
  fake_.SetItem("meta", Item("t", Json::array({{{"name", "a.xml"}},
                                               {{"name", "b.sqlite"}},
                                               {{"name", "c_archive.torrent"}},
                                               {{"name", "d.jpg"}}})));
  // 10485760 bytes is 10 MiB. The case below passes an empty category, so the generic check is the
  // one that has to turn this file down.
  fake_.SetItem("small", Item("t", Json::array({{{"name", "tiny.iso"}, {"size", "10485760"}}})));
  fake_.SetItem("locked", Json::object(), 403);
  fake_.SetItem("broken", Json::object(), 500);
  fake_.Http().Handle("/metadata/garbled", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{not json", "application/json");
  });
  // 65 MiB, one more than the resolver's 64 MiB cap, so the reply must fail for its size before
  // any parsing.
  fake_.Http().ServeBytes("/metadata/huge", (65u << 20));
  // Twelve hops, above the ten-entry limit of the redirect policy.
  fake_.Http().ServeRedirectChain("/metadata/loop", 12);
  struct Case {
    std::string link, category, want;
  };
  // These messages are built wholly by the resolver, so they are compared in full. The later
  // checks match a prefix or a fragment, because the rest of the text comes from the JSON parser
  // or the HTTP client.
  const Case cases[] = {
      {"https://archive.org/details/", "Outros",
       "cannot extract archive.org identifier from: https://archive.org/details/"},
      {"https://archive.org/details/%2E%2E", "Outros",
       "cannot extract archive.org identifier from: https://archive.org/details/%2E%2E"},
      {"https://archive.org/details/meta", "Outros",
       "no downloadable file found in archive.org item: meta"},
      {"https://archive.org/details/small", "",
       "no downloadable file found in archive.org item: small"},
      {"https://archive.org/details/locked", "Outros",
       "archive.org metadata: authentication required or session cookie expired (HTTP 403)"},
      {"https://archive.org/details/broken", "Outros", "archive.org metadata: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto spec = Resolve(c.link, c.category);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().Text(), c.want);
  }
  auto garbled = Resolve("https://archive.org/details/garbled");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().Text().starts_with("decode archive.org metadata: "));
  auto huge = Resolve("https://archive.org/details/huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Text().starts_with("archive.org metadata: "));
  EXPECT_NE(huge.error().Text().find("reply larger than"), std::string::npos);
  // The redirect chain of the fake starts below /metadata/loop.
  fake_.Http().ServeRedirect("/metadata/loopy", 302, fake_.Http().Url("/metadata/loop/0"));
  auto loop = Resolve("https://archive.org/details/loopy");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Text().find("too many redirects"), std::string::npos)
      << loop.error().Text();
}

}  // namespace
}  // namespace moxel::resolver
