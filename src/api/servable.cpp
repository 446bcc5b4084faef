/*
 * Turns a path into an open descriptor, or an error when it isn't a regular file inside one of the
 * roots. Links are resolved before the containment check, and the opened file is then compared
 * with the resolved name.
 */
#include "api/servable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "base/files.h"
#include "base/paths.h"

namespace moxel::api {

namespace fs = std::filesystem;

Result<ServableFile> ResolveServable(const fs::path& path, std::span<const fs::path> roots) {
  if (path.empty()) return std::unexpected(Error("no path"));
  auto real = RealPath(path);
  if (!real) return std::unexpected(real.error());
  bool inside = false;
  for (const fs::path& root : roots) {
    // An empty root, or one that doesn't resolve, admits nothing and doesn't stop the search.
    if (root.empty()) continue;
    auto real_root = RealPath(root);
    if (real_root && IsInside(*real_root, *real)) {
      inside = true;
      break;
    }
  }
  if (!inside) return std::unexpected(Error("outside the served folders"));
  const int fd = ::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open"));
  // The value owns the descriptor from here on, so every refusal below closes it.
  ServableFile file(fd, *real);
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(ErrnoError("fstat"));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(Error("not a regular file"));
  // The name may have been swapped between realpath and open.
  if (::lstat(real->c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return std::unexpected(Error("file changed while opening"));
  }
  return file;
}

}  // namespace moxel::api
