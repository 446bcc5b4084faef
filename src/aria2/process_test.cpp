/*
 * Runs real /bin/sh children through SpawnDaemon and Supervise, then checks the exit status they
 * report, the lines relayed into a log and the way Stop and the destructor end them.
 * CleanOutputLine, the filter behind the relay, is first tested alone against a table of lines.
 * Stop needs an RPC client: tests that want signals hand it one aimed at a closed port, and the
 * test that wants silence hands it a fake server whose requests it counts.
 */
#include "aria2/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/script_extractor.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace moxel::aria2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A failed spawn is recorded as a test failure and gives nullptr, so callers assert on the result
// before they use it.
std::unique_ptr<Process> StartShell(const std::string& script, int log_fd = -1) {
  auto child = SpawnDaemon("/bin/sh", {"-c", script});
  EXPECT_TRUE(child) << child.error().Text();
  if (!child) return nullptr;
  return Supervise(*child, log_fd);
}

// If no port is found the test has already failed; port 1 just keeps the URL well formed.
std::unique_ptr<Client> ClosedPortClient() {
  auto port = testing::FreePort();
  EXPECT_TRUE(port);
  return NewClient("http://127.0.0.1:" + std::to_string(port.value_or(1)) + "/jsonrpc", "s");
}

TEST(CleanOutputLineTest, KeepsWhatIsWorthLoggingWithoutSecrets) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"[#2089b0 400KiB/1.0MiB(39%) CN:1 DL:1.2MiB]", std::nullopt},
      {"  [#2089b0 0B/0B]", std::nullopt},
      {"\x1b[1;32mOK\x1b[0m done", "OK done"},
      {"\x1b]0;title\x07text", "text"},
      {"Exception: [AbstractCommand.cc:351] URI=http://127.0.0.1:1/x.bin?key=SEKRIT",
       "Exception: [AbstractCommand.cc:351] URI=http://127.0.0.1:1/x.bin?[redacted]"},
      {"2089b0|ERR |       0B/s|http://u:pw@127.0.0.1:1/x.bin?key=SEKRIT",
       "2089b0|ERR |       0B/s|http://127.0.0.1:1/x.bin?[redacted]"},
      {"see magnet:?xt=urn:btih:abc&tr=SEKRIT and https://h/p?t=SEKRIT.",
       "see magnet:?[redacted] and https://h/p?[redacted]"},
      {"no link :// here", "no link :// here"},
      {"bell\x07 and del\x7f gone", "bell and del gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanOutputLine(c.in), c.want);
  }
  const std::string long_line(5000, 'a');
  auto cut = CleanOutputLine(long_line);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2048u);
  std::string accents;
  // Each é is two bytes, so 1100 of them make 2200, over the limit of 2048. The cut must end on
  // the second byte of a character.
  for (int i = 0; i < 1100; ++i) accents += "é";
  auto cut_utf8 = CleanOutputLine(accents);
  ASSERT_TRUE(cut_utf8);
  EXPECT_EQ(cut_utf8->size(), 2048u);
  EXPECT_EQ(cut_utf8->back(), "é"[1]) << "never half a character";
}

TEST(ProcessTest, RelaysCleanLinesIntoTheLog) {
  testing::TempDir tmp;
  const auto log_path = tmp / "log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);
  {
    // The bare \r ends the progress readout, so the URI text after it counts as a line of its own.
    // The stderr text has no newline and must still be relayed. The block destroys proc before
    // log_fd is closed, because the relay writes to that descriptor.
    auto proc = StartShell(
        "printf '\\033[1mhello\\033[0m\\r\\n\\n[#ab "
        "1B/2B]\\rURI=http://127.0.0.1:1/x.bin?key=SEKRIT"
        " failed\\n'; printf 'to stderr' >&2; exit 3",
        log_fd);
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->Exited(seconds(10)));
    EXPECT_EQ(proc->ExitStatus(), 3);
  }
  ::close(log_fd);
  EXPECT_EQ(testing::ReadBytes(log_path),
            "aria2c: hello\n"
            "aria2c: URI=http://127.0.0.1:1/x.bin?[redacted] failed\n"
            "aria2c: to stderr\n");
}

TEST(ProcessTest, StopOfAnEndedChildSendsNothing) {
  testing::FakeHttpServer rpc;
  rpc.ServeText("/jsonrpc", R"({"id":"1","result":"OK"})");
  auto client = NewClient(rpc.Url("/jsonrpc"), "s");
  auto proc = StartShell("exit 0");
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->Exited(seconds(10)));
  // The child has ended, so Stop answers without asking the RPC server to shut down.
  EXPECT_EQ(proc->Stop(*client, seconds(8)), "already");
  EXPECT_EQ(rpc.RequestCount(), 0u);
  EXPECT_TRUE(proc->Exited(milliseconds(0)));
}

TEST(ProcessTest, StopEscalatesToSignalThenKill) {
  auto client = ClosedPortClient();
  // exec puts sleep in the shell's place, so the signal reaches sleep itself and leaves no shell
  // behind.
  auto polite = StartShell("exec sleep 60");
  ASSERT_TRUE(polite);
  EXPECT_FALSE(polite->Exited(milliseconds(0)));
  EXPECT_EQ(polite->Stop(*client, seconds(5)), "signal");
  EXPECT_EQ(polite->ExitStatus(), 128 + SIGTERM);

  // An ignored signal stays ignored across exec, so sleep outlives SIGTERM and SIGKILL has to end
  // it.
  auto stubborn = StartShell("trap '' TERM; exec sleep 60");
  ASSERT_TRUE(stubborn);
  EXPECT_EQ(stubborn->Stop(*client, milliseconds(500)), "kill");
  EXPECT_TRUE(stubborn->Exited(milliseconds(0)));
  EXPECT_EQ(stubborn->ExitStatus(), 128 + SIGKILL);
}

TEST(ProcessTest, AGrandchildHoldingThePipeDoesNotStallStopOrTheDestructor) {
  testing::TempDir tmp;
  auto client = ClosedPortClient();
  const auto start = std::chrono::steady_clock::now();
  {
    // The background sleep inherits the shell's output pipe and keeps it open for 30 seconds after
    // the shell exits. A relay that waited for end of file would wait that long too.
    auto proc = StartShell("sleep 30 & echo $! > " + (tmp / "pid").string() + "; exit 0");
    ASSERT_TRUE(proc);
    ASSERT_TRUE(proc->Exited(seconds(10)));
    EXPECT_EQ(proc->Stop(*client, seconds(8)), "already");
  }
  // Measured after the block, so the limit covers the destructor as well as Stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  const pid_t grandchild = testing::WaitForPid(tmp / "pid");
  ASSERT_GT(grandchild, 0);
  // The grandchild outlives proc, so the test ends it itself.
  EXPECT_TRUE(testing::StopTree(grandchild, seconds(2)));
}

TEST(ProcessTest, TheDestructorKillsARunningChild) {
  pid_t pid = -1;
  {
    auto proc = StartShell("exec sleep 60");
    ASSERT_TRUE(proc);
    pid = proc->Pid();
    // Signal number 0 delivers nothing and just shows that the process exists.
    EXPECT_TRUE(proc->Signal(0));
  }
  EXPECT_TRUE(testing::ProcessGone(pid)) << "killed and reaped";
}

TEST(ProcessTest, AChildWritingMuchIntoADiscardingWriterStillEnds) {
  // One MiB is far more than a pipe holds, so the child would block on its writes if nobody
  // drained them.
  auto proc = StartShell("yes 0123456789abcdef | head -c 1048576; exit 0");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->Exited(seconds(60)));
  EXPECT_EQ(proc->ExitStatus(), 0);
}

}  // namespace
}  // namespace moxel::aria2
