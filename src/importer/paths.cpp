/*
 * Answers two separate questions about an import path. Containment is judged on text alone, once
 * both paths are absolute and normal; the PS3 folder layout is judged on disk with lstat, so a
 * link counts as a link and not as its target.
 */
#include "importer/paths.h"

#include <sys/stat.h>

#include <system_error>

namespace moxel::importer {
namespace {

namespace fs = std::filesystem;

bool Is(const fs::path& p, mode_t type) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Absolute, normal, without a trailing separator; empty when it cannot be made absolute.
fs::path Normal(const fs::path& p) {
  std::error_code ec;
  fs::path n = fs::absolute(p, ec).lexically_normal();
  if (ec) return {};
  // "/home/u/" has an empty filename and becomes "/home/u"; the root "/" has no relative part and
  // stays.
  if (!n.empty() && n.filename().empty() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

bool AllowedPath(const fs::path& base, const fs::path& path) {
  const fs::path b = Normal(base);
  const fs::path p = Normal(path);
  if (b.empty() || p.empty()) return false;
  const fs::path rel = p.lexically_relative(b);
  if (rel.empty()) return false;
  const auto first = rel.begin();
  // "/home/u2" against "/home/u" gives "../u2", which is refused.
  return !(first != rel.end() && *first == "..");
}

bool IsPS3GameDirectory(const fs::path& folder) {
  return Is(folder, S_IFDIR) && Is(folder / "PS3_GAME", S_IFDIR) &&
         Is(folder / "PS3_GAME" / "PARAM.SFO", S_IFREG) &&
         Is(folder / "PS3_GAME" / "USRDIR", S_IFDIR);
}

}  // namespace moxel::importer
