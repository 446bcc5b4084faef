// The one way a path read from the database becomes a file the API sends: it must resolve to a
// regular file strictly inside one of the given roots.
#pragma once

#include <filesystem>
#include <span>

#include "base/error.h"
#include "base/unique_fd.h"

namespace moxel::api {

// An open, read-only file descriptor, closed with the value.
class ServableFile {
 public:
  ServableFile() = default;
  explicit ServableFile(int fd, std::filesystem::path resolved)
      : fd_(fd), resolved_(std::move(resolved)) {}

  int fd() const { return fd_.get(); }
  // The path after every link was followed.
  const std::filesystem::path& resolved() const { return resolved_; }

 private:
  UniqueFd fd_;
  std::filesystem::path resolved_;
};

// Opens `path` when its real path lies strictly inside the real path of one of `roots` and is a
// regular file: realpath of the path and of each root (so a root that is itself a link still
// serves), containment, open(O_RDONLY|O_NOFOLLOW|O_CLOEXEC) of the resolved path, then fstat must
// show a regular file with the resolved path's device and inode. Any refusal is an error; the
// caller answers it with its own "not found".
Result<ServableFile> ResolveServable(const std::filesystem::path& path,
                                     std::span<const std::filesystem::path> roots);

}  // namespace moxel::api
