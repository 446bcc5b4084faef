/*
 * Reads a header value made of a type and parameters in one pass from left to right.
 * ParseMediaType cuts consumed text off the front of a view, so each turn of its loop starts at a
 * new parameter and the input keeps shrinking. Errors set a flag that is never cleared, and
 * reading resumes after the next ";" where there is one. Extended values get a second step that
 * strips their prefix and decodes the escapes.
 */
#include "base/http/media_type.h"

#include <cstring>

#include "base/text.h"

namespace moxel::http {
namespace {

// "*", "'" and "%" count as token characters, so an unquoted extended parameter such as
// name*=UTF-8''a%20b is not flagged.
bool IsTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Senders get the escapes of extended values wrong often enough that a stray "%" is kept as
// written rather than losing the whole value.
std::string PercentDecodeLoose(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: in "a%20b" the escape gives 2 * 16 + 0 = 32, a space, while the ends
    // of "100%" and "%4" stay as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // The loop's own ++i steps over the third character.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  // The map's transparent comparison lets find take the view without building a string.
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

MediaType ParseMediaType(std::string_view value) {
  MediaType out;
  const size_t semi = value.find(';');
  out.type = LowerAscii(TrimAscii(value.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    SkipBlanks(rest);
    // A single ";" at the end leads here and is not an error, unlike an empty parameter between
    // two semicolons.
    if (rest.empty()) return out;
    if (rest.front() == ';') {
      out.malformed = true;
      rest.remove_prefix(1);
      continue;
    }
    const size_t stop = rest.find_first_of("=;");
    if (stop == std::string_view::npos || rest[stop] == ';') {
      // A parameter without a value.
      out.malformed = true;
      if (stop == std::string_view::npos) return out;
      rest.remove_prefix(stop + 1);
      continue;
    }
    const std::string_view raw_name = TrimAscii(rest.substr(0, stop));
    if (!IsToken(raw_name)) out.malformed = true;
    std::string name = LowerAscii(raw_name);
    rest.remove_prefix(stop + 1);
    SkipBlanks(rest);

    std::string param;
    // Inside quotes a ";" is plain text, so the end of the value has to be found character by
    // character.
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      bool closed = false;
      while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, even a quote. As the very last character
        // it is kept itself, and the value counts as unclosed.
        if (c == '\\' && !rest.empty()) {
          param.push_back(rest.front());
          rest.remove_prefix(1);
          continue;
        }
        param.push_back(c);
      }
      if (!closed) out.malformed = true;
      SkipBlanks(rest);
      // In a="x"y; b=2 the "y" is dropped, `a` stays "x" and reading goes on at b.
      if (!rest.empty() && rest.front() != ';') {
        out.malformed = true;
        const size_t next = rest.find(';');
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
      }
    } else {
      const size_t next = rest.find(';');
      const std::string_view bare = TrimAscii(rest.substr(0, next));
      if (!IsToken(bare)) out.malformed = true;
      param = std::string(bare);
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    // This must come before the extended-value step, whose `continue` relies on `rest` already
    // standing at the next parameter.
    if (!rest.empty()) rest.remove_prefix(1);  // the ";"

    if (name.ends_with('*')) {
      // charset'language'percent-encoded
      const size_t q1 = param.find('\'');
      const size_t q2 = q1 == std::string::npos ? std::string::npos : param.find('\'', q1 + 1);
      if (q2 == std::string::npos) {
        out.malformed = true;
        continue;
      }
      // For UTF-8''a%20b the quotes are at 5 and 6, so decoding starts at 7 and gives "a b".
      param = PercentDecodeLoose(std::string_view(param).substr(q2 + 1));
    }
    // emplace leaves an existing entry alone, so a=1; A=2 keeps "1". A value without a name is
    // dropped.
    if (!name.empty()) out.params.emplace(std::move(name), std::move(param));
  }
}

}  // namespace moxel::http
