#include "queue/zip_rom.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/filename.h"
#include "base/files.h"
#include "base/text.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 24> kROMExtensions = {
    ".gba", ".nes", ".sfc",  ".smc", ".nds", ".3ds", ".cia", ".gb",
    ".gbc", ".iso", ".bin",  ".chd", ".cso", ".n64", ".z64", ".v64",
    ".gcm", ".rvz", ".wbfs", ".wia", ".gdi", ".cdi", ".md",  ".gen"};

constexpr std::array<std::string_view, 5> kUnzipCategories = {"ROMs/PS2", "ROMs/PSX", "ROMs/Wii",
                                                              "ROMs/GameCube", "ROMs/Dreamcast"};

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

Result<ZipPtr> OpenZip(const fs::path& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = fmt::format("open zip {}: {}", path.string(), zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(std::move(text));
  }
  return ZipPtr(za);
}

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  zip_uint64_t size = 0;
};

// The files of the zip in directory order; folders (names ending in "/") are left out, and so
// are entries whose name or size the directory does not give.
std::vector<Entry> Files(zip_t* za) {
  std::vector<Entry> out;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if ((st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0) continue;
    std::string_view name = st.name;
    if (name.empty() || name.back() == '/') continue;
    out.push_back({static_cast<zip_uint64_t>(i), std::string(name), st.size});
  }
  return out;
}

// The entry's own last element: zips made on Windows separate with "\", which LowerExtension
// would not split on.
std::string EntryExtension(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return LowerExtension(name);
}

Status CheckRoom(const fs::path& dir, zip_uint64_t size) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return Fail(ErrnoError(fmt::format("free space of {}", dir.string())));
  }
  const unsigned __int128 room = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  if (room < size) {
    return Fail(fmt::format("not enough free space in {}: {} bytes needed, {} available",
                            dir.string(), size, static_cast<uint64_t>(room)));
  }
  return {};
}

// Streams the entry into `fd`, refusing to write past the size the directory declared (that size
// is what the free-space check approved).
Status CopyEntry(zip_t* za, const Entry& entry, int fd) {
  ZipFilePtr zf(zip_fopen_index(za, entry.index, 0));
  if (!zf) return Fail(fmt::format("open entry {}: {}", entry.name, zip_strerror(za)));
  std::vector<char> buf(1 << 20);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0)
      return Fail(fmt::format("read entry {}: {}", entry.name, zip_file_strerror(zf.get())));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > entry.size) {
      return Fail(
          fmt::format("entry {} holds more than its declared {} bytes", entry.name, entry.size));
    }
    if (auto st = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); !st)
      return st;
  }
  if (total != entry.size) {
    return Fail(
        fmt::format("entry {} holds {} of its declared {} bytes", entry.name, total, entry.size));
  }
  return {};
}

}  // namespace

bool IsZipROMExtension(std::string_view lower_extension) {
  return std::find(kROMExtensions.begin(), kROMExtensions.end(), lower_extension) !=
         kROMExtensions.end();
}

std::string PeekZipExtension(const fs::path& zip) {
  auto za = OpenZip(zip);
  if (!za) return "";
  for (const Entry& entry : Files(za->get())) {
    std::string ext = EntryExtension(entry.name);
    if (IsZipROMExtension(ext)) return ext;
  }
  return "";
}

bool UnzipsInLibrary(std::string_view category) {
  return std::find(kUnzipCategories.begin(), kUnzipCategories.end(), category) !=
         kUnzipCategories.end();
}

std::string ZipRoutingName(const fs::path& file) {
  const std::string base = file.filename().string();
  if (LowerExtension(base) != ".zip") return base;
  const std::string inner = PeekZipExtension(file);
  if (inner.empty()) return base;
  return fs::path(base).replace_extension(inner).string();
}

Result<fs::path> ExtractZipROM(const fs::path& zip, const FileOps& ops) {
  auto za = OpenZip(zip);
  if (!za) return Fail(za.error());
  const std::vector<Entry> files = Files(za->get());
  if (files.empty()) return Fail("no files in zip");
  const Entry* largest = &files.front();
  for (const Entry& e : files) {
    if (e.size > largest->size) largest = &e;
  }

  // The name comes from whoever made the zip: only its last element, cleaned, is ever used, and
  // no folder named in it is created.
  const fs::path dir = zip.parent_path().empty() ? fs::path(".") : zip.parent_path();
  const std::string name = SafeBase(largest->name);
  if (name.empty() || name == "." || name == "..") {
    return Fail(fmt::format("zip entry \"{}\" has no usable file name", largest->name));
  }
  if (!IsInside(dir, dir / name)) {
    return Fail(fmt::format("zip entry \"{}\" would leave {}", largest->name, dir.string()));
  }
  if (auto st = CheckRoom(dir, largest->size); !st) return Fail(st.error());

  // A fresh name of our own, so nothing already in the folder is opened or truncated.
  std::string pattern = (dir / ".moxel-unzip-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(fmt::format("create temporary file in {}", dir.string())));
  const fs::path temp = pattern;
  Status st =
      ::fchmod(fd, 0644) == 0 ? CopyEntry(za->get(), *largest, fd) : Fail(ErrnoError("fchmod"));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close"));
  // The zip may be deleted once this returns: the bytes must be on disk before the name is.
  if (st) st = ops.sync(temp);
  if (!st) {
    (void)ops.remove(temp);
    return Fail(st.error());
  }
  auto placed = MoveNoReplace(temp, dir, name, ops);
  if (!placed) {
    (void)ops.remove(temp);
    return placed;
  }
  if (auto synced = ops.sync(dir); !synced) {
    (void)ops.remove(*placed);
    return Fail(synced.error());
  }
  return placed;
}

}  // namespace moxel::queue
