// The libsmbclient side of the client: one library context per operation, talking to one
// server address. Only smbc.cpp and smbc_library.h include the library's header.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "smbfs/share.h"

namespace moxel::smbfs {

struct Login {
  std::string domain;
  std::string user;
  std::string password;
};

class SmbcContext;

// One connection: a library context with its login, its time-out and the server's address
// ("smb://<IP literal>:<port>"). Kept alive by every share and file made from it.
class SmbcConnection : public std::enable_shared_from_this<SmbcConnection> {
 public:
  // `base` never holds a name, a user or a password: the library would look a name up again,
  // and would read "?" or "#" in a secret as the start of options.
  static Result<std::shared_ptr<SmbcConnection>> New(const Login& login, std::string base,
                                                     std::chrono::milliseconds timeout);
  ~SmbcConnection();

  // The server's share names, every kind but printers, in the server's order.
  Result<std::vector<std::string>> ShareNames();
  // The share, mounted by its first request.
  std::unique_ptr<Share> Mount(const std::string& share);

 private:
  friend class SmbcShare;
  friend class SmbcFile;
  SmbcConnection() = default;
  std::unique_ptr<SmbcContext> context_;
  std::string base_;
};

}  // namespace moxel::smbfs
