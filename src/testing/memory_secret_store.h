// In-memory SecretStore for tests, with switches that make it fail.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "secretstore/secret_store.h"

namespace moxel::testing {

class MemorySecretStore : public secretstore::SecretStore {
 public:
  Status Store(std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> Lookup(std::string_view key) override;
  Status Delete(std::string_view key) override;

  void SetFailAll(bool fail);     // every call fails
  void SetFailWrites(bool fail);  // Store and Delete fail
  std::map<std::string, std::string> Snapshot();

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> secrets_;  // guarded by mu_
  bool fail_all_ = false;                                    // guarded by mu_
  bool fail_writes_ = false;                                 // guarded by mu_
};

}  // namespace moxel::testing
