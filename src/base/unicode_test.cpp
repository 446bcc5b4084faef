#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace moxel {
namespace {

struct LowerCase {
  std::string text;
  std::string want;
};

TEST(ToLowerTest, MapsEveryCodePointAndKeepsInvalidBytes) {
  const LowerCase cases[] = {
      {"", ""},
      {"ROMs/SNES", "roms/snes"},
      {"ÉPICO Ação", "épico ação"},
      {"ΣΑΣ", "σασ"},   // simple mapping: no final-sigma context rule
      {"\u212A", "k"},  // KELVIN SIGN lower-cases to ASCII
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // a stray byte and a cut sequence pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToLower(c.text), c.want);
    EXPECT_EQ(ToLower(c.text), LowerUnicode(c.text));
  }
}

TEST(UpperFirstTest, OnlyTheFirstCodePoint) {
  const LowerCase cases[] = {
      {"", ""},
      {"erro ao abrir", "Erro ao abrir"},
      {"érro é", "Érro é"},
      {"Já", "Já"},
      {"1 arquivo", "1 arquivo"},
      {"\xFF"
       "abc",
       "\xFF"
       "abc"},  // an invalid first byte stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UpperFirst(c.text), c.want);
  }
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceOnly) {
  const LowerCase cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n x y \v\f", "x y"},
      {"\u00A0\u2003esde\u3000\u2029", "esde"},  // NBSP, EM SPACE, IDEOGRAPHIC SPACE, PARA SEP
      {"\u0085x\u0085", "x"},                    // NEXT LINE
      {"\u200Bx", "\u200Bx"},                    // ZERO WIDTH SPACE is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},            // invalid bytes are content
      {" \xC3", "\xC3"},
      {"\x1Cx\x1F", "\x1Cx\x1F"},  // the ASCII separators are not white space
      {"\x85x", "\x85x"},          // a lone continuation byte is content, not NEXT LINE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

struct ClassCase {
  char32_t cp;
  bool space, letter, digit;
};

TEST(CharacterClassTest, FollowsTheUnicodeCategories) {
  const ClassCase cases[] = {
      {U'a', false, true, false},       {U'Z', false, true, false},
      {U'á', false, true, false},       {U'ß', false, true, false},
      {U'ǅ', false, true, false},                                    // Lt
      {U'ʰ', false, true, false},                                    // Lm
      {U'中', false, true, false},                                   // Lo
      {U'7', false, false, true},       {U'٣', false, false, true},  // ARABIC-INDIC THREE
      {U'²', false, false, false},  // superscript two is No, not Nd
      {U'Ⅻ', false, false, false},  // Nl
      {U' ', true, false, false},       {U'\t', true, false, false},
      {U'\u00A0', true, false, false},  {U'\u2028', true, false, false},
      {U'\n', true, false, false},      {U'\r', true, false, false},
      {U'\x1C', false, false, false},   {U'\x1F', false, false, false},  // Cc, not white space
      {U'\x08', false, false, false},   {U'\x7F', false, false, false},
      {U'\x85', true, false, false},  // NEXT LINE
      {U'-', false, false, false},      {U'_', false, false, false},
      {U'\u0301', false, false, false},  // combining mark
      {0x110000, false, false, false},   // outside the code space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(IsSpace(c.cp), c.space);
    EXPECT_EQ(IsLetter(c.cp), c.letter);
    EXPECT_EQ(IsDecimalDigit(c.cp), c.digit);
  }
}

TEST(CodePointWalkTest, CoversEveryByteOnce) {
  const std::string text = "a\xC3\xA9\xFF\xE4\xB8\xAD\xF0\x9F\x98\x80\xE2\x82";
  std::vector<char32_t> values;
  std::vector<bool> valid;
  std::string rebuilt;
  ForEachCodePoint(text, [&](const CodePoint& cp) {
    values.push_back(cp.value);
    valid.push_back(cp.valid);
    rebuilt.append(cp.bytes);
  });
  EXPECT_EQ(rebuilt, text);
  EXPECT_EQ(values, (std::vector<char32_t>{U'a', U'é', 0, U'中', U'😀', 0, 0}));
  EXPECT_EQ(valid, (std::vector<bool>{true, true, false, true, true, false, false}));
  // A surrogate and an over-long encoding are not characters either.
  for (const std::string bad : {"\xED\xA0\x80", "\xC0\x80"}) {
    const CodePoint cp = DecodeCodePoint(bad);
    EXPECT_FALSE(cp.valid);
    EXPECT_EQ(cp.bytes.size(), 1u);
  }
  EXPECT_FALSE(DecodeCodePoint("").valid);
  EXPECT_TRUE(DecodeCodePoint("").bytes.empty());
}

}  // namespace
}  // namespace moxel
