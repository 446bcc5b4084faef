// Confines a spreadsheet path asked for over the HTTP API to the folder of the configured one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::wishlist {

// The folder of the configured spreadsheet: "" when the trimmed path is empty, "." for a bare
// file name.
std::string SpreadsheetDir(std::string_view configured);

// The real path (links resolved) of a .xlsx file inside `allowed`, relative requests taken from
// it. kImportDisabled when `allowed` is blank; kOutsideFolder for another extension, a path
// leading out (also through a link) or the folder itself; kSpreadsheetNotFound when it does not
// exist or is no regular file.
Result<std::string> ResolveSpreadsheet(std::string_view allowed, std::string_view requested);

namespace detail {

// The target relative to the base, when it lies strictly inside it (both absolute and clean);
// kOutsideFolder otherwise.
Result<std::string> RelInside(const std::string& base, const std::string& target);

}  // namespace detail

}  // namespace moxel::wishlist
