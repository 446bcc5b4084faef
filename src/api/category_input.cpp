#include "api/category_input.h"

#include <string>

namespace moxel::api {

Status CheckCategoryInput(std::string_view category) {
  if (category.empty()) return {};
  for (const char c : category) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash is a separator on the share destination and in Windows paths.
    if (byte < 0x20 || byte == 0x7f || c == '\\') return Fail(std::string(kInvalidCategory));
  }
  // A leading "/" shows up as an empty first segment.
  size_t start = 0;
  while (true) {
    const size_t slash = category.find('/', start);
    const std::string_view segment = category.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return Fail(std::string(kInvalidCategory));
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace moxel::api
