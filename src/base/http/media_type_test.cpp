#include "base/http/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace moxel::http {
namespace {

struct Case {
  std::string value;
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
  bool malformed = false;
};

TEST(ParseMediaTypeTest, ReadsTypeAndParameters) {
  const Case cases[] = {
      {"text/html", "text/html", {}},
      {" Text/HTML ; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"application/json;charset=utf-8;", "application/json", {{"charset", "utf-8"}}},
      {"attachment; filename=\"My \\\"Game\\\".iso\"",
       "attachment",
       {{"filename", "My \"Game\".iso"}}},
      {"attachment; filename*=UTF-8''%C3%A9pico%20jogo.7z; filename=\"x\"",
       "attachment",
       {{"filename*", "\xC3\xA9pico jogo.7z"}, {"filename", "x"}}},
      {"attachment; FILENAME*=utf-8'pt'..%2F..%2Fx.iso",
       "attachment",
       {{"filename*", "../../x.iso"}}},
      // A stray "%" in an extended value is kept as written.
      {"attachment; filename*=UTF-8''100%.iso", "attachment", {{"filename*", "100%.iso"}}},
      {"form-data; name=\"a;b\"; filename=\"\"", "form-data", {{"name", "a;b"}, {"filename", ""}}},
      {"a; x=1; x=2", "a", {{"x", "1"}}},
      // Lenient readers still get what could be read.
      {"attachment; filename=My Game.iso", "attachment", {{"filename", "My Game.iso"}}, true},
      {"a; b=\"unclosed", "a", {{"b", "unclosed"}}, true},
      {"a; b=\"q\" junk; c=d", "a", {{"b", "q"}, {"c", "d"}}, true},
      {"a; novalue; c=d", "a", {{"c", "d"}}, true},
      {"a; ; c=d", "a", {{"c", "d"}}, true},
      {"a; b=", "a", {{"b", ""}}, true},
      {"a; filename*=noquotes", "a", {}, true},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const MediaType got = ParseMediaType(c.value);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.params, c.params);
    EXPECT_EQ(got.malformed, c.malformed);
  }
  EXPECT_EQ(ParseMediaType("a; B=1").Param("b"), "1");
  EXPECT_EQ(ParseMediaType("a").Param("b"), "");
}

}  // namespace
}  // namespace moxel::http
