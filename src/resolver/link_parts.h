// Small text cuts the link rules of several services share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moxel::resolver {

// Every piece between separators, empty ones included; one piece for a text without `sep`.
std::vector<std::string> Split(std::string_view text, char sep);

// The text without leading and trailing "/".
std::string_view TrimSlashes(std::string_view text);

}  // namespace moxel::resolver
