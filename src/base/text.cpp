/*
 * Turns byte strings into other byte strings: case mapping, UTF-8 checks and cuts, HTML reference
 * decoding and quoting for messages. LowerUnicode and QuoteText walk their input with a pointer
 * and a count of bytes left that move together, by the length utf8proc reports or by one byte
 * after an error, so every pass makes progress. HtmlUnescape recognizes a reference through
 * ReadReference and writes its code point through AppendUtf8, which replaces values that UTF-8
 * cannot hold. No state is kept between calls.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <array>
#include <utility>

namespace moxel {

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    // Links and file names are mostly ASCII, whose only lower-case mapping is A-Z.
    if (*p < 0x80) {
      const char c = static_cast<char>(*p);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp;
    // `left` bounds the read, so a sequence cut off by the end of the text is an error too: a
    // final lone 0xC3 is copied as one byte.
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0 || cp < 0) {
      out.push_back(static_cast<char>(*p));  // keep an invalid byte as it is
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The lower-case form can differ in length from its source: U+212A takes three bytes, its "k"
    // one. That is why `n` counts the output and `len` the input.
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    p += len;
    left -= len;
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0 || cp < 0) return false;
    p += len;
    left -= len;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0xE0|2, 0x80|2 and 0x80|0x2C, that is E2 82
    // AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The references HTML pages of web services write in practice; the full table
// of named references is not needed for titles and file names.
constexpr std::array<std::pair<std::string_view, char32_t>, 22> kNamedReferences{{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"middot", 0xB7},  {"deg", 0xB0},
    {"euro", 0x20AC},  {"times", 0xD7},
}};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads the reference starting at text[0] == '&'. Returns the bytes it spans
// (0 when it is not one) and sets `cp`.
size_t ReadReference(std::string_view text, char32_t& cp) {
  // The nearest semicolon closes the reference, whatever lies between. In "&&amp;" the first '&'
  // gets the body "&amp", which matches no name, so it is copied and the second one is tried on
  // its own.
  size_t semi = text.find(';', 1);
  if (semi == std::string_view::npos || semi > 32) return 0;
  std::string_view body = text.substr(1, semi - 1);
  if (body.size() >= 2 && body[0] == '#') {
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    // Eight digits are at most 0xFFFFFFFF in hex and 99999999 in decimal, so `value` cannot
    // overflow 32 bits. Numbers past Unicode's range are left for AppendUtf8 to replace.
    if (digits.empty() || digits.size() > 8) return 0;
    uint32_t value = 0;
    for (char c : digits) {
      if (hex ? !IsHexDigit(c) : (c < '0' || c > '9')) return 0;
      // Setting bit 0x20 folds A-F onto a-f, so 'E' counts as 14 and "&#xE9;" gives 14 * 16 + 9 =
      // 233.
      int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    // Zero is replaced here because AppendUtf8 would write it as a NUL byte.
    cp = value == 0 ? 0xFFFD : static_cast<char32_t>(value);
    return semi + 1;
  }
  for (const auto& [name, value] : kNamedReferences) {
    if (body == name) {
      cp = value;
      return semi + 1;
    }
  }
  return 0;
}

}  // namespace

std::string HtmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // The text is decoded once and the output is not read again: "&amp;lt;" becomes "&lt;", not
    // "<".
    size_t n = text[i] == '&' ? ReadReference(text.substr(i), cp) : 0;
    if (n == 0) {
      out.push_back(text[i++]);
      continue;
    }
    AppendUtf8(out, cp);
    i += n;
  }
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimAscii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  // Past this point a non-space byte exists, so the search from the end must find one as well. The
  // result is a view into the caller's characters and lives no longer than they do.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string LowerExtension(std::string_view name) {
  auto slash = name.rfind('/');
  // The directory part goes first, so that the dot in "dir.d/file" is not taken for an extension.
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return LowerUnicode(base.substr(dot));
}

std::string CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string QuoteText(std::string_view text, size_t max_code_points) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  for (size_t points = 0; left > 0 && points < max_code_points; ++points) {
    const unsigned char c = *p;
    utf8proc_int32_t cp;
    // ASCII skips the decoder and leaves `cp` unset, which is why the next test reads `cp` only
    // when `c` is 0x80 or more.
    utf8proc_ssize_t len = c < 0x80 ? 1 : utf8proc_iterate(p, left, &cp);
    if (len <= 0 || (c >= 0x80 && cp < 0)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++p;
      --left;
      // The loop's increment still runs, so an invalid byte uses up one code point of the limit.
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    }
    p += len;
    left -= len;
  }
  out += '"';
  return out;
}

}  // namespace moxel
