/*
 * Moves files and folders to new names by trying up to three mechanisms in turn: a no-replace
 * rename, a hard link followed by removal of the old name, and an exclusive reservation that is
 * renamed over. Classify turns the result of a FileOps call into an Outcome, which tells the mover
 * to stop, try the next name or try the next mechanism. The two ByCopy functions build on these
 * moves: they copy to a temporary name in the target folder, sync it, place it, sync the folder
 * and delete the source last. The errno carried by each error drives these choices.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"

namespace moxel {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxAttempt = 999;

// Gives 0 for an error without an errno payload. 0 matches none of the codes tested here, so such
// an error counts as a plain failure.
int ErrnoOf(const Error& err) {
  const ErrnoCode* code = As<ErrnoCode>(err);
  return code ? code->value : 0;
}

// Drops a trailing separator ("/a/b/" → "/a/b") so both sides compare element by element.
fs::path Normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // A trailing slash leaves an empty filename, and parent_path drops it. The has_relative_path
  // test leaves "/" alone, whose filename is empty too.
  if (!n.empty() && n.filename().empty() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Accepts one path element only, so `dir / name` stays directly in `dir`. The explicit length 2
// puts the NUL byte into the searched set; without it the literal would end there.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Closes `fd` in either case. An earlier failure in `st` wins; a close error counts only if all
// went well before, since a write error can surface as late as close.
Status Closing(int fd, Status st) {
  if (::close(fd) != 0 && st) return Fail(ErrnoError("close"));
  return st;
}

// kTaken leads to the next name, or to an EEXIST error when only one name is allowed; kUnsupported
// leads to the next mechanism; kFailed ends the move.
enum class Outcome { kPlaced, kTaken, kUnsupported, kFailed };

// `error` carries the cause only for kFailed.
struct Attempt {
  Outcome outcome;
  Error error = Error("");
};

// Sorts one call's result: done, name taken, the mechanism does not work here, or a real error.
Attempt Classify(const Status& st, std::initializer_list<int> unsupported) {
  if (st) return {Outcome::kPlaced};
  const int code = ErrnoOf(st.error());
  if (code == EEXIST) return {Outcome::kTaken};
  for (int u : unsupported) {
    if (code == u) return {Outcome::kUnsupported};
  }
  return {Outcome::kFailed, st.error()};
}

// The last resort of both moves: claim `to` exclusively, then rename over the claim.
Attempt ReserveAndRename(const fs::path& from, const fs::path& to, const FileOps& ops) {
  struct stat st {};
  // rename puts a folder only over an empty folder and a file only over a non-folder, so the
  // reservation must match the source. lstat keeps a link to a folder on the file side, because
  // rename moves the link itself.
  const bool folder = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  Attempt a = Classify(ops.reserve(to, folder), {});
  if (a.outcome != Outcome::kPlaced) return a;
  if (auto moved = ops.rename(from, to); !moved) {
    std::error_code ignored;
    // Frees the name again, or the failed move would leave an empty entry behind. A failure here
    // is ignored so that the rename error is the one reported.
    fs::remove(to, ignored);
    return {Outcome::kFailed, moved.error()};
  }
  return {Outcome::kPlaced};
}

}  // namespace

bool IsInside(const fs::path& base, const fs::path& path) {
  if (base.empty() || path.empty()) return false;
  // For base "/lib", "/lib/a/../b" gives "b" and is inside, while "/lib2" gives "../lib2" and is
  // not. Whole elements are compared, so "..x" counts as an ordinary name. Mixing absolute and
  // relative gives an empty path.
  const fs::path rel = Normal(path).lexically_relative(Normal(base));
  if (rel.empty() || rel == "." || rel == "..") return false;
  return *rel.begin() != "..";
}

Status FileOps::RealRenameNoReplace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(ErrnoError(fmt::format("rename {} to {}", from.string(), to.string())));
  }
  return {};
}

Status FileOps::RealLink(const Path& from, const Path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError(fmt::format("link {} to {}", from.string(), to.string())));
  }
  return {};
}

Status FileOps::RealRename(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError(fmt::format("rename {} to {}", from.string(), to.string())));
  }
  return {};
}

Status FileOps::RealRemove(const Path& path) {
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError(fmt::format("remove {}", path.string())));
  return {};
}

Result<bool> FileOps::RealExists(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent; other errors, such as ENOTDIR or EACCES, are passed on and not read
  // as false.
  if (errno == ENOENT) return false;
  return Fail(ErrnoError(fmt::format("stat {}", path.string())));
}

Result<std::filesystem::path> RealPath(const std::filesystem::path& path, std::string_view what) {
  // With a null buffer realpath allocates its result with malloc, so free has to release it. The
  // returned path holds its own text by then.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(ErrnoError(what));
  return std::filesystem::path(real.get());
}

Status FileOps::RealCopy(const Path& from, const Path& to) {
  const std::string what = fmt::format("copy {} to {}", from.string(), to.string());
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError(what));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    // close may overwrite errno, so the cause is saved first.
    const int code = errno;
    ::close(in);
    return Fail(ErrnoError(what, code));
  }
  // The umask can take bits from the mode given to open; fchmod sets exactly 0644.
  Status st = ::fchmod(out, 0644) == 0 ? CopyStream(in, out) : Fail(ErrnoError("fchmod"));
  st = Closing(out, std::move(st));
  ::close(in);
  // Reached only after O_EXCL created the file, so unlink removes this call's own partial copy and
  // not an existing file.
  if (!st) {
    ::unlink(to.c_str());
    return FailWrap(st.error(), what);
  }
  return {};
}

// The tight modes do not reach the final entry: rename replaces the reservation with the source,
// which brings its own mode.
Status FileOps::RealReserve(const Path& path, bool folder) {
  const std::string what = fmt::format("reserve {}", path.string());
  if (folder) {
    if (::mkdir(path.c_str(), 0700) != 0) return Fail(ErrnoError(what));
    return {};
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(what));
  ::close(fd);
  return {};
}

Status FileOps::RealMakeDir(const Path& path, mode_t mode) {
  // mkdir is subject to the umask, so chmod sets the exact mode afterwards. It is skipped when
  // mkdir fails, so an existing folder keeps its mode.
  if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
    return Fail(ErrnoError(fmt::format("mkdir {}", path.string())));
  }
  return {};
}

Status FileOps::RealRemoveTree(const Path& path) {
  std::error_code ec;
  // remove_all does not treat a missing path as an error, so removing an absent tree succeeds.
  fs::remove_all(path, ec);
  if (ec) {
    return Fail(Error::WithPayload(ErrnoCode{ec.value()},
                                   fmt::format("remove {}: {}", path.string(), ec.message())));
  }
  return {};
}

Status FileOps::RealSync(const Path& path) {
  // A folder cannot be opened for writing, and fsync works on a read-only descriptor, so one call
  // serves both kinds.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(fmt::format("fsync {}", path.string())));
  Status st;
  if (::fsync(fd) != 0) st = Fail(ErrnoError(fmt::format("fsync {}", path.string())));
  return Closing(fd, std::move(st));
}

std::string NumberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  // "Game.tar.gz" with n = 3 has its last dot at index 8 and becomes "Game.tar" + " (3)" + ".gz".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Result<fs::path> MoveNoReplace(const fs::path& src, const fs::path& dir, std::string_view name,
                               const FileOps& ops) {
  if (!PlainName(name)) return Fail(fmt::format("move failed: invalid file name \"{}\"", name));
  // Already in place: a no-replace rename onto itself would report the name taken and move the
  // file to "Name (2)".
  if (Normal(src) == Normal(dir / name)) return dir / name;

  // Once a mechanism proved unsupported here, later names skip it.
  bool try_noreplace = true;
  bool try_link = true;
  // With "Game.sfc" taken and no support for the no-replace rename, n = 1 gets EINVAL and then
  // EEXIST from link; n = 2 goes straight to link with "Game (2).sfc".
  for (int n = 1; n <= kMaxAttempt; ++n) {
    const fs::path dst = dir / NumberedName(name, n);
    if (try_noreplace) {
      Attempt a = Classify(ops.rename_no_replace(src, dst), {EINVAL, ENOSYS});
      if (a.outcome == Outcome::kPlaced) return dst;
      if (a.outcome == Outcome::kTaken) continue;
      // EXDEV is not in the unsupported list, so a move across file systems stops at the first
      // name tried.
      if (a.outcome == Outcome::kFailed) return FailWrap(a.error, "move failed");
      try_noreplace = false;
    }
    if (try_link) {
      // A hard link cannot replace a name either; the second name is dropped right after.
      Attempt a = Classify(ops.link(src, dst), {EPERM, EOPNOTSUPP, ENOTSUP, EMLINK, ENOSYS});
      if (a.outcome == Outcome::kPlaced) {
        // Both names refer to the same file now. If the old one cannot be removed, the new one is
        // taken back, so that a failed move does not leave two.
        if (auto rm = ops.remove(src); !rm) {
          (void)ops.remove(dst);
          return FailWrap(rm.error(), "move failed");
        }
        return dst;
      }
      if (a.outcome == Outcome::kTaken) continue;
      if (a.outcome == Outcome::kFailed) return FailWrap(a.error, "move failed");
      try_link = false;
    }
    Attempt a = ReserveAndRename(src, dst, ops);
    if (a.outcome == Outcome::kPlaced) return dst;
    if (a.outcome == Outcome::kTaken) continue;
    return FailWrap(a.error, "move failed");
  }
  return Fail(kNoFreeName, "move failed: no free name");
}

Status RenameNoReplace(const fs::path& from, const fs::path& to, const FileOps& ops) {
  auto taken = [&to] {
    return Fail(Error::WithPayload(ErrnoCode{EEXIST},
                                   fmt::format("destination already exists: {}", to.string())));
  };
  Attempt a = Classify(ops.rename_no_replace(from, to), {EINVAL, ENOSYS});
  if (a.outcome == Outcome::kPlaced) return {};
  if (a.outcome == Outcome::kTaken) return taken();
  if (a.outcome == Outcome::kFailed) return Fail(a.error);
  struct stat st {};
  // Folders cannot be hard-linked, so they go straight to the reservation, as does a path that
  // lstat fails on.
  if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    a = Classify(ops.link(from, to), {EPERM, EOPNOTSUPP, ENOTSUP, EMLINK, ENOSYS});
    if (a.outcome == Outcome::kPlaced) {
      if (auto rm = ops.remove(from); !rm) {
        (void)ops.remove(to);
        return rm;
      }
      return {};
    }
    if (a.outcome == Outcome::kTaken) return taken();
    if (a.outcome == Outcome::kFailed) return Fail(a.error);
  }
  a = ReserveAndRename(from, to, ops);
  if (a.outcome == Outcome::kPlaced) return {};
  if (a.outcome == Outcome::kTaken) return taken();
  return Fail(a.error);
}

Result<fs::path> MoveByCopy(const fs::path& src, const fs::path& dir, std::string_view name,
                            const FileOps& ops) {
  if (!PlainName(name)) return Fail(fmt::format("move failed: invalid file name \"{}\"", name));
  // Short and hidden, so a long library name cannot push it past NAME_MAX and a folder listing
  // never offers the half-copied file.
  const fs::path temp = dir / fmt::format(".moxel-copy-{}", RandomHex(8));
  // RealCopy unlinks its own partial file; the remove below also covers a substituted copy that
  // leaves one.
  if (auto st = ops.copy(src, temp); !st) {
    // EEXIST means the name belongs to someone else: leave it alone.
    if (ErrnoOf(st.error()) != EEXIST) (void)ops.remove(temp);
    return FailWrap(st.error(), "move failed");
  }
  if (auto st = ops.sync(temp); !st) {
    (void)ops.remove(temp);
    return FailWrap(st.error(), "move failed");
  }
  // `temp` is already in `dir`, so this step does not cross file systems even though the source
  // did.
  auto placed = MoveNoReplace(temp, dir, name, ops);
  if (!placed) {
    (void)ops.remove(temp);
    // The text already begins with "move failed", so it is not wrapped again.
    return placed;
  }
  // Syncing the file covered its bytes; its new name is stored in the folder and needs a sync of
  // its own before the source may go.
  if (auto st = ops.sync(dir); !st) {
    // Without a durable folder entry the source is the only safe copy: keep it, drop ours.
    (void)ops.remove(*placed);
    return FailWrap(st.error(), "move failed");
  }
  if (auto st = ops.remove(src); !st) {
    MOXEL_LOG("move: {} is in place but the source stays: {}", placed->string(), st.error().Text());
  }
  return placed;
}

// Follows the same order of steps as MoveByCopy, but a taken name ends it instead of leading to a
// numbered one, and errors go back without the "move failed" prefix.
Status RenameNoReplaceByCopy(const fs::path& from, const fs::path& to, const FileOps& ops) {
  const fs::path dir = to.parent_path();
  const fs::path temp = dir / fmt::format(".moxel-copy-{}", RandomHex(8));
  if (auto st = ops.copy(from, temp); !st) {
    if (ErrnoOf(st.error()) != EEXIST) (void)ops.remove(temp);
    return st;
  }
  if (auto st = ops.sync(temp); !st) {
    (void)ops.remove(temp);
    return st;
  }
  if (auto st = RenameNoReplace(temp, to, ops); !st) {
    (void)ops.remove(temp);
    return st;
  }
  if (auto st = ops.sync(dir); !st) {
    // Without a durable folder entry the source is the only safe copy: keep it, drop ours.
    (void)ops.remove(to);
    return st;
  }
  if (auto st = ops.remove(from); !st) {
    MOXEL_LOG("move: {} is in place but the source stays: {}", to.string(), st.error().Text());
  }
  return {};
}

}  // namespace moxel
