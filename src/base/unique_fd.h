// An owned file descriptor, closed when its owner goes.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/error.h"
#include "base/files.h"

namespace moxel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // For writers: a failed close can be the first report of a failed write.
  Status Close() {
    const int fd = Release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close"));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace moxel
