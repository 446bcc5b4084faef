/*
 * Copies one file from a network share into a local file, in a single pass on the calling thread.
 * RunSmb opens the remote first, then settles the local path, the resume offset and its tail
 * check, and only then opens the output, so a failed check leaves the local bytes as they were.
 * Progress goes out through the counters in env, and the two guards undo the connection state on
 * each way out. The copy succeeds only if its final count equals the size the remote gave at
 * opening.
 */
#include "nativedl/smb_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"
#include "base/user_texts.h"
#include "nativedl/naming.h"

namespace moxel::nativedl {
namespace {

constexpr size_t kBuffer = 1 << 20;
// Upper limit for the resume check: with 1 MiB on disk, bytes 983040 to 1048575 are compared; with
// 10 KiB, all of them.
constexpr int64_t kTailCheck = 64 << 10;

// Closes the remote file (and its connection) however the copy ends.
struct RemoteCloser {
  smbfs::File& file;
  ~RemoteCloser() { (void)file.Close(); }
};

struct ConnsGuard {
  std::atomic<int32_t>* conns;
  ~ConnsGuard() {
    if (conns != nullptr) conns->store(0);
  }
};

// A cancelled context also makes remote calls fail, so its own error is returned first; otherwise
// a pause would be reported as a lost connection.
Error Dropped(const Context& ctx, const Error& err) {
  if (auto ended = ctx.Err(); !ended) return ended.error();
  return WrapText(err, std::string(texts::kConexaoCompartilhadaCaiu) + ": " + err.Text());
}

// write() may accept fewer bytes than asked, so it goes on from where the last call stopped; a
// call interrupted by a signal is repeated.
Status WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("write"));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status RunSmb(const TransferEnv& env, smbfs::Layer& layer, const Context& ctx,
              const std::string& folder, const std::string& given_path) {
  auto opened = layer.Open(ctx, env.uri);
  if (!opened) return std::unexpected(opened.error());
  smbfs::File& remote = **opened;
  RemoteCloser closer{remote};
  const int64_t size = remote.Size();

  std::string path = given_path;
  if (path.empty()) {
    std::string name = SafeName(env.out);
    if (name.empty()) name = SafeName(remote.Name());
    if (name.empty()) name = "download";
    auto reserved = ReserveFile(folder, name);
    if (!reserved) return std::unexpected(reserved.error());
    path = *reserved;
  }
  env.set_path(path, size);

  int64_t offset = 0;
  struct stat local {};
  // A local file larger than the remote cannot be a prefix of it, so the offset stays 0 and the
  // copy starts over.
  if (!given_path.empty() && ::stat(path.c_str(), &local) == 0 && local.st_size <= size) {
    offset = local.st_size;
  }
  // A file replaced on the share between runs would otherwise be finished as a mix of two files
  // (or, at equal size, taken as complete): the bytes before the cut must still be the remote's.
  if (offset > 0) {
    UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (reader.get() < 0) return std::unexpected(ErrnoError("open " + path));
    const int64_t n = std::min(offset, kTailCheck);
    auto same = smbfs::SameBytes(ctx, remote, reader.get(), offset - n, n);
    if (!same) return std::unexpected(Dropped(ctx, same.error()));
    if (!*same) offset = 0;
  }

  UniqueFd out(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0644));
  if (out.get() < 0) return std::unexpected(ErrnoError("open " + path));
  if (offset > 0) {
    if (::lseek(out.get(), offset, SEEK_SET) < 0)
      return std::unexpected(ErrnoError("seek " + path));
  }
  if (auto moved = remote.Seek(offset, SEEK_SET); !moved) {
    return std::unexpected(Dropped(ctx, moved.error()));
  }

  env.done_bytes->store(offset);
  env.conns->store(1);
  ConnsGuard reset_conns{env.conns};
  std::vector<uint8_t> buffer(kBuffer);
  int64_t done = offset;
  for (;;) {
    if (auto ended = ctx.Err(); !ended) return ended;
    auto n = remote.Read(ctx, buffer);
    if (!n) return std::unexpected(Dropped(ctx, n.error()));
    if (*n == 0) break;
    if (Status wrote = WriteAll(out.get(), buffer.data(), *n); !wrote) return wrote;
    done += static_cast<int64_t>(*n);
    env.done_bytes->fetch_add(static_cast<int64_t>(*n));
  }
  if (::fdatasync(out.get()) != 0) return std::unexpected(ErrnoError("fdatasync " + path));
  if (Status closed = out.Close(); !closed) return closed;
  // `done` began at the resume offset, so it is compared with the whole size.
  if (done != size) return Fail(fmt::format("arquivo incompleto: {} de {} bytes", done, size));
  return {};
}

}  // namespace moxel::nativedl
