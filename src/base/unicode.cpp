#include "base/unicode.h"

#include <utf8proc.h>

#include "base/text.h"

namespace moxel {

namespace {

utf8proc_category_t Category(char32_t cp) {
  // utf8proc rejects values outside the code space itself; guard the cast anyway.
  if (cp > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace

CodePoint DecodeCodePoint(std::string_view text) {
  if (text.empty()) return {};
  // Links and names are mostly ASCII: a byte below 0x80 is its own code point.
  if (const auto byte = static_cast<unsigned char>(text.front()); byte < 0x80) {
    return CodePoint{byte, text.substr(0, 1), true};
  }
  utf8proc_int32_t value = -1;
  const utf8proc_ssize_t len =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &value);
  if (len <= 0 || value < 0) return CodePoint{0, text.substr(0, 1), false};
  return CodePoint{static_cast<char32_t>(value), text.substr(0, static_cast<size_t>(len)), true};
}

// One mapping for the whole code base: text.h already owns it.
std::string ToLower(std::string_view text) { return LowerUnicode(text); }

std::string UpperFirst(std::string_view text) {
  if (text.empty()) return {};
  const CodePoint first = DecodeCodePoint(text);
  if (!first.valid) return std::string(text);
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n =
      utf8proc_encode_char(utf8proc_toupper(static_cast<utf8proc_int32_t>(first.value)), buf);
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  out.append(text.substr(first.bytes.size()));
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // one past the last code point that is not white space
  bool seen_content = false;
  size_t pos = 0;
  ForEachCodePoint(text, [&](const CodePoint& cp) {
    const bool space = cp.valid && IsSpace(cp.value);
    if (!space) {
      if (!seen_content) begin = pos;
      seen_content = true;
      end = pos + cp.bytes.size();
    }
    pos += cp.bytes.size();
  });
  if (!seen_content) return {};
  return text.substr(begin, end - begin);
}

bool IsSpace(char32_t cp) {
  // The only ASCII white space: the five controls and the space (the one ASCII Zs).
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  if (cp == 0x85) return true;
  switch (Category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsLetter(char32_t cp) {
  switch (Category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDecimalDigit(char32_t cp) { return Category(cp) == UTF8PROC_CATEGORY_ND; }

}  // namespace moxel
