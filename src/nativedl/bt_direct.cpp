/*
 * Keeps a private copy of each torrent's layout, folder and priorities, and writes blocks straight
 * into the files they describe. Write turns a block away before touching the disk unless the
 * torrent is settled and every file the block covers is plain; FdOf then supplies a cached
 * descriptor or opens one through OpenUnder. One mutex covers the torrents, the cache and the
 * writing itself, so closing or changing files waits for a block in progress. A change runs as
 * BeginChange, then Renamed or PrioritiesSet if there is news, then EndChange with the same token.
 */
#include "nativedl/bt_direct.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace moxel::nativedl {

namespace {

// The modes the library's back end creates files with, before the umask.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kExecutableMode = 0777;
constexpr mode_t kFolderMode = 0777;

// Opens `rel` (a relative path of plain components) under `folder` for writing, creating the
// folders on the way; no component may be a symbolic link. On failure, errno's value is in `err`.
UniqueFd OpenUnder(const std::string& folder, std::string_view rel, mode_t mode, int& err) {
  // Links leading to `folder` itself are followed; only the components of `rel` are held to the
  // no-link rule.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    err = errno;
    return {};
  }
  // For "a/b/c.bin" this opens a, then b from a's descriptor, then creates c.bin in b. Working
  // from held descriptors means a folder swapped for a link midway cannot redirect the rest of the
  // walk.
  while (true) {
    const size_t slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    // An empty part comes from a leading, doubled or trailing slash; ".." would climb out of the
    // folder.
    if (part.empty() || part == "." || part == "..") {
      err = EINVAL;
      return {};
    }
    if (slash == std::string_view::npos) {
      // Without O_TRUNC, blocks already in the file survive a reopening. O_NONBLOCK keeps a FIFO
      // at this path from hanging the open.
      UniqueFd file(::openat(dir.get(), part.c_str(),
                             O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                             mode));
      if (!file.valid()) {
        err = errno;
        return {};
      }
      struct stat st {};
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = EINVAL;
        return {};
      }
      return file;
    }
    constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.get(), part.c_str(), kFolder);
    // EEXIST means another creator got there first; the second open still refuses a link.
    if (next < 0 && errno == ENOENT &&
        (::mkdirat(dir.get(), part.c_str(), kFolderMode) == 0 || errno == EEXIST)) {
      next = ::openat(dir.get(), part.c_str(), kFolder);
    }
    if (next < 0) {
      err = errno;
      return {};
    }
    dir.Reset(next);
    rel.remove_prefix(slash + 1);
  }
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, or the loop might never end.
bool WriteAll(int fd, char const* p, int64_t n, int64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, static_cast<size_t>(n), at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
    at += w;
  }
  return true;
}

}  // namespace

bool DirectWrites::Torrent::Plain(lt::file_index_t file) const {
  // The priority list may be shorter than the file list; files past its end count as wanted.
  const bool unwanted = file < priorities.end_index() && priorities[file] == lt::dont_download;
  const auto flags = files.file_flags(file);
  return !unwanted && files.file_size(file) > 0 &&
         !(flags & (lt::file_storage::flag_pad_file | lt::file_storage::flag_symlink));
}

void DirectWrites::Add(lt::storage_index_t index, lt::storage_params const& p) {
  std::lock_guard lock(mu_);
  // Descriptors are cached by index, so one left from an earlier torrent would receive this
  // torrent's bytes.
  CloseWhere(index, {}, true);
  Torrent& t = torrents_.insert_or_assign(index, Torrent{}).first->second;
  t.files = p.mapped_files != nullptr ? *p.mapped_files : p.files;
  t.folder = p.path;
  t.priorities = p.priorities;
  // Tokens start at 1, so the 0 BeginChange returns for an unknown index matches no torrent.
  t.token = ++last_token_;
  // Space reserved up front is the library's business.
  t.stopped = p.mode != lt::storage_mode_sparse || t.folder.empty();
}

void DirectWrites::Remove(lt::storage_index_t index) {
  std::lock_guard lock(mu_);
  CloseWhere(index, {}, true);
  torrents_.erase(index);
}

void DirectWrites::Close(lt::storage_index_t index) {
  std::lock_guard lock(mu_);
  CloseWhere(index, {}, true);
}

void DirectWrites::Stop(lt::storage_index_t index) {
  std::lock_guard lock(mu_);
  CloseWhere(index, {}, true);
  if (auto it = torrents_.find(index); it != torrents_.end()) it->second.stopped = true;
}

uint64_t DirectWrites::BeginChange(lt::storage_index_t index) {
  std::lock_guard lock(mu_);
  auto it = torrents_.find(index);
  if (it == torrents_.end()) return 0;
  // Counted, since changes may overlap: with two on their way, direct writes resume only after
  // both end.
  ++it->second.changes;
  return it->second.token;
}

void DirectWrites::EndChange(lt::storage_index_t index, uint64_t token) {
  std::lock_guard lock(mu_);
  if (Torrent* t = Find(index, token); t != nullptr && t->changes > 0) --t->changes;
}

void DirectWrites::Renamed(lt::storage_index_t index, uint64_t token, lt::file_index_t file,
                           std::string const& name) {
  std::lock_guard lock(mu_);
  Torrent* t = Find(index, token);
  if (t == nullptr) return;
  // The cache goes by file number, not name, so the old descriptor would otherwise still be used.
  CloseWhere(index, file, false);
  if (file >= lt::file_index_t(0) && file < t->files.end_file()) t->files.rename_file(file, name);
}

void DirectWrites::PrioritiesSet(
    lt::storage_index_t index, uint64_t token,
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> const& prio) {
  std::lock_guard lock(mu_);
  if (Torrent* t = Find(index, token); t != nullptr) t->priorities = prio;
}

DirectWrites::Torrent* DirectWrites::Find(lt::storage_index_t index, uint64_t token) {
  auto it = torrents_.find(index);
  return it == torrents_.end() || it->second.token != token ? nullptr : &it->second;
}

DirectWrites::Outcome DirectWrites::Write(lt::storage_index_t index, lt::peer_request const& r,
                                          char const* buf, lt::storage_error& error) {
  std::lock_guard lock(mu_);
  auto it = torrents_.find(index);
  if (it == torrents_.end() || it->second.stopped || it->second.changes > 0) {
    return Outcome::kFallBack;
  }
  const Torrent& t = it->second;
  // Widened before multiplying: piece 3000 of 1 MiB pieces starts at 3,145,728,000, past a 32-bit
  // int.
  const int64_t start =
      static_cast<int64_t>(static_cast<int>(r.piece)) * t.files.piece_length() + r.start;
  if (r.piece < lt::piece_index_t(0) || r.start < 0 || r.length <= 0 ||
      start + r.length > t.files.total_size()) {
    return Outcome::kFallBack;
  }
  const std::vector<lt::file_slice> slices = t.files.map_block(r.piece, r.start, r.length);
  // All slices are checked before any is written: if a 16384-byte block has 10000 bytes in a
  // wanted file and 6384 in an unwanted one, neither part is written here.
  for (const lt::file_slice& s : slices) {
    if (!t.Plain(s.file_index)) return Outcome::kFallBack;
  }
  char const* at = buf;
  for (const lt::file_slice& s : slices) {
    const int fd = FdOf(t, {index, s.file_index}, error);
    // `error` must come in clear, as it alone tells a refused link from other open failures.
    if (fd < 0) return error ? Outcome::kFailed : Outcome::kFallBack;
    if (!WriteAll(fd, at, s.size, s.offset)) {
      // The library's back end writes the block again and reports its own error, if any.
      CloseWhere(index, s.file_index, false);
      return Outcome::kFallBack;
    }
    at += s.size;
  }
  return Outcome::kWritten;
}

int DirectWrites::FdOf(const Torrent& t, Key key, lt::storage_error& error) {
  if (auto found = open_.find(key); found != open_.end()) {
    // Splicing moves the entry to the front without invalidating the iterator kept in `open_`.
    use_.splice(use_.begin(), use_, found->second.use);
    return found->second.fd.get();
  }
  const std::string rel = t.files.file_path(key.second);
  const bool executable =
      (t.files.file_flags(key.second) & lt::file_storage::flag_executable) != lt::file_flags_t{};
  int err = 0;
  UniqueFd fd = OpenUnder(t.folder, rel, executable ? kExecutableMode : kFileMode, err);
  if (!fd.valid()) {
    // Never left to the library, which would follow the link: a link opened without following
    // it fails with ELOOP as a file and ENOTDIR as a folder (as does a file where a folder
    // should be, which the library could not write either).
    if (err == ELOOP || err == ENOTDIR) {
      error = lt::storage_error(lt::error_code(err, lt::generic_category()), key.second,
                                lt::operation_t::file_open);
    }
    return -1;
  }
  // Done only after a successful open, so a failed one evicts nothing.
  if (std::ssize(open_) >= kMaxOpen) {
    open_.erase(use_.back());
    use_.pop_back();
  }
  use_.push_front(key);
  // The cache keeps ownership; the number is good only until a later call closes the entry.
  const int out = fd.get();
  open_.emplace(key, Open{std::move(fd), use_.begin()});
  return out;
}

void DirectWrites::CloseWhere(lt::storage_index_t index, lt::file_index_t file, bool all_files) {
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->first.first == index && (all_files || it->first.second == file)) {
      // The list entry goes first, because its iterator lives in the map entry erased next.
      use_.erase(it->second.use);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace moxel::nativedl
