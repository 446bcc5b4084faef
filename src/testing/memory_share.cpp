/*
 * Implements a file share over a map from full path to node, with "/" between names and "" for the
 * root. An operation first goes through Enter, which counts it, runs the hook and looks up an
 * injected errno, and only then locks the share and works on the map. Open files keep their path
 * and position and find their node again on each read or write, so they see what other calls did
 * in between. One mutex guards the nodes, the failures, the hook and the counters.
 */
#include "testing/memory_share.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace moxel::testing {

namespace {

// "a/b/c" gives "a/b"; a top-level name such as "a" gives "", the root.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::unexpected<Error> Errno(std::string_view what, int err) {
  return std::unexpected(ErrnoError(what, err));
}

}  // namespace

// Refers to its node by path, not by pointer, so a read or write after the path was unlinked or
// renamed away fails with ENOENT instead of touching freed memory. It holds a reference to the
// share, which must outlive it.
class MemoryShare::MemoryFile final : public smbfs::ShareFile {
 public:
  MemoryFile(MemoryShare& share, std::string path, bool writable, int64_t size)
      : share_(share), path_(std::move(path)), writable_(writable), size_(size) {
    const size_t slash = path_.rfind('/');
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buffer) override {
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
    // Enter takes mu_ itself and runs the hook, so it has to come before the lock below; the mutex
    // isn't recursive.
    if (int err = share_.Enter(Op::kRead, path_); err != 0) return Errno("read", err);
    std::lock_guard lock(share_.mu_);
    auto it = share_.nodes_.find(path_);
    if (it == share_.nodes_.end()) return Errno("read", ENOENT);
    const std::string& content = it->second.content;
    // Seek may leave the position past the end; such a read gives 0 bytes, the same as at the end
    // of the file.
    if (position_ >= static_cast<int64_t>(content.size())) return 0;
    const size_t n = std::min(buffer.size(), content.size() - static_cast<size_t>(position_));
    std::memcpy(buffer.data(), content.data() + position_, n);
    position_ += static_cast<int64_t>(n);
    share_.bytes_read_ += static_cast<int64_t>(n);
    return n;
  }

  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (!writable_) return Errno("write", EBADF);
    if (int err = share_.Enter(Op::kWrite, path_); err != 0) return Errno("write", err);
    std::lock_guard lock(share_.mu_);
    auto it = share_.nodes_.find(path_);
    if (it == share_.nodes_.end()) return Errno("write", ENOENT);
    std::string& content = it->second.content;
    // Grows the file only when the write runs past its end, and resize fills a gap with zeros.
    // With 3 bytes of content and position 5, writing 2 bytes makes 7, of which bytes 3 and 4 are
    // zero. A write inside the file keeps the tail after it.
    if (content.size() < static_cast<size_t>(position_) + bytes.size()) {
      content.resize(static_cast<size_t>(position_) + bytes.size());
    }
    std::memcpy(content.data() + position_, bytes.data(), bytes.size());
    position_ += static_cast<int64_t>(bytes.size());
    share_.bytes_written_ += static_cast<int64_t>(bytes.size());
    return bytes.size();
  }

  // Doesn't go through Enter, so it is not counted and no hook or injected failure applies.
  // SEEK_END measures from the content as it is now, not from the size noted at opening, and a
  // node that is gone counts as empty. A negative result is refused and leaves the position alone.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard lock(share_.mu_);
    auto it = share_.nodes_.find(path_);
    const int64_t size = it == share_.nodes_.end() ? 0 : it->second.content.size();
    int64_t at = offset;
    if (whence == SEEK_CUR) at += position_;
    if (whence == SEEK_END) at += size;
    if (at < 0) return Errno("seek", EINVAL);
    position_ = at;
    return at;
  }

  const std::string& Name() const override { return name_; }
  // The size at the time of opening; later writes don't change it.
  int64_t Size() const override { return size_; }
  Status Close() override { return {}; }

 private:
  MemoryShare& share_;
  std::string path_;
  std::string name_;
  bool writable_;
  int64_t size_;
  int64_t position_ = 0;
};

void MemoryShare::Reset() {
  std::lock_guard lock(mu_);
  nodes_.clear();
  failures_.clear();
  hook_ = nullptr;
  bytes_read_ = bytes_written_ = 0;
  counts_.clear();
}

void MemoryShare::PutFile(const std::string& path, std::string content) {
  const std::string parent = Parent(path);
  // PutDir locks mu_ on its own, so it must finish before the lock below is taken.
  if (!parent.empty()) PutDir(parent);
  std::lock_guard lock(mu_);
  nodes_[path] = Node{false, std::move(content)};
}

void MemoryShare::PutDir(const std::string& path) {
  std::lock_guard lock(mu_);
  // Makes each ancestor first: for "a/b/c" that is "a", then "a/b". try_emplace leaves an ancestor
  // that exists as it is, while the assignment after the loop replaces whatever stood at the full
  // path.
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    nodes_.try_emplace(path.substr(0, at), Node{true, {}});
  }
  nodes_[path] = Node{true, {}};
}

std::optional<std::string> MemoryShare::Content(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end() || it->second.dir) return std::nullopt;
  return it->second.content;
}

bool MemoryShare::Exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return nodes_.contains(path);
}

std::vector<std::string> MemoryShare::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_) paths.push_back(path);
  return paths;
}

void MemoryShare::Fail(Op op, const std::string& path, int err) {
  std::lock_guard lock(mu_);
  // Failures match the exact path, so one set on a folder doesn't reach the files below it.
  if (err == 0) {
    failures_.erase({op, path});
  } else {
    failures_[{op, path}] = err;
  }
}

void MemoryShare::SetHook(std::function<void(Op, const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int64_t MemoryShare::BytesRead() const {
  std::lock_guard lock(mu_);
  return bytes_read_;
}

int64_t MemoryShare::BytesWritten() const {
  std::lock_guard lock(mu_);
  return bytes_written_;
}

int MemoryShare::Count(Op op) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

// The hook is copied under the lock and called outside it, so it can call back into the share
// without a deadlock. Failures are looked up only after it returns, so a hook that calls Fail can
// make this very operation fail. The count goes up before either, so failed operations are counted
// too.
int MemoryShare::Enter(Op op, const std::string& path) {
  std::function<void(Op, const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    ++counts_[op];
    hook = hook_;
  }
  if (hook) hook(op, path);
  std::lock_guard lock(mu_);
  auto it = failures_.find({op, path});
  return it == failures_.end() ? 0 : it->second;
}

// Looks only at the direct parent. A top-level path has the root as parent, which has no node and
// needs none.
int MemoryShare::ParentError(const std::string& path) const {
  const std::string parent = Parent(path);
  if (parent.empty()) return 0;
  auto it = nodes_.find(parent);
  if (it == nodes_.end()) return ENOENT;
  return it->second.dir ? 0 : ENOTDIR;
}

Result<smbfs::ShareStat> MemoryShare::Stat(const std::string& path) {
  if (int err = Enter(Op::kStat, path); err != 0) return Errno("stat", err);
  std::lock_guard lock(mu_);
  // The root is not in nodes_, so it is answered here.
  if (path.empty()) return smbfs::ShareStat{.is_dir = true};
  auto it = nodes_.find(path);
  // A path right below a file, such as "f.txt/x", gives ENOTDIR; otherwise a missing path gives
  // ENOENT.
  if (it == nodes_.end()) return Errno("stat", ParentError(path) == ENOTDIR ? ENOTDIR : ENOENT);
  return smbfs::ShareStat{.is_dir = it->second.dir,
                          .size = static_cast<int64_t>(it->second.content.size())};
}

Result<std::vector<smbfs::ShareEntry>> MemoryShare::ReadDir(const std::string& path) {
  if (int err = Enter(Op::kReadDir, path); err != 0) return Errno("opendir", err);
  std::lock_guard lock(mu_);
  if (!path.empty()) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return Errno("opendir", ENOENT);
    if (!it->second.dir) return Errno("opendir", ENOTDIR);
  }
  std::vector<smbfs::ShareEntry> entries;
  for (const auto& [child, node] : nodes_) {
    // Keeps direct children only: listing "a" takes "a/b" but not "a/b/c", whose parent is "a/b".
    if (child == path || Parent(child) != path) continue;
    // Drops the folder and its slash, so "a/b" is listed as "b".
    const std::string name = path.empty() ? child : child.substr(path.size() + 1);
    entries.push_back(smbfs::ShareEntry{
        .name = name, .is_dir = node.dir, .size = static_cast<int64_t>(node.content.size())});
  }
  // Servers give no order; the reverse of ours shows a walk that relies on one.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

Status MemoryShare::MakeDir(const std::string& path) {
  if (int err = Enter(Op::kMakeDir, path); err != 0) return Errno("mkdir", err);
  std::lock_guard lock(mu_);
  if (nodes_.contains(path)) return Errno("mkdir", EEXIST);
  if (int err = ParentError(path); err != 0) return Errno("mkdir", err);
  nodes_[path] = Node{true, {}};
  return {};
}

Result<std::unique_ptr<smbfs::ShareFile>> MemoryShare::OpenRead(const std::string& path) {
  if (int err = Enter(Op::kOpenRead, path); err != 0) return Errno("open", err);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return Errno("open", ENOENT);
  if (it->second.dir) return Errno("open", EISDIR);
  return std::make_unique<MemoryFile>(*this, path, false, it->second.content.size());
}

Result<std::unique_ptr<smbfs::ShareFile>> MemoryShare::OpenWrite(const std::string& path,
                                                                 smbfs::WriteMode mode) {
  if (int err = Enter(Op::kOpenWrite, path); err != 0) return Errno("open", err);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it != nodes_.end()) {
    if (it->second.dir) return Errno("open", EISDIR);
    // `exclusive` counts only together with `create`; without it an existing file is opened as
    // usual.
    if (mode.create && mode.exclusive) return Errno("open", EEXIST);
    // Cleared before the size is read on the next line, so a truncated file reports size 0.
    // Without `truncate` the old content stays, and writing starts over it at position 0.
    if (mode.truncate) it->second.content.clear();
    return std::make_unique<MemoryFile>(*this, path, true, it->second.content.size());
  }
  if (!mode.create) return Errno("open", ENOENT);
  if (int err = ParentError(path); err != 0) return Errno("open", err);
  nodes_[path] = Node{false, {}};
  return std::make_unique<MemoryFile>(*this, path, true, 0);
}

Status MemoryShare::Rename(const std::string& from, const std::string& to) {
  // The hook and injected failures see the source path only, not the target.
  if (int err = Enter(Op::kRename, from); err != 0) return Errno("rename", err);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(from);
  if (it == nodes_.end()) return Errno("rename", ENOENT);
  if (int err = ParentError(to); err != 0) return Errno("rename", err);
  // As libsmbclient does: an existing target is replaced.
  Node node = std::move(it->second);
  // The node is taken out before the target is written, so renaming a path to itself puts it back
  // instead of losing it.
  nodes_.erase(it);
  nodes_[to] = std::move(node);
  return {};
}

Status MemoryShare::Unlink(const std::string& path) {
  if (int err = Enter(Op::kUnlink, path); err != 0) return Errno("unlink", err);
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return Errno("unlink", ENOENT);
  nodes_.erase(it);
  return {};
}

}  // namespace moxel::testing
