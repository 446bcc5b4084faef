// Drive's own folder page: the data block its script carries, with the first entries of the
// folder and their sizes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "resolver/gdrive_types.h"

namespace moxel::resolver {

// The entries of the page's "_DRIVE_ivd" block; none for an empty folder. A page without the
// block, or a block that is no list, fails with kGDrivePageNoList.
Result<std::vector<gdriveEntry>> parseGDriveIVD(std::string_view page);

// Undoes the escapes of a single-quoted script string (\n, \xHH, \uHHHH with surrogate pairs,
// and a backslash before any other byte standing for that byte).
Result<std::string> unescapeJSString(std::string_view text);

// The page's title: entities decoded, trimmed, a trailing "- Google Drive" removed.
std::string gdrivePageTitle(std::string_view page);

}  // namespace moxel::resolver
