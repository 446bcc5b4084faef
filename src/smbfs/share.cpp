#include "smbfs/share.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"

namespace moxel::smbfs {

bool isAuthError(int err) { return err == EACCES || err == EPERM || err == EROFS; }

bool isNotFound(int err) { return err == ENOENT || err == ENOTDIR || err == ENODEV; }

int ErrnoOf(const Error& err) {
  const ErrnoCode* code = As<ErrnoCode>(err);
  return code != nullptr ? code->value : 0;
}

Error AuthRequired() { return Error(kAuthRequired, std::string(kAuthRequiredText)); }
Error NotFound() { return Error(kNotFound, std::string(kNotFoundText)); }
Error ChooseShare() { return Error(kChooseShare, std::string(kChooseShareText)); }
Error WriteRefused() { return Error(kWriteRefused, std::string(kWriteRefusedText)); }

std::string JoinSharePath(std::string_view path, std::string_view name) {
  std::string joined(path);
  if (!joined.empty() && !name.empty()) joined += "/";
  joined += name;
  size_t begin = joined.find_first_not_of('/');
  if (begin == std::string::npos) return "";
  size_t end = joined.find_last_not_of('/');
  return joined.substr(begin, end - begin + 1);
}

Status MakeDirAll(Share& share, const std::string& path) {
  size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    const std::string prefix = path.substr(0, at);
    if (prefix.empty()) continue;
    auto st = share.Stat(prefix);
    if (st && st->is_dir) continue;
    if (!st && !isNotFound(ErrnoOf(st.error()))) {
      if (isAuthError(ErrnoOf(st.error()))) return std::unexpected(WriteRefused());
      return std::unexpected(st.error());
    }
    if (auto made = share.MakeDir(prefix); !made && ErrnoOf(made.error()) != EEXIST) {
      if (isAuthError(ErrnoOf(made.error()))) return std::unexpected(WriteRefused());
      return made;
    }
  }
  return {};
}

Result<bool> SameBytes(const Context& ctx, File& remote, int local_fd, int64_t offset,
                       int64_t length) {
  constexpr size_t kBlock = 1 << 20;
  if (length <= 0) return true;
  if (auto moved = remote.Seek(offset, SEEK_SET); !moved) return std::unexpected(moved.error());
  std::vector<uint8_t> theirs(std::min<int64_t>(kBlock, length));
  std::vector<uint8_t> ours(theirs.size());
  int64_t done = 0;
  while (done < length) {
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
    const size_t want = static_cast<size_t>(std::min<int64_t>(theirs.size(), length - done));
    size_t got = 0;
    while (got < want) {
      auto n = remote.Read(ctx, std::span(theirs).subspan(got, want - got));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return false;
      got += *n;
    }
    size_t local = 0;
    while (local < want) {
      const ssize_t n = ::pread(local_fd, ours.data() + local, want - local,
                                static_cast<off_t>(offset + done + local));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ErrnoError("read"));
      if (n == 0) return false;
      local += static_cast<size_t>(n);
    }
    if (std::memcmp(theirs.data(), ours.data(), want) != 0) return false;
    done += static_cast<int64_t>(want);
  }
  return true;
}

}  // namespace moxel::smbfs
