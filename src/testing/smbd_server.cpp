/*
 * Runs a private smbd for a test: it writes a configuration into a temporary folder, registers one
 * Samba password, spawns the daemon and waits for its port to accept connections. Start prepares
 * the object and Launch fills in pid_, through which the signalling methods and the destructor
 * reach the whole process tree. The lan option picks the route: null means loopback, a free port
 * and a spawn made here, otherwise the LanHost spawns and stops smbd on port 445.
 */
#include "testing/smbd_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "smbfs/smbfs.h"
#include "testing/free_port.h"
#include "testing/system_tools.h"

extern char** environ;

namespace moxel::testing {
namespace {

namespace fs = std::filesystem;

// Passed to timeout(1) around a loopback smbd, so a daemon whose test process died without running
// destructors still ends.
constexpr std::chrono::seconds kLifetime{600};
constexpr const char* kRequire = "MOXEL_REQUIRE_SMBD";

// The state paths all lie under dir/run, which keeps this smbd apart from a system Samba. A retry
// with another port rewrites the file but names the same passdb, so the account added on the first
// attempt stays valid.
std::string Config(const fs::path& dir, const std::string& ip, int port) {
  const std::string run = (dir / "run").string();
  const auto share = [&](std::string_view name) { return (dir / "shares" / name).string(); };
  return fmt::format(R"([global]
  smb ports = {port}
  interfaces = {ip}
  bind interfaces only = yes
  disable netbios = yes
  pid directory = {run}
  lock directory = {run}
  state directory = {run}
  cache directory = {run}
  private dir = {run}
  ncalrpc dir = {run}/ncalrpc
  log file = {run}/log.%m
  map to guest = Bad User
  server min protocol = SMB2
  load printers = no
  disable spoolss = yes
  passdb backend = tdbsam:{run}/passdb.tdb
[Jogos]
  path = {jogos}
  guest ok = yes
  read only = no
  force user = root
[fotos]
  path = {fotos}
  guest ok = yes
  read only = yes
  force user = root
[ADMIN$]
  path = {admin}
  guest ok = yes
  read only = yes
  browseable = yes
  force user = root
[privado]
  path = {privado}
  valid users = {user}
  guest ok = no
  read only = no
  force user = root
)",
                     fmt::arg("port", port), fmt::arg("ip", ip), fmt::arg("run", run),
                     fmt::arg("jogos", share("Jogos")), fmt::arg("fotos", share("fotos")),
                     fmt::arg("admin", share("ADMIN")), fmt::arg("privado", share("privado")),
                     fmt::arg("user", SmbdServer::kUser));
}

// argv[0] must be a path, since posix_spawn does not search PATH. The file actions run in order:
// stdout is opened on the log before stderr is duplicated from it, and higher descriptors are
// closed so the daemon does not hold the test's files or sockets open. A failure comes back as the
// return value, not in errno.
Result<pid_t> SpawnLogged(std::vector<std::string> argv, const fs::path& log) {
  std::vector<char*> argv_c;
  for (std::string& a : argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Works only for a direct child. A result of 0 means it still runs; once it has ended this call
// reaps it, so the pid must not be used afterwards.
bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

Result<std::unique_ptr<SmbdServer>> SmbdServer::Start(SmbdServerOptions options) {
  // The tools are looked up before the root check, so a missing package is reported even to a run
  // without root.
  auto smbd = FindTool("smbd", "samba");
  if (!smbd) return std::unexpected(smbd.error());
  auto smbpasswd = FindTool("smbpasswd", "samba");
  if (!smbpasswd) return std::unexpected(smbpasswd.error());
  if (!IsRoot()) return std::unexpected(Unavailable(kRequire, "smbd needs root"));
  if (::getpwnam(kUser) == nullptr) {
    return Fail(
        fmt::format("the Unix account {} is missing: useradd --system --no-create-home "
                    "--shell /usr/sbin/nologin {}",
                    kUser, kUser));
  }
  // The constructor is private, which rules out make_unique. An early return from here on destroys
  // a server whose pid_ is still -1, so nothing gets signalled.
  std::unique_ptr<SmbdServer> server(new SmbdServer());
  server->options_ = std::move(options);
  const fs::path& dir = server->dir_.path();
  // These names must match the paths in Config and ShareDir.
  for (const char* sub :
       {"run", "run/ncalrpc", "shares/Jogos", "shares/fotos", "shares/ADMIN", "shares/privado"}) {
    if (auto st = MakeDirs(dir / sub, 0755); !st) return std::unexpected(st.error());
  }
  server->ip_ = server->options_.lan != nullptr ? server->options_.lan->Ip() : "127.0.0.1";
  // A free port can be taken before smbd binds it: one more try with another.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (server->options_.lan != nullptr) {
      server->port_ = 445;
    } else {
      auto port = FreePort(server->ip_);
      if (!port) return std::unexpected(port.error());
      server->port_ = *port;
    }
    const fs::path conf = dir / "smb.conf";
    if (auto st = WriteFileAtomic(conf, Config(dir, server->ip_, server->port_)); !st) {
      return std::unexpected(st.error());
    }
    // Only the first attempt adds the user, as the password database outlives a change of port.
    if (attempt == 0) {
      ProcessOptions add({smbpasswd->string(), "-c", conf.string(), "-a", "-s", kUser}, 1 << 16,
                         1 << 16);
      // With -s, smbpasswd reads the new password and its repetition from stdin, one per line.
      add.stdin_data = server->options_.password + "\n" + server->options_.password + "\n";
      auto added =
          RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), add);
      if (!added) return std::unexpected(added.error());
      if (!added->Succeeded()) return Fail("smbpasswd: " + added->err + added->out);
    }
    if (auto st = server->Launch(); st) return server;
    // On a LanHost the port is fixed at 445, so a second attempt would change nothing.
    if (server->options_.lan != nullptr || attempt == 1) {
      return Fail("smbd did not start: " + server->Log());
    }
  }
  return Fail("smbd did not start");
}

Result<SmbdServer*> SmbdServer::ForProcess() {
  // The static keeps ownership: callers get a borrowed pointer and must not delete it.
  static Result<std::unique_ptr<SmbdServer>> server = Start();
  if (!server) return std::unexpected(server.error());
  return server->get();
}

Status SmbdServer::Launch() {
  auto smbd = FindTool("smbd", "samba");
  if (!smbd) return std::unexpected(smbd.error());
  // Staying in the foreground keeps smbd the process that was spawned, so pid_ remains its handle,
  // and its messages go to the redirected stdout.
  std::vector<std::string> argv = {
      smbd->string(),   "--foreground", "--no-process-group",
      "--debug-stdout", "-s",           (dir_.path() / "smb.conf").string()};
  if (options_.lan != nullptr) {
    auto pid = options_.lan->Spawn(argv, "smbd");
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
  } else {
    auto timeout = FindTool("timeout", "coreutils");
    if (!timeout) return std::unexpected(timeout.error());
    // pid_ is now that of timeout, with smbd as its child, so signals have to go to the tree. At
    // 600 s timeout sends SIGTERM, and SIGKILL 5 s later.
    argv.insert(argv.begin(),
                {timeout->string(), "-k", "5", fmt::format("{}s", kLifetime.count())});
    auto pid = SpawnLogged(argv, dir_.path() / "smbd.log");
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop notice a dead child early instead of after the full 30 s.
    if (WaitForListener(ip_, port_, std::chrono::milliseconds(200))) return {};
    if (options_.lan == nullptr && !Alive(pid_)) {
      // Alive has reaped the child and its pid may be reused; -1 keeps the destructor from
      // signalling a stranger.
      pid_ = -1;
      return Fail("smbd ended");
    }
  }
  (void)StopTree(pid_, std::chrono::seconds(5));
  pid_ = -1;
  return Fail("smbd did not listen within 30 s");
}

// SIGCONT goes first because a server left paused cannot act on SIGTERM until it runs again.
SmbdServer::~SmbdServer() {
  if (pid_ <= 0) return;
  (void)SignalTree(pid_, SIGCONT);
  if (options_.lan != nullptr) {
    (void)options_.lan->Stop(pid_, std::chrono::seconds(5));
  } else {
    (void)StopTree(pid_, std::chrono::seconds(5));
  }
}

std::string SmbdServer::Url(std::string_view share, std::string_view path) const {
  smbfs::Target target;
  target.Host = ip_;
  target.Port = std::to_string(port_);
  target.Share = std::string(share);
  target.Path = std::string(path);
  return target.URL();
}

fs::path SmbdServer::ShareDir(std::string_view share) const {
  // "ADMIN$" maps to shares/ADMIN; other names are used unchanged and not checked.
  return dir_.path() / "shares" / (share == "ADMIN$" ? std::string("ADMIN") : std::string(share));
}

// The kernel still completes connections while smbd is stopped, so clients see silence rather than
// a refusal.
Status SmbdServer::Pause() { return SignalTree(pid_, SIGSTOP); }

Status SmbdServer::Resume() { return SignalTree(pid_, SIGCONT); }

std::string SmbdServer::Log() const {
  std::string out;
  // An unreadable log is skipped, so the result may be empty.
  for (const char* name : {"smbd.log"}) {
    auto text = ReadFile(dir_.path() / name);
    if (text) out += *text;
  }
  if (options_.lan != nullptr) {
    auto text = ReadFile(options_.lan->Dir() / "smbd.log");
    if (text) out += *text;
  }
  return out;
}

}  // namespace moxel::testing
