// Zip archives built on the spot for the tests of the queue's zip handling.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_helpers.h"

namespace moxel::queue::ziptest {

struct ZipEntry {
  std::string name;
  std::string bytes = {};
  bool folder = false;
};

// Writes a deflated zip holding the entries in the given order, names taken as they are.
inline void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip deletes an archive left without entries; this is the lone end record of one.
    moxel::testing::WriteBytes(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return;
  }
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr) << "zip_open " << path << ": " << code;
  for (const ZipEntry& e : entries) {
    if (e.folder) {
      ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    ASSERT_NE(src, nullptr) << zip_strerror(za);
    if (zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      FAIL() << "zip_file_add " << e.name << ": " << zip_strerror(za);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Rewrites the uncompressed size the zip declares for every entry (local headers and central
// directory), as a crafted archive would.
inline void PatchDeclaredSize(const std::filesystem::path& path, uint32_t size) {
  std::string bytes = moxel::testing::ReadBytes(path);
  ASSERT_FALSE(bytes.empty());
  auto put = [&](size_t at) {
    ASSERT_LE(at + 4, bytes.size());
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  int patched = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], "PK\x03\x04", 4) == 0) {
      put(i + 22);
      ++patched;
    } else if (std::memcmp(&bytes[i], "PK\x01\x02", 4) == 0) {
      put(i + 24);
      ++patched;
    }
  }
  ASSERT_GE(patched, 2);
  moxel::testing::WriteBytes(path, bytes);
}

}  // namespace moxel::queue::ziptest
