// Where the folder picker looks for mounted volumes and network mounts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace moxel::api {

// The machine's places. Tests put the mount and gvfs folders under a temporary `fs_prefix`.
struct VolumeRoots {
  std::filesystem::path fs_prefix = "/";
  std::filesystem::path home;  // empty: unknown
  std::string user;            // empty: unknown
  long uid = -1;               // -1: unknown
};

// "/", $HOME, and the user name and id of getpwuid(getuid()).
VolumeRoots SystemVolumeRoots();

// Candidate shortcuts, label and folder, in order: home and its Downloads, then every entry of
// /Volumes, /mnt, /media/<user>, /run/media/<user> (but "Macintosh HD"), then every entry of
// /run/user/<uid>/gvfs as "Rede: <name>". Nothing is checked here.
std::vector<std::pair<std::string, std::filesystem::path>> Volumes(const VolumeRoots& roots);

}  // namespace moxel::api
