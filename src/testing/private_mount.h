// A mount namespace of the test process's own, so a test can mount a small tmpfs to fill a disk or
// cross one for real. Under ctest each gtest case runs as its own process, so the mounts end with
// it.
#pragma once

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace moxel::testing {

// Moves this process into a private mount namespace. Call it before any thread starts. Empty on
// success, else why it could not (not root, threads running): the test skips with that.
inline std::string PrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return fmt::format("unshare(CLONE_NEWNS): {} (needs root, no threads)", std::strerror(errno));
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fmt::format("mount: {}", std::strerror(errno));
  }
  return {};
}

// Mounts a tmpfs of `size` ("4m") at the existing folder `dir`, in the namespace made above. Empty
// on success, else why not.
inline std::string MountTmpfs(const std::filesystem::path& dir, const std::string& size) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return fmt::format("mount tmpfs at {}: {}", dir.string(), std::strerror(errno));
  }
  return {};
}

// Both at once, before any thread starts: a private namespace with a tmpfs at `dir`.
inline std::string PrivateTmpfs(const std::filesystem::path& dir, const std::string& size) {
  if (std::string why = PrivateMountNamespace(); !why.empty()) return why;
  return MountTmpfs(dir, size);
}

}  // namespace moxel::testing
