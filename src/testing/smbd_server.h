// A real smbd for tests, with everything in a folder of its own: on 127.0.0.1 at a free port,
// or on port 445 of a LanHost. Shares: "Jogos" (guest, writable), "fotos" (guest, read only),
// "ADMIN$" and "privado" (writable, the user kUser only); files are served as root, so a test
// can write them straight into ShareDir. Needs root and the Unix account
// kUser (scripts/test makes it); without root Start fails with kUnavailable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testing/lan_host.h"
#include "testing/temp_dir.h"

namespace moxel::testing {

struct SmbdServerOptions {
  // Serve inside this host (declare the server after it); null: loopback.
  LanHost* lan = nullptr;
  // The password of kUser.
  std::string password = "SEGREDO";
};

class SmbdServer {
 public:
  static constexpr const char* kUser = "moxelsmb";

  static Result<std::unique_ptr<SmbdServer>> Start(SmbdServerOptions options = {});
  // One loopback server for the whole test process, started on first use and stopped at exit;
  // a failed start is given to every later caller.
  static Result<SmbdServer*> ForProcess();
  // Stops smbd and everything it started.
  ~SmbdServer();
  SmbdServer(const SmbdServer&) = delete;
  SmbdServer& operator=(const SmbdServer&) = delete;

  const std::string& Ip() const { return ip_; }
  int Port() const { return port_; }
  // "smb://<ip>[:port]/<share>/<path>", escaped; the port left out when it is 445.
  std::string Url(std::string_view share, std::string_view path = "") const;
  // The folder on disk behind a share; a test's files go straight in.
  std::filesystem::path ShareDir(std::string_view share) const;
  // SIGSTOP and SIGCONT to smbd and every process it started: a server that stops answering.
  Status Pause();
  Status Resume();
  // What smbd wrote so far.
  std::string Log() const;

 private:
  SmbdServer() = default;
  Status Launch();

  SmbdServerOptions options_;
  TempDir dir_;
  std::string ip_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace moxel::testing
