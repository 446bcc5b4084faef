// Saved share logins: one per server, keyed by the lower-case host. User and domain live in the
// credentials file ("smb.json"); passwords live in the secret store, never in the file. The
// application owns one Credentials; its lock covers the file and the store together, so a lookup
// never sees half a save and two saves never interleave.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "secretstore/secret_store.h"
#include "smbfs/smbfs.h"

namespace moxel::smbfs {

struct Credential {
  std::string user;
  std::string password;
  std::string domain;

  friend bool operator==(const Credential&, const Credential&) = default;
};

class Credentials {
 public:
  explicit Credentials(secretstore::SecretStore& store);

  // Until this is called nothing is read or saved.
  void SetCredentialsFile(std::filesystem::path path);

  // Sets the host's entry (user and domain in the file, the password in the store), or, when the
  // trimmed user is empty, deletes the entry and its secret. Fails with "arquivo de credenciais
  // não configurado" before SetCredentialsFile, and with "arquivo de credenciais ilegível: …"
  // when the file exists but cannot be read as a JSON object; the file is then left as it is, as
  // it is when the store refuses the password.
  Status SaveCredential(std::string_view host, std::string_view user, std::string_view password,
                        std::string_view domain);

  // The host's saved credential, nullopt when it has none. The password comes from the store,
  // else from a "pass" member left in the file by an older version.
  Result<std::optional<Credential>> Lookup(std::string_view host);

  // The canonical address, after saving a password it carried as the host's credential.
  Result<std::string> Normalize(std::string_view address);

  // Moves every "pass" member of the file into the store and rewrites the file without them.
  // When the store refuses one, the file stays as it is.
  Status MigrateLegacy();

  // Who logs in for the target: its own password when it carries one; else the saved credential
  // of its host when the target names no user or the saved one (in any case); else the target's
  // user with an empty password. No user at all is "guest".
  Result<Credential> For(const Target& target);

 private:
  Status SaveLocked(std::string_view host, std::string_view user, std::string_view password,
                    std::string_view domain);

  secretstore::SecretStore& store_;
  std::mutex mu_;
  std::filesystem::path file_;  // guarded by mu_
};

}  // namespace moxel::smbfs
