/*
 * Cuts link text: Split copies the pieces into owned strings, while TrimSlashes only narrows the
 * caller's view.
 */
#include "resolver/link_parts.h"

namespace moxel::resolver {

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    // After the last separator the count is npos - start, which substr clamps to the text's end.
    out.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string_view TrimSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace moxel::resolver
