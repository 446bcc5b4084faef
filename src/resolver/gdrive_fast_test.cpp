/*
 * Tables and literal JSON pin down the listing helpers without any network access. The cases
 * concentrate on the edges: shortcuts without a target, sizes at the 64-bit limit, replies of the
 * wrong shape, characters that need quoting, and time ranges too narrow to split. Times are
 * written as RFC 3339 text and parsed by a shared helper.
 */
#include "resolver/gdrive_fast.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "base/url.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono;

// The parse result is dereferenced unchecked, so this is only for text known to be valid.
GDriveTime At(const char* text) { return *ParseRfc3339(text); }

TEST(GDriveFastTest, Classification) {
  const std::string kFolder(kGDriveFolderMime);
  // The values of each file run in the order id, name, type, size, creation time and shortcut.
  // Both shortcuts with a target expect the target's id under the shortcut's own name.
  struct Case {
    std::string name;
    gdriveFastFile file;
    std::optional<gdriveEntry> want;
  } cases[] = {
      {"file",
       {"f1", "a.iso", "application/x-iso", "42", "", {}},
       gdriveEntry{"f1", "a.iso", false, 42}},
      {"folder", {"d1", "SNES", kFolder, "", "", {}}, gdriveEntry{"d1", "SNES", true, 0}},
      {"shortcut to folder",
       {"s1", "Atalho", "application/vnd.google-apps.shortcut", "", "",
        gdriveShortcut{"d9", kFolder}},
       gdriveEntry{"d9", "Atalho", true, 0}},
      {"shortcut to file",
       {"s2", "b.bin", "application/vnd.google-apps.shortcut", "", "",
        gdriveShortcut{"f9", "application/octet-stream"}},
       gdriveEntry{"f9", "b.bin", false, 0}},
      {"shortcut without target",
       {"s3", "x", "application/vnd.google-apps.shortcut", "", "", gdriveShortcut{"", kFolder}},
       std::nullopt},
      {"document", {"g1", "Doc", "application/vnd.google-apps.document", "", "", {}}, std::nullopt},
      {"size abc", {"f2", "c", "application/zip", "abc", "", {}}, gdriveEntry{"f2", "c", false, 0}},
      {"no size", {"f3", "d", "application/zip", "", "", {}}, gdriveEntry{"f3", "d", false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry(c.file), c.want);
  }
}

TEST(GDriveFastTest, SizeText) {
  // The largest int64 value is kept and the next one up overflows to 0. A minus sign is accepted,
  // while a leading space, a trailing letter or a decimal point voids the whole text.
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"123", 123},
               {"+7", 7},
               {"-3", -3},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0},
               {"12a", 0},
               {" 1", 0},
               {"", 0},
               {"+-1", 0},
               {"1.5", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gdriveSize(c.text), c.want);
  }
}

TEST(GDriveFastTest, DecodesPagesLeniently) {
  // NEXTPAGETOKEN and Name check that key case is ignored, and extra that unknown keys are
  // skipped. The last item has no name or type and gives its size as a number, which must come out
  // as the text "77".
  auto doc = ParseJson(R"({"NEXTPAGETOKEN":"t2","extra":1,"files":[
      {"id":"a","Name":"x.iso","mimeType":"application/x-iso","size":"12","createdTime":"2024-01-01T00:00:00.5Z"},
      {"id":"b","name":"y","mimeType":"application/vnd.google-apps.shortcut",
       "shortcutDetails":{"targetId":"c","targetMimeType":"application/zip"}},
      {"id":"n","size":77}]})");
  ASSERT_TRUE(doc);
  auto page = decodeGDriveFastPage(*doc);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->NextPageToken, "t2");
  ASSERT_EQ(page->Files.size(), 3u);
  EXPECT_EQ(page->Files[0].Name, "x.iso");
  EXPECT_EQ(page->Files[0].Size, "12");
  ASSERT_TRUE(page->Files[1].ShortcutDetails);
  EXPECT_EQ(page->Files[1].ShortcutDetails->targetId, "c");
  EXPECT_EQ(page->Files[2].Size, "77");
  // Each text is valid JSON with one wrong shape: an array at the top, an object for the list, a
  // number for a file, and a number for the token.
  for (const char* bad :
       {R"([])", R"({"files":{}})", R"({"files":[1]})", R"({"nextPageToken":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeGDriveFastPage(*ParseJson(bad)));
  }
}

TEST(GDriveFastTest, QueryTextAndAddress) {
  // The id holds a quote and a backslash, the two characters the literal has to escape.
  const std::string base = gdriveBaseQuery("a'b\\c");
  EXPECT_EQ(base, R"('a\'b\\c' in parents and trashed = false)");
  // The start has four decimals, and the expected query shows them cut, not rounded: .6789 becomes
  // .678, where rounding would give .679.
  gdriveSlice slice{At("2024-03-01T10:00:00.6789Z"), At("2024-03-02T00:00:00Z")};
  EXPECT_EQ(gdriveSliceQuery(base, slice),
            base +
                " and createdTime >= '2024-03-01T10:00:00.678Z' and createdTime < "
                "'2024-03-02T00:00:00.000Z'");
  const std::string url =
      gdriveFastQueryURL("http://api/drive/v3", "k", base, "createdTime", 30, "");
  EXPECT_EQ(url,
            "http://api/drive/v3/files?" + FormEncode({{"fields", std::string(kGDriveFastFields)},
                                                       {"includeItemsFromAllDrives", "true"},
                                                       {"key", "k"},
                                                       {"orderBy", "createdTime"},
                                                       {"pageSize", "30"},
                                                       {"q", base},
                                                       {"supportsAllDrives", "true"}}));
  // The comparison above runs FormEncode on the expected side as well, so this one checks the
  // encoded text literally, along with the sorted order of pageSize and q.
  EXPECT_NE(url.find("pageSize=30&q=%27a%5C%27b%5C%5Cc%27+in+parents"), std::string::npos) << url;
  const std::string paged = gdriveFastQueryURL("http://api", "k", base, "", 30, "tok en");
  EXPECT_EQ(paged.find("orderBy"), std::string::npos);
  // The ampersands on both sides show the token sorted between other parameters, and its space
  // encoded as a plus.
  EXPECT_NE(paged.find("&pageToken=tok+en&"), std::string::npos) << paged;
}

TEST(GDriveFastTest, Created) {
  std::vector<gdriveFastFile> files(3);
  files[0].CreatedTime = "2024-01-01T00:00:00.250Z";
  // Bad text in the middle goes unnoticed until pop_back makes this file the last one, when the
  // result becomes nullopt.
  files[1].CreatedTime = "garbage";
  // Two o'clock at offset +02:00 is midnight UTC, so the offset has to be applied for the test to
  // pass.
  files[2].CreatedTime = "2024-01-01T02:00:00+02:00";
  EXPECT_EQ(gdriveCreated({}, false), std::nullopt);
  EXPECT_EQ(gdriveCreated(files, false), At("2024-01-01T00:00:00.25Z"));
  EXPECT_EQ(gdriveCreated(files, true), At("2024-01-01T00:00:00Z"));
  files.pop_back();
  EXPECT_EQ(gdriveCreated(files, true), std::nullopt);
}

TEST(GDriveFastTest, SplitSlice) {
  const GDriveTime t0 = At("2024-01-01T00:00:00Z");
  // Five milliseconds in 8 parts would give steps of 0.625 ms, so the range stays whole, while 8
  // ms gives steps of exactly 1 ms and is split. The extra 7 ns do not divide by 3 and leave a
  // remainder for the last slice.
  struct Case {
    std::string name;
    GDriveTime from, to;
    int parts;
    size_t want_count;
  } cases[] = {
      {"count 0", t0, t0 + 10s, 0, 1},         {"count -3", t0, t0 + 10s, -3, 1},
      {"step under 1 ms", t0, t0 + 5ms, 8, 1}, {"step exactly 1 ms", t0, t0 + 8ms, 8, 8},
      {"uneven", t0, t0 + 10s + 7ns, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = splitSlice(c.from, c.to, c.parts);
    ASSERT_EQ(got.size(), c.want_count);
    EXPECT_EQ(got.front().from, c.from);
    EXPECT_EQ(got.back().to, c.to);  // the last one ends exactly at the end
    // Shared bounds matter because the slice queries are half-open: a gap would lose files and an
    // overlap would list them twice.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].from, got[i - 1].to);
  }
}

}  // namespace
}  // namespace moxel::resolver
