// Path containment and the moves that put a file into a folder without ever replacing what is
// already there: a library file the user has is never overwritten by a new download.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel {

// True when `path` lies strictly below `base`, judged on the text alone (both made
// lexically_normal; no link is followed). The base itself is not inside it, and neither is
// anything reached through "..". An absolute path is never inside a relative base, nor the
// reverse.
bool IsInside(const std::filesystem::path& base, const std::filesystem::path& path);

// The file-system calls the moves go through, so a test can inject a fault (EXDEV, a failing
// copy) or record their order. Each member starts as the real call. A failure carries the errno as
// an ErrnoCode payload.
struct FileOps {
  using Path = std::filesystem::path;

  // renameat2(RENAME_NOREPLACE): fails with EEXIST when `to` exists; EINVAL (or ENOSYS) where the
  // file system or kernel cannot do it.
  std::function<Status(const Path& from, const Path& to)> rename_no_replace = RealRenameNoReplace;
  std::function<Status(const Path& from, const Path& to)> link = RealLink;
  // Plain rename, replacing `to`. Used only after checking that `to` does not exist.
  std::function<Status(const Path& from, const Path& to)> rename = RealRename;
  // Removes one file (not a folder).
  std::function<Status(const Path& path)> remove = RealRemove;
  // True when something (even a dangling link) has this name.
  std::function<Result<bool>(const Path& path)> exists = RealExists;
  // Copies the bytes of `from` into a new file `to` (created exclusively, mode 0644). On failure
  // it removes the part it wrote.
  std::function<Status(const Path& from, const Path& to)> copy = RealCopy;
  // fsync of a file or a folder.
  std::function<Status(const Path& path)> sync = RealSync;
  // Claims the name `path` exclusively: an empty folder when `folder`, else an empty file (O_EXCL).
  // Fails with EEXIST when the name is taken.
  std::function<Status(const Path& path, bool folder)> reserve = RealReserve;
  // Creates one folder with exactly `mode`; EEXIST when the name is taken.
  std::function<Status(const Path& path, mode_t mode)> make_dir = RealMakeDir;
  // Removes a file or a folder with everything below it, never following a link.
  std::function<Status(const Path& path)> remove_tree = RealRemoveTree;

  static Status RealRenameNoReplace(const Path& from, const Path& to);
  static Status RealLink(const Path& from, const Path& to);
  static Status RealRename(const Path& from, const Path& to);
  static Status RealRemove(const Path& path);
  static Result<bool> RealExists(const Path& path);
  static Status RealCopy(const Path& from, const Path& to);
  static Status RealSync(const Path& path);
  static Status RealReserve(const Path& path, bool folder);
  static Status RealMakeDir(const Path& path, mode_t mode);
  static Status RealRemoveTree(const Path& path);
};

// The path with every symbolic link resolved; a failure is "<what>: <cause>" with its errno.
Result<std::filesystem::path> RealPath(const std::filesystem::path& path,
                                       std::string_view what = "realpath");

// Renames `from` to exactly `to` (no numbering), never replacing anything there. Atomic with
// renameat2(RENAME_NOREPLACE); where the file system cannot (EINVAL, ENOSYS), a file is linked and
// its old name removed; where that cannot either, `to` is reserved exclusively (an empty file, or
// an empty folder for a folder) and `from` renamed over the reservation, which is removed again on
// failure. There is never a check followed by a rename.
//
// A taken `to` fails with "destination already exists: <to>" and EEXIST as its ErrnoCode; other
// failures carry the failed call's error and errno.
Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       const FileOps& ops = {});

// Tagged on the error when all of "name", "stem (2).ext" … "stem (999).ext" are taken.
inline constexpr ErrorKind kNoFreeName{"no free name"};

// The name a move tries for attempt n (1 is the name itself): "Game.sfc" → "Game (2).sfc".
// The extension is the part from the last "." on, unless that dot starts the name (".hidden" →
// ".hidden (2)").
std::string NumberedName(std::string_view name, int n);

// Moves `src` into folder `dir` under the first free name of `name`, "Name (2).ext" …
// "Name (999).ext", and returns the final path. Placing is atomic where the file system allows
// it (rename with RENAME_NOREPLACE); where it cannot (EINVAL), link + unlink; where that cannot
// either, the reservation of RenameNoReplace. `name` must be a plain file name.
//
// Errors read "move failed: …": "move failed: no free name" (kNoFreeName) when every name is
// taken; otherwise the failed call's error, its errno reachable with As<ErrnoCode>. A move across
// file systems fails with EXDEV and leaves everything in place: the caller decides whether to copy
// (MoveByCopy).
Result<std::filesystem::path> MoveNoReplace(const std::filesystem::path& src,
                                            const std::filesystem::path& dir, std::string_view name,
                                            const FileOps& ops = {});

// The move for when `src` and `dir` are on different file systems: copies `src` into a new
// hidden file in `dir`, fsyncs it, places it with MoveNoReplace, fsyncs `dir`, and only then
// deletes `src`, so a crash at any point leaves at least one whole copy. On a failure before the
// file is in place, the copy is removed and `src` is kept. Failing to delete `src` at the end only
// logs: the file is in the library. Errors read "move failed: …".
Result<std::filesystem::path> MoveByCopy(const std::filesystem::path& src,
                                         const std::filesystem::path& dir, std::string_view name,
                                         const FileOps& ops = {});

// RenameNoReplace for when `from` and `to` are on different file systems: copies `from` into a
// new hidden file beside `to`, fsyncs it, places it at exactly `to` with RenameNoReplace, fsyncs
// the folder, and only then deletes `from`. Before the copy is in place a failure removes it and
// keeps `from`; a taken `to` fails as RenameNoReplace does (EEXIST).
Status RenameNoReplaceByCopy(const std::filesystem::path& from, const std::filesystem::path& to,
                             const FileOps& ops = {});

}  // namespace moxel
