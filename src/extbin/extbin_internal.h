// Exposed for tests: Find with its inputs made explicit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::extbin {

Result<std::string> FindIn(const std::vector<std::string>& dirs,
                           const std::vector<std::string>& names, std::string_view path_env);

}  // namespace moxel::extbin
