#include "api/grouping.h"

#include <algorithm>
#include <map>

#include "router/router.h"

namespace moxel::api {

namespace {

constexpr size_t kExamples = 3;

}  // namespace

std::vector<CategoryGroup> GroupByCategory(const std::vector<std::string>& names,
                                           const std::vector<std::string>& categories) {
  std::vector<CategoryGroup> groups;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < names.size() && i < categories.size(); ++i) {
    auto [it, added] = index.emplace(categories[i], groups.size());
    if (added) groups.push_back({.category = categories[i]});
    CategoryGroup& group = groups[it->second];
    ++group.count;
    if (group.examples.size() < kExamples) group.examples.push_back(names[i]);
  }
  std::sort(groups.begin(), groups.end(), [](const CategoryGroup& a, const CategoryGroup& b) {
    if (a.category.empty() != b.category.empty()) return b.category.empty();
    return a.category < b.category;
  });
  return groups;
}

std::vector<CategoryGroup> DriveGroups(const std::vector<resolver::GDriveItem>& items) {
  std::vector<std::string> names, categories;
  for (const resolver::GDriveItem& item : items) {
    names.push_back(item.Name);
    categories.push_back(router::SystemFromPath(item.Path));
  }
  return GroupByCategory(names, categories);
}

std::vector<CategoryGroup> WebDirGroups(const std::vector<resolver::WebDirItem>& items) {
  std::vector<std::string> names, categories;
  for (const resolver::WebDirItem& item : items) {
    names.push_back(item.Name);
    categories.push_back(router::SystemFromPath(item.Path));
  }
  return GroupByCategory(names, categories);
}

Json GroupsJson(const std::vector<CategoryGroup>& groups) {
  Json out = Json::array();
  for (const CategoryGroup& group : groups) {
    out.push_back(
        {{"category", group.category}, {"count", group.count}, {"examples", group.examples}});
  }
  return out;
}

}  // namespace moxel::api
