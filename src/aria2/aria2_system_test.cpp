// The client and the supervision against a real aria2c.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "aria2/client.h"
#include "aria2/process.h"
#include "base/base64.h"
#include "base/process.h"
#include "testing/aria2_daemon.h"
#include "testing/eventually.h"
#include "testing/fake_http_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/make_torrent.h"
#include "testing/script_extractor.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace moxel::aria2 {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Aria2Daemon;

// Makes a new ten-second deadline at each call, so the rounds of a polling loop do not share one
// that runs out.
Context Ctx() { return Context::WithTimeout(Context::Background(), seconds(10)); }

// Polls until `done` holds; false after the limit.

std::string Bytes(size_t n) {
  // Content that depends on the position, so a lost or misplaced block shows. The first term alone
  // would repeat every 256 bytes; i / 977 shifts it by one more every 977 bytes. Byte 1 is 131,
  // and byte 977 is 244 where the first term alone gives 243.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

std::string ProcFile(pid_t pid, std::string_view name) {
  return testing::ReadBytes(fmt::format("/proc/{}/{}", pid, name));
}

// One daemon serves the whole suite, so jobs left by one test can be seen by the next. The tests
// therefore look for their own GIDs and check global counts with "at least". The file server is
// new for each test.
class Aria2DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Aria2Daemon::Start({.secret = "s3cr3t-daemon"});
    ASSERT_TRUE(started) << started.error().Text();
    // The raw pointer takes over ownership; TearDownTestSuite deletes it.
    daemon_ = started->release();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // If the daemon did not start, this fails the test before its body can reach the null pointer
  // through C().
  void SetUp() override { ASSERT_NE(daemon_, nullptr); }
  Client& C() { return daemon_->Client(); }

  static Aria2Daemon* daemon_;
  testing::FakeHttpServer files_;
};
Aria2Daemon* Aria2DaemonTest::daemon_ = nullptr;

TEST_F(Aria2DaemonTest, DownloadsAFileAndReportsItsStatus) {
  ASSERT_TRUE(C().Ping(Ctx()));
  const std::string content = Bytes(3 << 20);
  files_.ServeFile("/game.bin", {.content = content});
  const fs::path dir = daemon_->Dir() / "done";
  auto gid = C().AddURI(Ctx(), files_.Url("/game.bin"),
                        {{"dir", dir.string()}, {"out", "Game (USA).bin"}});
  ASSERT_TRUE(gid) << gid.error().Text();
  EXPECT_EQ(gid->size(), 16u);
  DownloadStatus st;
  // Waits for any finished state rather than for "complete", so a failed download ends the wait at
  // once and the check below can print the daemon's message.
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = C().TellStatus(Ctx(), *gid);
    if (r) st = *r;
    return r && IsFinishedState(r->Status);
  }));
  EXPECT_EQ(st.Status, "complete") << st.ErrorMessage;
  EXPECT_EQ(st.GID, *gid);
  EXPECT_EQ(st.TotalLength, 3 << 20);
  EXPECT_EQ(st.CompletedLength, 3 << 20);
  EXPECT_FALSE(st.IsTorrent);
  ASSERT_EQ(st.Files.size(), 1u);
  EXPECT_EQ(st.Files[0].Index, 1);
  EXPECT_EQ(st.Files[0].Path, (dir / "Game (USA).bin").string());
  EXPECT_TRUE(st.Files[0].Selected);
  EXPECT_EQ(testing::ReadBytes(dir / "Game (USA).bin"), content);
}

TEST_F(Aria2DaemonTest, ActiveWaitingPausedAndStoppedJobs) {
  // At 20,000 bytes a second the 1 MiB takes about 52 seconds, so the job is still active while
  // the test looks at it.
  files_.ServeFile("/slow.bin", {.content = Bytes(1 << 20), .bytes_per_second = 20'000});
  const std::string dir = (daemon_->Dir() / "lists").string();
  auto slow = C().AddURI(Ctx(), files_.Url("/slow.bin"), {{"dir", dir}});
  ASSERT_TRUE(slow) << slow.error().Text();
  ASSERT_TRUE(testing::Eventually([&] {
    auto active = C().TellActive(Ctx());
    return active && std::any_of(active->begin(), active->end(),
                                 [&](const DownloadStatus& s) { return s.GID == *slow; });
  }));
  auto stat = C().GetGlobalStat(Ctx());
  ASSERT_TRUE(stat) << stat.error().Text();
  EXPECT_GE(stat->NumActive, 1);

  // The same address under another file name, so the two jobs do not share a target. A job added
  // with "pause" does not start, and the daemon lists it among the waiting ones.
  auto paused = C().AddURI(Ctx(), files_.Url("/slow.bin"),
                           {{"dir", dir}, {"out", "paused.bin"}, {"pause", "true"}});
  ASSERT_TRUE(paused);
  auto waiting = C().TellWaiting(Ctx(), 0, 100);
  ASSERT_TRUE(waiting) << waiting.error().Text();
  auto it = std::find_if(waiting->begin(), waiting->end(),
                         [&](const DownloadStatus& s) { return s.GID == *paused; });
  ASSERT_NE(it, waiting->end());
  EXPECT_EQ(it->Status, "paused");
  EXPECT_GE(C().GetGlobalStat(Ctx())->NumWaiting, 1);
  EXPECT_TRUE(C().ChangeOption(Ctx(), *paused, {{"max-download-limit", "10K"}}));
  EXPECT_TRUE(C().Unpause(Ctx(), *paused));
  // Once unpaused the job may be waiting or already active, so only "paused" is ruled out.
  EXPECT_NE(C().TellStatus(Ctx(), *paused)->Status, "paused");

  for (const std::string& gid : {*slow, *paused}) {
    ASSERT_TRUE(C().Remove(Ctx(), gid));
  }
  // The reply to a removal can come before the job reaches the stopped list, hence the polling.
  // Both jobs have to be there as "removed"; stopped jobs of other tests are passed over.
  ASSERT_TRUE(testing::Eventually([&] {
    auto stopped = C().TellStopped(Ctx(), 0, 1000);
    if (!stopped) return false;
    int removed = 0;
    for (const auto& s : *stopped) {
      if ((s.GID == *slow || s.GID == *paused) && s.Status == "removed") ++removed;
    }
    return removed == 2;
  }));
  EXPECT_GE(C().GetGlobalStat(Ctx())->NumStopped, 2);
}

TEST_F(Aria2DaemonTest, TakesATorrentWithItsFiles) {
  auto torrent = testing::MakeTorrent(
      {{"Pack/a.bin", std::string(40000, 'a')}, {"Pack/b.bin", std::string(30000, 'b')}});
  ASSERT_TRUE(torrent) << torrent.error().Text();
  // Added paused, so nothing is downloaded: names, lengths and the info hash all come from the
  // torrent itself.
  auto gid = C().AddTorrent(Ctx(), EncodeBase64(*torrent),
                            {{"pause", "true"}, {"dir", (daemon_->Dir() / "bt").string()}});
  ASSERT_TRUE(gid) << gid.error().Text();
  auto st = C().TellStatus(Ctx(), *gid);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->IsTorrent);
  ASSERT_TRUE(st->BittorrentInfo);
  EXPECT_EQ(st->BittorrentInfo->Name, "Pack");
  // A SHA-1 hash of 20 bytes, written as 40 hex digits.
  EXPECT_EQ(st->InfoHash.size(), 40u);
  ASSERT_EQ(st->Files.size(), 2u);
  EXPECT_TRUE(st->Files[0].Path.ends_with("Pack/a.bin")) << st->Files[0].Path;
  EXPECT_EQ(st->Files[1].Length, 30000);
  EXPECT_TRUE(C().ForceRemove(Ctx(), *gid));
}

TEST_F(Aria2DaemonTest, ErrorsComeInTheDaemonsWords) {
  // A second client to the same daemon, differing only in its secret.
  auto wrong = NewClient(daemon_->Client().RpcUrl(), "not-the-secret");
  auto refused = wrong->Ping(Ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "aria2 error 1: Unauthorized");
  // Sixteen hex digits, the form of a real GID, so the daemon gets as far as looking it up.
  auto unknown = C().TellStatus(Ctx(), "0123456789abcdef");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "aria2 error 1: GID 0123456789abcdef is not found");
}

TEST_F(Aria2DaemonTest, TheSecretStaysOutOfTheCommandLine) {
  const std::string cmdline = ProcFile(daemon_->pid(), "cmdline");
  // Finding a known option first proves that the command line was really read; an empty text would
  // pass the search for the secret too.
  EXPECT_NE(cmdline.find("--enable-rpc"), std::string::npos);
  EXPECT_EQ(cmdline.find("s3cr3t-daemon"), std::string::npos);
  EXPECT_EQ(testing::FileMode(daemon_->Dir() / "rpc.conf"), 0600);
}

TEST_F(Aria2DaemonTest, TheRelayLogsFailuresWithoutTheirSecrets) {
  // Nothing is expected to listen on port 1, so the download soon fails and the daemon reports the
  // address along with its query.
  auto gid = C().AddURI(Ctx(), "http://127.0.0.1:1/x.bin?key=SEKRIT", {});
  ASSERT_TRUE(gid);
  ASSERT_TRUE(testing::Eventually([&] {
    auto st = C().TellStatus(Ctx(), *gid);
    return st && st->Status == "error";
  }));
  // The log line passes through the relay and may come after the status has changed, so it is
  // waited for separately.
  ASSERT_TRUE(testing::Eventually(
      [&] { return daemon_->Log().find("[redacted]") != std::string::npos; }, seconds(10)))
      << daemon_->Log();
  const std::string log = daemon_->Log();
  EXPECT_NE(log.find("aria2c: "), std::string::npos);
  EXPECT_NE(log.find("?[redacted]"), std::string::npos);
  EXPECT_EQ(log.find("SEKRIT"), std::string::npos);
  // No escape codes, carriage returns or empty lines may be left from the daemon's console output,
  // and each line that remains must carry the prefix.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find("\n\n"), std::string::npos);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.starts_with("aria2c: ")) << line;
}

// Uses a daemon of its own, since stopping the shared one would break the other suite. Stop
// returns the way the process ended: "rpc" the first time, and "already" once it is gone.
TEST(Aria2StopTest, ARealDaemonStopsOverRpc) {
  auto daemon = Aria2Daemon::Start();
  ASSERT_TRUE(daemon) << daemon.error().Text();
  const pid_t pid = (*daemon)->pid();
  EXPECT_EQ((*daemon)->Stop(seconds(8)), "rpc");
  EXPECT_TRUE(testing::ProcessGone(pid));
  EXPECT_EQ((*daemon)->Stop(seconds(8)), "already");
}

// The child must not inherit what the spawning thread has: a blocked SIGTERM would keep Stop's
// signal pending, and a descriptor without close-on-exec would live on in an orphaned daemon.
TEST(Aria2SpawnTest, TheChildStartsClean) {
  auto program = testing::FindTool("aria2c", "aria2");
  ASSERT_TRUE(program) << program.error().Text();
  testing::TempDir tmp;
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  const fs::path leak_path = tmp / "leak";
  // Begins as a failure, so a thread that never got to the spawn could not pass for a success.
  Result<SpawnedChild> child = Fail("not run");
  int leaked = -1;
  // The signal mask belongs to a thread, so SIGTERM is blocked only in this one and the test's own
  // mask stays as it was. Descriptors belong to the whole process, so `leaked` is still open after
  // the join.
  std::thread spawner([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    leaked = ::open(leak_path.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC on purpose
    // With --stop-with-process the daemon quits when the test process ends, even if a failed check
    // keeps the test from stopping it.
    child = SpawnDaemon(
        program->string(),
        {"--enable-rpc", "--rpc-listen-all=false", fmt::format("--rpc-listen-port={}", *port),
         "--dir=" + tmp.path().string(), fmt::format("--stop-with-process={}", ::getpid())});
  });
  spawner.join();
  // Had the open failed, there would be no descriptor to inherit and the search further down would
  // pass for nothing.
  ASSERT_GE(leaked, 0);
  ASSERT_TRUE(child) << child.error().Text();
  auto proc = Supervise(*child, -1);
  auto client = NewClient(fmt::format("http://127.0.0.1:{}/jsonrpc", *port), "");
  // Once the daemon answers, /proc describes a running aria2c that has finished its start.
  ASSERT_TRUE(testing::Eventually([&] { return client->Ping(Ctx()).has_value(); }, seconds(20)));

  const pid_t pid = proc->Pid();
  const std::string status = ProcFile(pid, "status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  const size_t ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The label and its tab take 8 characters, followed by 16 hex digits. Signal n is bit n - 1, so
  // SIGTERM, 15, is bit 14 or 0x4000.
  const uint64_t ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGTERM - 1)), 0u) << status;
  // The child leads its own process group, so a signal sent to the test's group does not reach it.
  EXPECT_EQ(::getpgid(pid), pid);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", pid), ec), "/dev/null");
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    // A descriptor closed while the folder is being listed gives an error and an empty path, which
    // cannot equal `leak_path`.
    EXPECT_NE(fs::read_symlink(fd.path(), ec), leak_path) << fd.path();
  }
  ::close(leaked);
  EXPECT_EQ(proc->Stop(*client, seconds(8)), "rpc");
}

// Run in a fresh pid namespace, where the test can hand a reaped child's pid to a new process.
TEST(Aria2PidReuseTest, SignalsNeverReachAProcessThatTookTheSamePid) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root (pid namespace)";
  // The first run has no such variable: it starts this same binary under unshare, limited to this
  // test, and judges the outcome. The inner run finds the variable set and goes on below, which
  // also keeps it from starting yet another.
  if (std::getenv("MOXEL_IN_PID_NS") == nullptr) {
    auto unshare = testing::FindTool("unshare", "util-linux");
    ASSERT_TRUE(unshare) << unshare.error().Text();
    ProcessOptions run(
        {unshare->string(), "--pid", "--fork", "--mount-proc",
         fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=Aria2PidReuseTest.*"},
        1 << 20, 1 << 20);
    run.env_extra = {"MOXEL_IN_PID_NS=1"};
    auto r = RunProcess(Context::WithTimeout(Context::Background(), seconds(120)), run);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Succeeded()) << r->out << r->err;
    // The exit status is also 0 when the inner test was skipped or the filter matched nothing, so
    // the count of passed tests is checked too.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
    return;
  }
  auto child = SpawnDaemon("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(child);
  auto proc = Supervise(*child, -1);
  // The child must have ended and been reaped first; as long as it is a zombie its pid cannot be
  // given out again.
  ASSERT_TRUE(proc->Exited(seconds(10)));
  const pid_t old_pid = proc->Pid();
  {
    // The kernel gives the next process the number after this one: for an old pid of 7, writing 6
    // makes the next process 7. The inner scope closes the stream, and so flushes the write,
    // before the spawn.
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << (old_pid - 1);
  }
  pid_t sleeper = -1;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(sleeper, old_pid) << "the new process must take the old pid";
  // The number is in use again, so a plain kill() with it would succeed and hit the sleeper. The
  // supervisor has to report that its own child is gone.
  auto sent = proc->Signal(SIGTERM);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Text().find("No such process"), std::string::npos) << sent.error().Text();
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  auto client = NewClient(fmt::format("http://127.0.0.1:{}/jsonrpc", *port), "");
  // No daemon was started for this port, so "already" can only come from knowing that the child
  // has ended.
  EXPECT_EQ(proc->Stop(*client, seconds(8)), "already");
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the process that took the pid is untouched";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

}  // namespace
}  // namespace moxel::aria2
