/*
 * Launches the program as a child and follows it to its end through two handles: the pid, for
 * signals and reaping, and a pidfd, for waiting with a time limit. Start sets up both, and the
 * calls that act on the process refuse to run without them. Whichever of Exited and Wait reaps the
 * child first stores its status in status_. From then on the pid must not be used, because the
 * kernel may give the number to another process. What the child writes is read back from files, so
 * it can still be examined after the end.
 */
#include "testing/app_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "testing/file_helpers.h"
#include "testing/free_port.h"

extern char** environ;

namespace moxel::testing {
namespace {

namespace fs = std::filesystem;

// WaitForLog rereads the whole log on each turn, so this pause limits the work as well as the
// delay in noticing a line.
constexpr auto kLogPollInterval = std::chrono::milliseconds(20);

// Sanitizer settings travel on, so a child's report lands where the test run expects it.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                          "TMPDIR"};

// Follows the shell's convention: exit(3) gives 3, an end by SIGTERM (15) gives 143 and one by
// SIGKILL (9) gives 137.
int StatusCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

Result<int> FreeLoopbackPort() { return FreePort("127.0.0.1"); }

httplib::Client ProgramClient(const std::string& host, int port) {
  httplib::Client client(host, port);
  client.set_connection_timeout(std::chrono::seconds(90));
  client.set_read_timeout(std::chrono::seconds(90));
  client.set_write_timeout(std::chrono::seconds(90));
  return client;
}

AppProcess::AppProcess(AppProcessOptions options) : options_(std::move(options)) {}

AppProcess::~AppProcess() {
  // A set status_ means the child is already reaped and its pid may belong to another process.
  // SIGKILL cannot be caught, so the blocking waitpid gets its answer.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

fs::path AppProcess::Home() const { return options_.root / "home"; }
fs::path AppProcess::DataDir() const { return options_.root / "data"; }
fs::path AppProcess::ConfigDir() const { return options_.root / "config"; }
fs::path AppProcess::CacheDir() const { return options_.root / "cache"; }
fs::path AppProcess::TempDir() const { return options_.root / "tmp"; }
fs::path AppProcess::LibraryRoot() const { return options_.root / "library"; }
fs::path AppProcess::LogFile() const { return DataDir() / "logs" / "moxel-downloader.log"; }
fs::path AppProcess::StderrFile() const { return options_.root / (options_.name + ".stderr"); }

std::string AppProcess::Log() const { return ReadBytes(LogFile()); }
std::string AppProcess::Stderr() const { return ReadBytes(StderrFile()); }

// Succeeds once per object: pid_ is not reset when the process ends, so another launch needs
// another AppProcess.
Status AppProcess::Start() {
  if (pid_ > 0) return Fail("already started");
  port_ = options_.port;
  if (port_ == 0) {
    auto free = FreeLoopbackPort();
    if (!free) return std::unexpected(free.error());
    // The port was released again and the child binds it later, so port() tells what the child was
    // asked to use, not what it holds.
    port_ = *free;
  }

  std::error_code ec;
  const fs::path runtime = options_.root / "run";
  // Creating these also creates the root, which must exist before the spawn opens the stdout and
  // stderr files in it.
  for (const fs::path& dir : {Home(), runtime, options_.root / "downloads"}) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  }
  // A runtime folder is expected to be open to its owner alone (0700), while create_directories
  // leaves the mode to the umask.
  fs::permissions(runtime, fs::perms::owner_all, ec);

  // No D-Bus address and a runtime folder without a bus: the secret store fails at once instead
  // of reaching the desktop session's keyring.
  std::map<std::string, std::string> env = {
      {"HOME", Home().string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"XDG_CONFIG_HOME", (Home() / ".config").string()},
      {"XDG_DATA_HOME", (Home() / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (Home() / ".cache").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_DOWNLOAD_DIR", (options_.root / "downloads").string()},
      {"QUORLIN_DATA_DIR", DataDir().string()},
      {"QUORLIN_CONFIG_DIR", ConfigDir().string()},
      {"QUORLIN_CACHE_DIR", CacheDir().string()},
      {"QUORLIN_TEMP_DIR", TempDir().string()},
      {"QUORLIN_ROOT", LibraryRoot().string()},
      {"QUORLIN_PORT", std::to_string(port_)},
      {"QUORLIN_HEADLESS", "1"},
      // The shipped catalogue addresses are outside hosts: a test that wants covers serves its
      // own and turns this back on.
      {"QUORLIN_FETCH_BOXART", "false"},
  };
  for (const char* name : kPassedThrough) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Entries apply in order, so the last one for a name wins. Replacing QUORLIN_PORT here changes
  // what the child sees but not port_.
  for (const auto& [name, value] : options_.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  // These pointers lead into the strings of entries, so entries must be complete before the first
  // is taken and stay alive until the spawn. A null pointer ends the array.
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = options_.program.string();
  char* argv[] = {program.data(), nullptr};

  const std::string out_path = (options_.root / (options_.name + ".stdout")).string();
  const std::string err_path = StderrFile().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a read in the child ends at once instead of taking the test runner's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The test runner may have signals blocked or ignored; the program must start with the
  // defaults, as it would from a desktop launcher.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Starting a new program resets caught signals by itself but keeps ignored ones ignored, so
  // those that matter are named here.
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set have no effect unless their flags are given.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and takes the program as a path
  // without searching PATH.
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return Fail(fmt::format("spawn {}: {}", program, std::strerror(spawned)));
  // Stored before pidfd_open, so that the destructor still kills and reaps the child when that
  // call fails.
  pid_ = pid;
  // The child is not reaped yet, so the pid surely still means this process. The descriptor
  // becomes readable when it ends, which is what Wait polls for.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) return Fail(fmt::format("pidfd_open: {}", std::strerror(errno)));
  return {};
}

// Asks without blocking, and reaps the child as a side effect. A process that was never started
// counts as not exited.
bool AppProcess::Exited() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int wait_status = 0;
  if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
    status_ = StatusCode(wait_status);
    return true;
  }
  return false;
}

// Searches the file from its beginning, so text that is already there counts at once. The search
// comes before the time check, so even a limit of zero looks once.
bool AppProcess::WaitForLog(std::string_view text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (Log().find(text) != std::string::npos) return true;
    // One last look: the line may have been written just before the end.
    if (Exited()) return Log().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kLogPollInterval);
  }
}

Result<std::string> AppProcess::WaitForInterface(std::chrono::milliseconds limit) {
  constexpr std::string_view kLine = "interface em ";
  if (!WaitForLog(kLine, limit)) {
    return Fail(
        fmt::format("no \"interface em\" line\n--- log:\n{}\n--- stderr:\n{}", Log(), Stderr()));
  }
  std::string log = Log();
  size_t start = log.find(kLine) + kLine.size();
  size_t end = log.find('\n', start);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A process that has ended but is not reaped still accepts a signal, so Stop then succeeds and
// returns the status it ended with.
Status AppProcess::Signal(int sig) {
  if (pid_ <= 0 || status_) return Fail("the process is not running");
  if (::kill(pid_, sig) != 0) return Fail(fmt::format("kill: {}", std::strerror(errno)));
  return {};
}

// The status is kept, so later calls return it at once. After a timeout the call fails, but the
// next one returns the killed child's status, normally 137.
Result<int> AppProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  if (pid_ <= 0) return Fail("the process was not started");
  pollfd pfd{.fd = pidfd_, .events = POLLIN, .revents = 0};
  int ready;
  // A signal to the test process interrupts poll, and the wait then begins again with the full
  // limit.
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  // Both a timeout (0) and a failed poll (-1) come here; the child is reaped so that nothing is
  // left for the destructor.
  if (ready <= 0) {
    ::kill(pid_, SIGKILL);
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    status_ = StatusCode(wait_status);
    return Fail(fmt::format("still running after {} ms; killed", limit.count()));
  }
  int wait_status = 0;
  if (::waitpid(pid_, &wait_status, 0) != pid_) {
    return Fail(fmt::format("waitpid: {}", std::strerror(errno)));
  }
  status_ = StatusCode(wait_status);
  return *status_;
}

// Fails once the process has been reaped, even by Exited; Wait still gives the status then.
Result<int> AppProcess::Stop(std::chrono::milliseconds limit) {
  if (auto sent = Signal(SIGTERM); !sent) return std::unexpected(sent.error());
  return Wait(limit);
}

Result<HostPort> SplitInterfaceAddress(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return Fail(fmt::format("not an http address: {}", url));
  std::string_view rest = url.substr(kScheme.size());
  // Without a slash, find gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find('/'));
  // The last colon separates the port, so "[::1]:8080" gives the host "[::1]", brackets included.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("no port in {}", url));
  HostPort out{.host = std::string(rest.substr(0, colon)), .port = 0};
  std::string_view digits = rest.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
  // The digits must be used up: "80x" stops at the "x" and fails, as do an empty port, "0" and
  // "-5".
  if (ec != std::errc() || end != digits.data() + digits.size() || out.port <= 0) {
    return Fail(fmt::format("bad port in {}", url));
  }
  return out;
}

}  // namespace moxel::testing
