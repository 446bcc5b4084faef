// A real aria2c daemon for tests, on a loopback port, with its secret in a 0600 conf file (never
// in argv) and its own download folder. It ends with the test process (--stop-with-process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aria2/client.h"
#include "aria2/process.h"
#include "base/error.h"
#include "testing/temp_dir.h"

namespace moxel::testing {

struct Aria2DaemonOptions {
  // Empty: a random one.
  std::string secret = {};
  // 0: a FreePort(); a daemon that finds it taken is started once more on another.
  int port = 0;
  // More aria2c options, after the daemon's own.
  std::vector<std::string> args = {};
};

class Aria2Daemon {
 public:
  // Ready once Ping answers. Fails naming the package when aria2c is missing, and with the
  // daemon's log when it ends or stays silent.
  static Result<std::unique_ptr<Aria2Daemon>> Start(Aria2DaemonOptions options = {});
  // Stops a daemon still running (aria2::Process::Stop with short waits).
  ~Aria2Daemon();
  Aria2Daemon(const Aria2Daemon&) = delete;
  Aria2Daemon& operator=(const Aria2Daemon&) = delete;

  int port() const { return port_; }
  const std::string& secret() const { return secret_; }
  pid_t pid() const { return proc_->Pid(); }
  // The daemon's own folder: its --dir, conf file ("rpc.conf") and output log ("aria2c.log").
  const std::filesystem::path& Dir() const { return dir_.path(); }
  aria2::Client& Client() { return *client_; }
  aria2::Process& Process() { return *proc_; }
  // "already", "rpc", "signal" or "kill".
  std::string Stop(std::chrono::milliseconds wait);
  // What the daemon wrote so far, as the relay logged it.
  std::string Log() const;

 private:
  Aria2Daemon() = default;
  Status Launch(const std::filesystem::path& program, const Aria2DaemonOptions& options);

  TempDir dir_;
  int port_ = 0;
  std::string secret_;
  int log_fd_ = -1;
  std::unique_ptr<aria2::Client> client_;
  std::unique_ptr<aria2::Process> proc_;
};

}  // namespace moxel::testing
