/*
 * Checks the text helpers, mostly with tables of input and expected output whose failing row is
 * named by SCOPED_TRACE. The rows lean on edges: empty text, stray bytes, limits falling inside a
 * character and malformed references. One test takes its expected values from utf8proc itself, to
 * hold the separate ASCII branch of LowerUnicode to the library's tables.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace moxel {
namespace {

TEST(TextTest, LowerUnicode) {
  // The literals with \xff are split before the next letter because a hex escape swallows every
  // hex digit after it, and both B and b are hex digits.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ÉPICO", "épico"},
      {"Ação", "ação"},
      {"ABC xyz", "abc xyz"},
      {"a\xff"
       "B",
       "a\xff"
       "b"},  // an invalid byte is kept
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerUnicode(c.in), c.want);
  }
}

// ASCII takes a short way; it must lower exactly as the Unicode tables do, alone and mixed with
// longer sequences.
TEST(TextTest, LowerUnicodeOfAsciiFollowsTheUnicodeTables) {
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    const std::string one(1, static_cast<char>(c));
    const std::string want(1, static_cast<char>(utf8proc_tolower(c)));
    EXPECT_EQ(LowerUnicode(one), want);
    // The two-byte character before goes through utf8proc and the lone lead byte after is invalid,
    // so one call passes through all three branches.
    EXPECT_EQ(LowerUnicode("Ã" + one + "\xc3"), "ã" + want + "\xc3");
  }
}

TEST(TextTest, QuoteText) {
  // The row with a leading NUL gives its length, since a string built from a plain literal would
  // end at that NUL and be empty.
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"moov", std::string::npos, "\"moov\""},
      {std::string("\0oov", 4), std::string::npos, "\"\\x00oov\""},
      {"a\"b\\c", std::string::npos, "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", std::string::npos, "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x1f\x7f", std::string::npos, "\"\\x1f\\x7f\""},
      {"ação", std::string::npos, "\"ação\""},
      {"a\xff\xc3", std::string::npos, "\"a\\xff\\xc3\""},  // invalid UTF-8 byte by byte
      {"çãoxyz", 3, "\"ção\""},                             // the limit counts code points
      {"", std::string::npos, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteText(c.in, c.limit), c.want);
  }
}

TEST(TextTest, IsValidUtf8) {
  EXPECT_TRUE(IsValidUtf8("ação"));
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_FALSE(IsValidUtf8("a\xff"));
  // 0xC3 opens a two-byte sequence, and the text ends before the second byte.
  EXPECT_FALSE(IsValidUtf8("\xc3"));
}

// A leading dot counts like any other, so ".hidden" is an extension as a whole.
TEST(TextTest, LowerExtension) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x.TAR.GZ", ".gz"},    {"game.SFC", ".sfc"},    {"dir.d/file", ""},       {"noext", ""},
      {".hidden", ".hidden"}, {"a/b.c/d.ISO", ".iso"}, {"app.AP\u212A", ".apk"},  // the Kelvin sign
                                                                                  // lower-cases to
                                                                                  // "k"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerExtension(c.in), c.want);
  }
}

TEST(TextTest, CutUtf8NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcdef", 4, "abcd"},
      {"a\u00e9b", 2, "a"},  // «é» takes bytes 1-2: cut before it
      {"a\u00e9b", 3, "a\u00e9"},
      {"\u20ac\u20ac", 4, "\u20ac"},  // three-byte «€»
      {"\U0001F600x", 3, ""},         // four-byte emoji longer than the limit
      {"ab", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = CutUtf8(c.in, c.max);
    EXPECT_EQ(got, c.want);
    // These two rules hold for each row whatever its expected text. The second relies on the
    // inputs being valid themselves, since CutUtf8 does not repair bad bytes.
    EXPECT_LE(got.size(), c.max);
    EXPECT_TRUE(IsValidUtf8(got));
  }
}

TEST(TextTest, AsciiCase) {
  EXPECT_EQ(LowerAscii("HTTPS://AÇÃO"), "https://aÇÃo");  // non-ASCII bytes stay
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-Type", "content-TYPE"));
  // Both texts are six bytes long, so it is the byte comparison that tells them apart, while the
  // next line fails on length alone.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("Ação", "AÇÃO"));  // only ASCII letters fold
  EXPECT_FALSE(EqualsIgnoreAsciiCase("a", "ab"));
}

TEST(TextTest, TrimAscii) {
  EXPECT_EQ(TrimAscii("  a b \t\n"), "a b");
  EXPECT_EQ(TrimAscii("   "), "");
}

// In "&amp &#;" the first semicolon belongs to the later reference, so the first body read is "amp
// &#", which is no known name. The "&#;" after it has no digits, and both stay as written.
TEST(TextTest, HtmlUnescape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Jogos &amp; Cia", "Jogos & Cia"},
      {"&lt;b&gt; &quot;x&quot; &#39;y&#39; &apos;", "<b> \"x\" 'y' '"},
      {"caf&#233; &#xE9;&#XE9; &nbsp;.", "café éé \u00a0."},
      {"&#x1F600;", "\U0001F600"},
      {"&#0; &#xD800; &#x110000;", "\uFFFD \uFFFD \uFFFD"},
      {"&unknown; &amp &#; &#x; &#12a;", "&unknown; &amp &#; &#x; &#12a;"},
      {"a & b", "a & b"},
      {"&&amp;", "&&"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HtmlUnescape(c.in), c.want);
  }
}

TEST(TextTest, AppendUtf8) {
  std::string out;
  // One code point for each encoded length from one to four bytes, then a surrogate that must come
  // out as U+FFFD.
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xDC00}}) {
    AppendUtf8(out, cp);
  }
  EXPECT_EQ(out, "Aé€😀\uFFFD");
}

}  // namespace
}  // namespace moxel
