/*
 * Runs real shell scripts and real signals, then reads the outcome from /proc. StartTree spawns a
 * script as a direct child of the test and waits for the pids of its two sleeping children, so the
 * signal tests act on a complete tree. This process can reap the root but not the root's children,
 * which is why the two are checked differently: ProcessGone for the root, Ended for the children.
 * The tool lookup and skip tests work on environment variables through ScopedEnv instead.
 */
#include "testing/system_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/script_extractor.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace moxel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "42 (a) b) S 1" the last ')' is at index 8 and the state letter at 10. A
  // file that could not be opened reads as empty and ends in the 0 below.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Ended: gone, or a zombie waiting for a parent that is not us.
bool Ended(pid_t pid) {
  const char s = StateOf(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

pid_t SpawnScript(const std::filesystem::path& script) {
  const std::string path = script.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // EXPECT_EQ, because an ASSERT would return without a value, which a function returning pid_t
  // cannot do.
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// A shell that starts two sleeping children (recording their pids) and waits for them.
struct Tree {
  pid_t root = -1;
  std::vector<pid_t> children;
};

// With `ignore_term`, the shell and (by inheritance) its children ignore SIGTERM.
Tree StartTree(const TempDir& tmp, bool ignore_term = false) {
  // Each pid is written under a .tmp name and then renamed, so a reader waiting for a or b cannot
  // see a half-written number. The trap line has to come before the sleeps for them to inherit it,
  // and the final wait keeps the shell alive as their parent.
  WriteShellScript(tmp / "tree.sh",
                   fmt::format("{0}sleep 60 & echo $! > {1}/a.tmp; mv {1}/a.tmp {1}/a\n"
                               "sleep 60 & echo $! > {1}/b.tmp; mv {1}/b.tmp {1}/b\n"
                               "wait\n",
                               ignore_term ? "trap '' TERM\n" : "", tmp.path().string()));
  Tree tree;
  tree.root = SpawnScript(tmp / "tree.sh");
  tree.children = {WaitForPid(tmp / "a"), WaitForPid(tmp / "b")};
  return tree;
}

TEST(FindToolTest, FindsOnPathThenInSbinAndNamesThePackageWhenMissing) {
  TempDir empty;
  // PATH holds one empty folder here, so a hit for ip must come from outside PATH.
  ScopedEnv path("PATH", empty.path().string());
  auto ip = FindTool("ip", "iproute2");
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_TRUE(ip->string().ends_with("sbin/ip")) << ip->string();

  WriteShellScript(empty / "moxel-fake-tool", "exit 0\n");
  auto fake = FindTool("moxel-fake-tool", "moxel-fake");
  ASSERT_TRUE(fake) << fake.error().Text();
  EXPECT_EQ(*fake, empty / "moxel-fake-tool");

  auto missing = FindTool("moxel-no-such-tool", "moxel-tools");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "moxel-no-such-tool not found: install the Debian package moxel-tools");
}

TEST(UnavailableTest, SkipsUnlessTheRunRequiresIt) {
  {
    ScopedEnv require("MOXEL_REQUIRE_TEST_THING", std::nullopt);
    const Error e = Unavailable("MOXEL_REQUIRE_TEST_THING", "needs a thing");
    EXPECT_TRUE(IsKind(e, kUnavailable));
    EXPECT_EQ(e.Text(), "needs a thing");
  }
  {
    ScopedEnv require("MOXEL_REQUIRE_TEST_THING", "1");
    const Error e = Unavailable("MOXEL_REQUIRE_TEST_THING", "needs a thing");
    EXPECT_FALSE(IsKind(e, kUnavailable));
    EXPECT_EQ(e.Text(), "needs a thing (MOXEL_REQUIRE_TEST_THING is set)");
  }
}

TEST(UnavailableTest, SkipMacroLetsSuccessAndOtherFailuresThrough) {
  Status ok;
  MOXEL_SKIP_IF_UNAVAILABLE(ok);
  Status other = Fail("broken");
  MOXEL_SKIP_IF_UNAVAILABLE(other);
  SUCCEED() << "neither result skipped the test";
}

TEST(SignalTreeTest, ReachesTheProcessAndItsDescendants) {
  TempDir tmp;
  Tree tree = StartTree(tmp);
  ASSERT_GT(tree.children[0], 0);
  ASSERT_GT(tree.children[1], 0);
  ASSERT_TRUE(SignalTree(tree.root, SIGSTOP));
  for (pid_t p : {tree.root, tree.children[0], tree.children[1]}) {
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    // Signals are delivered asynchronously, so each process gets up to five seconds to show as
    // stopped.
    while (StateOf(p) != 'T' && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(StateOf(p), 'T') << p;
  }
  // The tree is still stopped here. A stopped process acts on SIGTERM only once continued, but on
  // SIGKILL at once.
  ASSERT_TRUE(StopTree(tree.root, seconds(5)));
  for (pid_t p : tree.children) EXPECT_TRUE(Ended(p)) << p;
  EXPECT_TRUE(ProcessGone(tree.root)) << "the root child must be reaped";
}

TEST(SignalTreeTest, FailsForAProcessThatIsGone) {
  TempDir tmp;
  WriteShellScript(tmp / "quick.sh", "exit 0\n");
  const pid_t pid = SpawnScript(tmp / "quick.sh");
  // Reaping comes first because a zombie keeps its pid and can still be signalled without an
  // error.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(SignalTree(pid, SIGTERM));
  // To kill(), pid 0 means the caller's own process group, which would include this test.
  EXPECT_FALSE(SignalTree(0, SIGTERM));
}

TEST(StopTreeTest, KillsWhatIgnoresTermOnceTheLimitPasses) {
  TempDir tmp;
  Tree tree = StartTree(tmp, /*ignore_term=*/true);
  ASSERT_GT(tree.children[1], 0);
  // The sleeps last 60 seconds and ignore SIGTERM, so nothing but SIGKILL can end them this soon.
  ASSERT_TRUE(StopTree(tree.root, milliseconds(300)));
  for (pid_t p : tree.children) EXPECT_TRUE(Ended(p)) << p;
  EXPECT_TRUE(ProcessGone(tree.root));
}

}  // namespace
}  // namespace moxel::testing
