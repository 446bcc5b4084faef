/*
 * Joins path text only; with HOME unset the fallback becomes the relative path ".cache/quorlin".
 */
#include "api/cache_dir.h"

#include <cstdlib>

namespace moxel::api {

std::filesystem::path CacheDir(const config::Config& cfg) {
  if (!cfg.TempDir.empty()) return std::filesystem::path(cfg.TempDir) / ".cache";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache" / "quorlin";
}

}  // namespace moxel::api
