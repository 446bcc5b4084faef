/*
 * Table-driven checks of the folder page reader, from single script escapes up to a whole page.
 * Test blocks are written as plain JSON, wrapped and escaped by Page and read back through
 * parseGDriveIVD, so unescaping and JSON decoding are covered together. Failures are compared by
 * exact text or by error kind.
 */
#include "resolver/gdrive_page.h"

#include <gtest/gtest.h>

namespace moxel::resolver {
namespace {

TEST(GDrivePageTest, UnescapeJSString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(\x41\u00e9\ud83d\ude00)", "Aé😀"},
      {R"(\ud83d)", "\uFFFD"},
      {R"(\ud83dx)", "\uFFFDx"},
      {R"(\ud83d\u0041)", "\uFFFDA"},
      {R"(\'\\\/\0)", "'\\/0"},
      {R"(a\nb\tc\rd\be\ff)", "a\nb\tc\rd\be\ff"},
      {R"(\x22\x5b\x5d)", "\"[]"},
      {"plain é", "plain é"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = unescapeJSString(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  struct Bad {
    std::string in, text;
  } bad[] = {
      {"abc\\", "escape no fim da string"},
      {R"(\u12)", "\\u curto"},
      {R"(\x4)", "\\x curto"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.in);
    auto got = unescapeJSString(b.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), b.text);
  }
  EXPECT_FALSE(unescapeJSString(R"(\xzz)"));
  EXPECT_FALSE(unescapeJSString(R"(\u12g4)"));
}

// A page around a data block, escaped as Drive writes it.
std::string Page(std::string_view json) {
  std::string escaped;
  // Only double quotes and brackets are escaped. A single quote or a backslash in the JSON would
  // pass through and end or alter the script string, so test blocks must hold neither.
  for (char c : json) {
    if (c == '"') {
      escaped += "\\x22";
    } else if (c == '[') {
      escaped += "\\x5b";
    } else if (c == ']') {
      escaped += "\\x5d";
    } else {
      escaped.push_back(c);
    }
  }
  return "<html><script>var a = 1;\nwindow['_DRIVE_ivd'] =\n '" + escaped +
         "';window['x'] = 'y';</script></html>";
}

std::string Row(std::string_view id, std::string_view name, std::string_view mime,
                std::string_view size_value, int values) {
  std::string row = "[\"" + std::string(id) + "\",[\"p\"],\"" + std::string(name) + "\",\"" +
                    std::string(mime) + "\"";
  // Values 0 to 3 are already written and value 13 is the size. With values = 13 the row ends at
  // index 12 and has no size; with 14 size_value comes last, as raw JSON, so null or a quoted
  // number can be tried.
  for (int i = 4; i < values; ++i) row += i == 13 ? "," + std::string(size_value) : ",0";
  return row + "]";
}

TEST(GDrivePageTest, ParseGDriveIVD) {
  const std::string kFolder = "application/vnd.google-apps.folder";
  struct Case {
    std::string name, json;
    std::vector<gdriveEntry> want;
  } cases[] = {
      {"empty folder", "[null]", {}},
      {"13 values",
       "[[" + Row("f13", "a.iso", "application/x-iso", "", 13) + "]]",
       {{"f13", "a.iso", false, 0}}},
      {"14 with size",
       "[[" + Row("f14", "b.iso", "application/x-iso", "1048576", 14) + "]]",
       {{"f14", "b.iso", false, 1048576}}},
      {"14 with null",
       "[[" + Row("fn", "c.iso", "application/x-iso", "null", 14) + "]]",
       {{"fn", "c.iso", false, 0}}},
      {"14 with digit text",
       "[[" + Row("fs", "d.iso", "application/x-iso", "\"123\"", 14) + "]]",
       {{"fs", "d.iso", false, 123}}},
      {"document dropped, folder kept",
       "[[" + Row("doc", "Leia", "application/vnd.google-apps.document", "", 13) + "," +
           Row("dir", "SNES", kFolder, "5", 14) + "]]",
       {{"dir", "SNES", true, 0}}},
      {"short row and empty id ignored",
       "[[[\"x\",1,\"y\"]," + Row("", "z.iso", "application/x-iso", "", 13) + "," +
           Row("ok", "ok.bin", "", "7", 14) + "],\"more\"]",
       {{"ok", "ok.bin", false, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseGDriveIVD(Page(c.json));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A list whose members are no rows, as in [[1,2]], fails like a missing block, while [null]
  // above is a valid empty folder.
  for (std::string page : {std::string("<html>no block</html>"), Page("[]"), Page("{\"a\":1}"),
                           Page("[5]"), Page("[[1,2]]"), Page("not json")}) {
    SCOPED_TRACE(page);
    auto got = parseGDriveIVD(page);
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsKind(got.error(), kGDrivePageNoList));
  }
  // The block is found here, but its escape has two of the four digits; the unescape error comes
  // through with its own text.
  auto broken = parseGDriveIVD("window['_DRIVE_ivd'] = '\\u12';");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "\\u curto");
}

TEST(GDrivePageTest, Title) {
  EXPECT_EQ(gdrivePageTitle("<title>Jogos - Google Drive</title>"), "Jogos");
  EXPECT_EQ(gdrivePageTitle("<title> A &amp; B  - Google Drive </title>"), "A & B");
  EXPECT_EQ(gdrivePageTitle("<title>Só isto</title>"), "Só isto");
  EXPECT_EQ(gdrivePageTitle("<html></html>"), "");
}

}  // namespace
}  // namespace moxel::resolver
