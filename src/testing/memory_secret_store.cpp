/*
 * Keeps secrets in a map behind one mutex. The failure switches are tested under that same lock
 * before the map is touched, so a call made to fail changes nothing.
 */
#include "testing/memory_secret_store.h"

namespace moxel::testing {

Status MemorySecretStore::Store(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (fail_all_ || fail_writes_) return Fail("secret store: unavailable");
  secrets_[std::string(key)] = std::string(value);
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::Lookup(std::string_view key) {
  std::lock_guard lock(mu_);
  if (fail_all_) return Fail("secret store: unavailable");
  auto it = secrets_.find(key);
  // A missing key is a success holding an empty optional, which callers can tell apart from a
  // failing store.
  if (it == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status MemorySecretStore::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  if (fail_all_ || fail_writes_) return Fail("secret store: unavailable");
  // Deleting a key that isn't there succeeds too.
  if (auto it = secrets_.find(key); it != secrets_.end()) secrets_.erase(it);
  return {};
}

void MemorySecretStore::SetFailAll(bool fail) {
  std::lock_guard lock(mu_);
  fail_all_ = fail;
}

void MemorySecretStore::SetFailWrites(bool fail) {
  std::lock_guard lock(mu_);
  fail_writes_ = fail;
}

std::map<std::string, std::string> MemorySecretStore::Snapshot() {
  std::lock_guard lock(mu_);
  return {secrets_.begin(), secrets_.end()};
}

}  // namespace moxel::testing
