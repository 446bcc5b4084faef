// Programs from the system that tests start (smbd, nginx, aria2c, ip…), and the one rule for
// tests that need what only root may do: skip with the reason, unless the run requires them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::testing {

// Marks an error that means "this machine cannot run the test" (no root, no namespaces) rather
// than "the code under test is wrong".
inline constexpr ErrorKind kUnavailable{"needs root"};

// The program's path, looked up in PATH and then in the sbin folders (root's tools live there
// but a test's PATH often lacks them). A missing program fails naming its Debian package:
// "smbd not found: install the Debian package samba".
Result<std::filesystem::path> FindTool(std::string_view name, std::string_view package);

// An error of kind kUnavailable, or a plain one when the environment variable `require_var` is
// "1": a run that sets it (CI, scripts/test) must not pass by skipping.
Error Unavailable(std::string_view require_var, std::string text);

// True when this process runs as root.
bool IsRoot();

// Sends `sig` to the process and to every descendant it has right now. Fails only when the
// process itself is gone.
Status SignalTree(pid_t pid, int sig);

// Stops the process and its descendants: SIGCONT and SIGTERM, up to `limit` for them to end,
// then SIGKILL. A child of ours is reaped. Fails when something is still alive after the kill.
Status StopTree(pid_t pid, std::chrono::milliseconds limit);

}  // namespace moxel::testing

// Skips the test when the result failed with kUnavailable; other failures are for the test's
// own ASSERT to report.
#define MOXEL_SKIP_IF_UNAVAILABLE(r)                                        \
  if (!(r) && ::moxel::IsKind((r).error(), ::moxel::testing::kUnavailable)) \
  GTEST_SKIP() << (r).error().Text()
