/*
 * Runs the desktop's folder opener as a child process, and provides the threads on which such slow
 * work can run. XdgOpen blocks its caller, checking the child and the context in turn.
 * BackgroundTasks hands its tasks a context that Close cancels. Its one mutex guards the task
 * list, and threads are joined only after it is released, because a finishing task needs it to
 * mark itself done.
 */
#include "api/folder_opener.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/log.h"

extern char** environ;

namespace moxel::api {

namespace {

// How often the wait for the opener looks whether the caller gave up.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace

Status XdgOpen(const Context& ctx, const std::string& dir) {
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message is built from the result and not
  // from errno.
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) return Fail(fmt::format("xdg-open: {}", std::strerror(spawned)));

  int status = 0;
  while (true) {
    // WNOHANG gives 0 while the child runs, which falls through to the wait below; an exit is thus
    // noticed within about one step of 50 ms.
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR)
      return Fail(fmt::format("xdg-open: wait: {}", std::strerror(errno)));
    if (!ctx.WaitFor(kWaitStep)) {
      // Some openers stay in the foreground with the file manager; the program is leaving.
      (void)kill(pid, SIGTERM);
      // Blocks until the child is gone so that no zombie is left, starting again when a signal
      // interrupts the wait.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Fail(Error(kCancelled, "xdg-open: cancelled"));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Fail(fmt::format("xdg-open: {}", DescribeStatus(status)));
}

BackgroundTasks::BackgroundTasks(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

BackgroundTasks::~BackgroundTasks() { Close(); }

// The caller holds mu_. Setting `done` is a task's last step, so joining the threads moved out
// here takes only a moment.
void BackgroundTasks::ReapLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool BackgroundTasks::Run(std::function<void(const Context& ctx)> task) {
  std::list<std::thread> finished;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
    if (!closed_) {
      Task& slot = tasks_.emplace_back();
      try {
        // List nodes don't move, so &slot stays valid even after Close splices the list. The new
        // thread can't set `done` before Run releases mu_, so slot.thread is assigned by then.
        slot.thread = std::thread([this, &slot, task = std::move(task)] {
          task(ctx_);
          std::lock_guard inner(mu_);
          slot.done = true;
        });
        started = true;
      } catch (const std::system_error& e) {
        MOXEL_LOG("background task not started: {}", e.what());
        tasks_.pop_back();
      }
    }
  }
  for (std::thread& t : finished) t.join();
  return started;
}

void BackgroundTasks::Close() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ctx_.Cancel();
    // Emptying tasks_ under the lock lets a second Close, such as the destructor's, find nothing
    // to join.
    all.splice(all.end(), tasks_);
  }
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace moxel::api
