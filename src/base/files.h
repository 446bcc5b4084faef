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

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Name of the temporary sibling ("<name>.tmp"); empty picks a hidden unique name.
  std::string temp_name;
};

// Writes a temporary sibling with exactly `mode`, fsyncs it, renames it over
// `path` and fsyncs the folder. On failure the target is untouched and the
// temporary file is gone.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// "text: strerror(errno)" for the current errno.
Error ErrnoError(std::string_view what);

}  // namespace moxel
