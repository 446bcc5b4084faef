#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/user_texts.h"
#include "mp4mux/internal.h"

namespace moxel::mp4mux {

Status FdView::ReadAt(int64_t off, std::span<std::byte> out) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("mp4: leitura"));
    if (n == 0) return Fail(std::string(texts::kMp4LeituraAlemDoFim));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status MemoryView::ReadAt(int64_t off, std::span<std::byte> out) const {
  // An empty box's buffer may have no storage at all; memcpy must never see it.
  if (out.empty()) return {};
  if (off < 0 || off > static_cast<int64_t>(bytes_.size()) ||
      out.size() > bytes_.size() - static_cast<size_t>(off)) {
    return Fail(std::string(texts::kMp4LeituraAlemDoFim));
  }
  std::memcpy(out.data(), bytes_.data() + off, out.size());
  return {};
}

namespace detail {

Status FdSink::Write(View bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("mp4: escrita"));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace detail
}  // namespace moxel::mp4mux
