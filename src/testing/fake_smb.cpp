#include "testing/fake_smb.h"

#include <utility>

namespace moxel::testing {

void FakeSmbLayer::SetDir(const std::string& address, smbfs::Dir dir) {
  std::lock_guard lock(mu_);
  dirs_.insert_or_assign(address, std::move(dir));
}

void FakeSmbLayer::SetError(const std::string& address, Error err) {
  std::lock_guard lock(mu_);
  dirs_.insert_or_assign(address, std::unexpected(std::move(err)));
}

void FakeSmbLayer::SetNormalizeError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  normalize_error_ = std::move(err);
}

Error FakeSmbLayer::AuthRequired() {
  return Error(smbfs::kAuthRequired, std::string(smbfs::kAuthRequiredText));
}

Error FakeSmbLayer::NotFound() {
  return Error(smbfs::kNotFound, std::string(smbfs::kNotFoundText));
}

Error FakeSmbLayer::ChooseShare() {
  return Error(smbfs::kChooseShare, std::string(smbfs::kChooseShareText));
}

std::vector<std::string> FakeSmbLayer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Result<std::string> FakeSmbLayer::Normalize(std::string_view address) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("normalize " + std::string(address));
    if (normalize_error_) return std::unexpected(*normalize_error_);
  }
  auto target = smbfs::Parse(address);
  if (!target) return std::unexpected(target.error());
  return target->URL();
}

Result<smbfs::Dir> FakeSmbLayer::List(const Context& ctx, const std::string& address) {
  std::lock_guard lock(mu_);
  calls_.push_back("list " + address);
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  auto it = dirs_.find(address);
  if (it == dirs_.end()) return std::unexpected(NotFound());
  return it->second;
}

}  // namespace moxel::testing
