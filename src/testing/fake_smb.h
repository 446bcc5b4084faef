// An SMB layer whose listings a test scripts per address; Normalize is the real address rule
// unless an error is scripted.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smbfs/smbfs.h"

namespace moxel::testing {

class FakeSmbLayer final : public smbfs::Layer {
 public:
  // What List answers for an address, as given (not normalized).
  void SetDir(const std::string& address, smbfs::Dir dir);
  void SetError(const std::string& address, Error err);
  // Every later Normalize fails with `err`; nullopt ends that.
  void SetNormalizeError(std::optional<Error> err);
  // The one shared error values of the real layer.
  static Error AuthRequired();
  static Error NotFound();
  static Error ChooseShare();

  // Every call as "normalize <address>" or "list <address>", in order.
  std::vector<std::string> Calls() const;

  Result<std::string> Normalize(std::string_view address) override;
  Result<smbfs::Dir> List(const Context& ctx, const std::string& address) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Result<smbfs::Dir>> dirs_;  // guarded by mu_
  std::optional<Error> normalize_error_;            // guarded by mu_
  std::vector<std::string> calls_;                  // guarded by mu_
};

}  // namespace moxel::testing
