// The verified copy: a file or a game folder is copied into a hidden staging folder beside the
// destination, made durable, checked against the source's manifest and only then put in place by
// one no-replace rename, so the destination is either complete and verified or absent.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/paths.h"
#include "importer/manifest.h"

namespace moxel::importer {

// Copies one regular file into a new `target` (never an existing name, never through a link) with
// mode 0644 whatever the umask, creating missing parents 0755, and fsyncs it.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target,
                const FileOps& ops = {});

// Copies a folder tree into the new folder `target`. Folders are created 0700 and take the
// source's permission bits once filled (so a read-only source folder can still be filled), the
// root's bits excepted: the caller applies them after placing it. Every file and folder is fsynced.
Status copyTree(const std::filesystem::path& source, const std::filesystem::path& target,
                const FileOps& ops = {});

// Copies `source` to `destination`, which must not exist ("destination already exists: <dest>",
// checked before anything is read). A copy whose manifest differs from the source's fails with
// "copy verification failed". The staging folder ".<name>.import-XXXXXX" is gone when this
// returns. Returns the copy's manifest.
Result<Manifest> CopyAtomic(const std::filesystem::path& source,
                            const std::filesystem::path& destination, const FileOps& ops = {});

// CopyAtomic, then removes the source with everything below it; a failure there reads
// "destination verified but source removal failed: <cause>" and leaves the verified copy.
Result<Manifest> MoveAfterCopy(const std::filesystem::path& source,
                               const std::filesystem::path& destination, const FileOps& ops = {});

}  // namespace moxel::importer
