// A share held in memory, for the walk, upload and write-test logic: files and folders by path,
// an errno injected per path and operation, a hook run before every operation (to cancel, hold or
// change the share at an exact point), and byte counts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "smbfs/share.h"

namespace moxel::testing {

class MemoryShare final : public smbfs::Share {
 public:
  enum class Op {
    kStat,
    kReadDir,
    kMakeDir,
    kOpenRead,
    kOpenWrite,
    kRename,
    kUnlink,
    kRead,
    kWrite
  };

  // Back to empty: no files, failures, hook or counts.
  void Reset();
  // Files and folders; missing parent folders are made.
  void PutFile(const std::string& path, std::string content);
  void PutDir(const std::string& path);
  // The file's bytes; nullopt for a folder or nothing.
  std::optional<std::string> Content(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // Every path, sorted.
  std::vector<std::string> Paths() const;

  // Every `op` on `path` fails with `err` (0 ends that).
  void Fail(Op op, const std::string& path, int err);
  // Runs before every operation, outside the share's lock.
  void SetHook(std::function<void(Op, const std::string& path)> hook);
  int64_t BytesRead() const;
  int64_t BytesWritten() const;
  // How many times `op` ran.
  int Count(Op op) const;

  Result<smbfs::ShareStat> Stat(const std::string& path) override;
  Result<std::vector<smbfs::ShareEntry>> ReadDir(const std::string& path) override;
  Status MakeDir(const std::string& path) override;
  Result<std::unique_ptr<smbfs::ShareFile>> OpenRead(const std::string& path) override;
  Result<std::unique_ptr<smbfs::ShareFile>> OpenWrite(const std::string& path,
                                                      smbfs::WriteMode mode) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Unlink(const std::string& path) override;

 private:
  class MemoryFile;
  struct Node {
    bool dir = false;
    std::string content;
  };

  // The injected errno of op on path, after the hook; 0 when none.
  int Enter(Op op, const std::string& path);
  // Under mu_: ENOENT or ENOTDIR when the parent folder is missing or a file; 0 when it exists.
  int ParentError(const std::string& path) const;

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;                   // guarded by mu_
  std::map<std::pair<Op, std::string>, int> failures_;  // guarded by mu_
  std::function<void(Op, const std::string&)> hook_;    // guarded by mu_
  int64_t bytes_read_ = 0;                              // guarded by mu_
  int64_t bytes_written_ = 0;                           // guarded by mu_
  std::map<Op, int> counts_;                            // guarded by mu_
};

}  // namespace moxel::testing
