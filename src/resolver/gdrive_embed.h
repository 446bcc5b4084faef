// Drive's embedded folder view: every entry of one folder level, without sizes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/gdrive_types.h"

namespace moxel::resolver {

// The entries linked from the view, in page order. A link's title is its name, or its id when
// the title is empty; anything that is not a file link is a folder.
std::vector<gdriveEntry> parseGDriveFolder(std::string_view page);

// The text of the first <title> element, entities decoded and trimmed; nothing when there is no
// title element.
std::optional<std::string> gdriveTitle(std::string_view page);

}  // namespace moxel::resolver
