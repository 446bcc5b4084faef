/*
 * Maps a folder id to a file path and stores or loads one page there as JSON. The path from
 * diskPath is what the other two take. Reducing an id loses characters, so the page's own id is
 * checked again on reading. A refused file gives the same empty result as a missing one.
 */
#include "resolver/drive_disk_cache.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"

namespace moxel::resolver {

namespace {

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::filesystem::path> diskPath(const std::filesystem::path& dir,
                                              const std::string& id) {
  if (dir.empty()) return std::nullopt;
  std::string reduced;
  // Dots and slashes are dropped, so the name stays a single path component: "a.b/c" and "abc"
  // both give "abc.json".
  for (char c : id) {
    if (Kept(c)) reduced.push_back(c);
  }
  if (reduced.empty()) return std::nullopt;
  return dir / (reduced + ".json");
}

std::optional<DrivePage> readDisk(const std::filesystem::path& path, const std::string& id,
                                  int64_t max_bytes) {
  struct stat st {};
  // Checking the size first keeps an oversized file from being read into memory; exactly max_bytes
  // still passes.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_bytes) {
    return std::nullopt;
  }
  auto bytes = ReadFile(path);
  // The file may have grown since the stat.
  if (!bytes || static_cast<int64_t>(bytes->size()) > max_bytes) return std::nullopt;
  auto doc = ParseJson(*bytes);
  if (!doc) return std::nullopt;
  auto page = DecodeDrivePage(*doc);
  // Two ids can reduce to one file name: only the page of this very id counts.
  if (!page || page->ID != id) return std::nullopt;
  // These three describe the page in memory and override whatever the file says.
  page->Done = true;
  page->Version = 1;
  page->Refreshing = false;
  return std::move(*page);
}

void writeDisk(const std::filesystem::path& path, const DrivePage& page) {
  DrivePage stored = page;
  stored.Version = 0;
  stored.Refreshing = false;
  (void)WriteFileAtomic(path, DumpJson(DrivePageJson(stored)), {.mode = 0600, .durable = false});
}

}  // namespace moxel::resolver
