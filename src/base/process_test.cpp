/*
 * Checks RunProcess and SpawnDaemon against real child processes: shell scripts that the fixture
 * writes into its temporary directory, a script passed with -c, and programs that cannot start.
 * The RunProcess tests build ProcessOptions from a script path and two output limits, then read
 * the ProcessResult or the Error. Where the fate of a process matters, the script writes its pid,
 * or that of a background job, to a file there; ReadPid parses it and Running looks it up in
 * /proc. Eventually wraps that lookup for grandchildren, which RunProcess kills but cannot reap.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel {
namespace {

using ::moxel::testing::ReadBytes;
using ::moxel::testing::WriteBytes;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 1048576 bytes, far above what the scripts print in tests that are not about the limits. The
// stdin test echoes 3 MiB and so sets a larger limit of its own.
constexpr size_t kCap = 1 << 20;

// True while the process exists and is not a zombie (a killed grandchild may linger as a zombie
// until the container's init reaps it; it runs no more code).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself hold spaces or a ')', so the search is for
  // the last one. In "123 (sh) S 1" it is at index 7, and the state letter follows at index 9.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Bounded wait for a condition another process brings about.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the time is up, in case this thread slept past the deadline while the
  // condition came true.
  return pred();
}

// stol stops at the newline that echo leaves. An empty file gives -1, and as /proc has no such
// entry, Running answers false for it.
pid_t ReadPid(const std::filesystem::path& file) {
  const std::string text = ReadBytes(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class RunProcessTest : public ::moxel::testing::TempDirTest {
 protected:
  // The script is executed by its path, so it needs both the #! line and the execute permission.
  std::string Script(const std::string& name, const std::string& body) {
    const std::filesystem::path path = tmp_ / name;
    WriteBytes(path, "#!/bin/sh\n" + body, 0755);
    return path.string();
  }
  std::string Path(const std::string& name) const { return (tmp_ / name).string(); }
};

struct ExitCase {
  std::string body;
  int exit_code;
  int signal;
  std::string out;
  std::string err;
};

TEST_F(RunProcessTest, ReportsHowTheChildEndedWithOutputsApart) {
  // In the third case the shell kills itself, so no exit status exists and exit_code keeps its
  // initial -1 while signal is set.
  const ExitCase cases[] = {
      {"echo out; echo err >&2; exit 0\n", 0, 0, "out\n", "err\n"},
      {"printf 'a'; printf 'b' >&2; printf 'c'; exit 3\n", 3, 0, "ac", "b"},
      {"echo before >&2; kill -TERM $$\n", -1, SIGTERM, "", "before\n"},
      {"exit 0\n", 0, 0, "", ""},
  };
  int n = 0;
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.body);
    ProcessOptions options({Script("s" + std::to_string(n++), c.body)}, kCap, kCap);
    auto result = RunProcess(Context::Background(), options);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->signal, c.signal);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    EXPECT_FALSE(result->out_overflow);
    EXPECT_EQ(result->Succeeded(), c.exit_code == 0 && c.signal == 0);
  }
}

TEST_F(RunProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  const std::string marker = Path("injected");
  // The brackets make argument borders visible, so an empty argument shows as []. Had a shell
  // parsed the list, $HOME and * would have been expanded and the touch would have created the
  // marker.
  const std::string script = Script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  ProcessOptions options({script, "two words", "$HOME", "; touch " + marker, "", "--", "*"}, kCap,
                         kCap);
  auto result = RunProcess(Context::Background(), options);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->out, "[two words][$HOME][; touch " + marker + "][][--][*]");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunProcessTest, FeedsStdinWhileDrainingOutput) {
  // Larger than any pipe buffer in both directions: a runner that writes all input before
  // reading output would deadlock here.
  std::string input(3 << 20, 'x');
  // Every 4096th byte gets a letter that depends on its offset (offset 4096 gives 4096 % 26 = 14,
  // an 'o'), so a lost or swapped block changes the text and not just its length.
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  ProcessOptions options({Script("cat", "exec cat\n")}, 4 << 20, 1024);
  options.stdin_data = input;
  auto result = RunProcess(Context::Background(), options);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->Succeeded());
  // Compared inside EXPECT_TRUE so that a failure prints the size instead of two texts of 3 MiB.
  EXPECT_TRUE(result->out == input) << "got " << result->out.size() << " bytes";

  // A child that never reads its input still ends normally.
  ProcessOptions ignoring({Script("noread", "echo done\n")}, kCap, kCap);
  // The unsent input does not hold up the run: a failed send just closes our end of the socket,
  // and the loop stops once the child has ended and both output pipes are closed.
  ignoring.stdin_data = input;
  auto ignored = RunProcess(Context::Background(), ignoring);
  ASSERT_TRUE(ignored.has_value()) << ignored.error().Text();
  EXPECT_EQ(ignored->out, "done\n");

  // Without stdin_data the child reads an empty input, not ours.
  auto empty =
      RunProcess(Context::Background(), ProcessOptions({Script("wc", "wc -c\n")}, kCap, kCap));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(std::string(TrimAscii(empty->out)), "0");
}

TEST_F(RunProcessTest, BuildsTheEnvironment) {
  ::moxel::testing::ScopedEnv inherited("MOXEL_PROC_INHERITED", "kept");
  ::moxel::testing::ScopedEnv replaced("MOXEL_PROC_REPLACED", "old");
  const std::string script =
      Script("env",
             "printf '%s|%s|%s' \"${MOXEL_PROC_INHERITED-unset}\" \"${MOXEL_PROC_REPLACED-unset}\" "
             "\"${MOXEL_PROC_ADDED-unset}\"\n");

  ProcessOptions options({script}, kCap, kCap);
  // The name ends at the first '=', so the second entry sets the value "a=b". The inherited "old"
  // entry is dropped before these are appended, which leaves one entry for that name.
  options.env_extra = {"MOXEL_PROC_REPLACED=new", "MOXEL_PROC_ADDED=a=b"};
  auto result = RunProcess(Context::Background(), options);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->out, "kept|new|a=b");

  options.inherit_env = false;
  auto bare = RunProcess(Context::Background(), options);
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_EQ(bare->out, "unset|new|a=b");
}

TEST_F(RunProcessTest, StdoutOverItsCapKillsTheChild) {
  // The pid is written before the flood starts, so the file is complete by the time the limit can
  // be reached.
  const std::string script =
      Script("flood", "echo $$ > " + Path("pid") + "\nwhile :; do echo 0123456789abcdef; done\n");
  ProcessOptions options({script}, 100000, kCap);
  auto result = RunProcess(Context::Background(), options);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->out_overflow);
  EXPECT_FALSE(result->Succeeded());
  // Each line is 17 bytes, so the limit falls inside a line: 5882 lines make 99994 bytes, and 6
  // more are taken from the next one.
  EXPECT_EQ(result->out.size(), 100000u);
  EXPECT_THAT(result->out, StartsWith("0123456789abcdef\n0123456789abcdef\n"));
  EXPECT_EQ(result->signal, SIGKILL);
  // No polling is needed for the direct child, since RunProcess has reaped it before returning.
  EXPECT_FALSE(Running(ReadPid(Path("pid"))));

  // Exactly at the cap is not over it.
  ProcessOptions exact({Script("exact", "printf 12345\n")}, 5, 0);
  auto at_cap = RunProcess(Context::Background(), exact);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().Text();
  // Five bytes read with room for five do not exceed the room, and the next read finds the end of
  // the pipe.
  EXPECT_FALSE(at_cap->out_overflow);
  EXPECT_EQ(at_cap->out, "12345");
}

TEST_F(RunProcessTest, KeepsOnlyTheTailOfStderr) {
  const std::string script =
      Script("noisy", "head -c 300000 /dev/zero | tr '\\0' 'a' >&2\nprintf 'ERROR: last' >&2\n");
  auto result = RunProcess(Context::Background(), ProcessOptions({script}, kCap, 16));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->Succeeded());
  // "ERROR: last" is 11 bytes, which leaves 5 of the 16 for the preceding text. The 300000 bytes
  // also pass the loop's trimming threshold of 2 * 16 + 65536, so both the batched and the final
  // trim run.
  EXPECT_EQ(result->err, "aaaaaERROR: last");

  auto none = RunProcess(Context::Background(), ProcessOptions({script}, kCap, 0));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(none->err, "");
}

TEST_F(RunProcessTest, CancelKillsTheWholeProcessGroup) {
  // Each pid is written to a temporary name and then renamed, so a file that exists is whole.
  // "sleep" appears after "pid", so waiting for it covers both, and the closing wait keeps the
  // shell alive until it is killed.
  const std::string script =
      Script("sleeper", "echo $$ > " + Path("pid.tmp") + "; mv " + Path("pid.tmp") + " " +
                            Path("pid") + "\nsleep 60 & echo $! > " + Path("sleep.tmp") + "; mv " +
                            Path("sleep.tmp") + " " + Path("sleep") + "\nwait\n");
  const Context ctx = Context::WithCancel(Context::Background());
  // Cancels even if the file never appears within Eventually's ten seconds, so the test cannot
  // hang for the full sleep.
  std::jthread canceller([&] {
    Eventually([&] { return std::filesystem::exists(Path("sleep")); });
    ctx.Cancel();
  });
  auto result = RunProcess(ctx, ProcessOptions({script, "https://h/x?key=SECRET"}, kCap, kCap));
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsKind(result.error(), kCancelled));
  EXPECT_EQ(result.error().Text(), script + ": context canceled");
  EXPECT_THAT(result.error().Text(), Not(HasSubstr("SECRET")));
  EXPECT_FALSE(Running(ReadPid(Path("pid"))));
  // The sleep is a grandchild: it was sent SIGKILL with the group, but RunProcess does not wait
  // for it, so its end may be seen a little later.
  EXPECT_TRUE(Eventually([&] { return !Running(ReadPid(Path("sleep"))); }));
}

TEST_F(RunProcessTest, DeadlineKillsWithTheDeadlineKind) {
  const std::string script =
      Script("hang", "sleep 60 & echo $! > " + Path("sleep.tmp") + "; mv " + Path("sleep.tmp") +
                         " " + Path("sleep") + "\nwait\n");
  const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto result = RunProcess(ctx, ProcessOptions({script}, kCap, kCap));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsKind(result.error(), kDeadlineExceeded));
  EXPECT_THAT(result.error().Text(), HasSubstr("deadline exceeded"));
  // On a slow machine the 200 ms may run out before the script has written the file, and then
  // there is no pid to check.
  if (std::filesystem::exists(Path("sleep"))) {
    EXPECT_TRUE(Eventually([&] { return !Running(ReadPid(Path("sleep"))); }));
  }
}

TEST_F(RunProcessTest, BackgroundHelpersDoNotOutliveTheChild) {
  // The helper keeps the output pipe open after the child exits; the call must neither wait for
  // it nor leave it running.
  const std::string script =
      Script("leaves", "sleep 60 & echo $! > " + Path("sleep") + "\necho done\nexit 4\n");
  auto result = RunProcess(Context::Background(), ProcessOptions({script}, kCap, kCap));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // The group kill comes after the shell has exited, so it does not alter the status 4. "done" was
  // already in the pipe and is still read after the kill.
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_EQ(result->out, "done\n");
  EXPECT_TRUE(Eventually([&] { return !Running(ReadPid(Path("sleep"))); }));
}

TEST_F(RunProcessTest, AnAlreadyEndedContextStartsNothing) {
  const std::string script = Script("touch", "touch " + Path("ran") + "\n");
  const Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto result = RunProcess(ctx, ProcessOptions({script}, kCap, kCap));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsKind(result.error(), kCancelled));
  // The Context is checked before any pipe is made or child spawned, so the script never gets to
  // create this file.
  EXPECT_FALSE(std::filesystem::exists(Path("ran")));
}

TEST_F(RunProcessTest, ProgramsThatCannotStartGiveErrors) {
  WriteBytes(tmp_ / "not-executable", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string program;
    std::string want;
  };
  // The texts come from the error code that posix_spawn returns. Comparing them whole also shows
  // that the second argument, with its key, is not in the message.
  const Case cases[] = {
      {Path("missing"), Path("missing") + ": start: No such file or directory"},
      {Path("not-executable"), Path("not-executable") + ": start: Permission denied"},
      {Path("missing-dir/prog"), Path("missing-dir/prog") + ": start: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = RunProcess(Context::Background(),
                             ProcessOptions({c.program, "https://h/?key=SECRET"}, kCap, kCap));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.want);
  }
  auto empty = RunProcess(Context::Background(), ProcessOptions({}, kCap, kCap));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "run process: no program");
}

TEST(SpawnDaemonTest, OneCloseOnExecPipeTakesBothOutputs) {
  auto child = SpawnDaemon("/bin/sh", {"-c", "echo out; echo err >&2; read x; echo \"[$x]\""});
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_GT(child->pidfd, 0);
  EXPECT_NE(::fcntl(child->output_fd, F_GETFD) & FD_CLOEXEC, 0);
  std::string out;
  char buf[256];
  // Reads until the end of the pipe, which comes only when every write end is closed. SpawnDaemon
  // closes its own copy on return; had it stayed open, this loop would block after the child's
  // exit.
  for (ssize_t n; (n = ::read(child->output_fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_EQ(out, "out\nerr\n[]\n") << "stdin is /dev/null";
  int status = 0;
  // The end of output does not prove that the child has exited, so this waits for it, and it does
  // the reaping that SpawnDaemon leaves to its caller.
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status));
  ::close(child->output_fd);
  ::close(child->pidfd);
}

TEST(SpawnDaemonTest, AProgramThatCannotStartIsAnError) {
  auto missing = SpawnDaemon("/nonexistent/aria2c", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "/nonexistent/aria2c: start: No such file or directory");
  EXPECT_FALSE(SpawnDaemon("", {}));
}

}  // namespace
}  // namespace moxel
