/*
 * Writes a job's bytes at given offsets through a buffered descriptor and, where one can be
 * opened, a direct one. Open comes first, since allocation, the direct descriptor and flushing
 * build on what it sets. Both write paths meet in WriteAll, which counts writes and loops until
 * the range is done. The hooks are kept as a plain pointer and must outlive their use here.
 */
#include "nativedl/data_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace moxel::nativedl {

DataFile::~DataFile() { (void)Close(); }

Status DataFile::Open(const std::string& path, bool truncate, const FileHooks* hooks) {
  (void)Close();
  path_ = path;
  hooks_ = hooks;
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0) return Fail(ErrnoError(fmt::format("open {}", path)));
  return {};
}

Status DataFile::Allocate(int64_t total) {
  if (total <= 0) return {};
  int err = 0;
  if (hooks_ != nullptr && hooks_->allocate_fault) err = hooks_->allocate_fault(path_);
  if (err == 0 && ::fallocate(fd_, 0, 0, total) != 0) err = errno;
  // EOPNOTSUPP counts as success with nothing reserved, so a full disk may then show up only while
  // writing.
  if (err == 0 || err == EOPNOTSUPP) return {};
  return Fail(ErrnoError(fmt::format("fallocate {}", path_), err));
}

bool DataFile::OpenDirect() {
  if (direct_fd_ >= 0) return true;
  struct statfs fs {};
  if (::fstatfs(fd_, &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
    return false;
  }
  direct_fd_ = ::open(path_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  return direct_fd_ >= 0;
}

Status DataFile::WriteAt(const uint8_t* data, size_t size, int64_t offset) {
  return WriteAll(fd_, data, size, offset);
}

Status DataFile::WriteDirect(const uint8_t* data, size_t size, int64_t offset) {
  const int direct = direct_fd_;
  if (direct < 0) return WriteAll(fd_, data, size, offset);
  Status written = WriteAll(direct, data, size, offset);
  // A file system may take O_DIRECT at open and still refuse this alignment.
  if (!written) {
    const ErrnoCode* code = As<ErrnoCode>(written.error());
    // The buffered retry starts again at the original offset, because WriteAll does not report how
    // far it got; bytes already written directly are written once more with the same content.
    if (code != nullptr && code->value == EINVAL) return WriteAll(fd_, data, size, offset);
  }
  return written;
}

Status DataFile::WriteAll(int fd, const uint8_t* data, size_t size, int64_t offset) {
  // One number per call, not per pwrite: a short write that takes several rounds keeps its number,
  // while the EINVAL fallback takes a second one.
  const int64_t number = ++writes_;
  if (hooks_ != nullptr && hooks_->write_fault) {
    if (int err = hooks_->write_fault(path_, number); err != 0) {
      return Fail(ErrnoError(fmt::format("write {}", path_), err));
    }
  }
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(fmt::format("write {}", path_)));
    }
    if (n == 0) return Fail(ErrnoError(fmt::format("write {}", path_), ENOSPC));
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

Status DataFile::Sync() {
  if (hooks_ != nullptr && hooks_->record) hooks_->record(path_, "sync");
  if (::fdatasync(fd_) != 0) return Fail(ErrnoError(fmt::format("fdatasync {}", path_)));
  return {};
}

Status DataFile::Close() {
  if (direct_fd_ >= 0) {
    ::close(direct_fd_);  // its writes ended; a flush through fd_ covered them
    direct_fd_ = -1;
  }
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  // Linux frees the descriptor even when close fails, so it is forgotten before the result is
  // checked.
  fd_ = -1;
  if (rc != 0) return Fail(ErrnoError(fmt::format("close {}", path_)));
  return {};
}

}  // namespace moxel::nativedl
