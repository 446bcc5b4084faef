// TestWrite: proves a destination folder writable with a probe file removed at once.

#include <fmt/format.h>

#include <chrono>

#include "smbfs/share.h"

namespace moxel::smbfs {

Status TestWriteShare(const Context& ctx, Share& share, const Target& target) {
  if (auto err = ctx.Err(); !err) return err;
  if (!target.Path.empty()) {
    if (auto st = MakeDirAll(share, target.Path); !st) return st;
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string probe = JoinSharePath(target.Path, fmt::format(".moxel-teste-{}", nanos));
  auto file = share.OpenWrite(probe, WriteMode{.create = true, .truncate = true});
  if (!file) {
    if (isAuthError(ErrnoOf(file.error()))) return std::unexpected(WriteRefused());
    return std::unexpected(file.error());
  }
  static constexpr uint8_t kOk[] = {'o', 'k'};
  auto written = (*file)->Write(kOk);
  Status closed = (*file)->Close();
  (void)share.Unlink(probe);
  if (!written) {
    if (isAuthError(ErrnoOf(written.error()))) return std::unexpected(WriteRefused());
    return std::unexpected(written.error());
  }
  if (!closed) return closed;
  return {};
}

}  // namespace moxel::smbfs
