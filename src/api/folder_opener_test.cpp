/*
 * Tests the opener against small shell scripts that stand in for "xdg-open" on a changed PATH, so
 * no file manager is started. The scripts record their arguments, fail, die by a signal or hang,
 * and the result or error text is checked. The last test covers the background threads by
 * themselves.
 */
#include "api/folder_opener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::api {
namespace {

using testing::ReadBytes;
using testing::ScopedEnv;
using testing::TempDirTest;
using testing::WriteBytes;

class XdgOpenTest : public TempDirTest {
 protected:
  // Puts an "xdg-open" with this body first on PATH (alone on it when `alone`).
  void FakeOpener(const std::string& script, bool alone = false) {
    const auto bin = tmp_ / "bin";
    std::filesystem::create_directories(bin);
    // Mode 0755 matters: the script is started as a program, not read by a shell.
    WriteBytes(bin / "xdg-open", "#!/bin/sh\n" + script, 0755);
    // The system folders stay on PATH so that a script can find tools such as sleep.
    path_.emplace("PATH", alone ? bin.string() : bin.string() + ":/usr/bin:/bin");
  }

  std::optional<ScopedEnv> path_;
};

TEST_F(XdgOpenTest, StartsTheProgramWithTheFolderAsItsOnlyArgument) {
  const auto out = tmp_ / "args";
  FakeOpener("printf '%s|' \"$#\" \"$@\" > '" + out.string() + "'\n");
  // Spaces and ";" would split the path or start a command if a shell saw it. The script writes
  // the argument count first, so "1|" proves it arrived whole.
  const std::string dir = (tmp_ / "Meus Jogos; rm -rf x" / "SNES").string();
  auto opened = XdgOpen(Context::Background(), dir);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(ReadBytes(out), "1|" + dir + "|");
}

TEST_F(XdgOpenTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    std::string script;
    bool alone;
    std::string want;
  };
  const Case cases[] = {
      {"non-zero exit", "exit 3\n", false, "xdg-open: exit status 3"},
      {"killed", "kill -9 $$\n", false, "xdg-open: killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpener(c.script, c.alone);
    auto opened = XdgOpen(Context::Background(), "/tmp");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), c.want);
  }
  // No such program anywhere on PATH.
  path_.emplace("PATH", (tmp_ / "empty").string());
  auto missing = XdgOpen(Context::Background(), "/tmp");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "xdg-open: No such file or directory");
}

TEST_F(XdgOpenTest, CancelEndsAnOpenerThatStaysInTheForeground) {
  // With exec, sleep takes over the shell's process, so the SIGTERM reaches it directly.
  FakeOpener("exec sleep 300\n");
  const Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the first wait inside XdgOpen ends at once and the test doesn't
  // sit through the 300 seconds.
  ctx.Cancel();
  auto opened = XdgOpen(ctx, "/tmp");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(IsKind(opened.error(), kCancelled)) << opened.error().Text();
}

TEST(BackgroundTasks, CloseCancelsAndJoinsAndRefusesNewWork) {
  const Context parent = Context::WithCancel(Context::Background());
  BackgroundTasks tasks(parent);
  std::atomic<int> finished = 0;
  std::atomic<bool> saw_cancel = false;
  // One task ends by itself, one waits until it is cancelled.
  ASSERT_TRUE(tasks.Run([&](const Context&) { ++finished; }));
  ASSERT_TRUE(tasks.Run([&](const Context& ctx) {
    // WaitFor is false when the context was cancelled. The hour is far longer than the test, so
    // only Close can end this task.
    saw_cancel = !ctx.WaitFor(std::chrono::hours(1));
    ++finished;
  }));
  tasks.Close();
  // Both tasks count even if Close came before they had begun, since it joins threads and drops
  // none.
  EXPECT_EQ(finished.load(), 2);
  EXPECT_TRUE(saw_cancel.load());
  // The API's context itself is not cancelled by its tasks' end.
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(tasks.Run([&](const Context&) { ++finished; }));
  tasks.Close();
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace moxel::api
