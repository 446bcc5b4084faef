// Upload: one finished local file into a share folder, under a name that never replaces a
// different file, through a ".moxel-parte" partial file that a later attempt resumes.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"
#include "smbfs/share.h"

namespace moxel::smbfs {
namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr int64_t kResumeCheck = 64 << 10;
constexpr int kMaxNames = 99;

// "\" read as "/", "." and ".." resolved without climbing above the folder, outer "/" dropped.
std::string CleanName(std::string_view place) {
  std::vector<std::string> parts;
  std::string part;
  const auto flush = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : place) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      part.push_back(c);
    }
  }
  flush();
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The mapping of every write-side refusal: rights give kWriteRefused, the rest is unchanged.
Error WriteSide(const Error& err) { return isAuthError(ErrnoOf(err)) ? WriteRefused() : err; }

struct Chosen {
  std::string path;
  bool done = false;  // a file with the same bytes is there already
};

// Whether the share file holds exactly the local file's bytes. Equal size alone is no proof:
// disc images of one console often share one size, and the delivery deletes the local copy once
// the upload says done.
Result<bool> SameFile(const Context& ctx, Share& share, const std::string& path, int local_fd,
                      int64_t size) {
  auto remote = share.OpenRead(path);
  if (!remote) return false;
  auto same = SameBytes(ctx, **remote, local_fd, 0, size);
  (void)(*remote)->Close();
  if (!same) {
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
    return false;
  }
  return *same;
}

Result<Chosen> FreeName(const Context& ctx, Share& share, const std::string& path, int local_fd,
                        int64_t size) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : "";
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = n == 1 ? path : fmt::format("{} ({}){}", stem, n, ext);
    auto st = share.Stat(candidate);
    if (!st) {
      if (isNotFound(ErrnoOf(st.error()))) return Chosen{candidate, false};
      return std::unexpected(WriteSide(st.error()));
    }
    if (st->is_dir || st->size != size) continue;
    auto same = SameFile(ctx, share, candidate, local_fd, size);
    if (!same) return std::unexpected(same.error());
    if (*same) return Chosen{candidate, true};
  }
  return Fail("nomes demais repetidos na pasta compartilhada");
}

// Resume only a partial whose first and last bytes both match the local file's: zero padding at
// the cut point matches by chance, and a stale partial of another file would be completed into a
// mix of two files.
bool Resumable(const Context& ctx, Share& share, const std::string& partial, int local_fd,
               int64_t partial_size) {
  auto remote = share.OpenRead(partial);
  if (!remote) return false;
  const int64_t n = std::min(partial_size, kResumeCheck);
  auto head = SameBytes(ctx, **remote, local_fd, 0, n);
  auto tail = head && *head ? SameBytes(ctx, **remote, local_fd, partial_size - n, n) : head;
  (void)(*remote)->Close();
  return tail && *tail;
}

Status WriteAll(ShareFile& file, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = file.Write(bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("write: no progress");
    bytes = bytes.subspan(*n);
  }
  return {};
}

// Steps 7 and 8: the copy, through the context check before each read and the throttled reports.
Status Copy(const Context& ctx, ShareFile& out, int local_fd, int64_t offset, int64_t size,
            const UploadProgress& progress, const UploadClock& clock) {
  std::vector<uint8_t> buffer(kBuffer);
  int64_t done = offset;
  std::optional<std::chrono::steady_clock::time_point> last;
  while (done < size) {
    if (auto err = ctx.Err(); !err) return err;
    const ssize_t n = ::pread(local_fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read"));
    if (n == 0) break;
    if (auto st = WriteAll(out, std::span(buffer).first(static_cast<size_t>(n))); !st) return st;
    done += n;
    if (progress) {
      const auto now = clock();
      if (!last || now - *last > std::chrono::seconds(1) || done == size) {
        last = now;
        progress(done, size);
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> UploadToShare(const Context& ctx, Share& share, const Target& target,
                                  std::string_view place, const std::filesystem::path& local,
                                  const UploadProgress& progress, const UploadClock& given_clock) {
  const UploadClock clock =
      given_clock ? given_clock : [] { return std::chrono::steady_clock::now(); };
  const std::string name = CleanName(place);
  if (name.empty()) return Fail("nome de arquivo vazio");
  UniqueFd source(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(ErrnoError("open " + local.string()));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0)
    return std::unexpected(ErrnoError("stat " + local.string()));
  const int64_t size = info.st_size;

  const std::string path = JoinSharePath(target.Path, name);
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    if (auto st = MakeDirAll(share, path.substr(0, slash)); !st) return std::unexpected(st.error());
  }
  const auto address = [&](const std::string& at) {
    Target file = target;
    file.Pass.clear();
    file.Path = at;
    return file.URL();
  };

  auto chosen = FreeName(ctx, share, path, source.get(), size);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->done) return address(chosen->path);

  const std::string partial = chosen->path + ".moxel-parte";
  int64_t offset = 0;
  auto existing = share.Stat(partial);
  if (existing && !existing->is_dir && existing->size > 0 && existing->size <= size &&
      Resumable(ctx, share, partial, source.get(), existing->size)) {
    offset = existing->size;
  }
  auto out = share.OpenWrite(partial, WriteMode{.create = true, .truncate = offset == 0});
  if (!out) return std::unexpected(WriteSide(out.error()));
  if (offset > 0) {
    if (auto moved = (*out)->Seek(offset, SEEK_SET); !moved) {
      (void)(*out)->Close();
      return std::unexpected(moved.error());
    }
  }
  if (progress) progress(offset, size);
  Status copied = Copy(ctx, **out, source.get(), offset, size, progress, clock);
  Status closed = (*out)->Close();
  if (!copied) return std::unexpected(copied.error());
  if (!closed) return std::unexpected(closed.error());

  auto landed = share.Stat(partial);
  if (!landed) return std::unexpected(landed.error());
  if (landed->size != size) {
    (void)share.Unlink(partial);
    return Fail(fmt::format("o arquivo chegou com {} de {} bytes", landed->size, size));
  }

  // The final name is reserved by an exclusive create right before the rename: libsmbclient's
  // rename deletes an existing target and tries again, so a file that appeared after the check
  // would otherwise be destroyed. The rename then replaces only our own empty reservation.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxNames) return Fail("nomes demais repetidos na pasta compartilhada");
    auto again = FreeName(ctx, share, path, source.get(), size);
    if (!again) return std::unexpected(again.error());
    if (again->done) {
      (void)share.Unlink(partial);
      return address(again->path);
    }
    auto reserved = share.OpenWrite(again->path, WriteMode{.create = true, .exclusive = true});
    if (!reserved) {
      if (ErrnoOf(reserved.error()) == EEXIST) continue;
      return std::unexpected(WriteSide(reserved.error()));
    }
    (void)(*reserved)->Close();
    if (auto renamed = share.Rename(partial, again->path); !renamed) {
      (void)share.Unlink(again->path);
      return std::unexpected(WriteSide(renamed.error()));
    }
    return address(again->path);
  }
}

}  // namespace moxel::smbfs
