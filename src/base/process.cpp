#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/unique_fd.h"

extern char** environ;

namespace moxel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
// Without a pidfd the loop cannot sleep until the child exits, so it looks this often.
constexpr auto kExitPollTick = std::chrono::milliseconds(20);
// After the child has exited and its group was killed, a pipe can only stay open in a process
// that left the group; its output is not waited for longer than this.
constexpr auto kDrainGrace = std::chrono::seconds(1);

// The cancel callback may still run after RunProcess has returned (Context calls callbacks
// outside its lock), so the eventfd it writes lives as long as the last callback copy.
struct WakeFd {
  UniqueFd fd;
  void Signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Starts a child as every child of the program starts: the given standard descriptors and no
// other descriptor of ours (one opened without close-on-exec, a library's socket say, stays ours);
// its own process group, so one kill reaches everything it starts and a terminal's Ctrl-C does
// not; default signal dispositions and an empty mask, so a signal ignored or blocked here (the
// headless program blocks SIGTERM in every thread) is not inherited. Returns posix_spawn's code.
int SpawnChild(pid_t* pid, const std::string& program, char* const* argv, char* const* envp,
               int in_fd, int out_fd, int err_fd) {
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(&actions.actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  return ::posix_spawn(pid, program.c_str(), &actions.actions, &attr.attr, argv, envp);
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  std::vector<std::string> env;
  if (options.inherit_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced =
          std::any_of(options.env_extra.begin(), options.env_extra.end(),
                      [&](const std::string& extra) { return EnvName(extra) == EnvName(entry); });
      if (!replaced) env.emplace_back(entry);
    }
  }
  env.insert(env.end(), options.env_extra.begin(), options.env_extra.end());
  return env;
}

std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// True once the child has ended; it is left unreaped, so its pid (which is also the process
// group id) cannot be reused while the group is still being killed.
bool ChildEnded(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // reaped behind our back (SIGCHLD ignored): nothing left to wait for
  }
  return info.si_pid != 0;
}

// A descriptor that becomes readable when the child ends, or -1 on kernels without pidfds (the
// loop then looks for the exit on a short tick). Called through syscall(): the glibc wrapper
// arrived late and its header lacks C linkage in some versions.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

int PollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60 * 60 * 1000));
}

std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::unexpected<Error> SysFail(const std::string& program, std::string_view what, int err) {
  return Fail(fmt::format("{}: {}: {}", program, what, std::strerror(err)));
}

}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return Fail("run process: no program");
  const std::string& program = options.argv[0];
  if (auto st = ctx.Err(); !st) return FailWrap(st.error(), program);

  // Every descriptor is close-on-exec; the child receives only what the file actions give it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysFail(program, "pipe", errno);
  UniqueFd out_read(fds[0]), out_write(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysFail(program, "pipe", errno);
  UniqueFd err_read(fds[0]), err_write(fds[1]);
  UniqueFd in_parent, in_child;
  if (options.stdin_data) {
    // A socket rather than a pipe, so that writing to a child that quit raises no SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return SysFail(program, "socketpair", errno);
    }
    in_parent.Reset(fds[0]);
    in_child.Reset(fds[1]);
  } else {
    in_child.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_child.valid()) return SysFail(program, "open /dev/null", errno);
  }
  if (!SetNonBlocking(out_read.get()) || !SetNonBlocking(err_read.get()) ||
      (in_parent.valid() && !SetNonBlocking(in_parent.get()))) {
    return SysFail(program, "fcntl", errno);
  }
  auto wake = std::make_shared<WakeFd>();
  wake->fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->fd.valid()) return SysFail(program, "eventfd", errno);

  const std::vector<std::string> env = BuildEnv(options);
  std::vector<char*> argv_c = CStrings(options.argv);
  std::vector<char*> env_c = CStrings(env);
  pid_t pid = -1;
  const int spawn_rc = SpawnChild(&pid, program, argv_c.data(), env_c.data(), in_child.get(),
                                  out_write.get(), err_write.get());
  in_child.Reset();
  out_write.Reset();
  err_write.Reset();
  if (spawn_rc != 0) return SysFail(program, "start", spawn_rc);

  UniqueFd pidfd(PidFd(pid));
  Context::Registration on_cancel = ctx.OnCancel([wake] { wake->Signal(); });

  ProcessResult result;
  const std::string_view stdin_data =
      options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  size_t stdin_sent = 0;
  if (in_parent.valid() && stdin_data.empty()) in_parent.Reset();
  bool ended = false;
  bool group_killed = false;
  std::optional<Clock::time_point> drain_until;
  std::optional<Error> stop_error;
  char buffer[kReadChunk];

  while (true) {
    if (!ended && ChildEnded(pid)) ended = true;
    if (ended && !group_killed) {
      KillGroup(pid);
      group_killed = true;
      drain_until = Clock::now() + kDrainGrace;
    }
    if (ended && !out_read.valid() && !err_read.valid()) break;
    if (drain_until && Clock::now() >= *drain_until) break;
    if (auto st = ctx.Err(); !st) {
      stop_error = Wrap(st.error(), program);
      break;
    }

    std::vector<pollfd> polls;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_read.valid()) {
      out_idx = static_cast<int>(polls.size());
      polls.push_back({out_read.get(), POLLIN, 0});
    }
    if (err_read.valid()) {
      err_idx = static_cast<int>(polls.size());
      polls.push_back({err_read.get(), POLLIN, 0});
    }
    if (in_parent.valid()) {
      in_idx = static_cast<int>(polls.size());
      polls.push_back({in_parent.get(), POLLOUT, 0});
    }
    polls.push_back({wake->fd.get(), POLLIN, 0});
    std::optional<Clock::time_point> wake_at = Earlier(ctx.Deadline(), drain_until);
    if (!ended) {
      if (pidfd.valid()) {
        polls.push_back({pidfd.get(), POLLIN, 0});
      } else {
        wake_at = Earlier(wake_at, Clock::now() + kExitPollTick);
      }
    }
    const int n_ready = ::poll(polls.data(), polls.size(), PollTimeoutMs(wake_at));
    if (n_ready < 0) {
      if (errno == EINTR) continue;
      stop_error = Error(fmt::format("{}: poll: {}", program, std::strerror(errno)));
      break;
    }

    if (out_idx >= 0 && polls[out_idx].revents != 0) {
      const ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        const size_t room = options.stdout_cap - result.out.size();
        if (static_cast<size_t>(n) > room) {
          result.out.append(buffer, room);
          result.out_overflow = true;
          break;
        }
        result.out.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_read.Reset();
      }
    }
    if (err_idx >= 0 && polls[err_idx].revents != 0) {
      const ssize_t n = ::read(err_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, static_cast<size_t>(n));
        // Trimmed in batches, so a chatty child costs linear time, not quadratic.
        if (result.err.size() > 2 * options.stderr_tail + kReadChunk) {
          result.err.erase(0, result.err.size() - options.stderr_tail);
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_read.Reset();
      }
    }
    if (in_idx >= 0 && polls[in_idx].revents != 0) {
      const size_t chunk = std::min(stdin_data.size() - stdin_sent, kReadChunk);
      const ssize_t n = ::send(in_parent.get(), stdin_data.data() + stdin_sent, chunk,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) stdin_sent += static_cast<size_t>(n);
      // A child that stops reading its input is its own business, not a failure of the run.
      if (stdin_sent == stdin_data.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        in_parent.Reset();
      }
    }
  }

  if (!group_killed) KillGroup(pid);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (stop_error) return Fail(*stop_error);
  if (waited < 0) return SysFail(program, "wait", errno);
  if (result.err.size() > options.stderr_tail) {
    result.err.erase(0, result.err.size() - options.stderr_tail);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<SpawnedChild> SpawnDaemon(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty()) return Fail("spawn: no program");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysFail(path, "pipe", errno);
  UniqueFd out_read(fds[0]), out_write(fds[1]);
  UniqueFd in_child(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!in_child.valid()) return SysFail(path, "open /dev/null", errno);

  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argv_c = CStrings(argv);
  pid_t pid = -1;
  const int spawn_rc = SpawnChild(&pid, path, argv_c.data(), environ, in_child.get(),
                                  out_write.get(), out_write.get());
  if (spawn_rc != 0) return SysFail(path, "start", spawn_rc);

  // The child cannot have been reaped yet: nothing in the program waits for any child but its
  // own, and SIGCHLD is never ignored, so this pidfd names the child just started.
  const int pidfd = PidFd(pid);
  if (pidfd < 0) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(fmt::format("pidfd_open: {}", std::strerror(code)));
  }
  return SpawnedChild{.pid = pid, .pidfd = pidfd, .output_fd = out_read.Release()};
}

}  // namespace moxel
