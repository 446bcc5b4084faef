// Locating external programs (aria2c, yt-dlp…) shipped beside this program or
// installed on the search path, and vetting a program named by a shared file
// before it is started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::extbin {

inline constexpr ErrorKind kProgramaNaoEncontrado{"programa não encontrado"};
inline constexpr ErrorKind kExecutavelRecusado{"executável recusado"};

// {D/"bin", D} where D is the folder of the running executable (symlinks
// resolved when possible); empty when the executable cannot be determined.
std::vector<std::string> BundledDirs();

// The first of `names` found executable in BundledDirs() (each folder in
// order, every name in it), else on PATH (name by name). Only absolute PATH
// entries count, so a copy in the current folder is never picked up. Fails with
// kProgramaNaoEncontrado.
Result<std::string> Find(const std::vector<std::string>& names);

// The first of `names` found executable in `dirs` (each folder in order, every name in it),
// else on the search path `path_env` (name by name, absolute entries only). Find with its
// inputs made explicit, for callers that search their own folders.
Result<std::string> FindIn(const std::vector<std::string>& dirs,
                           const std::vector<std::string>& names, std::string_view path_env);

// `name` on PATH only, never beside this program: for callers that want the
// system's copy in particular. Relative and empty entries are skipped, and a
// name holding a "/" is never searched. Fails with kProgramaNaoEncontrado.
Result<std::string> FindOnPath(std::string_view name);

// Vets an executable path that came from a file other programs may write:
// accepts only an absolute path naming (symlinks followed) a regular file the
// current user may execute, owned by that user or root and not writable by
// group or others. Returns the resolved path, which is what must be started
// (directly, with no shell and no arguments taken from the file). Fails with
// kExecutavelRecusado.
Result<std::string> CheckLaunchable(std::string_view path);

}  // namespace moxel::extbin
