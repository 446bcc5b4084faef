// The share client: parses an address, connects to the checked addresses of its server, and
// hands the mounted share to the walk, the upload or the write test.
#pragma once

#include <chrono>

#include "resolver/guard.h"
#include "smbfs/credentials.h"
#include "smbfs/smbfs.h"

namespace moxel::smbfs {

struct ClientOptions {
  resolver::AddressGuard guard;
  Credentials& credentials;
  // Bounds the connection and every later request, so that a share that stops answering fails
  // the request in flight.
  std::chrono::milliseconds timeout{15000};
};

class Client final : public Layer {
 public:
  explicit Client(ClientOptions options);

  Result<std::string> Normalize(std::string_view address) override;
  Result<Dir> List(const Context& ctx, const std::string& address) override;
  Result<std::vector<std::string>> Shares(const Context& ctx, const std::string& address) override;
  Result<std::unique_ptr<File>> Open(const Context& ctx, const std::string& address) override;
  Status TestWrite(const Context& ctx, const std::string& address) override;
  Result<std::string> Upload(const Context& ctx, const std::string& address,
                             const std::string& place, const std::filesystem::path& local,
                             UploadProgress progress) override;
  Status SaveCredential(const std::string& host, const std::string& user,
                        const std::string& password, const std::string& domain) override;

 private:
  struct Connection;
  // With `share_names`, the first request lists the server's shares into it; else it mounts
  // the target's share.
  Result<Connection> dial(const Context& ctx, const Target& target,
                          std::vector<std::string>* share_names);

  const resolver::AddressGuard guard_;
  Credentials& credentials_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace moxel::smbfs
