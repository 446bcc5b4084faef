/*
 * Runs the logger against real files in a temporary folder and reads the result back, covering
 * parallel writers, reopening and a failed Init.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel {
namespace {

class LogTest : public testing::TempDirTest {
 protected:
  // The descriptor is process-wide, so it is closed here before the next test logs anywhere.
  void TearDown() override { log::Reset(); }
};

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  ASSERT_TRUE(log::Init(tmp_.path()));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // The jthreads join at the end of this block, so the file is complete before it is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          MOXEL_LOG("writer {} line {} {}", t, i, std::string(64, 'x'));
      });
    }
  }
  std::string text = testing::ReadBytes(tmp_ / "logs" / "moxel-downloader.log");
  std::regex line_form(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: writer (\d) line (\d+) x{64})");
  std::istringstream in(text);
  std::string line;
  int count = 0;
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    seen[std::stoi(m[1])][std::stoi(m[2])] = true;
    ++count;
  }
  // 8 × 200 = 1600 lines; with each pair in `seen` set as well, no line is lost or doubled.
  EXPECT_EQ(count, kThreads * kLines);
  for (const auto& per_thread : seen) {
    for (bool s : per_thread) EXPECT_TRUE(s);
  }
}

TEST_F(LogTest, InitCreatesFolderAndAppends) {
  auto file = tmp_ / "logs" / "moxel-downloader.log";
  testing::WriteBytes(tmp_ / "placeholder", "");
  ASSERT_TRUE(log::Init(tmp_.path()));
  MOXEL_LOG("first");
  // Closing and reopening shows that the second Init keeps "first" instead of truncating the file.
  log::Reset();
  ASSERT_TRUE(log::Init(tmp_.path()));
  MOXEL_LOG("second");
  std::string text = testing::ReadBytes(file);
  EXPECT_NE(text.find("first\n"), std::string::npos);
  EXPECT_NE(text.find("second\n"), std::string::npos);
  EXPECT_EQ(testing::FileMode(file), 0644);
}

TEST_F(LogTest, InitFailsUnderRegularFileAndKeepsStderr) {
  testing::WriteBytes(tmp_ / "file", "x");
  auto r = log::Init(tmp_ / "file");
  EXPECT_FALSE(r);
  // Init returned before touching the descriptor, so Fd still gives standard error, which is 2.
  EXPECT_EQ(log::Fd(), 2);
}

}  // namespace
}  // namespace moxel
