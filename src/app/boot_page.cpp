/*
 * Builds the boot page by joining a fixed head, the address as a JavaScript literal and a fixed
 * tail. The head stops right after the opening parenthesis of the location.replace call and the
 * tail starts with the closing one, so the literal is the call's whole argument.
 */
#include "app/boot_page.h"

#include <fmt/format.h>

namespace moxel::app {
namespace {

// The page up to and after the address literal.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<title>Moxel Downloader</title>
<style>
html, body { margin: 0; height: 100%; background: #0a0a0a; color: #888;
  font: 14px system-ui, -apple-system, "Segoe UI", sans-serif;
  display: flex; align-items: center; justify-content: center; }
</style>
</head>
<body>
<p>Abrindo o Moxel Downloader...</p>
<script>location.replace()";
constexpr std::string_view kPageTail = R"();</script>
</body>
</html>
)";

}  // namespace

std::string JsStringLiteral(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative: it would then miss the 0xE2 comparison and
    // pass the byte < 0x20 test.
    auto byte = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line in older JavaScript, inside a string too.
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (byte) {
      case '\\':
      case '"':
      case '\'':
      case '<':
      case '>':
      case '&':
        out += fmt::format("\\u{:04X}", byte);
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{:04X}", byte);
      continue;
    }
    out.push_back(static_cast<char>(byte));
  }
  out.push_back('"');
  return out;
}

std::string RenderBootPage(std::string_view url) {
  std::string page(kPageHead);
  page += JsStringLiteral(url);
  page += kPageTail;
  return page;
}

}  // namespace moxel::app
