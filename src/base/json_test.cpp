#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxel {
namespace {

TEST(JsonTest, KeysMatchIgnoringAsciiCase) {
  for (const char* doc : {R"({"local":"a"})", R"({"LOCAL":"a"})", R"({"Local":"a","x":1})"}) {
    SCOPED_TRACE(doc);
    auto j = ParseJson(doc);
    ASSERT_TRUE(j);
    auto v = GetString(*j, "local");
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, "a");
  }
}

TEST(JsonTest, ExactKeyWinsOverCaseVariant) {
  auto j = ParseJson(R"({"Name":"upper","name":"exact"})");
  ASSERT_TRUE(j);
  EXPECT_EQ(*GetString(*j, "name"), "exact");
}

TEST(JsonTest, BrokenTextIsAnErrorNotAnException) {
  for (const char* doc : {"{", "", "[1,", "nul"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(ParseJson(doc));
  }
}

TEST(JsonTest, TypedGettersReportMissingAndWrongType) {
  auto j = ParseJson(R"({"n":"text","b":true,"i":5})");
  ASSERT_TRUE(j);
  auto missing = GetInt(*j, "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsKind(missing.error(), kJsonMissing));
  auto wrong = GetInt(*j, "n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("\"n\""), std::string::npos);
  EXPECT_EQ(*GetIntOr(*j, "absent", 7), 7);
  EXPECT_EQ(*GetIntOr(*j, "I", 7), 5);
  EXPECT_TRUE(*GetBool(*j, "b"));
  EXPECT_FALSE(GetStringOr(*j, "b", "x"));
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  Json j = {{"name", std::string("a\xff"
                                 "b")}};
  EXPECT_EQ(DumpJson(j),
            "{\"name\":\"a\xef\xbf\xbd"
            "b\"}");
}

// The direct string writer against the library's dump of the same text: every text of one and two
// bytes (each control byte, each lead and continuation byte, broken pairs), then longer sequences
// at the edges of UTF-8's well-formed ranges, alone and between other bytes, and all of them inside
// longer plain text.
TEST(JsonTest, AppendedStringsEqualTheLibrarysDump) {
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const std::string sequences[] = {
      "\xe0\xa0\x80",     "\xe0\x9f\xbf",     "\xed\x9f\xbf",     "\xed\xa0\x80",
      "\xef\xbf\xbf",     "\xef\xbf",         "\xf0\x90\x80\x80", "\xf0\x8f\xbf\xbf",
      "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf0\x9f\x8e",
      "\xc0\xaf",         "\xe2\x82",         "\xc3\xa7\xc3\xa3", "\xe2\x80\x94",
  };
  for (const std::string& seq : sequences) {
    for (const std::string& around : {std::string(), std::string("a\"\x01"), std::string("\xc3")}) {
      texts.push_back(seq);
      texts.push_back(around + seq + around);
      texts.push_back(seq + seq + "\n" + around);
    }
  }
  // Each byte at each place of two words of plain text, and each sequence across a word's edge:
  // the scan that skips plain text a word at a time must stop wherever a byte needs a look.
  for (int a = 0; a < 256; ++a) {
    for (size_t at = 0; at < 17; ++at) {
      std::string text(17, 'x');
      text[at] = static_cast<char>(a);
      texts.push_back(text);
    }
  }
  for (const std::string& seq : sequences) {
    for (size_t at = 4; at < 10; ++at) {
      std::string text(20, 'y');
      text.replace(at, seq.size(), seq);
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    std::string got = "prefix,";
    AppendJsonString(got, text);
    ASSERT_EQ(got, "prefix," + DumpJson(Json(text))) << testing::PrintToString(text);
  }
}

TEST(JsonTest, ArraysWrittenAsTextEqualTheLibrarysDump) {
  const std::vector<std::vector<std::string>> cases = {{}, {"a"}, {"a", "", "b\"c"}};
  for (const auto& elements : cases) {
    JsonArrayText array;
    EXPECT_TRUE(array.Empty());
    Json want = Json::array();
    for (const std::string& element : elements) {
      AppendJsonString(array.Next(), element);
      want.push_back(element);
    }
    EXPECT_EQ(array.Empty(), elements.empty());
    EXPECT_EQ(std::move(array).Close(), DumpJson(want));
  }
}

TEST(JsonTest, OrderedDumpKeepsInsertionOrder) {
  OrderedJson j;
  j["zeta"] = "\xff";
  j["alpha"] = OrderedJson::array({1, 2});
  EXPECT_EQ(DumpJson(j), "{\"zeta\":\"\xef\xbf\xbd\",\"alpha\":[1,2]}");
  // A braced list is still a Json, keys sorted.
  EXPECT_EQ(DumpJson({{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(DumpJson(j, 2),
            "{\n  \"zeta\": \"\xef\xbf\xbd\",\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonTest, NullableForms) {
  EXPECT_EQ(NullString(std::nullopt), (Json{{"String", ""}, {"Valid", false}}));
  EXPECT_EQ(NullString("x"), (Json{{"String", "x"}, {"Valid", true}}));
  EXPECT_EQ(NullInt64(std::nullopt), (Json{{"Int64", 0}, {"Valid", false}}));
  EXPECT_EQ(NullInt64(9), (Json{{"Int64", 9}, {"Valid", true}}));
  EXPECT_EQ(NullTime(std::nullopt), (Json{{"Time", "0001-01-01T00:00:00Z"}, {"Valid", false}}));
}

}  // namespace
}  // namespace moxel
