// Unicode character classes and case mapping over UTF-8 text. Names on disk are bytes: a byte
// that does not start a valid UTF-8 sequence is passed through unchanged and never throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moxel {

// One step of a code-point walk over UTF-8 bytes.
struct CodePoint {
  char32_t value = 0;      // the code point; 0 when !valid
  std::string_view bytes;  // the bytes it was read from (one byte when !valid)
  bool valid = false;      // false for a byte that does not start a valid sequence
};

// Reads the code point at the start of a non-empty text.
CodePoint DecodeCodePoint(std::string_view text);

// Calls fn(const CodePoint&) for every code point of the text, in order. Invalid bytes come one
// at a time with valid == false, so the bytes of all steps together are the whole text.
template <class Fn>
void ForEachCodePoint(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const CodePoint cp = DecodeCodePoint(text);
    fn(cp);
    text.remove_prefix(cp.bytes.size());
  }
}

// Unicode's simple per-code-point lower-case mapping ("ÉPICO" → "épico").
std::string ToLower(std::string_view text);

// The text with its first code point upper-cased by the simple mapping ("érro" → "Érro"); a
// text starting with an invalid byte comes back unchanged.
std::string UpperFirst(std::string_view text);

// Removes Unicode white space (the White_Space property: ASCII blanks, NEL, NBSP, the Zs, Zl and
// Zp categories) from both ends.
std::string_view TrimSpace(std::string_view text);

// True for a code point with the White_Space property.
bool IsSpace(char32_t cp);
// True for a code point of a letter category (Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t cp);
// True for a code point of the decimal-digit category (Nd).
bool IsDecimalDigit(char32_t cp);

}  // namespace moxel
