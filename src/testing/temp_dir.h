// Temporary folders for tests, removed with everything in them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace moxel::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Fixture with a fresh temporary folder per test.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

}  // namespace moxel::testing
