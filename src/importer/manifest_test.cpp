/*
 * Checks manifests against digests of JSON texts written out by hand, so both the hashing and the
 * exact bytes of the text are pinned down. The folder tests build small trees on disk, while the
 * escaping and comparison tests work on values in memory. Since a folder's digest is taken over
 * text, a change in key order, spacing, sorting or escaping makes these tests fail.
 */
#include "importer/manifest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "importer/manifest_json.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::importer {
namespace {

namespace fs = std::filesystem;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

// The expected digests come from OpenSSL's one-shot call over literal texts, not from the code
// under test.
std::string Sha(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  for (unsigned char c : md) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte gives two digits, high half first, matching the lower-case form the manifest uses.
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  return hex;
}

// Adds nothing of its own; it gives the tests their own suite name and the temporary folder
// `tmp_`.
class ManifestTest : public TempDirTest {};

TEST_F(ManifestTest, RegularFileHasExactlyFourKeys) {
  WriteBytes(tmp_ / "game.sfc", "snes bytes");
  auto m = BuildManifest(tmp_ / "game.sfc");
  ASSERT_TRUE(m) << m.error().Text();
  // The whole string is compared, so an extra key such as "entries" would fail. "snes bytes" is 10
  // bytes long.
  EXPECT_EQ(ManifestJSON(*m), "{\"kind\":\"regular_file\",\"sha256\":\"" + Sha("snes bytes") +
                                  "\",\"files\":1,\"total_bytes\":10}");
  auto h = hashFile(tmp_ / "game.sfc");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, Sha("snes bytes"));
}

TEST_F(ManifestTest, TreeOfEmptyFoldersDigestsNull) {
  fs::create_directories(tmp_ / "g" / "PS3_GAME" / "USRDIR");
  fs::create_directories(tmp_ / "g" / "empty");
  auto m = BuildManifest(tmp_ / "g");
  ASSERT_TRUE(m) << m.error().Text();
  // The written-out digest does not depend on the Sha helper; the next check ties it to the text
  // "null", which an empty entry list produces.
  EXPECT_EQ(m->SHA256, "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  EXPECT_EQ(m->SHA256, Sha("null"));
  EXPECT_EQ(ManifestJSON(*m), "{\"kind\":\"game_directory\",\"sha256\":\"" + Sha("null") +
                                  "\",\"files\":0,\"total_bytes\":0}");
}

TEST_F(ManifestTest, TreeDigestIsTheSortedEntriesText) {
  // Built in opposite orders, with a name ("a.x") that sorts between a folder and its content.
  for (const char* first : {"one", "two"}) {
    const fs::path root = tmp_ / first;
    fs::create_directories(root / "a");
    // The two roots get the same files in opposite order, so a digest that followed creation or
    // listing order could differ between them.
    if (std::string(first) == "one") {
      WriteBytes(root / "a" / "b", "BB");
      WriteBytes(root / "a.x", "X");
    } else {
      WriteBytes(root / "a.x", "X");
      WriteBytes(root / "a" / "b", "BB");
    }
  }
  auto one = BuildManifest(tmp_ / "one");
  auto two = BuildManifest(tmp_ / "two");
  ASSERT_TRUE(one && two);
  // '.' is 0x2E and '/' is 0x2F, so "a.x" comes before "a/b" in byte order, although a walk that
  // takes folder "a" first meets "a/b" earlier.
  const std::string text = "[{\"path\":\"a.x\",\"sha256\":\"" + Sha("X") +
                           "\",\"size\":1},{\"path\":\"a/b\",\"sha256\":\"" + Sha("BB") +
                           "\",\"size\":2}]";
  EXPECT_EQ(one->SHA256, Sha(text));
  EXPECT_EQ(two->SHA256, one->SHA256);
  EXPECT_EQ(one->Files, 2);
  // One byte of "X" and two of "BB".
  EXPECT_EQ(one->TotalBytes, 3);
  EXPECT_EQ(ManifestJSON(*one), "{\"kind\":\"game_directory\",\"sha256\":\"" + Sha(text) +
                                    "\",\"files\":2,\"total_bytes\":3,\"entries\":" + text + "}");
}

TEST_F(ManifestTest, NamesReachTheDigestEscaped) {
  // E2 80 A8 is U+2028 in UTF-8, and a lone FF is not valid UTF-8. The name thus covers escaped,
  // plain and invalid characters at once.
  const std::string name = "a&<>\xE2\x80\xA8z\xFF";
  fs::create_directories(tmp_ / "g");
  WriteBytes(tmp_ / "g" / name, "data");
  auto m = BuildManifest(tmp_ / "g");
  ASSERT_TRUE(m) << m.error().Text();
  const std::string text = "[{\"path\":\"a\\u0026\\u003c\\u003e\\u2028z\\ufffd\",\"sha256\":\"" +
                           Sha("data") + "\",\"size\":4}]";
  // Only the digest is compared: if one character were escaped differently, the hashed text and so
  // the digest would change.
  EXPECT_EQ(m->SHA256, Sha(text));
}

TEST(ManifestJSONTest, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é", "\"plain é\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f\b", 3), "\"\\u0001\\u001f\\u0008\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"\xC3(\xFF", "\"\\ufffd(\\ufffd\""},
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, because AppendJSONString adds to what is there.
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_EQ(EntriesJSON({}), "null");
}

TEST_F(ManifestTest, RefusesLinksAndSpecialEntries) {
  fs::create_directories(tmp_ / "g" / "PS3_GAME");
  WriteBytes(tmp_ / "g" / "PS3_GAME" / "EBOOT.BIN", "x");
  // The link points to a regular file in the same folder, so it is refused for being a link and
  // not for where it leads.
  fs::create_symlink("EBOOT.BIN", tmp_ / "g" / "PS3_GAME" / "link");
  auto m = BuildManifest(tmp_ / "g");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            "symlinks are not allowed: " + (tmp_ / "g" / "PS3_GAME" / "link").string());

  // Tree "g" still holds its inner link, but the message must name the top link: that one is
  // refused before the walk starts.
  fs::create_symlink(tmp_ / "g", tmp_ / "top-link");
  m = BuildManifest(tmp_ / "top-link");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "symlinks are not allowed: " + (tmp_ / "top-link").string());

  fs::create_directories(tmp_ / "h");
  // Opening a pipe for reading can block until a writer comes, so it has to be refused by its
  // type, without being opened.
  ASSERT_EQ(::mkfifo((tmp_ / "h" / "pipe").c_str(), 0644), 0);
  m = BuildManifest(tmp_ / "h");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "unsupported entry in tree: " + (tmp_ / "h" / "pipe").string());
  // The same pipe given as the top path takes the other branch and has its own message.
  m = BuildManifest(tmp_ / "h" / "pipe");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "unsupported entry type: " + (tmp_ / "h" / "pipe").string());

  EXPECT_FALSE(BuildManifest(tmp_ / "missing"));
}

TEST(SameContentTest, KindAndEntriesDoNotCount) {
  Manifest a{.Kind = kRegularFile, .SHA256 = "ab", .Files = 1, .TotalBytes = 5};
  Manifest b = a;
  b.Kind = kGameDirectory;
  // Now the two differ in kind and in entries, but in none of the three compared fields.
  b.Entries.push_back({.Path = "x", .SHA256 = "ab", .Size = 5});
  EXPECT_TRUE(SameContent(a, b));
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  for (auto change : {+[](Manifest& m) { m.SHA256 = "cd"; }, +[](Manifest& m) { m.Files = 2; },
                      +[](Manifest& m) { m.TotalBytes = 6; }}) {
    // Each round changes one field of a new copy, so each field is shown to matter by itself.
    Manifest c = a;
    change(c);
    EXPECT_FALSE(SameContent(a, c));
  }
}

}  // namespace
}  // namespace moxel::importer
