#include "resolver/webdir.h"

#include <utility>

#include "base/filename.h"

namespace moxel::resolver {

WebDir::WebDir(std::string_view name) : Name(SafeBase(name)) {}

void WebDir::Add(std::string url, std::string_view name,
                 const std::vector<std::string>& subfolders) {
  // Name is a public field a lister may have set directly; sanitizing it again here (SafeBase
  // is idempotent) keeps Path[0] equal to Name and still safe.
  Name = SafeBase(Name);
  WebDirItem item;
  item.URL = std::move(url);
  item.Name = SafeBase(name);
  item.Path.reserve(subfolders.size() + 1);
  item.Path.push_back(Name);
  for (const std::string& folder : subfolders) {
    std::string safe = SafeBase(folder);
    if (!safe.empty()) item.Path.push_back(std::move(safe));
  }
  Items.push_back(std::move(item));
}

void WebDir::Skip(const std::vector<std::string>& subfolders, std::string error) {
  Name = SafeBase(Name);
  WebDirSkip skip;
  skip.Path = Name;
  for (const std::string& folder : subfolders) {
    const std::string safe = SafeBase(folder);
    if (safe.empty()) continue;
    skip.Path += '/';
    skip.Path += safe;
  }
  skip.Error = std::move(error);
  Skipped.push_back(std::move(skip));
}

}  // namespace moxel::resolver
