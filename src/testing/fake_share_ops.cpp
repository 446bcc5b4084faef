/*
 * Keeps sent files in memory, keyed by place, and hashes them back on request. Send passes the
 * gate, then the scripted failure, and only then stores the bytes; Verify looks up what Send
 * stored. mu_ guards the script and the records, and progress callbacks run outside it.
 */
#include "testing/fake_share_ops.h"

#include "importer/manifest.h"
#include "testing/file_helpers.h"

namespace moxel::testing {

Result<std::string> FakeShareOps::Send(const Context& ctx, const std::string& address,
                                       const std::string& place, const std::filesystem::path& local,
                                       Progress progress) {
  const std::string bytes = ReadBytes(local);
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (progress) progress(0, size);
  {
    std::unique_lock lock(mu_);
    // Recorded on arrival, so Places() also lists sends that are later cancelled or fail.
    places_.push_back(place);
    if (gate_closed_) {
      ++held_;
      cv_.notify_all();
      // Cancelling alone wouldn't wake the wait below. The callback takes mu_ so its notify can't
      // fall between the check of the condition and the sleep, and `reg` must outlive the wait.
      auto reg = ctx.OnCancel([this] {
        std::lock_guard inner(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return !gate_closed_ || ctx.Done(); });
      --held_;
      // Cancellation wins even if the gate has opened meanwhile, and nothing is stored.
      if (ctx.Done()) {
        ++cancelled_;
        lock.unlock();
        return Fail(ctx.Err().error());
      }
    }
    // Checked after the gate, so a test can hold a send and then choose its failure. The function
    // runs with mu_ held.
    if (fail_) return Fail(fail_());
    address_ = address;
    files_[place] = bytes;
  }
  if (progress) progress(size, size);
  return address + "/" + place;
}

Result<std::string> FakeShareOps::Verify(const Context&, const std::string& remote) {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    // Undoes the join made by Send: with address "nas/roms" (8 characters), "nas/roms/snes/a.sfc"
    // is cut at 9, leaving "snes/a.sfc". The remote must belong to the latest stored address. The
    // min keeps substr from throwing on a shorter string.
    const std::string place = remote.substr(std::min(remote.size(), address_.size() + 1));
    auto it = files_.find(place);
    if (it == files_.end()) return Fail("pasta ou arquivo não encontrado");
    bytes = it->second;
    // Only the hashed copy is altered, so the digest differs while Files() still shows the bytes
    // as sent.
    if (corrupt_[place]) bytes += "!";
  }
  importer::Sha256 hasher;
  hasher.Update(bytes);
  return hasher.HexDigest();
}

void FakeShareOps::CloseGate() {
  std::lock_guard lock(mu_);
  gate_closed_ = true;
}

void FakeShareOps::OpenGate() {
  std::lock_guard lock(mu_);
  gate_closed_ = false;
  cv_.notify_all();
}

int FakeShareOps::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void FakeShareOps::FailWith(std::function<Error()> error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

void FakeShareOps::Corrupt(const std::string& place) {
  std::lock_guard lock(mu_);
  corrupt_[place] = true;
}

std::vector<std::string> FakeShareOps::Places() const {
  std::lock_guard lock(mu_);
  return places_;
}

std::map<std::string, std::string> FakeShareOps::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}

int FakeShareOps::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

}  // namespace moxel::testing
