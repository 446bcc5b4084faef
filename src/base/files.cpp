/*
 * Reads, copies and writes files through raw POSIX calls, reporting failed calls as Errors that
 * carry the errno value. WriteFileAtomic fills a temporary file in the target's folder and renames
 * it over the target, so a reader of that path finds either the old content or the new. The read
 * and write loops retry calls interrupted by a signal.
 */
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/random.h"
#include "base/unique_fd.h"

namespace moxel {
namespace {

// Creates the temporary sibling, filling in `temp` with its path.
Result<int> CreateTemp(const std::filesystem::path& path, const std::filesystem::path& dir,
                       const AtomicWriteOptions& options, std::filesystem::path& temp) {
  if (options.temp_pattern.empty()) {
    std::string name = options.temp_name.empty()
                           ? fmt::format(".{}.{}.tmp", path.filename().string(), RandomHex(6))
                           : options.temp_name;
    temp = dir / name;
    // Without O_EXCL, a leftover file under a fixed temp_name is emptied and reused. O_NOFOLLOW
    // makes the open fail when that name is a symbolic link.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      int err = errno;
      return Fail(ErrnoError(fmt::format("create {}", temp.string()), err));
    }
    return fd;
  }
  const std::string& pattern = options.temp_pattern;
  // Whatever follows the last six X's is the suffix whose length mkostemps needs: in
  // ".x-XXXXXX.tmp" x is 3 and the length 13 - 3 - 6 = 4.
  size_t x = pattern.rfind("XXXXXX");
  if (!options.temp_name.empty() || x == std::string::npos ||
      pattern.find('/') != std::string::npos) {
    return Fail(fmt::format("write {}: invalid temporary name options", path.string()));
  }
  std::string name = (dir / pattern).string();
  // mkostemps creates the file with O_EXCL and mode 0600, replacing the X's in place.
  int fd = ::mkostemps(name.data(), static_cast<int>(pattern.size() - x - 6), O_CLOEXEC);
  temp = name;
  if (fd < 0) {
    int err = errno;
    return Fail(ErrnoError(fmt::format("create {}", temp.string()), err));
  }
  return fd;
}

}  // namespace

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

// Copies from each descriptor's current position and closes neither; after a failure, what was
// already written stays in the output.
Status CopyStream(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read"));
    }
    if (n == 0) return {};
    if (auto wrote = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n))); !wrote) {
      return wrote;
    }
  }
}

Error ErrnoError(std::string_view what) {
  // Read before anything else, since formatting the text could change errno.
  int code = errno;
  return ErrnoError(what, code);
}

Error ErrnoError(std::string_view what, int code) {
  return Error::WithPayload(ErrnoCode{code}, fmt::format("{}: {}", what, std::strerror(code)));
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
        int err = errno;
        return Fail(ErrnoError(fmt::format("chmod {}", current.string()), err));
      }
      continue;
    }
    int err = errno;
    if (err != EEXIST) return Fail(ErrnoError(fmt::format("mkdir {}", current.string()), err));
    // EEXIST also comes back for a plain file, so the type is checked. stat follows links, so a
    // link to a folder is accepted; a folder that already existed keeps its mode.
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(fmt::format("mkdir {}: not a directory", current.string()));
    }
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    return Fail(ErrnoError(fmt::format("open {}", path.string()), err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return Fail(ErrnoError(fmt::format("read {}", path.string()), err));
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
  std::filesystem::path temp;
  auto created = CreateTemp(path, dir, options, temp);
  if (!created) return Fail(created.error());
  UniqueFd fd(*created);
  // Callers build the Error argument before this body runs, so errno is captured before unlink can
  // overwrite it.
  auto fail = [&](Error err) {
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  // Replaces the 0600 of creation with the requested mode, unaffected by the umask, before the
  // file appears under its real name.
  if (::fchmod(fd.get(), options.mode) != 0) return fail(ErrnoError("fchmod"));
  if (auto w = WriteAll(fd.get(), bytes); !w) return fail(w.error());
  // The content must reach the disk before the rename does, or a crash could leave the real name
  // on an empty or partial file.
  if (options.durable && ::fsync(fd.get()) != 0) return fail(ErrnoError("fsync"));
  if (::close(fd.Release()) != 0) return fail(ErrnoError("close"));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(ErrnoError(fmt::format("rename to {}", path.string()), err));
  }
  if (!options.durable) return {};
  // The rename is a change to the folder, so the folder is synced as well. Failing to open or sync
  // it does not fail the call, as the new file is already in place.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace moxel
