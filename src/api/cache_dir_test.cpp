/*
 * Checks both choices of CacheDir on one Config, with HOME replaced so the real user's folder
 * plays no part.
 */
#include "api/cache_dir.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace moxel::api {
namespace {

TEST(CacheDirTest, TempFolderFirstElseHomeCache) {
  testing::ScopedEnv home("HOME", "/home/ana");
  config::Config cfg;
  cfg.TempDir = "/data/tmp";
  EXPECT_EQ(CacheDir(cfg), std::filesystem::path("/data/tmp/.cache"));
  cfg.TempDir.clear();
  EXPECT_EQ(CacheDir(cfg), std::filesystem::path("/home/ana/.cache/quorlin"));
  // Asking for the path must not create the folder.
  EXPECT_FALSE(std::filesystem::exists("/home/ana/.cache/quorlin"));
}

}  // namespace
}  // namespace moxel::api
