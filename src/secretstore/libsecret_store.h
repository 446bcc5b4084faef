// SecretStore over the desktop session's Secret Service (libsecret), on the
// default collection, one secret per key under the attribute "key".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "secretstore/secret_store.h"

namespace moxel::secretstore {

// Schema of the credential settings; other users of the store pick their own
// schema so their keys never collide with these.
inline constexpr char kSettingsSchema[] = "io.moxel.Downloader.Setting";
// Schema of the saved SMB passwords, keyed by lower-case host.
inline constexpr char kSmbSchema[] = "io.moxel.Downloader.SMB";

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::string schema_name,
                          std::chrono::milliseconds call_timeout = std::chrono::seconds(30));
  ~LibsecretStore() override;

  Status Store(std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> Lookup(std::string_view key) override;
  Status Delete(std::string_view key) override;

 private:
  struct Impl;
  std::mutex mu_;  // serialises every call into libsecret
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxel::secretstore
