/*
 * Turns a text option with one "Name: value" per line into entries of the caller's header list,
 * and tells which names carry credentials. Names are brought to one spelling before they are
 * compared, so a repeated header replaces the earlier one.
 */
#include "nativedl/headers.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace moxel::nativedl {

namespace {

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    // strchr also matches the terminating NUL, so that character is ruled out first.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  // Upper case at the start and after each dash: "x-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void ApplyHeaderOption(std::string_view option, HeaderList& headers) {
  while (!option.empty()) {
    const size_t lf = option.find('\n');
    const std::string_view line = option.substr(0, lf);
    option = lf == std::string_view::npos ? std::string_view() : option.substr(lf + 1);

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimAscii(line.substr(0, colon));
    const std::string_view value = TrimAscii(line.substr(colon + 1));
    if (!IsToken(name)) continue;
    // A line break or NUL inside a value could split or cut the header. The explicit length 3
    // keeps the NUL in the set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) continue;
    std::string canonical = CanonicalHeaderName(name);
    if (canonical == "Range" || canonical == "Host") continue;
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& entry) { return entry.first == canonical; });
    if (it != headers.end()) {
      // The last value wins but keeps the first one's position.
      it->second = std::string(value);
    } else {
      headers.emplace_back(std::move(canonical), std::string(value));
    }
  }
}

// Compares exactly, so pass canonical names; "cookie" gives false.
bool IsCredentialHeader(std::string_view name) {
  return name == "Cookie" || name == "Cookie2" || name == "Authorization" ||
         name == "Proxy-Authorization" || name == "Www-Authenticate";
}

}  // namespace moxel::nativedl
