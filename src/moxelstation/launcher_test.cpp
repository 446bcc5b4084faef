#include "moxelstation/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace moxel::moxelstation {
namespace {

namespace fs = std::filesystem;
using moxel::testing::ScopedEnv;
using moxel::testing::TempDirTest;
using moxel::testing::WriteBytes;

constexpr const char* kPagina = "https://moxelstation.app/";

TEST(URLTest, PicksTheLanguageByItsFirstTwoLetters) {
  // Both languages share one address; the table still proves that no input
  // falls outside it (an empty or foreign link would be a broken button).
  for (const char* idioma : {"EN-us", "en", " en ", "english", "pt-BR", "pt", "x", "", "fr-FR"}) {
    SCOPED_TRACE(idioma);
    EXPECT_EQ(URL(idioma), kPagina);
  }
}

class LauncherTest : public TempDirTest {
 protected:
  fs::path Index() const { return tmp_ / "cfg" / "biblioteca.json"; }
  fs::path AppDir() const { return tmp_ / "station"; }

  void SetUp() override {
    fs::create_directories(Index().parent_path());
    fs::create_directories(AppDir());
  }

  void WriteIndex(const nlohmann::json& doc) { WriteBytes(Index(), doc.dump(), 0600); }
  void WriteIndexExe(const std::string& exe) {
    WriteIndex({{"jogos", "/j"}, {"apps", {{"moxel-station", {{"versao", "2"}, {"exe", exe}}}}}});
  }

  // No child of the test process is left, neither running nor a zombie.
  static void ExpectNoChildren() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  ScopedEnv env_{"TARVEX_BIBLIOTECA", Index().string()};
};

TEST_F(LauncherTest, InstaladoOnlyForAnExistingNonFolderExe) {
  const fs::path exe = AppDir() / "moxel-station";
  WriteBytes(exe, "#!/bin/sh\n", 0755);
  struct Case {
    const char* name;
    std::optional<std::string> index;  // nullopt: no index file
    bool want;
  };
  auto with_exe = [](const std::string& path) {
    return nlohmann::json{{"apps", {{"moxel-station", {{"exe", path}}}}}}.dump();
  };
  const Case cases[] = {
      {"no index", std::nullopt, false},
      {"broken index", "{not json", false},
      {"no entry", nlohmann::json{{"apps", {{"other", {{"exe", exe.string()}}}}}}.dump(), false},
      {"empty exe", with_exe(""), false},
      {"missing exe", with_exe((AppDir() / "gone").string()), false},
      {"exe is a folder", with_exe(AppDir().string()), false},
      {"existing exe", with_exe(exe.string()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Index());
    if (c.index) WriteBytes(Index(), *c.index, 0600);
    EXPECT_EQ(Instalado(), c.want);
  }
}

TEST_F(LauncherTest, AbrirStartsTheExeInItsFolderAndLeavesNoChild) {
  // The script reports its argument count and working folder through a FIFO
  // in its own folder, so the test waits on the report itself, not on time.
  const fs::path marker = AppDir() / "marker";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fs::path exe = AppDir() / "moxel-station";
  WriteBytes(exe, "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$(pwd -P)\" > marker\n", 0755);
  WriteIndexExe(exe.string());

  ASSERT_TRUE(Abrir());

  std::string report;
  while (!report.ends_with('\n')) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A generous bound only turns a launcher that never ran into a failure.
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) report.append(buf, static_cast<size_t>(n));
    if (n == 0 && (p.revents & POLLHUP)) break;
  }
  ::close(fd);
  EXPECT_EQ(report, "0 " + fs::canonical(AppDir()).string() + "\n");
  ExpectNoChildren();
}

TEST_F(LauncherTest, AbrirFailsWithoutAStartableLauncher) {
  const fs::path not_exec = AppDir() / "plain";
  WriteBytes(not_exec, "#!/bin/sh\nexit 0\n", 0644);
  // Executable bits but no format the kernel can start: only the spawn fails.
  const fs::path garbage = AppDir() / "garbage";
  WriteBytes(garbage, "\x7f\x01\x02\x03 not a program", 0755);
  const fs::path writable = AppDir() / "shared";
  WriteBytes(writable, "#!/bin/sh\nexit 0\n", 0777);
  struct Case {
    const char* name;
    std::optional<std::string> exe;  // nullopt: no index file
  };
  const Case cases[] = {
      {"no index", std::nullopt},
      {"missing exe", (AppDir() / "gone").string()},
      {"not executable", not_exec.string()},
      {"writable by others", writable.string()},
      {"spawn fails", garbage.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Index());
    if (c.exe) WriteIndexExe(*c.exe);
    EXPECT_FALSE(Abrir());
    ExpectNoChildren();
  }
}

}  // namespace
}  // namespace moxel::moxelstation
