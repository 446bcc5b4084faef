// The built program as a child process for end-to-end tests: headless (QUORLIN_HEADLESS=1), with
// every folder it touches (home, XDG, QUORLIN_*) inside a folder of the test's, and a clean
// environment so the user's own keyring, settings and library are never reached.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moxel::testing {

struct AppProcessOptions {
  std::filesystem::path program;
  // Holds the process's folders (see the accessors below). Two processes given the same root
  // share their data folder and log, as two launches by one user would.
  std::filesystem::path root;
  // Names this launch's stdout/stderr files in `root`, so launches on one root keep theirs apart.
  std::string name = "app";
  // QUORLIN_PORT; 0 picks a port that is free when the process starts.
  int port = 0;
  // Applied after the defaults, so a test can replace one (PATH, QUORLIN_BIND…); nullopt removes
  // the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
};

// A loopback port nothing listens on right now (bound and released); see FreePort.
Result<int> FreeLoopbackPort();

// A client for a started program's HTTP server. A sanitizer build in a full parallel test run can
// take seconds to answer, so it waits 90 s where the library's default gives up after five
// seconds.
httplib::Client ProgramClient(const std::string& host, int port);

class AppProcess {
 public:
  explicit AppProcess(AppProcessOptions options);
  // Kills and reaps a process still running.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Makes the folders and starts the program.
  Status Start();

  pid_t pid() const { return pid_; }
  // The port given in QUORLIN_PORT.
  int port() const { return port_; }

  std::filesystem::path Home() const;
  std::filesystem::path DataDir() const;
  std::filesystem::path ConfigDir() const;
  std::filesystem::path CacheDir() const;
  std::filesystem::path TempDir() const;
  std::filesystem::path LibraryRoot() const;
  std::filesystem::path LogFile() const;
  std::filesystem::path StderrFile() const;

  // The whole log file and this launch's standard error, as they are now.
  std::string Log() const;
  std::string Stderr() const;

  // Polls the log until it holds `text`. False when the limit passes or the process ends first.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit);
  // The address of the log line "interface em <address>", once it is there. Fails with the log
  // and standard error in the text when it does not come within the limit.
  Result<std::string> WaitForInterface(std::chrono::milliseconds limit = std::chrono::seconds(60));

  Status Signal(int sig);
  // The exit status (128 + the signal number for a process a signal ended). Fails when it has
  // not ended within the limit; the process is then killed.
  Result<int> Wait(std::chrono::milliseconds limit);
  // SIGTERM, then Wait.
  Result<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // True once the process has ended (and been reaped).
  bool Exited();

 private:
  AppProcessOptions options_;
  int port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;  // the exit status, once reaped
};

// Host and port of an interface address such as "http://127.0.0.1:40123/".
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> SplitInterfaceAddress(std::string_view url);

}  // namespace moxel::testing
