/*
 * Fills in the desktop program's environment from a table of names and values, leaving variables
 * that already exist untouched. The table is built on each call, because two of its values depend
 * on the user's folders.
 */
#include "app/desktop_defaults.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace moxel::app {
namespace {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // Services started without HOME still have a passwd entry.
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, and then only the null found tells.
  // pw_dir points into buffer, so it is copied into the returned string before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> DesktopDefaults() {
  return {
      {"QUORLIN_BIND", "127.0.0.1"},
      {"QUORLIN_CATALOG_SOURCES", "off"},
      {"QUORLIN_LAYOUT", "esde"},
      {"QUORLIN_BIBLIOTECA", "true"},
      {"QUORLIN_WISHLIST_XLSX", ""},
      {"QUORLIN_ROOT",
       (std::filesystem::path(config::PastaDownloads()) / "Moxel Downloader").string()},
      {"QUORLIN_LEGACY_ROOT", HomeFolder()},
  };
}

}  // namespace

void ApplyDesktopDefaults() {
  for (const auto& [name, value] : DesktopDefaults()) {
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace moxel::app
