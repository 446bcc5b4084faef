// The two questions asked of a path before it is imported.
#pragma once

#include <filesystem>

namespace moxel::importer {

// True when `path` is `base` or lies below it, judged on the text after making both absolute
// (links are not resolved: callers pass real paths). "..foo" inside the base is inside; the
// sibling "base2" is not.
bool AllowedPath(const std::filesystem::path& base, const std::filesystem::path& path);

// True when the folder is a directory holding PS3_GAME/, PS3_GAME/PARAM.SFO (a regular file) and
// PS3_GAME/USRDIR/, none of them a link.
bool IsPS3GameDirectory(const std::filesystem::path& folder);

}  // namespace moxel::importer
