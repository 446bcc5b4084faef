// A host on a private network of the test's own: a network namespace joined to this one by a
// veth pair, with nginx serving a folder inside it. The shipped address guard refuses loopback
// but lets private addresses through (a user's LAN), so end-to-end tests of the real program
// download from here. Needs root; without it Start fails with kUnavailable (see system_tools.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace moxel::testing {

struct LanHostOptions {
  bool nginx = true;
  // Everything started inside ends by itself after this long, even if the test process dies.
  std::chrono::seconds lifetime{300};
};

// One line of nginx's access log.
struct LanRequest {
  std::string method, target, user_agent, range;
  int status = 0;
};

class LanHost {
 public:
  // Makes the namespace "mxt<pid>-<k>" and the veth pair, on the first free 10.231.N.0/24 from
  // N = 7, and starts nginx on Ip():8080 when asked. Leftovers of test processes that died are
  // removed first. A failed Start undoes what it made.
  static Result<std::unique_ptr<LanHost>> Start(LanHostOptions options = {});
  // Stops every process started inside, then deletes the veth pair and the namespace.
  ~LanHost();
  LanHost(const LanHost&) = delete;
  LanHost& operator=(const LanHost&) = delete;

  // The host's address, inside the namespace: 10.231.N.2.
  const std::string& Ip() const { return ip_; }
  // This side of the link: 10.231.N.1.
  const std::string& PeerIp() const { return peer_ip_; }
  // "http://<Ip()>:8080" + path.
  std::string Url(std::string_view path) const;
  // The folder nginx serves.
  const std::filesystem::path& WwwDir() const { return www_; }
  // Requests nginx has logged so far, in order.
  std::vector<LanRequest> Requests() const;

  // Starts argv inside the namespace, under `timeout` with the host's lifetime; standard output
  // and standard error go to "<name>.log" in the host's folder.
  Result<pid_t> Spawn(std::vector<std::string> argv, std::string name);
  // Stops a process Spawn started (and what it started).
  Status Stop(pid_t pid, std::chrono::milliseconds limit);
  // The host's own folder (logs, nginx files).
  const std::filesystem::path& Dir() const { return dir_.path(); }

 private:
  LanHost() = default;
  Status Setup(const LanHostOptions& options);

  TempDir dir_;
  std::filesystem::path ip_tool_, timeout_tool_;
  std::filesystem::path www_;
  std::chrono::seconds lifetime_{300};
  std::string netns_, veth_out_, veth_in_;
  std::string ip_, peer_ip_;
  int subnet_lock_fd_ = -1;
  bool netns_made_ = false, veth_made_ = false;
  std::mutex mu_;
  std::vector<pid_t> pids_;  // guarded by mu_
};

}  // namespace moxel::testing
