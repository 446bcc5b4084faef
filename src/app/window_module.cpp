/*
 * Finds, checks and loads the window module. LoadWindowModule derives the folder from the running
 * program and passes it to LoadWindowModuleFrom, which opens the file once and uses that
 * descriptor both for the checks and for loading. The interface number is compared last, before
 * the struct inside the library is handed out.
 */
#include "app/window_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace moxel::app {

Result<const WindowModule*> LoadWindowModuleFrom(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kWindowModuleFile;
  // The descriptor pins the file: what fstat checks is exactly what the loader maps, even if the
  // name is replaced in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept first, because close may overwrite the errno that fstat left.
    const int saved = errno;
    ::close(fd);
    return Fail(fmt::format("stat {}: {}", path.string(), std::strerror(saved)));
  }
  std::string refusal;
  // The first rule broken gives the reason. Mode 0775 masked with 0022 leaves 0020 and is refused;
  // 0755 leaves 0 and goes on to the owner check.
  if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = "writable by others than its owner";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    refusal = "owned by another user";
  }
  if (!refusal.empty()) {
    ::close(fd);
    return Fail(fmt::format("window module {} refused: {}", path.string(), refusal));
  }
  // This path exists only while the descriptor is open, so the close has to wait until dlopen has
  // returned.
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd);
  // Never closed: GTK cannot be unloaded, and the window's objects live until the process ends.
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(fmt::format("load {}: {}", path.string(), why != nullptr ? why : "unknown error"));
  }
  const auto* module = static_cast<const WindowModule*>(::dlsym(handle, kWindowModuleSymbol));
  if (module == nullptr) {
    return Fail(fmt::format("{} has no {}", path.string(), kWindowModuleSymbol));
  }
  // The number is compared first, since the type of create can be relied on only when both sides
  // share the interface.
  if (module->abi != kWindowModuleAbi || module->create == nullptr) {
    return Fail(fmt::format("{} is of another build (interface {}, this program {})", path.string(),
                            module->abi, kWindowModuleAbi));
  }
  return module;
}

Result<const WindowModule*> LoadWindowModule() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(fmt::format("find the program's folder: {}", ec.message()));
  return LoadWindowModuleFrom(self.parent_path());
}

}  // namespace moxel::app
