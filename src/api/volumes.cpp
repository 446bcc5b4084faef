/*
 * Gathers the places a user may want to browse to and pairs each with a label. SystemVolumeRoots
 * reads the home folder, user name and uid from the process, and Volumes turns them into paths,
 * leaving out the shortcuts whose input is unknown. Mount folders are moved under fs_prefix and
 * listed one level deep, while home is used as given.
 */
#include "api/volumes.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/user_texts.h"

namespace moxel::api {

namespace fs = std::filesystem;

namespace {

// relative_path drops the leading slash, because joining an absolute path would discard the
// prefix: "/tmp/t" and "/mnt" give "/tmp/t/mnt".
fs::path Under(const fs::path& prefix, const fs::path& absolute) {
  return prefix / absolute.relative_path();
}

void AddEntries(const fs::path& folder, std::string_view label_prefix,
                std::vector<std::pair<std::string, fs::path>>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is absent or can't be opened adds nothing, so one fixed mount list serves
  // systems that have only some of these folders.
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name == "Macintosh HD") continue;
    out.emplace_back(std::string(label_prefix) + name, entry.path());
  }
}

}  // namespace

VolumeRoots SystemVolumeRoots() {
  VolumeRoots roots;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') roots.home = home;
  roots.uid = static_cast<long>(::getuid());
  // The name is copied at once, since getpwuid returns storage that a later call may overwrite.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    roots.user = pw->pw_name;
  }
  return roots;
}

std::vector<std::pair<std::string, fs::path>> Volumes(const VolumeRoots& roots) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (!roots.home.empty()) {
    out.emplace_back(texts::kPastaDoUsuario, roots.home);
    out.emplace_back("Downloads", roots.home / "Downloads");
  }
  std::vector<fs::path> mounts = {"/Volumes", "/mnt"};
  if (!roots.user.empty()) {
    mounts.push_back(fs::path("/media") / roots.user);
    mounts.push_back(fs::path("/run/media") / roots.user);
  }
  for (const fs::path& mount : mounts) AddEntries(Under(roots.fs_prefix, mount), "", out);
  if (roots.uid >= 0) {
    const fs::path gvfs =
        Under(roots.fs_prefix, fs::path("/run/user") / std::to_string(roots.uid) / "gvfs");
    std::error_code ec;
    // The uid folder often has no gvfs, and then no network entry is added.
    if (fs::is_directory(gvfs, ec)) AddEntries(gvfs, "Rede: ", out);
  }
  return out;
}

}  // namespace moxel::api
