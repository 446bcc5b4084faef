#include "config/service_keys.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace moxel::config {
namespace {

struct Store {
  std::mutex mu;
  // Both guarded by mu.
  std::optional<std::map<std::string, std::string, std::less<>>> environment;
  std::map<std::string, std::string, std::less<>> stored;
};

Store& TheStore() {
  static Store store;
  return store;
}

// Called with the store's lock held.
void SnapshotEnvironment(Store& store) {
  if (store.environment) return;
  store.environment.emplace();
  for (std::string_view name : {kGithubToken, kTheGamesDbApiKey, kGoogleDriveApiKey}) {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) store.environment->emplace(key, value);
  }
}

}  // namespace

std::string ServiceKey(std::string_view name) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  SnapshotEnvironment(store);
  if (auto it = store.stored.find(name); it != store.stored.end()) return it->second;
  if (auto it = store.environment->find(name); it != store.environment->end()) return it->second;
  return "";
}

void SetServiceKey(std::string_view name, std::string value) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  // Taken now too, so a later reader never sees the environment of a later moment.
  SnapshotEnvironment(store);
  store.stored.insert_or_assign(std::string(name), std::move(value));
}

namespace detail {

void ResetServiceKeysForTest() {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  store.environment.reset();
  store.stored.clear();
}

}  // namespace detail
}  // namespace moxel::config
