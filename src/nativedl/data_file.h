// The data file of one job: positional writes that loop on short writes, preallocation without
// zero-filling, and flushes, each able to fail on purpose in tests. Private to nativedl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "nativedl/engine.h"

namespace moxel::nativedl {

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
  // fdatasync: a checkpoint may only claim bytes that are on disk.
  Status Sync();
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
  const FileHooks* hooks_ = nullptr;
  int64_t writes_ = 0;
};

}  // namespace moxel::nativedl
