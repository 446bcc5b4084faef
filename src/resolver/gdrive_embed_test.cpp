/*
 * Hand-built pages check which links count as entries, how titles are decoded and how a page
 * without matches reads.
 */
#include "resolver/gdrive_embed.h"

#include <gtest/gtest.h>

namespace moxel::resolver {
namespace {

// The line break between the link and its title makes every entry built here depend on the pattern
// matching across lines.
std::string Entry(std::string_view href, std::string_view title) {
  return "<div class=\"flip-entry\"><a href=\"" + std::string(href) +
         "\" target=\"_blank\">\n<div class=\"flip-entry-thumb\"><img src=\"x\"></div>\n"
         "<div class=\"flip-entry-title\">" +
         std::string(title) + "</div></a></div>\n";
}

TEST(GDriveEmbedTest, ParsesEntriesInPageOrder) {
  const std::string id_a = "1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string id_b = "1bbbbbbbbb";
  const std::string id_c = "1cc-cc_cccc";
  // The last three entries must be left out: one is on another Google host, one has an id of five
  // characters where ten are needed, and one has the right path on a foreign host.
  const std::string page =
      "<html><head><title> Jogos &amp; Cia </title></head><body>" +
      Entry("https://drive.google.com/file/d/" + id_a + "/view?usp=drive_web",
            " a &#39;b&#39;.iso ") +
      Entry("https://drive.google.com/drive/folders/" + id_b, "SNES") +
      Entry("https://drive.google.com/drive/u/0/folders/" + id_c, "") +
      Entry("https://docs.google.com/document/d/" + id_a + "/edit", "Leia-me") +
      Entry("https://drive.google.com/file/d/short/view", "curto") +
      Entry("https://evil.example/file/d/" + id_a + "/view", "outro") + "</body></html>";
  std::vector<gdriveEntry> want = {
      {id_a, "a 'b'.iso", false, 0},
      {id_b, "SNES", true, 0},
      {id_c, id_c, true, 0},
  };
  EXPECT_EQ(parseGDriveFolder(page), want);
  EXPECT_EQ(gdriveTitle(page), "Jogos & Cia");
}

TEST(GDriveEmbedTest, PagesWithoutEntries) {
  EXPECT_TRUE(parseGDriveFolder("<title>Vazia</title>").empty());
  EXPECT_EQ(gdriveTitle("<title>Vazia</title>"), "Vazia");
  // An empty title element reads as an empty string, while a page without the element reads as
  // nullopt.
  EXPECT_EQ(gdriveTitle("<title></title>"), "");
  EXPECT_EQ(gdriveTitle("<html>unusual traffic</html>"), std::nullopt);
  EXPECT_TRUE(parseGDriveFolder("").empty());
}

}  // namespace
}  // namespace moxel::resolver
