// The instance with aria2c as its engine: a real aria2c joined or started, and fake ones that stay
// silent or end at once.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/aria2_start.h"
#include "app/aria2_test_config.h"
#include "app/instance.h"
#include "aria2/mixed.h"
#include "base/log.h"
#include "base/process.h"
#include "testing/aria2_daemon.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/memory_secret_store.h"
#include "testing/scoped_env.h"
#include "testing/script_extractor.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// These tests start a whole instance with aria2c as its engine and judge it from outside: by the
// returned error text, the log file, and what /proc and the file system show. The keyring, the
// built-in engine and the yt-dlp version probe are replaced, so aria2c is the part under test.
// Each test takes a config and options from the fixture, adjusts them, then calls Start; stop
// messages and leftovers are checked after Shutdown, or after Start has failed. This secret is
// shared by the config and the daemon a test runs itself, so the instance can join that daemon.
constexpr char kSecret[] = "s3cret-of-the-instance";

// The aria2c that `parent` started for this port, or -1.
pid_t Aria2cOf(pid_t parent, int port) {
  // With an error code, a /proc that cannot be opened gives an empty iteration and so -1, not an
  // exception.
  std::error_code ec;
  const std::string want = fmt::format("--rpc-listen-port={}", port);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::ReadBytes(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(want) == std::string::npos) continue;
    const std::string stat = testing::ReadBytes(entry.path() / "stat");
    // The line reads "pid (name) state ppid …", and the name may itself hold spaces or brackets,
    // so parsing starts after the last ')'. From "4242 (aria2c) S 4100 …" it takes state S and
    // parent 4100.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream(stat.substr(close + 1)) >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Counts the entries of /proc/self/task, one per thread with the caller included. Useful only as a
// before and after comparison.
int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task", ec)) ++n;
  return n;
}

// Gives each test a fresh folder and its own log there, opened before the test body so that
// Start's messages land in it.
class InstanceAria2Test : public testing::TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(log::Init(tmp_ / "log")); }
  void TearDown() override { log::Reset(); }
  // Reads the file anew on each call; a string taken before Shutdown lacks the stop messages.
  std::string Log() const {
    return testing::ReadBytes(tmp_ / "log" / "logs" / "moxel-downloader.log");
  }

  config::Config MakeConfig() { return Aria2TestConfig(tmp_.path(), kSecret); }

  // Start options with the outside parts replaced. With 40 default rounds, a wait of 100 ms and a
  // probe of up to 500 ms each, readiness may take up to 24 s before Start gives up.
  StartOptions Options() {
    StartOptions options;
    options.secrets = std::make_shared<testing::MemorySecretStore>();
    // Ignores the engine options and leaves `has` empty; closing reports success.
    options.engine_factory = [](nativedl::Options) -> Result<BuiltEngine> {
      return BuiltEngine{.engine = std::make_unique<testing::FakeEngine>(),
                         .close = [] { return Status{}; }};
    };
    options.api.pairing = api::Pairing::ForTest(std::string(64, 'a'));
    options.ytdlp_version = [] { return Result<std::string>("2099.01.02"); };
    options.aria2_timing.interval = milliseconds(100);
    options.aria2_timing.choice_probe = milliseconds(500);
    return options;
  }

  // PATH holding only a fake aria2c with this body.
  std::unique_ptr<testing::ScopedEnv> FakeAria2c(const std::string& body) {
    // PATH is replaced, not extended. The caller has to hold the returned object while the fake is
    // needed, since a discarded one is destroyed at once.
    const fs::path bin = tmp_ / "fake-bin";
    fs::create_directories(bin);
    testing::WriteShellScript(bin / "aria2c", body);
    return std::make_unique<testing::ScopedEnv>("PATH", bin.string());
  }
};

TEST_F(InstanceAria2Test, JoinsADaemonThatAnswersAndLeavesItRunning) {
  config::Config cfg = MakeConfig();
  // Must answer before Start runs, because the first probe decides between joining and starting.
  auto daemon =
      testing::Aria2Daemon::Start({.secret = kSecret, .port = static_cast<int>(cfg.Aria2RPCPort)});
  ASSERT_TRUE(daemon) << daemon.error().Text();
  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_NE(dynamic_cast<aria2::Mixed*>(&(*inst)->Engine()), nullptr);
  EXPECT_EQ(cfg.Engine, "aria2");
  EXPECT_TRUE((*inst)->Engine().Ping(Context::Background()));
  // The daemon is a child of this process too, so the search by parent finds it.
  EXPECT_EQ(Aria2cOf(::getpid(), static_cast<int>(cfg.Aria2RPCPort)), (*daemon)->pid())
      << "no second aria2c";
  (*inst)->Shutdown();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("connected to existing aria2 instance"));
  EXPECT_THAT(log, Not(HasSubstr("aria2 not running")));
  EXPECT_THAT(log, Not(HasSubstr("stopped:")));
  EXPECT_TRUE((*daemon)->Client().Ping(Context::Background())) << "still running";
}

TEST_F(InstanceAria2Test, StartsSupervisesAndStopsItsOwnAria2c) {
  config::Config cfg = MakeConfig();
  const int port = static_cast<int>(cfg.Aria2RPCPort);
  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_NE(dynamic_cast<aria2::Mixed*>(&(*inst)->Engine()), nullptr);
  // Taken while aria2c runs; after Shutdown the number is still needed for the log line and the
  // check that the process is gone.
  const pid_t pid = Aria2cOf(::getpid(), port);
  ASSERT_GT(pid, 0);
  // Other users can usually read a command line through /proc, so the secret travels in a file
  // with mode 0600 instead.
  EXPECT_EQ(testing::ReadBytes(fmt::format("/proc/{}/cmdline", pid)).find(kSecret),
            std::string::npos);
  const fs::path conf = fs::path(cfg.DataDir) / "aria2-rpc.conf";
  EXPECT_EQ(testing::FileMode(conf), 0600);
  EXPECT_EQ(testing::ReadBytes(conf), std::string("rpc-secret=") + kSecret + "\n");
  EXPECT_TRUE((*inst)->Engine().Ping(Context::Background()));

  (*inst)->Shutdown();
  const std::string log = Log();
  const size_t not_running = log.find("aria2 not running, starting subprocess...");
  const size_t path = log.find("aria2c: /");
  const size_t ready = log.find("aria2 subprocess ready");
  // The npos checks come before the order checks: npos is the largest size_t, so a missing "ready"
  // line would otherwise pass as the last one.
  ASSERT_NE(not_running, std::string::npos) << log;
  ASSERT_NE(path, std::string::npos) << log;
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(not_running, path);
  EXPECT_LT(path, ready);
  EXPECT_THAT(log, HasSubstr(fmt::format("aria2 subprocess (pid {}) stopped: rpc", pid)));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_TRUE(testing::ProcessGone(pid));
  EXPECT_EQ(testing::FileMode(fs::path(cfg.DataDir) / "aria2.session"), 0600);
}

// The fake records its pid and never answers RPC. Three rounds of 100 ms wait and at most 200 ms
// probe end the wait within about 0.9 s, after which Start has to undo the process, the database
// and its threads.
TEST_F(InstanceAria2Test, ASilentAria2cIsStoppedAndTheStartUndone) {
  config::Config cfg = MakeConfig();
  const fs::path pid_file = tmp_ / "fake.pid";
  auto path = FakeAria2c(testing::RecordPidLine(pid_file) + "exec sleep 60\n");
  StartOptions options = Options();
  options.aria2_timing.rounds = 3;
  options.aria2_timing.probe = milliseconds(200);
  // Counted before Start, so that any thread the failed start leaves behind shows up as a
  // difference.
  const int threads_before = ThreadCount();
  auto inst = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_FALSE(inst);
  EXPECT_THAT(
      inst.error().Text(),
      StartsWith(fmt::format("o aria2c não respondeu na porta {} (aria2 rpc: ", cfg.Aria2RPCPort)));
  // No waiting time: Start has already returned, so the fake had its chance to write the file.
  const pid_t fake = testing::WaitForPid(pid_file, milliseconds(0));
  ASSERT_GT(fake, 0);
  EXPECT_TRUE(testing::ProcessGone(fake));
  // SQLite removes the -wal file when the last connection closes cleanly; one left behind would
  // mean the database is still open.
  EXPECT_FALSE(fs::exists(fs::path(cfg.DataDir) / "quorlin.db-wal")) << "the database is closed";
  // Polled, because a thread that has just ended can stay listed for a moment.
  EXPECT_TRUE(testing::Eventually([&] { return ThreadCount() == threads_before; }, seconds(5)))
      << ThreadCount() << " threads, " << threads_before << " before";
}

// The script's exit status 3 has to surface in the error text, and the limit of 4 s tells noticing
// the exit from sitting out all the rounds.
TEST_F(InstanceAria2Test, AnAria2cThatEndsStopsTheWaitAtOnce) {
  config::Config cfg = MakeConfig();
  auto path = FakeAria2c("exit 3\n");
  StartOptions options = Options();
  options.aria2_timing.interval = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto inst = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().Text(),
            fmt::format("o aria2c não respondeu na porta {} (aria2c terminou com status 3)",
                        cfg.Aria2RPCPort));
  // 40 rounds of 300 ms would take 12 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
}

TEST_F(InstanceAria2Test, APortHeldByAnotherUserIsNeverSentTheSecret) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run a listener as another user";
  auto setpriv = testing::FindTool("setpriv", "util-linux");
  ASSERT_TRUE(setpriv) << setpriv.error().Text();
  auto python = testing::FindTool("/usr/bin/python3", "python3");
  ASSERT_TRUE(python) << python.error().Text();
  config::Config cfg = MakeConfig();
  const int port = static_cast<int>(cfg.Aria2RPCPort);
  // Prints "got" for each accepted connection it reads from, even one that sends nothing ("got
  // 0"). The flush puts the text into the pipe at once, so it survives the kill.
  const std::string script = fmt::format(
      "import socket\n"
      "s = socket.socket()\n"
      "s.bind(('127.0.0.1', {}))\n"
      "s.listen(8)\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    print('got', len(c.recv(65536)), flush=True)\n"
      "    c.close()\n",
      port);
  auto listener = SpawnDaemon(
      setpriv->string(),
      {"--reuid=65534", "--regid=65534", "--clear-groups", python->string(), "-c", script});
  ASSERT_TRUE(listener) << listener.error().Text();
  // Start must find the port already held; if it ran earlier, it could see a free port and start
  // its own aria2c.
  ASSERT_TRUE(testing::Eventually([&] { return PortListenerIsForeign(port); }, seconds(10)));

  auto inst = Start(cfg, LogWriter{}, Options());
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().Text(),
            fmt::format("o aria2c não respondeu na porta {} (a porta é de outro usuário)", port));
  EXPECT_THAT(Log(), HasSubstr(fmt::format("aria2 rpc port {} belongs to another user; not probing",
                                           port)));
  EXPECT_EQ(Aria2cOf(::getpid(), port), -1) << "nothing started";

  // Stopped before its output is read: the loop below runs until end of file, which comes only
  // once the writing end is closed.
  EXPECT_TRUE(testing::StopTree(listener->pid, seconds(5)));
  std::string heard;
  char buf[4096];
  for (ssize_t n; (n = ::read(listener->output_fd, buf, sizeof buf)) > 0;) heard.append(buf, n);
  ::close(listener->output_fd);
  ::close(listener->pidfd);
  EXPECT_THAT(heard, Not(HasSubstr("got"))) << "the listener was sent something";
}

// The built-in engine's failure is logged but does not fail Start. The mixed engine is then in use
// with aria2c alone: a plain HTTP job completes, and jobs that need the built-in engine are
// refused.
TEST_F(InstanceAria2Test, WithoutTheBuiltInEngineAria2cStillRunsOrdinaryJobs) {
  config::Config cfg = MakeConfig();
  StartOptions options = Options();
  options.engine_factory = [](nativedl::Options) -> Result<BuiltEngine> {
    return Fail("motor de teste quebrado");
  };
  auto inst = Start(cfg, LogWriter{}, std::move(options));
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_THAT(Log(), HasSubstr("não iniciou: motor de teste quebrado"));
  aria2::Engine& engine = (*inst)->Engine();
  EXPECT_NE(dynamic_cast<aria2::Mixed*>(&engine), nullptr);

  testing::FakeHttpServer files;
  files.ServeFile("/a.bin", {.content = std::string(100000, 'z')});
  auto gid = engine.AddURI(Context::Background(), files.Url("/a.bin"),
                           {{"dir", (tmp_ / "out").string()}, {"out", "a.bin"}});
  ASSERT_TRUE(gid) << gid.error().Text();
  // A failed status call counts as not yet complete and is simply tried again.
  EXPECT_TRUE(testing::Eventually([&] {
    auto st = engine.TellStatus(Context::Background(), *gid);
    return st && st->Status == "complete";
  }));
  EXPECT_EQ(testing::ReadBytes(tmp_ / "out" / "a.bin"), std::string(100000, 'z'));

  // Three ways a job asks for the built-in engine: a key option, a media option, and the smb
  // scheme with no option at all.
  for (const auto& [uri, opts] : std::vector<std::pair<std::string, aria2::OptionMap>>{
           {files.Url("/enc.bin"), {{"moxel-mega-key", "k"}}},
           {files.Url("/v.mp4"), {{"moxel-midia", "1"}}},
           {"smb://127.0.0.1/jogos/x.iso", {}}}) {
    auto r = engine.AddURI(Context::Background(), uri, opts);
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error().Text(), aria2::kNativeMissing);
  }
  // The refusal comes before any transfer: the file server never saw a request for this path.
  EXPECT_EQ(files.RequestsFor("/enc.bin").size(), 0u);
  (*inst)->Shutdown();
}

}  // namespace
}  // namespace moxel::app
