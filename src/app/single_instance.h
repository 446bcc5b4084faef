// One back end per data folder: a second launch must not open the database or start engines
// beside a running one. The lock is an flock on a file in the data folder, which also holds when
// there is no session bus or the program runs headless.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace moxel::app {

// Tagged on the error when another process holds the lock.
inline constexpr ErrorKind kAlreadyRunning{"already running"};

// What a second launch prints on standard error before it exits with status 0.
inline constexpr char kAlreadyOpenMessage[] = "Moxel Downloader já está aberto";

// The name of the lock file inside the data folder.
inline constexpr char kLockFileName[] = "moxel-downloader.lock";

// Holds the lock until destroyed (or until the process ends).
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // The lock file's descriptor, opened close-on-exec so no child process (aria2c) keeps the
  // lock after this process ends.
  int fd() const { return fd_; }

 private:
  friend Result<InstanceLock> AcquireInstanceLock(const std::filesystem::path& data_dir);
  explicit InstanceLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// Takes flock(LOCK_EX | LOCK_NB) on <data_dir>/moxel-downloader.lock, creating the file (0600)
// when missing. Fails with kAlreadyRunning when another open lock holds it, and with the system
// error when the file cannot be opened or locked.
Result<InstanceLock> AcquireInstanceLock(const std::filesystem::path& data_dir);

}  // namespace moxel::app
