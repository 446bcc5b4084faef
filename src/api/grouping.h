// How the files of a listed folder spread over game systems: one group per category, with the
// first few file names as examples.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "resolver/folder_source.h"
#include "resolver/webdir.h"

namespace moxel::api {

struct CategoryGroup {
  std::string category;  // "" for files whose folders name no system
  int64_t count = 0;
  std::vector<std::string> examples = {};  // the first three names, in listing order
};

// Groups names by their category (same length lists), non-empty categories in byte order first,
// the empty one last.
std::vector<CategoryGroup> GroupByCategory(const std::vector<std::string>& names,
                                           const std::vector<std::string>& categories);
// Each file's category from its folder path.
std::vector<CategoryGroup> DriveGroups(const std::vector<resolver::GDriveItem>& items);
std::vector<CategoryGroup> WebDirGroups(const std::vector<resolver::WebDirItem>& items);

// [{"category","count","examples"}...]
Json GroupsJson(const std::vector<CategoryGroup>& groups);

}  // namespace moxel::api
