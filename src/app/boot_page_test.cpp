/*
 * Checks the boot page from the script's side: a small decoder reads the literal back out of the
 * rendered page and must return the original address. Beside that round trip, the tests look for
 * raw characters that could end the string or the script, pin the exact escapes, and pin the fixed
 * HTML parts. LiteralIn cuts the literal out, DecodeJsLiteral undoes its escapes, and AppendUtf8
 * turns each decoded code back into bytes.
 */
#include "app/boot_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace moxel::app {
namespace {

// Three bytes are the longest form needed, since four hex digits reach no further than 0xFFFF. For
// 0x2028 the last branch gives E2 80 A8.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Reads a double-quoted JavaScript string literal the way a script engine does, for the escapes
// a literal may use; nullopt when it is not one whole literal.
std::optional<std::string> DecodeJsLiteral(std::string_view literal) {
  // The size check keeps a lone quote from passing as both the opening and the closing one.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c == '"' || c == '\n' || c == '\r') return std::nullopt;  // would end the literal
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash right before the closing quote would escape that quote, which leaves the literal
    // without an end.
    if (++i + 1 >= literal.size()) return std::nullopt;
    char e = literal[i];
    if (e != 'u') {
      out.push_back(e);
      continue;
    }
    if (i + 4 >= literal.size()) return std::nullopt;
    unsigned code = std::stoul(std::string(literal.substr(i + 1, 4)), nullptr, 16);
    AppendUtf8(out, code);
    // i stands on the 'u', so this lands on the last hex digit and the loop's own step moves past
    // it.
    i += 4;
  }
  return out;
}

// The text between "location.replace(" and ");</script>".
std::string LiteralIn(const std::string& page) {
  constexpr std::string_view kOpen = "location.replace(";
  size_t start = page.find(kOpen);
  size_t end = page.find(");</script>");
  // Empty means the markers were not found. An empty address would still give two quotes, so the
  // two cases stay distinct.
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  start += kOpen.size();
  return page.substr(start, end - start);
}

TEST(BootPageTest, AddressRoundTripsAndNoDangerousTextAppearsRaw) {
  const std::string kLineSep = "\xE2\x80\xA8";
  const std::string kParaSep = "\xE2\x80\xA9";
  struct Case {
    const char* label;
    std::string url;
  } cases[] = {
      {"plain", "http://127.0.0.1:7777/"},
      {"with token", "http://192.168.1.5:7777/?token=ab12&x=1"},
      {"quote, script end, line separator",
       "http://h/\"</script><script>alert(1)</script>" + kLineSep + "x"},
      {"every escaped character", "\\ \" ' < > & \n\r\t\x01\x7F" + kParaSep + kLineSep},
      {"other non-ASCII kept", "http://h/ação/ü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string page = RenderBootPage(c.url);
    std::string literal = LiteralIn(page);
    // Stops the test here on an empty literal, because substr(1, ...) below would throw on it.
    ASSERT_FALSE(literal.empty());
    EXPECT_EQ(DecodeJsLiteral(literal), c.url);

    // The literal's own quotes are dropped first, so a quote found in the rest is an unescaped
    // one.
    std::string inner = literal.substr(1, literal.size() - 2);
    for (std::string_view raw :
         {std::string_view("\""), std::string_view("'"), std::string_view("<"),
          std::string_view(">"), std::string_view("&"), std::string_view("\n"),
          std::string_view(kLineSep), std::string_view(kParaSep)}) {
      EXPECT_EQ(inner.find(raw), std::string::npos) << "raw " << raw;
    }
    // A backslash appears only as the start of a \u escape.
    for (size_t at = inner.find('\\'); at != std::string::npos; at = inner.find('\\', at + 6)) {
      EXPECT_EQ(inner.substr(at, 2), "\\u");
    }
    // The script ends where the template ends it, and nowhere earlier.
    EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
  }
}

TEST(BootPageTest, EscapesUseFourUpperCaseHexDigits) {
  EXPECT_EQ(JsStringLiteral("<a href='x'>&\"\\</a>"),
            "\"\\u003Ca href=\\u0027x\\u0027\\u003E\\u0026\\u0022\\u005C\\u003C/a\\u003E\"");
  // The last sequence shares its first two bytes with U+2028 and differs only in the third, A7, so
  // it must stay raw.
  EXPECT_EQ(JsStringLiteral("\x1F\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7"),
            "\"\\u001F\\u2028\\u2029\xE2\x80\xA7\"");
  EXPECT_EQ(JsStringLiteral(""), "\"\"");
}

// This address holds no character that needs an escape, so it can be searched for verbatim inside
// the call.
TEST(BootPageTest, PageCarriesTheFixedParts) {
  std::string page = RenderBootPage("http://127.0.0.1:7777/");
  for (std::string_view part :
       {"<html lang=\"pt-BR\">", "<meta charset=\"utf-8\">", "<title>Moxel Downloader</title>",
        "background: #0a0a0a", "color: #888", "14px", "margin: 0", "height: 100%",
        "<p>Abrindo o Moxel Downloader...</p>", "location.replace(\"http://127.0.0.1:7777/\");"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace moxel::app
