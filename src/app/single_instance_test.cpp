/*
 * Takes the lock repeatedly within one process to imitate separate launches. This works because
 * flock belongs to the open file and not to the process: each acquire opens the file anew and so
 * competes with a lock still held.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/files.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

using ::moxel::testing::FileMode;
using ::moxel::testing::TempDirTest;
using ::moxel::testing::WriteBytes;

using SingleInstanceTest = TempDirTest;

TEST_F(SingleInstanceTest, FirstLaunchTakesTheLockOnAClosedOnExecFile) {
  auto lock = AcquireInstanceLock(tmp_.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();

  EXPECT_EQ(FileMode(tmp_ / "moxel-downloader.lock"), 0600);
  int flags = ::fcntl(lock->fd(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(SingleInstanceTest, SecondLaunchFindsItHeldUntilTheFirstLetsGo) {
  std::optional<InstanceLock> first;
  {
    // The moved-from object dies with this scope holding -1, so its destructor closes nothing.
    auto taken = AcquireInstanceLock(tmp_.path());
    ASSERT_TRUE(taken.has_value()) << taken.error().Text();
    // Moving the lock must not release it.
    first.emplace(std::move(*taken));
  }

  auto second = AcquireInstanceLock(tmp_.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsKind(second.error(), kAlreadyRunning)) << second.error().Text();

  // Destroying the lock closes its descriptor, which frees the file for the next acquire.
  first.reset();
  auto third = AcquireInstanceLock(tmp_.path());
  EXPECT_TRUE(third.has_value()) << third.error().Text();
}

TEST_F(SingleInstanceTest, ExistingLockFileFromAnEndedRunIsReused) {
  // Only a held flock counts, not the file's presence, so the old content and the 0644 mode play
  // no part.
  WriteBytes(tmp_ / "moxel-downloader.lock", "left over", 0644);
  auto lock = AcquireInstanceLock(tmp_.path());
  EXPECT_TRUE(lock.has_value()) << lock.error().Text();
}

TEST_F(SingleInstanceTest, UnusableDataFolderIsASystemErrorNotARunningInstance) {
  WriteBytes(tmp_ / "not-a-folder", "x");
  // The path runs through a plain file, so open fails with ENOTDIR before flock is tried.
  auto lock = AcquireInstanceLock(tmp_ / "not-a-folder");
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(IsKind(lock.error(), kAlreadyRunning));
  const ErrnoCode* code = As<ErrnoCode>(lock.error());
  ASSERT_NE(code, nullptr) << lock.error().Text();
  EXPECT_EQ(code->value, ENOTDIR);
}

}  // namespace
}  // namespace moxel::app
