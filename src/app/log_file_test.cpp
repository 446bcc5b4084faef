/*
 * Runs LogToFile in a temporary folder, once where the log can be created and once where it
 * cannot, and checks the returned writer together with the process-wide logger.
 */
#include "app/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

using ::moxel::testing::FileMode;
using ::moxel::testing::ReadBytes;
using ::moxel::testing::TempDirTest;
using ::moxel::testing::WriteBytes;

class LogFileTest : public TempDirTest {
 protected:
  // The logger outlives the test object, so it is reset rather than left on this test's file.
  ~LogFileTest() override { log::Reset(); }
};

TEST_F(LogFileTest, LogAndWriterGoToTheFileInTheDataFolder) {
  config::Config cfg;
  cfg.DataDir = (tmp_ / "data").string();

  LogWriter writer = LogToFile(cfg);
  ASSERT_FALSE(writer.Discards());
  MOXEL_LOG("linha de teste {}", 7);
  std::string child_output = "saída do aria2c\n";
  // Writes straight to the descriptor, as a child process would, without passing through the
  // logger.
  ASSERT_EQ(::write(writer.fd, child_output.data(), child_output.size()),
            static_cast<ssize_t>(child_output.size()));

  auto file = tmp_ / "data" / "logs" / "moxel-downloader.log";
  EXPECT_EQ(FileMode(tmp_ / "data" / "logs"), 0755);
  EXPECT_EQ(FileMode(file), 0644);
  std::string text = ReadBytes(file);
  EXPECT_NE(text.find("log_file_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(": linha de teste 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("saída do aria2c\n"), std::string::npos) << text;
}

TEST_F(LogFileTest, UnusableFolderGivesADiscardingWriterAndStandardError) {
  // A plain file stands where a parent folder is needed, so no data folder can be created under
  // it.
  WriteBytes(tmp_ / "file", "x");
  config::Config cfg;
  cfg.DataDir = (tmp_ / "file" / "data").string();

  LogWriter writer = LogToFile(cfg);

  EXPECT_TRUE(writer.Discards());
  EXPECT_EQ(log::Fd(), STDERR_FILENO);
}

}  // namespace
}  // namespace moxel::app
