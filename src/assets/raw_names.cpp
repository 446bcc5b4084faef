/*
 * Converts between game titles, image names on the raw-file host and cache file names.
 * EncodeRawPath goes from name to address and MatchedTitleFromRawURL back from address to title;
 * the other two replace characters with "_", which cannot be undone.
 */
#include "assets/raw_names.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/url.h"

namespace moxel::assets {

std::string EncodeRawPath(std::string_view file_name) {
  std::string out;
  out.reserve(file_name.size());
  for (char c : file_name) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '#':
      // A bare "%" would be read as the start of an escape: "100%" must become "100%25".
      case '%':
      case '+':
      case '?':
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MatchedTitleFromRawURL(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::string title = PercentDecodePathSegment(last).value_or(std::string(last));
  // Runs after decoding, so an escaped dot in the extension is recognized too.
  if (title.ends_with(".png")) title.resize(title.size() - 4);
  return title;
}

std::string SanitizeFilename(std::string_view name) {
  std::string out;
  ForEachCodePoint(name, [&out](const CodePoint& cp) {
    const char32_t v = cp.value;
    const bool keep = cp.valid && ((v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') ||
                                   (v >= '0' && v <= '9') || v == '-' || v == '_');
    out += keep ? static_cast<char>(v) : '_';
  });
  return out;
}

std::string LibretroSafe(std::string_view name) {
  std::string out(name);
  // Going byte by byte is sound in UTF-8: bytes of multi-byte characters never equal an ASCII one.
  for (char& c : out) {
    if (std::string_view("&*/:<>?\\|`").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

}  // namespace moxel::assets
