// File helpers: folder creation with explicit modes, whole-file reads, and
// atomic writes that no reader can ever see half-done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel {

// Creates every missing element of `path` with `mode` (not filtered by the
// umask). An existing folder is left as it is.
Status MakeDirs(const std::filesystem::path& path, mode_t mode);

Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes all of `data` to the descriptor, going on after short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// Copies the rest of `in` (from its offset to its end) onto `out` through a 1 MiB buffer, with
// WriteAll. Errors read "read: <cause>" or "write: <cause>"; what was written before stays.
Status CopyStream(int in, int out);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Name of the temporary sibling ("<name>.tmp"); empty picks a hidden unique name.
  std::string temp_name = {};
  // A mkstemps-style name for the temporary sibling: the last "XXXXXX" becomes a
  // random part and the file is created exclusively (never an existing name), for
  // files shared with other programs that expect a known temporary form, e.g.
  // ".biblioteca-XXXXXX.json". Setting both this and `temp_name` is an error.
  std::string temp_pattern = {};
  // False skips the fsyncs of the file and its folder (never the rename): for caches that are
  // cheap to rebuild, where a crash may lose the new content but never leaves a half-written one.
  bool durable = true;
};

// Writes a temporary sibling with exactly `mode`, fsyncs it (when `durable`),
// renames it over `path` and fsyncs the folder (when `durable`). On failure the target is untouched
// and the temporary file is gone.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// The errno value behind a failed system call, carried as the payload of an
// ErrnoError so callers can tell e.g. ENOENT from ENOTDIR: As<ErrnoCode>(err).
struct ErrnoCode {
  int value;
};

// "text: strerror(errno)" for the current errno.
Error ErrnoError(std::string_view what);
// "text: strerror(code)"; for callers that had to save errno before building `what`.
Error ErrnoError(std::string_view what, int code);

}  // namespace moxel
