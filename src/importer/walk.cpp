/*
 * Walks a folder tree depth first and reports it to a visitor. The root is checked first, then
 * each folder is announced, read in full, sorted, handled entry by entry and closed with
 * leave_dir. The first failure, from a callback or a system call, is passed up through the
 * recursion and ends the walk, so folders still open get no leave_dir.
 */
#include "importer/walk.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/files.h"

namespace moxel::importer {
namespace {

namespace fs = std::filesystem;

Result<std::vector<std::string>> SortedNames(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError(fmt::format("open {}", dir.string())));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  // Kept before closedir, which may change errno.
  const int code = errno;
  ::closedir(d);
  if (code != 0) return Fail(ErrnoError(fmt::format("read {}", dir.string()), code));
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  std::sort(names.begin(), names.end());
  return names;
}

Status Walk(const fs::path& dir, const std::string& rel, const struct stat& st,
            const TreeVisitor& v) {
  if (v.enter_dir) {
    if (auto s = v.enter_dir(rel, st); !s) return s;
  }
  // The directory is closed again before any recursion, so a deep tree does not hold one
  // descriptor per level.
  auto names = SortedNames(dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    const fs::path full = dir / name;
    // Under the root `rel` is empty, giving "a" and not "/a"; one level down it gives "a/b".
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat cst {};
    if (::lstat(full.c_str(), &cst) != 0) {
      return Fail(ErrnoError(fmt::format("lstat {}", full.string())));
    }
    if (S_ISLNK(cst.st_mode)) {
      return Fail(fmt::format("symlinks are not allowed: {}", full.string()));
    }
    if (S_ISDIR(cst.st_mode)) {
      if (auto s = Walk(full, child, cst, v); !s) return s;
    } else if (S_ISREG(cst.st_mode)) {
      if (v.file) {
        if (auto s = v.file(child, cst); !s) return s;
      }
    } else {
      return Fail(fmt::format("unsupported entry in tree: {}", full.string()));
    }
  }
  if (v.leave_dir) return v.leave_dir(rel, st);
  return {};
}

}  // namespace

Status WalkTree(const fs::path& root, const TreeVisitor& visitor) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return Fail(ErrnoError(fmt::format("lstat {}", root.string())));
  if (S_ISLNK(st.st_mode)) return Fail(fmt::format("symlinks are not allowed: {}", root.string()));
  if (!S_ISDIR(st.st_mode))
    return Fail(fmt::format("unsupported entry in tree: {}", root.string()));
  return Walk(root, "", st, visitor);
}

}  // namespace moxel::importer
