/*
 * Locates helper programs and vets executable paths before they are started. Find and FindOnPath
 * read PATH from the environment and pass it to FindIn, which tries the given folders first and
 * then SearchPath. CheckLaunchable works apart from that search: it resolves a path once and
 * applies its file checks to the resolved result. No state is kept, so each call sees the file
 * system as it is at that moment.
 */
#include "extbin/extbin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/user_texts.h"

namespace moxel::extbin {
namespace {

bool IsExecutableFile(const std::string& path) {
  // stat follows symlinks, so a link to a program counts. Folders must be ruled out because their
  // execute bit means "may be entered" and would satisfy access.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The path with every symlink resolved; empty (errno set) on failure.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  // With a null buffer realpath allocates the result with malloc, so it must go back through free.
  std::free(resolved);
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// One name on PATH. A name with a "/" is not searched; it counts only when it
// is itself absolute, for the same reason relative entries do not.
std::string SearchPath(std::string_view path_env, const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) {
    return name.front() == '/' && IsExecutableFile(name) ? name : std::string();
  }
  size_t start = 0;
  // The <= allows a last pass for an empty entry after a trailing colon. For "/a:/b" (size 5)
  // start goes 0, 3, 6 and the loop ends.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view entry = path_env.substr(start, end - start);
    start = end + 1;
    // An empty entry means the current folder; it and every other relative
    // entry would let whoever controls the working folder choose the program.
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate = Join(entry, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace

std::vector<std::string> BundledDirs() {
  std::string exe(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink adds no terminator and cuts long paths silently, so a completely filled buffer is
  // treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
  exe.resize(static_cast<size_t>(n));
  if (std::string resolved = RealPath(exe); !resolved.empty()) exe = resolved;
  std::string dir = std::filesystem::path(exe).parent_path().string();
  if (dir.empty()) return {};
  return {Join(dir, "bin"), dir};
}

Result<std::string> FindIn(const std::vector<std::string>& dirs,
                           const std::vector<std::string>& names, std::string_view path_env) {
  // Here the folder outranks the name; in the PATH loop below the name outranks the folder. With
  // {"aria2c", "aria2"}, an aria2 in the first folder beats an aria2c in the second, but on PATH
  // aria2c wins wherever it lies.
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      std::string candidate = Join(dir, name);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  for (const auto& name : names) {
    if (std::string hit = SearchPath(path_env, name); !hit.empty()) return hit;
  }
  const std::string wanted = fmt::format("{}", fmt::join(names, " ou "));
  if (dirs.empty()) {
    return Fail(kProgramaNaoEncontrado, fmt::format(texts::kProgramaNaoEncontradoNoPath, wanted));
  }
  return Fail(kProgramaNaoEncontrado,
              fmt::format(texts::kProgramaNaoEncontradoEm, wanted, fmt::join(dirs, ", ")));
}

Result<std::string> Find(const std::vector<std::string>& names) {
  const char* path_env = std::getenv("PATH");
  // A string_view cannot be built from a null pointer, so an unset PATH is searched as an empty
  // one.
  return FindIn(BundledDirs(), names, path_env != nullptr ? path_env : "");
}

Result<std::string> FindOnPath(std::string_view name) {
  // SearchPath would accept an absolute name as it stands, so names with a slash are turned away
  // before it is reached.
  if (name.find('/') != std::string_view::npos) {
    return Fail(kProgramaNaoEncontrado, fmt::format(texts::kProgramaNaoEncontradoNoPath, name));
  }
  const char* path_env = std::getenv("PATH");
  return FindIn({}, {std::string(name)}, path_env != nullptr ? path_env : "");
}

Result<std::string> CheckLaunchable(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return Fail(kExecutavelRecusado,
                fmt::format(texts::kExecutavelRecusado, fmt::format("{:?}", path), why));
  };
  if (path.empty()) return refuse(texts::kCaminhoVazio);
  if (path.front() != '/') return refuse(texts::kCaminhoNaoAbsoluto);
  // The C calls below stop at the first NUL and would check a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return refuse(texts::kCaminhoInvalido);
  std::string resolved = RealPath(std::string(path));
  if (resolved.empty()) {
    // errno is saved at once, before later calls can overwrite it.
    int err = errno;
    return refuse(std::strerror(err));
  }
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(texts::kNaoArquivoComum);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse(texts::kDonoNaoUsuario);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse(texts::kGravavelPorOutros);
  // AT_EACCESS tests the effective user, matching the geteuid comparison above; plain access would
  // test the real one.
  if (::faccessat(AT_FDCWD, resolved.c_str(), X_OK, AT_EACCESS) != 0) {
    return refuse(texts::kSemPermissaoExecucao);
  }
  return resolved;
}

}  // namespace moxel::extbin
