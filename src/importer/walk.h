// The one walk of a folder tree shared by the manifest and the copy: names sorted by bytes, every
// entry examined with lstat, nothing followed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace moxel::importer {

struct TreeVisitor {
  // A folder, before its entries ("" is the root itself).
  std::function<Status(const std::string& rel, const struct stat& st)> enter_dir;
  std::function<Status(const std::string& rel, const struct stat& st)> file;
  // A folder, after its entries.
  std::function<Status(const std::string& rel, const struct stat& st)> leave_dir;
};

// Walks `root` (which must be a folder): a link ends the walk with "symlinks are not allowed:
// <path>", anything but a folder or regular file with "unsupported entry in tree: <path>", an
// unreadable folder with its error. Relative paths use "/".
Status WalkTree(const std::filesystem::path& root, const TreeVisitor& visitor);

}  // namespace moxel::importer
