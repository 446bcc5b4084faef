// The desktop secret store: one secret per key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::secretstore {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores or replaces the secret of `key`.
  virtual Status Store(std::string_view key, std::string_view value) = 0;
  // The secret of `key`, or nullopt when the store holds none.
  virtual Result<std::optional<std::string>> Lookup(std::string_view key) = 0;
  // Deletes the secret of `key`; deleting a missing one is no error.
  virtual Status Delete(std::string_view key) = 0;
};

}  // namespace moxel::secretstore
