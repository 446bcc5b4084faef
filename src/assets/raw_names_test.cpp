/*
 * Checks the name conversions with tables of inputs and exact results. Two ways of escaping are
 * pinned side by side: the sparse one for names guessed from a title, and the full path-segment
 * one for names taken from the index.
 */
#include "assets/raw_names.h"

#include <gtest/gtest.h>

#include "base/url.h"

namespace moxel::assets {
namespace {

// "&", brackets, parentheses and "é" must pass through unchanged, while "+" and "#" are escaped.
TEST(RawNamesTest, EncodeRawPathEscapesOnlyWhatTheRawHostNeeds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Sonic & Knuckles #1+2?.png", "Sonic%20&%20Knuckles%20%231%2B2%3F.png"},
      {"100%", "100%25"},
      {"Pokémon (Japan)", "Pokémon%20(Japan)"},
      {"Don't [b], ok.png", "Don't%20[b],%20ok.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeRawPath(c.in), c.want);
  }
}

// The file segment of an image chosen from the index is the path-segment escape of its name.
TEST(RawNamesTest, IndexNamesArePathSegmentEscaped) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Game (USA)", "Game%20%28USA%29"},
      {"a$&+:=@~b", "a$&+:=@~b"},
      {"a/b", "a%2Fb"},
      {"\u00e9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathSegmentEscape(c.in), c.want);
  }
}

TEST(RawNamesTest, SafeNamesAndTitlesFromAddresses) {
  EXPECT_EQ(LibretroSafe("Sonic & Knuckles"), "Sonic _ Knuckles");
  EXPECT_EQ(LibretroSafe("a*b/c:d<e>f?g\\h|i`j"), "a_b_c_d_e_f_g_h_i_j");
  EXPECT_EQ(LibretroSafe("Pokémon"), "Pokémon");

  // One "_" per character, however many bytes it takes.
  EXPECT_EQ(SanitizeFilename("Nintendo_-_Super Nintendo"), "Nintendo_-_Super_Nintendo");
  EXPECT_EQ(SanitizeFilename("Pokémon €1"), "Pok_mon__1");
  // Dots and slashes both become "_", so a name cannot climb out of its directory.
  EXPECT_EQ(SanitizeFilename("../x"), "___x");
  // The literal is split because "b" is a hex digit and would be read as part of the \xff escape.
  EXPECT_EQ(SanitizeFilename("a\xff"
                             "b"),
            "a_b");

  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://raw.example/libretro-thumbnails/R/master/Named_Boxarts/Some%20Game%20%28USA%29.png",
       "Some Game (USA)"},
      {"http://h/x/Sonic%20&%20Knuckles%20%231.png", "Sonic & Knuckles #1"},
      {"http://h/x/Broken%zzName.png", "Broken%zzName"},  // undecodable: kept as written
      {"http://h/x/NoExtension", "NoExtension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MatchedTitleFromRawURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace moxel::assets
