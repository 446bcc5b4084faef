// Supervision of an aria2c child that the program started: one thread reaps it the moment it
// ends, another relays its output into the log with secrets and noise taken out, and Stop ends it
// in escalating steps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "aria2/client.h"
#include "base/error.h"
#include "base/process.h"

namespace moxel::aria2 {

class Process {
 public:
  // Kills a child still running (through its pidfd), then joins both threads: at most about 1 s
  // after the child was reaped, however long a grandchild keeps the output pipe open.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Whether the child has ended, waiting at most `wait` for it; a wait of zero or less only
  // looks.
  bool Exited(std::chrono::milliseconds wait) const;

  // The exit status once the child has ended (128 + the signal number when a signal ended it).
  std::optional<int> ExitStatus() const;

  // Ends the child and says how: "already" (it had ended, or ended within 1 s of a failed
  // shutdown request), "rpc" (aria2.shutdown through `client`, then it ended within `wait`),
  // "signal" (SIGTERM, then it ended within `wait`) or "kill". Never fails.
  std::string Stop(const Client& client, std::chrono::milliseconds wait);

  // Sends a signal through the pidfd, never by pid: once the child has been reaped this fails
  // with ESRCH ("No such process") even when its pid already names another process.
  Status Signal(int sig) const;

 private:
  friend std::unique_ptr<Process> Supervise(SpawnedChild child, int log_fd);
  Process(SpawnedChild child, int log_fd);
  void Wait();
  void Relay();

  pid_t pid_;
  int pidfd_;
  int output_fd_;
  int log_fd_;
  int wake_fd_;  // tells the relay the child was reaped

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_; set exactly once
  int status_ = -1;    // guarded by mu_

  std::jthread waiter_;
  std::jthread relay_;
};

// Takes over a child that SpawnDaemon started (its pidfd and output pipe included). Each line the
// child writes goes to `log_fd` as "aria2c: <line>"; -1 discards, and the pipe is drained either
// way.
std::unique_ptr<Process> Supervise(SpawnedChild child, int log_fd);

// What the relay makes of one line of aria2c's output: ANSI escapes stripped, every link passed
// through http::RedactURL, cut to 2 KiB; nullopt for a line not worth logging (blank, or one of
// aria2c's "[#…" progress readouts).
std::optional<std::string> CleanOutputLine(std::string_view line);

}  // namespace moxel::aria2
