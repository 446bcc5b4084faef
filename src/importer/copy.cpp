/*
 * Puts a copy under its final name by one rename, after the copy has been read back. CopyAtomic
 * takes a manifest of the source, lets copyFile or copyTree fill a staging folder beside the
 * destination, takes a second manifest from the copy and compares the two. Then it renames the
 * copy and syncs the parent folder. MoveAfterCopy removes the source once all of that has
 * succeeded. Syncs, the rename and the source's removal go through the FileOps argument, so a
 * caller can replace them.
 */
#include "importer/copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "importer/walk.h"

namespace moxel::importer {
namespace {

namespace fs = std::filesystem;

Status CopyFd(int in, int out) {
  // In-kernel first; a file system that cannot (or another mount) falls back to read and write.
  for (;;) {
    // Null offsets make the kernel move both descriptors' own positions, so the next round, or
    // CopyStream after the loop, continues where this call stopped. 1 << 30 asks for at most 1 GiB
    // a call: a 2.5 GiB file needs three or more calls, then one that returns 0.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These four codes mean this call cannot serve this pair of files. Other errors, a full disk
    // for one, would not be cured by plain reads and writes.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return Fail(ErrnoError("copy"));
    }
    break;
  }
  return CopyStream(in, out);
}

// Gives the owner full rights on every folder below `root` again, so a staged copy of read-only
// source folders can be removed.
void RestoreOwnerRights(const fs::path& root) {
  std::error_code ec;
  struct stat st {};
  // lstat keeps a link inside the copy from leading the chmod to a folder elsewhere.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(root.c_str(), (st.st_mode & 07777) | S_IRWXU);
  // Listing comes after the chmod, since a folder without owner read and search rights could not
  // be walked. An error ends the loop quietly.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    RestoreOwnerRights(it->path());
  }
}

// Removes the staging folder whatever happened, on success too.
class Staging {
 public:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  ~Staging() {
    // Must precede the removal: entries of a folder copied with mode 0555 cannot be unlinked by an
    // ordinary owner.
    RestoreOwnerRights(dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

Result<fs::path> MakeStaging(const fs::path& parent, const std::string& base) {
  // Staging in the destination's own parent lets the final rename stay within one folder tree.
  // mkdtemp overwrites the six X in this string, which then holds the real name.
  std::string tmpl = (parent / ("." + base + ".import-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(ErrnoError(fmt::format("create staging folder in {}", parent.string())));
  }
  return fs::path(tmpl);
}

}  // namespace

Status copyFile(const fs::path& source, const fs::path& target, const FileOps& ops) {
  if (target.has_parent_path()) {
    if (auto s = MakeDirs(target.parent_path(), 0755); !s) return s;
  }
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail(ErrnoError(fmt::format("open {}", source.string())));
  const int out =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(in);
    return Fail(ErrnoError(fmt::format("create {}", target.string()), code));
  }
  // The mode given to open is cut by the umask (0644 under 077 becomes 0600); fchmod is not.
  Status st = ::fchmod(out, 0644) == 0 ? CopyFd(in, out) : Fail(ErrnoError("fchmod"));
  ::close(in);
  // A delayed write error can surface at close; an earlier error in `st` takes precedence.
  if (::close(out) != 0 && st) st = Fail(ErrnoError(fmt::format("close {}", target.string())));
  if (!st) return FailWrap(st.error(), fmt::format("copy {}", source.string()));
  return ops.sync(target);
}

Status copyTree(const fs::path& source, const fs::path& target, const FileOps& ops) {
  TreeVisitor v;
  v.enter_dir = [&](const std::string& rel, const struct stat&) -> Status {
    // `rel` is empty for the top folder, where joining it would leave a trailing separator on the
    // target.
    return ops.make_dir(rel.empty() ? target : target / rel, 0700);
  };
  v.file = [&](const std::string& rel, const struct stat&) -> Status {
    return copyFile(source / rel, target / rel, ops);
  };
  v.leave_dir = [&](const std::string& rel, const struct stat& st) -> Status {
    const fs::path dir = rel.empty() ? target : target / rel;
    // Synced while the mode is still 0700, as the source's bits may take away the owner's read
    // right.
    if (auto s = ops.sync(dir); !s) return s;
    if (rel.empty()) return {};
    if (::chmod(dir.c_str(), st.st_mode & 07777) != 0) {
      return Fail(ErrnoError(fmt::format("chmod {}", dir.string())));
    }
    return {};
  };
  return WalkTree(source, v);
}

Result<Manifest> CopyAtomic(const fs::path& source, const fs::path& destination,
                            const FileOps& ops) {
  auto exists = ops.exists(destination);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    return Fail(Error::WithPayload(
        ErrnoCode{EEXIST}, fmt::format("destination already exists: {}", destination.string())));
  }
  // Taken before the copy, so a file changed between this read and its copying shows up as a
  // difference. It also refuses links and special files before anything is written.
  auto want = BuildManifest(source);
  if (!want) return want;

  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  const std::string base = destination.filename().string();
  if (auto s = MakeDirs(parent, 0755); !s) return Fail(s.error());
  auto staging_dir = MakeStaging(parent, base);
  if (!staging_dir) return Fail(staging_dir.error());
  // From here on, each return removes the staging folder through the destructor.
  Staging staging(*staging_dir);
  const fs::path target = staging.dir() / base;

  // Stays 0 for a single file, whose mode copyFile has already set, and 0 skips the chmod at the
  // end.
  mode_t root_mode = 0;
  if (want->Kind == kGameDirectory) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      return Fail(ErrnoError(fmt::format("lstat {}", source.string())));
    }
    root_mode = st.st_mode & 07777;
    if (auto s = copyTree(source, target, ops); !s) return Fail(s.error());
  } else if (auto s = copyFile(source, target, ops); !s) {
    return Fail(s.error());
  }
  // The copy's own name is an entry of the staging folder, which the syncs inside copyFile and
  // copyTree do not cover.
  if (auto s = ops.sync(staging.dir()); !s) return Fail(s.error());

  auto got = BuildManifest(target);
  if (!got) return got;
  // Manifests list files alone, so modes and empty folders take no part in this check.
  if (!SameContent(*want, *got)) return Fail("copy verification failed");

  if (auto s = RenameNoReplace(target, destination, ops); !s) return Fail(s.error());
  if (auto s = ops.sync(parent); !s) {
    // Without a durable folder entry the source must stay the one safe copy: take ours back.
    RestoreOwnerRights(destination);
    (void)ops.remove_tree(destination);
    return Fail(s.error());
  }
  // Applied last: a folder without write rights for its owner could not have been renamed.
  if (root_mode != 0 && ::chmod(destination.c_str(), root_mode) != 0) {
    return Fail(ErrnoError(fmt::format("chmod {}", destination.string())));
  }
  return got;
}

Result<Manifest> MoveAfterCopy(const fs::path& source, const fs::path& destination,
                               const FileOps& ops) {
  auto copied = CopyAtomic(source, destination, ops);
  if (!copied) return copied;
  if (auto s = ops.remove_tree(source); !s) {
    return Fail(
        WrapText(s.error(), "destination verified but source removal failed: " + s.error().Text()));
  }
  return copied;
}

}  // namespace moxel::importer
