/*
 * Tells a mounted library folder from a bare mount point, and delivers one game into a platform
 * folder. DeliverWithManifest copies to a free name, or compares manifests when the name is taken.
 * It does not test the mount itself: a caller has to ask LibRootLooksMounted before delivering,
 * since the platform folder made here would already make a bare root count as non-empty.
 */
#include "romm/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "base/files.h"
#include "importer/copy.h"

namespace moxel::romm {
namespace {

namespace fs = std::filesystem;

// The statx attribute counts only if the mask says it is supported; otherwise a device number
// unlike the parent's marks a mount.
bool IsMountRoot(const fs::path& folder) {
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {
  }, parent{};
  return ::stat(folder.c_str(), &self) == 0 && ::stat((folder / "..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

}  // namespace

bool LibRootLooksMounted(const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  if (IsMountRoot(folder)) return true;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder also yields the end iterator, so the error is tested first.
  return !ec && it != fs::directory_iterator();
}

Result<Delivery> DeliverWithManifest(const fs::path& root, std::string_view platform,
                                     const fs::path& source) {
  if (root.empty()) return Fail("romm: empty library root");
  if (platform.empty()) return Fail("romm: empty slug");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return FailWrap(ErrnoError(fmt::format("stat {}", source.string())), "romm: source not found");
  }
  const fs::path dir = root / platform;
  if (auto s = MakeDirs(dir, 0775); !s) return FailWrap(s.error(), "romm: create platform dir");
  const fs::path dest = dir / source.filename();

  struct stat dst {};
  // lstat does not follow links, so even a dangling link counts as a taken name.
  if (::lstat(dest.c_str(), &dst) != 0) {
    // The copy builds and checks the source's manifest itself: reading it here too would cost
    // a third pass over a game that may be tens of gigabytes.
    auto copied = importer::CopyAtomic(source, dest);
    if (!copied) return FailWrap(copied.error(), "romm: copy");
    return Delivery{dest, std::move(*copied)};
  }
  auto want = importer::BuildManifest(source);
  if (!want) return FailWrap(want.error(), "romm: source manifest");
  auto have = importer::BuildManifest(dest);
  // A destination whose manifest cannot be built is reported as different content.
  if (have && importer::SameContent(*want, *have)) return Delivery{dest, std::move(*have)};
  return Fail(fmt::format("romm: destination exists with different content: {}", dest.string()));
}

}  // namespace moxel::romm
