/*
 * Brings up an aria2c daemon and hands it out only once it answers over RPC. Start finds the
 * program and lets Launch write the conf file, spawn the daemon, attach a supervisor and a client,
 * and ping until there is a reply. Each try uses a new Aria2Daemon with its own folder, so a
 * failed one is cleaned up by its destructor. The log descriptor is lent to the supervisor's relay
 * and must stay open until proc_ is gone.
 */
#include "testing/aria2_daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/system_tools.h"

namespace moxel::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadyLimit = std::chrono::seconds(20);
// Limits a single ping, so that the loop soon gets back to checking whether the daemon has ended.
constexpr auto kProbeLimit = std::chrono::milliseconds(500);

}  // namespace

Result<std::unique_ptr<Aria2Daemon>> Aria2Daemon::Start(Aria2DaemonOptions options) {
  auto program = FindTool("aria2c", "aria2");
  if (!program) return std::unexpected(program.error());
  // A port picked here may be taken by someone else before aria2c binds it: one more try.
  const int tries = options.port == 0 ? 2 : 1;
  Status last;
  // A port fixed by the caller gets one try, since a second would meet the same port. Whatever the
  // reason for a failure, it uses up a try.
  for (int i = 0; i < tries; ++i) {
    std::unique_ptr<Aria2Daemon> daemon(new Aria2Daemon());
    last = daemon->Launch(*program, options);
    if (last) return daemon;
  }
  return FailWrap(last.error(), "start aria2c");
}

Status Aria2Daemon::Launch(const fs::path& program, const Aria2DaemonOptions& options) {
  if (Dir().empty()) return Fail("no temporary folder");
  secret_ = options.secret.empty() ? RandomHex(16) : options.secret;
  if (options.port != 0) {
    port_ = options.port;
  } else {
    auto free = FreePort();
    if (!free) return std::unexpected(free.error());
    port_ = *free;
  }
  const fs::path conf = Dir() / "rpc.conf";
  AtomicWriteOptions mode;
  mode.mode = 0600;
  if (auto st = WriteFileAtomic(conf, "rpc-secret=" + secret_ + "\n", mode); !st) return st;
  // O_CLOEXEC keeps the descriptor out of the daemon, whose output reaches this file through the
  // relay.
  log_fd_ = ::open((Dir() / "aria2c.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  std::vector<std::string> args = {
      "--conf-path=" + conf.string(), "--enable-rpc",
      "--rpc-listen-all=false",       fmt::format("--rpc-listen-port={}", port_),
      "--dir=" + Dir().string(),      fmt::format("--stop-with-process={}", ::getpid()),
  };
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto child = SpawnDaemon(program.string(), args);
  if (!child) return std::unexpected(child.error());
  proc_ = aria2::Supervise(*child, log_fd_);
  client_ = aria2::NewClient(fmt::format("http://127.0.0.1:{}/jsonrpc", port_), secret_);

  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  Status probe;
  while (std::chrono::steady_clock::now() < until) {
    // Checked before each ping, so a daemon that refuses its options fails at once with its status
    // and log instead of after the full 20 seconds.
    if (proc_->Exited(std::chrono::milliseconds(0))) {
      return Fail(
          fmt::format("aria2c ended with status {}: {}", proc_->ExitStatus().value_or(-1), Log()));
    }
    probe = client_->Ping(Context::WithTimeout(Context::Background(), kProbeLimit));
    if (probe) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(fmt::format("aria2c did not answer on port {}: {}; {}", port_,
                          probe ? "" : probe.error().Text(), Log()));
}

// A Launch that failed early leaves proc_ and client_ null and log_fd_ at -1, so each step checks
// first.
Aria2Daemon::~Aria2Daemon() {
  // Short waits: a daemon answers the shutdown request at once but takes seconds to end, and no
  // test needs its session.
  if (proc_ && client_) (void)proc_->Stop(*client_, std::chrono::milliseconds(500));
  proc_.reset();  // joins the relay before its log closes
  if (log_fd_ >= 0) ::close(log_fd_);
}

// Needs a daemon that Start returned, as neither pointer is checked.
std::string Aria2Daemon::Stop(std::chrono::milliseconds wait) {
  return proc_->Stop(*client_, wait);
}

std::string Aria2Daemon::Log() const { return ReadBytes(Dir() / "aria2c.log"); }

}  // namespace moxel::testing
