// The one sanitizer for names that come from outside (remote listings, headers, extractors,
// link paths) before they become file names.
#pragma once

#include <string>
#include <string_view>

namespace moxel {

// The last element of a remote name, safe to use as one file name: "/" and "\" both separate
// elements (trailing ones are ignored), control characters (C0, DEL and C1) are removed, and
// leading dots are stripped, so no remote name becomes "..", "." or a hidden file. "" means the
// name gave nothing usable. Invalid UTF-8 passes through: names on disk are bytes. Whoever joins
// the result to a folder still checks that the path stays under it.
std::string SafeBase(std::string_view name);

// The characters other systems refuse in a file name, path separators included:
// " * / : < > ? \ |.
constexpr bool IsReservedInFileName(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace moxel
