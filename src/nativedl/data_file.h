// The data file of one job: positional writes that loop on short writes, preallocation without
// zero-filling, and flushes, each able to fail on purpose in tests. Whole aligned blocks may also
// go past the page cache through a second descriptor opened with O_DIRECT. Private to nativedl.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "nativedl/engine.h"

namespace moxel::nativedl {

// Memory, offset and length alignment of direct writes: the largest logical block size in use.
inline constexpr size_t kDirectAlign = 4096;

class DataFile {
 public:
  DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile();

  // Opens `path` read-write, creating it (0666 before umask) and truncating it when asked.
  Status Open(const std::string& path, bool truncate, const FileHooks* hooks);
  bool IsOpen() const { return fd_ >= 0; }
  // Reserves `total` bytes. Where the file system cannot preallocate the file stays sparse: the
  // zero-writing fallback would fetch nothing for minutes on a large file.
  Status Allocate(int64_t total);
  // Writes all of `data` at `offset`.
  Status WriteAt(const uint8_t* data, size_t size, int64_t offset);
  // Opens the O_DIRECT descriptor, on a file system that stores data on a device (not tmpfs,
  // whose pages are the storage). False where there is none to open; writes then stay buffered.
  bool OpenDirect();
  bool HasDirect() const { return direct_fd_ >= 0; }
  // Writes `size` bytes from a buffer aligned to kDirectAlign, both `size` and `offset` being
  // multiples of it, past the page cache; through the page cache where the file system refuses
  // the request. Safe to call from another thread than WriteAt's, for other bytes of the file.
  Status WriteDirect(const uint8_t* data, size_t size, int64_t offset);
  // fdatasync: a checkpoint may only claim bytes that are on disk.
  Status Sync();
  Status Close();

 private:
  Status WriteAll(int fd, const uint8_t* data, size_t size, int64_t offset);

  int fd_ = -1;
  std::atomic<int> direct_fd_{-1};
  std::string path_;
  const FileHooks* hooks_ = nullptr;
  std::atomic<int64_t> writes_{0};
};

}  // namespace moxel::nativedl
