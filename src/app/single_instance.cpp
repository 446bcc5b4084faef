/*
 * Ties an flock to the lifetime of an InstanceLock: AcquireInstanceLock opens and locks the file,
 * and closing the descriptor lets go. A descriptor of -1 marks an object that owns nothing.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"

namespace moxel::app {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InstanceLock> AcquireInstanceLock(const std::filesystem::path& data_dir) {
  auto path = data_dir / kLockFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path.string()));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close may overwrite errno before the error is built.
    int code = errno;
    if (code == EINTR) continue;
    ::close(fd);
    if (code == EWOULDBLOCK) return Fail(kAlreadyRunning, "another process holds " + path.string());
    return Fail(ErrnoError("lock " + path.string(), code));
  }
  return InstanceLock(fd);
}

}  // namespace moxel::app
