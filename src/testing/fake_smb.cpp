/*
 * Answers SMB calls from what a test has scripted, so code above the layer can be driven through
 * faults without a server. The layer logs each call, then looks for a scripted answer, and
 * otherwise turns to the inner layer if it has one. Opening a scripted address gives a file bound
 * to a shared script, through which the test changes faults and reads counters while another
 * thread is reading. The script's mutex guards that shared state, but a file's own position and
 * closed flag have no lock, so one file must not be used by two threads at once.
 */
#include "testing/fake_smb.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace moxel::testing {

FakeSmbFile::Script::Script(std::string name, std::string content)
    : name_(std::move(name)), content_(std::move(content)) {}

void FakeSmbFile::Script::SetContent(std::string content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
}

void FakeSmbFile::Script::SetAnnouncedSize(int64_t size) {
  std::lock_guard lock(mu_);
  announced_ = size;
}

// The fault stays set after it fires: later reads at or past `at` fail too, while seeking back
// below it makes bytes available again.
void FakeSmbFile::Script::FailAt(int64_t at, int err) {
  std::lock_guard lock(mu_);
  fail_at_ = at;
  fail_errno_ = err;
}

void FakeSmbFile::Script::EndAt(int64_t at) {
  std::lock_guard lock(mu_);
  end_at_ = at;
}

void FakeSmbFile::Script::GateAt(int64_t at) {
  std::lock_guard lock(mu_);
  gate_at_ = at;
}

void FakeSmbFile::Script::Release() {
  {
    // Clearing the flag with the gate lets a later GateAt be awaited afresh, since WaitUntilGated
    // would otherwise return at once for the reader just let go.
    std::lock_guard lock(mu_);
    gate_at_.reset();
    gated_ = false;
  }
  changed_.notify_all();
}

bool FakeSmbFile::Script::WaitUntilGated(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Readers and Release notify the same condition variable, so the flag decides, not the wake-up.
  // A reader already at the gate gives true without waiting.
  return changed_.wait_for(lock, limit, [&] { return gated_; });
}

std::vector<int64_t> FakeSmbFile::Script::Seeks() const {
  std::lock_guard lock(mu_);
  return seeks_;
}

int FakeSmbFile::Script::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

int64_t FakeSmbFile::Script::BytesRead() const {
  std::lock_guard lock(mu_);
  return bytes_read_;
}

FakeSmbFile::FakeSmbFile(std::shared_ptr<Script> script, std::unique_ptr<smbfs::File> inner)
    : script_(std::move(script)), inner_(std::move(inner)) {
  if (inner_) {
    name_ = inner_->Name();
    size_ = inner_->Size();
    return;
  }
  std::lock_guard lock(script_->mu_);
  name_ = script_->name_;
  // Taken once, at opening. A later SetContent reaches the reads of files already open, but the
  // size they report stays as it was.
  size_ = script_->announced_.value_or(static_cast<int64_t>(script_->content_.size()));
}

FakeSmbFile::~FakeSmbFile() {
  // A file dropped without Close still counts as closed once, and one closed by hand is not
  // counted again. A destructor cannot return the result.
  if (!closed_) (void)Close();
}

// Passes the gate, the context, the failure and the end in that order, then copies what `limit`
// still allows. With FailAt(12) and a 7-byte buffer, the reads give 7 bytes, then 5 because 12 - 7
// = 5, and the third fails at position 12.
Result<size_t> FakeSmbFile::Read(const Context& ctx, std::span<uint8_t> buffer) {
  if (closed_) return Fail("read of a closed file");
  size_t limit = buffer.size();
  {
    std::unique_lock lock(script_->mu_);
    // The wait polls the context: a Context cannot wake a condition variable by itself.
    while (script_->gate_at_ && position_ >= *script_->gate_at_) {
      if (auto err = ctx.Err(); !err) {
        // The reader is leaving, so WaitUntilGated must not go on reporting it as waiting.
        script_->gated_ = false;
        return std::unexpected(err.error());
      }
      script_->gated_ = true;
      script_->changed_.notify_all();
      // The wait gives up the mutex, which Release needs to open the gate. The 10 ms bound how
      // long a cancellation goes unnoticed; a Release wakes the reader sooner.
      script_->changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Needed besides the check in the loop, which is skipped when no gate holds this position.
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
    const auto cap = [&](std::optional<int64_t> at) {
      // Points at or behind the position are ignored, which keeps the difference positive before
      // it is turned into an unsigned size.
      if (at && *at > position_) limit = std::min<size_t>(limit, *at - position_);
    };
    cap(script_->gate_at_);
    // Looked at before the end, so if both are set to the same byte the read fails instead of
    // returning 0.
    if (script_->fail_at_) {
      if (position_ >= *script_->fail_at_) {
        return std::unexpected(ErrnoError("read", script_->fail_errno_));
      }
      cap(script_->fail_at_);
    }
    if (script_->end_at_) {
      if (position_ >= *script_->end_at_) return 0;
      cap(script_->end_at_);
    }
    if (!inner_) {
      const auto& content = script_->content_;
      // Seek allows positions past the content. At position 40 in 20 bytes, `at` becomes 20 and
      // `n` 0, whereas the bare position would make the subtraction below wrap around.
      const size_t at = static_cast<size_t>(std::min<int64_t>(position_, content.size()));
      const size_t n = std::min(limit, content.size() - at);
      // Copied under the lock, because SetContent may replace the string from another thread.
      std::memcpy(buffer.data(), content.data() + at, n);
      position_ += static_cast<int64_t>(n);
      script_->bytes_read_ += static_cast<int64_t>(n);
      return n;
    }
  }
  // The inner file is read without the lock, so a slow read does not block the test's calls on the
  // script. The shortened buffer carries the fault limits over to it.
  auto n = inner_->Read(ctx, buffer.first(limit));
  if (!n) return n;
  position_ += static_cast<int64_t>(*n);
  std::lock_guard lock(script_->mu_);
  script_->bytes_read_ += static_cast<int64_t>(*n);
  return n;
}

// An offset from the end counts from the announced size, not from the scripted bytes: with size
// 20, -4 gives 16. A refused seek leaves the position alone and is not recorded.
Result<int64_t> FakeSmbFile::Seek(int64_t offset, int whence) {
  if (closed_) return Fail("seek of a closed file");
  int64_t at = offset;
  if (whence == SEEK_CUR) at = position_ + offset;
  if (whence == SEEK_END) at = size_ + offset;
  if (at < 0) return std::unexpected(ErrnoError("seek", EINVAL));
  if (inner_) {
    // The inner file gets the original offset and whence, and the position it reports replaces the
    // one computed here.
    auto moved = inner_->Seek(offset, whence);
    if (!moved) return moved;
    at = *moved;
  }
  position_ = at;
  std::lock_guard lock(script_->mu_);
  script_->seeks_.push_back(at);
  return at;
}

Status FakeSmbFile::Close() {
  if (closed_) return {};
  // Set before the inner close, so a failure there still leaves this file closed and counted, and
  // a repeated Close returns success without reaching the inner file.
  closed_ = true;
  Status result;
  if (inner_) result = inner_->Close();
  std::lock_guard lock(script_->mu_);
  ++script_->closes_;
  return result;
}

void FakeSmbLayer::SetDir(const std::string& address, smbfs::Dir dir) {
  std::lock_guard lock(mu_);
  dirs_.insert_or_assign(address, std::move(dir));
}

void FakeSmbLayer::SetError(const std::string& address, Error err) {
  std::lock_guard lock(mu_);
  // Kept in the same map as SetDir's listings, so whichever was called last for the address
  // decides what List answers.
  dirs_.insert_or_assign(address, std::unexpected(std::move(err)));
}

void FakeSmbLayer::SetNormalizeError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  normalize_error_ = std::move(err);
}

void FakeSmbLayer::SetShares(const std::string& address, Result<std::vector<std::string>> shares) {
  std::lock_guard lock(mu_);
  shares_.insert_or_assign(address, std::move(shares));
}

void FakeSmbLayer::SetFile(const std::string& address,
                           std::shared_ptr<FakeSmbFile::Script> script) {
  std::lock_guard lock(mu_);
  // Open looks at errors first, so an old one left here would hide the new script. SetOpenError
  // drops the script in turn.
  open_errors_.erase(address);
  files_.insert_or_assign(address, std::move(script));
}

void FakeSmbLayer::SetOpenError(const std::string& address, Error err) {
  std::lock_guard lock(mu_);
  files_.erase(address);
  open_errors_.insert_or_assign(address, std::move(err));
}

void FakeSmbLayer::SetTestWrite(const std::string& address, Status result) {
  std::lock_guard lock(mu_);
  test_writes_.insert_or_assign(address, std::move(result));
}

void FakeSmbLayer::SetUpload(const std::string& address, Result<std::string> result) {
  std::lock_guard lock(mu_);
  uploads_.insert_or_assign(address, std::move(result));
}

void FakeSmbLayer::SetSaveCredentialError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  save_error_ = std::move(err);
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

Error FakeSmbLayer::WriteRefused() {
  return Error(smbfs::kWriteRefused, std::string(smbfs::kWriteRefusedText));
}

std::vector<std::string> FakeSmbLayer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Result<std::string> FakeSmbLayer::Normalize(std::string_view address) {
  {
    std::lock_guard lock(mu_);
    // Logged before the scripted error is considered, so failed calls show up in Calls as well.
    calls_.push_back("normalize " + std::string(address));
    if (normalize_error_) return std::unexpected(*normalize_error_);
  }
  if (inner_) return inner_->Normalize(address);
  auto target = smbfs::Parse(address);
  if (!target) return std::unexpected(target.error());
  return target->URL();
}

Result<smbfs::Dir> FakeSmbLayer::List(const Context& ctx, const std::string& address) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("list " + address);
    // An ended context wins over a scripted listing here; the scripted answers of Shares, Open,
    // TestWrite and Upload do not depend on the context.
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    auto it = dirs_.find(address);
    if (it != dirs_.end()) return it->second;
    if (!inner_) return std::unexpected(NotFound());
  }
  return inner_->List(ctx, address);
}

Result<std::vector<std::string>> FakeSmbLayer::Shares(const Context& ctx,
                                                      const std::string& address) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("shares " + address);
    auto it = shares_.find(address);
    if (it != shares_.end()) return it->second;
    if (!inner_) return std::unexpected(NotFound());
  }
  return inner_->Shares(ctx, address);
}

// A scripted error comes first. Otherwise a script alone gives a fake file, an inner layer alone
// gives its own file unchanged, and both together give the inner file wrapped with the script's
// faults. If the inner open fails, its error is returned even though a script exists.
Result<std::unique_ptr<smbfs::File>> FakeSmbLayer::Open(const Context& ctx,
                                                        const std::string& address) {
  std::shared_ptr<FakeSmbFile::Script> script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("open " + address);
    if (auto it = open_errors_.find(address); it != open_errors_.end()) {
      return std::unexpected(it->second);
    }
    if (auto it = files_.find(address); it != files_.end()) script = it->second;
    if (!script && !inner_) return std::unexpected(NotFound());
  }
  if (!inner_) return std::make_unique<FakeSmbFile>(script);
  auto file = inner_->Open(ctx, address);
  if (!file || !script) return file;
  return std::make_unique<FakeSmbFile>(script, std::move(*file));
}

Status FakeSmbLayer::TestWrite(const Context& ctx, const std::string& address) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("testwrite " + address);
    auto it = test_writes_.find(address);
    if (it != test_writes_.end()) return it->second;
    if (!inner_) return std::unexpected(NotFound());
  }
  return inner_->TestWrite(ctx, address);
}

Result<std::string> FakeSmbLayer::Upload(const Context& ctx, const std::string& address,
                                         const std::string& place,
                                         const std::filesystem::path& local,
                                         smbfs::UploadProgress progress) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("upload " + address + " " + place + " " + local.string());
    auto it = uploads_.find(address);
    // A scripted answer neither reads the local file nor calls `progress`.
    if (it != uploads_.end()) return it->second;
    if (!inner_) return std::unexpected(NotFound());
  }
  return inner_->Upload(ctx, address, place, local, std::move(progress));
}

Status FakeSmbLayer::SaveCredential(const std::string& host, const std::string& user,
                                    const std::string& password, const std::string& domain) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("savecredential " + host + " " + user + " " + domain);
    if (save_error_) return std::unexpected(*save_error_);
    // Without an inner layer saving succeeds and stores nothing, unlike the calls above that
    // answer not found.
    if (!inner_) return {};
  }
  return inner_->SaveCredential(host, user, password, domain);
}

}  // namespace moxel::testing
