// Text helpers shared across components. Names on disk are bytes: invalid
// UTF-8 passes through unchanged and never throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moxel {

// Lower-cases every code point with Unicode's simple mapping ("ÉPICO" → "épico").
std::string LowerUnicode(std::string_view text);

// True when the bytes are valid UTF-8.
bool IsValidUtf8(std::string_view text);

// Appends the code point in UTF-8; a surrogate or a value past U+10FFFF gives U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

// Decodes HTML character references: the common named ones ("&amp;", "&quot;",
// "&nbsp;"...) and numeric ones ("&#39;", "&#xE9;"). An unknown or malformed
// reference stays as written.
std::string HtmlUnescape(std::string_view text);

// ASCII-only lower case, for protocol tokens (schemes, host names, header names).
std::string LowerAscii(std::string_view text);

// True when the texts are equal ignoring ASCII case.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view TrimAscii(std::string_view text);

// The file extension of a name or path: the text from the last "." after the
// last "/", lower-cased ("x.TAR.GZ" → ".gz"); "" when there is none.
std::string LowerExtension(std::string_view name);

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 sequence: a
// character straddling the limit is left out whole, so a valid text stays valid.
std::string CutUtf8(std::string_view text, size_t max_bytes);

// The "%q" form for messages: the text in double quotes; `"` and `\` get a
// backslash; \a \b \f \n \r \t \v by name; any other byte below 0x20, 0x7F
// and every byte of invalid UTF-8 as \xNN (lower-case hex). With a limit,
// only the first `max_code_points` code points are kept ("%.40q").
std::string QuoteText(std::string_view text, size_t max_code_points = std::string_view::npos);

}  // namespace moxel
