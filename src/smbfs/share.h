// One mounted share, the surface the walk, the upload and the write test run on. The client
// gives a libsmbclient-backed one; tests give testing::MemoryShare. Paths are "/"-separated,
// relative to the share's root, "" for the root itself. Failures carry the errno of the refused
// request (As<ErrnoCode>), which isAuthError and isNotFound read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "smbfs/smbfs.h"

namespace moxel::smbfs {

struct ShareStat {
  bool is_dir = false;
  int64_t size = 0;
};

struct ShareEntry {
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
};

struct WriteMode {
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
};

// A file open on a share. Read and Seek are those of File; Write appends at the position.
class ShareFile : public File {
 public:
  virtual Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
};

class Share {
 public:
  virtual ~Share() = default;
  virtual Result<ShareStat> Stat(const std::string& path) = 0;
  // Every entry but "." and "..", in the server's order.
  virtual Result<std::vector<ShareEntry>> ReadDir(const std::string& path) = 0;
  // One level; the parent must exist.
  virtual Status MakeDir(const std::string& path) = 0;
  virtual Result<std::unique_ptr<ShareFile>> OpenRead(const std::string& path) = 0;
  virtual Result<std::unique_ptr<ShareFile>> OpenWrite(const std::string& path, WriteMode mode) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Unlink(const std::string& path) = 0;
};

// Refusals for lack of rights: EACCES, EPERM, EROFS.
bool isAuthError(int err);
// ENOENT, ENOTDIR, ENODEV.
bool isNotFound(int err);
// The errno an error carries, 0 when none.
int ErrnoOf(const Error& err);

Error AuthRequired();
Error NotFound();
Error ChooseShare();
Error WriteRefused();

// One path element percent-encoded for libsmbclient's address: every byte but letters, digits
// and "-._~".
std::string EscapeElement(std::string_view element);

// `path` and `name` joined with "/", outer "/" trimmed.
std::string JoinSharePath(std::string_view path, std::string_view name);

// Creates `path` and every missing parent. A refusal for rights gives kWriteRefused; other
// failures come back unchanged.
Status MakeDirAll(Share& share, const std::string& path);

// The listing of List below the connection: the file the target names, or the walk of its folder.
// A cancel mid-walk leaves in `out` what was found so far and gives the context's error.
Status ListShare(const Context& ctx, Share& share, const Target& target, Dir& out);

// Step clock of the upload's reports, replaceable in tests.
using UploadClock = std::function<std::chrono::steady_clock::time_point()>;

// Upload below the connection; `target` is the destination folder.
Result<std::string> UploadToShare(const Context& ctx, Share& share, const Target& target,
                                  std::string_view place, const std::filesystem::path& local,
                                  const UploadProgress& progress, const UploadClock& clock = {});

// TestWrite below the connection.
Status TestWriteShare(const Context& ctx, Share& share, const Target& target);

}  // namespace moxel::smbfs
