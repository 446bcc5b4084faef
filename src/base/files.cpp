#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace moxel {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error ErrnoError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

Status MakeDirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), mode) == 0) {
      // mkdir's mode is filtered by the umask; the caller asked for this one.
      if (::chmod(current.c_str(), mode) != 0) {
        return Fail(ErrnoError(fmt::format("chmod {}", current.string())));
      }
      continue;
    }
    if (errno != EEXIST) return Fail(ErrnoError(fmt::format("mkdir {}", current.string())));
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(fmt::format("mkdir {}: not a directory", current.string()));
    }
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError(fmt::format("open {}", path.string())));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(fmt::format("read {}", path.string())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp_name = options.temp_name.empty()
                              ? fmt::format(".{}.{}.tmp", path.filename().string(), RandomHex(6))
                              : options.temp_name;
  auto temp = dir / temp_name;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Fail(ErrnoError(fmt::format("create {}", temp.string())));
  auto fail = [&](Error err) {
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd.get(), options.mode) != 0) return fail(ErrnoError("fchmod"));
  if (auto w = WriteAll(fd.get(), bytes); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("fsync"));
  if (::close(fd.release()) != 0) return fail(ErrnoError("close"));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(ErrnoError(fmt::format("rename to {}", path.string())));
  }
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace moxel
