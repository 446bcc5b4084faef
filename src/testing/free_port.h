// Ports for tests: one that is free right now, waiting for a server to listen, and a listener
// that accepts connections and never answers (a server that hangs).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace moxel::testing {

// A TCP port of `ip` (IPv4 or IPv6) that nothing listens on right now: bound to port 0, read
// back and released. Another process may take it before the caller does; a child that finds
// its port taken is given one retry by its starter.
Result<int> FreePort(std::string_view ip = "127.0.0.1");

// Succeeds once a TCP connection to ip:port is accepted; fails when `limit` passes first.
Status WaitForListener(std::string_view ip, int port, std::chrono::milliseconds limit);

// Listens on a free port of `ip`, accepts every connection and holds it open without reading a
// byte or answering, until destroyed.
class SilentListener {
 public:
  // Aborts the test binary when it cannot listen: no test that needs it can run.
  explicit SilentListener(std::string_view ip = "127.0.0.1");
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // Closes the listener and every connection, and joins its thread.
  ~SilentListener();

  int port() const { return port_; }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void Loop();

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> accepted_;  // only touched by the thread, then by the destructor after join
  std::thread thread_;
};

}  // namespace moxel::testing
