// Runs the built program with a temporary HOME and checks how it starts,
// stops on Ctrl-C, and fails when its database cannot be opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using moxel::testing::FileMode;
using moxel::testing::ReadBytes;

class ProgramTest : public moxel::testing::TempDirTest {
 protected:
  fs::path Home() const { return tmp_.path() / "home"; }
  fs::path DataDir() const { return Home() / ".local" / "share" / "quorlin"; }
  fs::path LogFile() const { return DataDir() / "logs" / "moxel-downloader.log"; }
  fs::path StderrFile() const { return tmp_.path() / "stderr.txt"; }

  // Starts the program with only HOME, PATH and the D-Bus session inherited.
  pid_t Start() {
    fs::create_directories(Home());
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(StderrFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      std::vector<std::string> env = {"HOME=" + Home().string(), "PATH=/usr/bin:/bin"};
      for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "ASAN_OPTIONS",
                               "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
      }
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(MOXEL_PROGRAM_PATH), nullptr};
      execve(MOXEL_PROGRAM_PATH, argv, envp.data());
      _exit(127);
    }
    return pid;
  }

  // Exit status of the child, or -1 when it did not end within the time.
  static int WaitExit(pid_t pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  // Polls the log until a line contains `text` (bounded).
  bool WaitForLog(const std::string& text, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ReadBytes(LogFile()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(ProgramTest, StartsLogsOpensDatabaseAndStopsOnCtrlC) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  bool opened = WaitForLog("banco aberto:", std::chrono::seconds(60));
  if (!opened) kill(pid, SIGKILL);
  ASSERT_TRUE(opened) << ReadBytes(StderrFile()) << ReadBytes(LogFile());
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(30)), 0) << ReadBytes(StderrFile());

  std::string log = ReadBytes(LogFile());
  std::regex start_line(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} main\.cpp:\d+: Moxel Downloader \(app\) starting\n)");
  EXPECT_TRUE(std::regex_search(log, start_line)) << log;
  EXPECT_EQ(FileMode(DataDir() / "quorlin.db"), 0600);
  EXPECT_EQ(FileMode(DataDir()), 0700);
}

TEST_F(ProgramTest, DirectoryInPlaceOfDatabaseFailsWithStatusOne) {
  fs::create_directories(DataDir() / "quorlin.db");
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(60)), 1);
  EXPECT_THAT(ReadBytes(LogFile()),
              ::testing::HasSubstr("erro fatal: abrir o banco: open sqlite: "));
  EXPECT_THAT(ReadBytes(StderrFile()),
              ::testing::HasSubstr("Não foi possível abrir o Moxel Downloader:"));
}

}  // namespace
