// An SMB layer whose answers a test scripts per address, and the remote file it hands out.
// Normalize is the real address rule unless an error is scripted. Given an inner layer, every
// unscripted call goes to it, and files it opens get the faults scripted for their address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smbfs/smbfs.h"

namespace moxel::testing {

// A remote file: its bytes (or those of a real file it wraps) plus the faults a test sets.
class FakeSmbFile final : public smbfs::File {
 public:
  // What the file holds and does, shared by the test and every FakeSmbFile opened on it.
  class Script {
   public:
    Script(std::string name, std::string content);
    // Size announces content.size() unless set.
    void SetContent(std::string content);
    void SetAnnouncedSize(int64_t size);
    // A read at byte `at` fails with `err`; reads before it stop short of it.
    void FailAt(int64_t at, int err);
    // Reads end (return 0) at byte `at`, whatever the announced size says.
    void EndAt(int64_t at);
    // A read at byte `at` or beyond waits until Release or its context ends; reads before it
    // stop short of it.
    void GateAt(int64_t at);
    void Release();
    // True once a reader waits at the gate, within `limit`.
    bool WaitUntilGated(std::chrono::milliseconds limit);

    // Every Seek as its resulting position, and how often files were closed.
    std::vector<int64_t> Seeks() const;
    int Closes() const;
    int64_t BytesRead() const;

   private:
    friend class FakeSmbFile;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string name_;                  // guarded by mu_
    std::string content_;               // guarded by mu_
    std::optional<int64_t> announced_;  // guarded by mu_
    std::optional<int64_t> fail_at_;    // guarded by mu_
    int fail_errno_ = 0;                // guarded by mu_
    std::optional<int64_t> end_at_;     // guarded by mu_
    std::optional<int64_t> gate_at_;    // guarded by mu_
    bool gated_ = false;                // guarded by mu_: a reader waits at the gate
    std::vector<int64_t> seeks_;        // guarded by mu_
    int closes_ = 0;                    // guarded by mu_
    int64_t bytes_read_ = 0;            // guarded by mu_
  };

  // With `inner`, the bytes, name and size are the inner file's; the script adds its faults.
  explicit FakeSmbFile(std::shared_ptr<Script> script,
                       std::unique_ptr<smbfs::File> inner = nullptr);
  ~FakeSmbFile() override;

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buffer) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  const std::string& Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  Status Close() override;

 private:
  std::shared_ptr<Script> script_;
  std::unique_ptr<smbfs::File> inner_;
  std::string name_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  bool closed_ = false;
};

class FakeSmbLayer final : public smbfs::Layer {
 public:
  FakeSmbLayer() = default;
  explicit FakeSmbLayer(std::shared_ptr<smbfs::Layer> inner) : inner_(std::move(inner)) {}

  // What List answers for an address, as given (not normalized).
  void SetDir(const std::string& address, smbfs::Dir dir);
  void SetError(const std::string& address, Error err);
  // Every later Normalize fails with `err`; nullopt ends that.
  void SetNormalizeError(std::optional<Error> err);
  void SetShares(const std::string& address, Result<std::vector<std::string>> shares);
  // Open of the address gives a FakeSmbFile on `script` (over the inner layer's file, if any).
  void SetFile(const std::string& address, std::shared_ptr<FakeSmbFile::Script> script);
  void SetOpenError(const std::string& address, Error err);
  void SetTestWrite(const std::string& address, Status result);
  // What Upload into the folder `address` answers, whatever the name.
  void SetUpload(const std::string& address, Result<std::string> result);
  // Every later SaveCredential fails with `err`; nullopt ends that.
  void SetSaveCredentialError(std::optional<Error> err);
  // The one shared error values of the real layer.
  static Error AuthRequired();
  static Error NotFound();
  static Error ChooseShare();
  static Error WriteRefused();

  // Every call, in order: "normalize <address>", "list <address>", "shares <address>",
  // "open <address>", "testwrite <address>", "upload <address> <place> <local>",
  // "savecredential <host> <user> <domain>" (never the password).
  std::vector<std::string> Calls() const;

  Result<std::string> Normalize(std::string_view address) override;
  Result<smbfs::Dir> List(const Context& ctx, const std::string& address) override;
  Result<std::vector<std::string>> Shares(const Context& ctx, const std::string& address) override;
  Result<std::unique_ptr<smbfs::File>> Open(const Context& ctx,
                                            const std::string& address) override;
  Status TestWrite(const Context& ctx, const std::string& address) override;
  Result<std::string> Upload(const Context& ctx, const std::string& address,
                             const std::string& place, const std::filesystem::path& local,
                             smbfs::UploadProgress progress) override;
  Status SaveCredential(const std::string& host, const std::string& user,
                        const std::string& password, const std::string& domain) override;

 private:
  const std::shared_ptr<smbfs::Layer> inner_;
  mutable std::mutex mu_;
  std::map<std::string, Result<smbfs::Dir>> dirs_;                     // guarded by mu_
  std::map<std::string, Result<std::vector<std::string>>> shares_;     // guarded by mu_
  std::map<std::string, std::shared_ptr<FakeSmbFile::Script>> files_;  // guarded by mu_
  std::map<std::string, Error> open_errors_;                           // guarded by mu_
  std::map<std::string, Status> test_writes_;                          // guarded by mu_
  std::map<std::string, Result<std::string>> uploads_;                 // guarded by mu_
  std::optional<Error> normalize_error_;                               // guarded by mu_
  std::optional<Error> save_error_;                                    // guarded by mu_
  std::vector<std::string> calls_;                                     // guarded by mu_
};

}  // namespace moxel::testing
