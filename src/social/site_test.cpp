/*
 * Tests the site lookup, the category text and the item fragment, mostly through tables that pair
 * an input with its expected answer. Two tests walk the real site table instead: one checks that
 * each row is found through Site, the other that the rows keep the form the lookup depends on. The
 * last test chains ComItem and SemItem to show that the second undoes the first. The tests share
 * no state and can run in any order.
 */
#include "social/site.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace moxel::social {
namespace {

// Shared by the Site and Categoria tests; an empty want means the link must not be recognised.
struct SiteCase {
  std::string link;
  std::string want;
};

TEST(SiteTest, RecognisesSocialHosts) {
  const SiteCase cases[] = {
      {"https://WWW.YouTube.com/watch", "YouTube"},
      {"https://m.youtube.com/x", "YouTube"},
      {"https://music.youtube.com/watch?v=1", "YouTube"},
      {"https://notyoutube.com/", ""},  // the domain glued to a longer label
      {"https://youtube.com.evil.example/", ""},
      {"https://youtube.com:8443/x", "YouTube"},
      {"https://youtube.com./x", "YouTube"},
      {" \t https://youtu.be/x \n", "YouTube"},
      {"\u00A0https://youtu.be/x\u3000", "YouTube"},
      {"https://www.youtube-nocookie.com/embed/x", "YouTube"},
      {"youtube.com/watch", ""},  // no scheme
      {"ftp://youtube.com/", ""},
      {"HTTP://youtube.com/", "YouTube"},
      {"https://youtube.com@evil.example/", ""},  // user part, not host
      {"https://evil.example/?u=youtube.com", ""},
      {"https://evil.example/youtube.com/x", ""},
      {"https://www.instagram.com/p/abc/", "Instagram"},
      {"https://vm.tiktok.com/xyz", "TikTok"},
      {"https://fb.watch/abc", "Facebook"},
      {"https://x.com/u/status/1", "X"},
      {"https://mobile.twitter.com/u", "X"},
      {"https://www.threads.com/@u", "Threads"},
      {"https://old.reddit.com/r/x", "Reddit"},
      {"https://v.redd.it/abc", "Reddit"},
      {"https://pin.it/abc", "Pinterest"},
      {"https://www.pinterest.co.uk/pin/1", "Pinterest"},
      {"https://br.pinterest.de/pin/1", "Pinterest"},
      // Kept on purpose: the country rule trusts any "pinterest" label.
      {"https://pinterest.attacker.example/", "Pinterest"},
      {"https://pinterestx.example/", ""},
      {"https://mypinterest.example/", ""},
      {"https://player.vimeo.com/video/1", "Vimeo"},
      {"https://dai.ly/x", "Dailymotion"},
      {"https://clips.twitch.tv/x", "Twitch"},
      {"https://kw.ai/p/1", "Kwai"},
      {"https://bsky.app/profile/a", "Bluesky"},
      {"https://soundcloud.com/a/b", "SoundCloud"},
      {"https://blog.tumblr.com/post/1", "Tumblr"},
      {"https://www.linkedin.com/posts/1", "LinkedIn"},
      {"https://www.snapchat.com/spotlight/1", "Snapchat"},
      {"https://www.bilibili.com/video/1", "Bilibili"},
      {"https://streamable.com/abc", "Streamable"},
      {"https://[::1]/", ""},
      {"https://example.com/", ""},
      {"", ""},
      {"not a link", ""},
  };
  for (const auto& c : cases) {
    // Adds the link to a failure message, since the loop runs every case through the same line.
    SCOPED_TRACE(c.link);
    EXPECT_EQ(Site(c.link), c.want);
  }
}

// Builds three hosts from each row, so a new row is covered without a new case. For "vimeo.com",
// the hosts "vimeo.com" and "a.b.vimeo.com" must give "Vimeo", and "xvimeo.com" must give ""
// because the added letter joins the first label instead of forming a sub-domain.
TEST(SiteTest, EveryTableDomainAndSubDomainGivesItsSite) {
  for (const SiteRow& row : SiteTable()) {
    SCOPED_TRACE(row.domain);
    EXPECT_EQ(Site("https://" + std::string(row.domain) + "/p"), row.name);
    EXPECT_EQ(Site("http://a.b." + std::string(row.domain) + "/p"), row.name);
    EXPECT_EQ(Site("https://x" + std::string(row.domain) + "/p"), "");
  }
}

TEST(CategoriaTest, PrefixesTheSiteName) {
  const SiteCase cases[] = {
      {"https://vimeo.com/1", "Redes Sociais/Vimeo"},
      {"https://www.reddit.com/r/x", "Redes Sociais/Reddit"},
      {"https://example.com/x.mp4", ""},
      {"vimeo.com/1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(Categoria(c.link), c.want);
  }
}

TEST(SiteTableTest, DomainsAreBareLowerCaseAndNeverNested) {
  const auto table = SiteTable();
  // Both counts, this one and the number of names at the end, must be updated when the table gains
  // or loses a site. Several domains can share a name, so 29 rows give 19 names.
  EXPECT_EQ(table.size(), 29u);
  std::set<std::string_view> names;
  for (const SiteRow& row : table) {
    SCOPED_TRACE(row.domain);
    names.insert(row.name);
    EXPECT_FALSE(row.domain.empty());
    EXPECT_FALSE(row.name.empty());
    EXPECT_FALSE(row.domain.starts_with("www."));
    // isupper is undefined for negative values, which a plain char can hold; hence the cast.
    for (char c : row.domain) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
    for (const SiteRow& other : table) {
      // Compares addresses, not domains, so a row is skipped only against itself and a duplicated
      // domain still fails the check below.
      if (&other == &row) continue;
      EXPECT_NE(row.domain, other.domain);
      EXPECT_FALSE(other.domain.ends_with("." + std::string(row.domain)))
          << other.domain << " is a sub-domain of " << row.domain;
    }
  }
  EXPECT_EQ(names.size(), 19u);
}

struct ComItemCase {
  std::string link;
  int n;
  std::string want;
};

// The old fragment goes in each case, even when n is zero or negative and no new one is added. The
// cut is at the first '#', so "#x#y" disappears whole.
TEST(ComItemTest, ReplacesTheFragment) {
  const ComItemCase cases[] = {
      {"https://instagram.com/p/a", 3, "https://instagram.com/p/a#moxel-item=3"},
      {"https://instagram.com/p/a#old", 3, "https://instagram.com/p/a#moxel-item=3"},
      {"https://instagram.com/p/a#x#y", 1000, "https://instagram.com/p/a#moxel-item=1000"},
      {"https://instagram.com/p/a#moxel-item=2", 0, "https://instagram.com/p/a"},
      {"https://instagram.com/p/a", 0, "https://instagram.com/p/a"},
      {"https://instagram.com/p/a#old", -4, "https://instagram.com/p/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " / " + std::to_string(c.n));
    EXPECT_EQ(ComItem(c.link, c.n), c.want);
  }
}

struct SemItemCase {
  std::string link;
  std::string want_link;
  int want_n;
};

// Two kinds of failure are kept apart: a bad number after the exact prefix loses the fragment,
// while a different fragment, including one that differs only in case, stays in the link. The
// value 1000 is the last one accepted and 1001 the first refused.
TEST(SemItemTest, SplitsOffTheItemNumber) {
  const std::string base = "https://instagram.com/p/a";
  const SemItemCase cases[] = {
      {base + "#moxel-item=3", base, 3},
      {base + "#moxel-item=1000", base, 1000},
      {base + "#moxel-item=0", base, 0},
      {base + "#moxel-item=+7", base, 7},
      {base + "#moxel-item=007", base, 7},
      {base + "#moxel-item=1001", base, 0},
      {base + "#moxel-item=-1", base, 0},
      {base + "#moxel-item=abc", base, 0},
      {base + "#moxel-item=7x", base, 0},
      {base + "#moxel-item= 7", base, 0},
      {base + "#moxel-item=+-7", base, 0},
      {base + "#moxel-item=", base, 0},
      {base + "#moxel-item=12345678901234567890", base, 0},
      {base + "#other", base + "#other", 0},
      {base + "#Moxel-item=3", base + "#Moxel-item=3", 0},
      {base, base, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const LinkItem got = SemItem(c.link);
    EXPECT_EQ(got.link, c.want_link);
    EXPECT_EQ(got.n, c.want_n);
  }
}

// The starting link carries "#f", which ComItem drops, so the round trip returns the link without
// it. The numbers include both ends of the range that survives the trip, 1 and 1000.
TEST(SemItemTest, UndoesComItem) {
  for (int n : {1, 2, 57, 1000}) {
    SCOPED_TRACE(n);
    const LinkItem got = SemItem(ComItem("https://x.com/u/status/9#f", n));
    EXPECT_EQ(got.link, "https://x.com/u/status/9");
    EXPECT_EQ(got.n, n);
  }
}

}  // namespace
}  // namespace moxel::social
